// A small fixture home for Cline, Roo Code, Kilo Code, Amp and OpenCode in the
// real Linux layout, and the usage records a scan of it should yield.
//
// Layout written under `home` (application support = home/.config, data =
// home/.local/share; so XDG_CONFIG_HOME and XDG_DATA_HOME must be unset or
// point there):
//   .config/Code/User/globalStorage/saoudrizwan.claude-dev/tasks/1740001000000/
//       ui_messages.json (+ api_conversation_history.json, task_metadata.json)  cline
//   .config/Code/User/globalStorage/saoudrizwan.claude-dev/tasks/1739990000000/
//       ui_messages.json, task_metadata.json: an older task whose requests name
//       no model; the metadata's "model_usage" does                             cline
//   .config/Code/User/globalStorage/rooveterinaryinc.roo-cline/tasks/
//       2b1e6c3a-5d0f-4e7b-9a55-0c1d2e3f4a5b/ui_messages.json                    roo_code
//       9d4c7b1a-2e3f-4a5b-8c6d-7e8f9a0b1c2d/ui_messages.json: an older task
//       naming no model anywhere (model "unknown")                              roo_code
//   .config/VSCodium/User/globalStorage/kilocode.kilo-code/tasks/
//       7f3a9c2e-1b4d-4e8f-a6c0-9d2e5b7f1a3c/ui_messages.json                    kilo_code
//   .local/share/kilo/kilo.db            rollback journal, fully written          kilo_code
//   .local/share/amp/threads/T-5c2f8e1a-7b3d-4c9e-a1f0-2d4b6e8a0c1e.json         amp
//   .local/share/opencode/opencode.db    write-ahead-log mode; every message row
//       is still in opencode.db-wal (left un-checkpointed on purpose, as while
//       OpenCode runs), so a reader must read the log                         opencode
//   .local/share/opencode/storage/message/ses_f1/msg_f1.json, msg_f2.json      opencode
//       (+ storage/session/... and storage/part/... files that are not messages)
//
// Every event lies in the hour after `base_ms` (default: the start of the hour
// three hours before now), so any look-back of a day or more keeps all of it.
// The thirteen expected usage records are given by
// `cline_amp_opencode_fixture_records(base_ms)`: cline 4 (one partial request,
// one of another kind and one with zero counters add none; two from the older
// task), roo_code 2, kilo_code 2 (one from its
// task folder, one from kilo.db), amp 2 (one keyed by its position), opencode
// 3 (two from the database, one from the message files).
// Session facts: the task-folder sessions get entry point "vscode"; amp's
// thread "cli"; ses_k1 (kilo.db), ses_o1 (opencode.db) and ses_f1 (message
// files) get "cli" and the working directories /home/dev/kilo-app,
// /home/dev/webapp and /home/dev/cli.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "collector/records/records.hpp"

namespace ambrel::test {

struct ClineFixtureRecord {
    std::string tool;  // tool key the scan stores the record under
    std::string session_id;
    std::string key;
    std::string ts;  // stored time text
    std::string model;
    std::string route;
    int64_t input = 0;
    int64_t output = 0;
    int64_t cache_read = 0;
    int64_t cache_write = 0;
    int64_t reasoning = 0;
};

// The start of the hour three hours before now, in epoch milliseconds.
int64_t cline_amp_opencode_fixture_base();

// Writes the fixture home (see above); throws std::runtime_error on failure.
void write_cline_amp_opencode_fixtures(const std::filesystem::path& home);
void write_cline_amp_opencode_fixtures(const std::filesystem::path& home, int64_t base_ms);

// The usage records the fixture home yields, in the order listed above.
std::vector<ClineFixtureRecord> cline_amp_opencode_fixture_records(int64_t base_ms);

// The record a parser's sink holds for a fixture record: the hour of its
// time, the standard tier, cache writes as cw5, no ordinal or fingerprint.
records::Rec as_rec(const ClineFixtureRecord& r);

}  // namespace ambrel::test
