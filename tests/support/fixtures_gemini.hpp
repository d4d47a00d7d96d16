// Small homes of Gemini CLI, Qwen Code and GitHub Copilot in their real Linux
// layout, with the records and sessions a scan must derive from them.
//
// Under `home` it writes:
//   .gemini/tmp/<project>/chats/session-*.json and session-*.jsonl   (gemini_cli)
//   .qwen/projects/<project>/chats/*.jsonl and chats/<dir>/*.jsonl   (qwen_code)
//   .copilot/session-state/<session>/events.jsonl                    (copilot, CLI)
//   .config/Code/User/workspaceStorage/<hash>/{workspace.json,chatSessions/*}
//   .config/Code/User/globalStorage/emptyWindowChatSessions/*         (copilot, editor)
// plus files beside them that are no sessions and must be skipped (`ignored`).
// ".config" is the Linux "application support" (XDG_CONFIG_HOME unset).
// Every time in the files lies between `base_ms` and `base_ms` + 45 minutes,
// except a few from 2001 that any look-back window excludes.
//
// What a scan with a look-back of a day or more stores from them, as listed
// in the returned `records` and `sessions`:
//   gemini_cli  3 files, 5 records, 3 sessions (one a sub-agent; one JSON-lines
//               file repeats its two messages in a snapshot, so its sink holds
//               4 records for 2 keys, and it ends in an unfinished line)
//   qwen_code   2 files, 3 records, 2 sessions (cwd, branch, version)
//   copilot     2 CLI logs, 2 sessions (cwd from the start event): one of
//               usage records, 3 records (its shutdown adds none); one of
//               Copilot CLI 1.0 with two shutdowns and no usage record, 3
//               records (what each shutdown adds, per model);
//               4 editor chats: 3 sessions with entry point "vscode" and no
//               records (the fourth has only requests from 2001)
// The sinks of one scan therefore hold 16 records (`ScanReport::records`)
// for the 14 stored ones.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "collector/records/records.hpp"

namespace ambrel::test {

struct FixtureFile {
    std::string tool;  // tool key: "gemini_cli", "qwen_code" or "copilot"
    std::filesystem::path path;
    bool lines = false;  // read line by line (`Lines`), else whole (`WholeJson`)
};

// One usage record as the store keeps it (one per key: a file that repeats a
// message in a snapshot gives the key twice to its sink).
struct FixtureRecord {
    std::string tool;
    std::string key;
    std::string session_id;
    std::string ts;  // stored time text
    std::string model;
    int64_t input = 0;
    int64_t output = 0;
    int64_t cache_read = 0;
    int64_t cache_write = 0;  // stored as cw5
    int64_t reasoning = 0;
};

struct FixtureSession {
    std::string tool;
    std::string id;
    std::string started_at;
    std::string last_activity_at;
    std::optional<std::string> cwd;
    std::optional<std::string> branch;
    std::optional<std::string> tool_version;
    std::optional<std::string> entrypoint;
    bool is_subagent = false;
};

struct GeminiQwenCopilotFixtures {
    std::vector<FixtureFile> files;              // the session files, in no particular order
    std::vector<std::filesystem::path> ignored;  // files in the homes that are no sessions
    std::vector<FixtureRecord> records;
    std::vector<FixtureSession> sessions;
};

// Writes the fixture homes with times relative to `base_ms` (epoch
// milliseconds) and tells what they hold. Tests that compare times should
// use this form with a base they keep.
GeminiQwenCopilotFixtures write_gemini_qwen_copilot_fixtures_at(const std::filesystem::path& home, int64_t base_ms);

// The same with the base two hours before the start of the current UTC hour
// (`fixture_base_ms`), so every record lies within a one-day look-back.
void write_gemini_qwen_copilot_fixtures(const std::filesystem::path& home);
int64_t fixture_base_ms();

// The record a parser's sink holds for a fixture record: the hour of its
// time, the standard tier, route "other" (these tools name no provider),
// cache writes as cw5, no ordinal or fingerprint.
records::Rec as_rec(const FixtureRecord& r);
// The session facts a parser's sink holds for a fixture session (no parent).
records::SessInfo as_sess_info(const FixtureSession& s);

}  // namespace ambrel::test
