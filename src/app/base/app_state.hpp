// The application state document: the one value through which the window
// sees the application's status (the answer of `get_state` and the payload of
// the event "state"). The status snapshot fills it (sync_state.hpp); this
// module fixes its JSON form and the texts for the time since the last sync.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/settings.hpp"

namespace ambrel::main {

enum class Phase { LoggedOut, NeedsConsent, Paused, Attention, Offline, Syncing, Idle };

// "logged_out", "needs_consent", "paused", "attention", "offline", "syncing", "idle".
std::string_view phase_name(Phase phase);

// One tool's entry: its usage counts and the files of the last pass.
struct ToolEntry {
    std::string tool;  // the tool's key
    bool detected = false;
    uint64_t sessions_today = 0;
    uint64_t tokens_today = 0;
    uint64_t sessions_7d = 0;
    uint64_t tokens_7d = 0;
    uint32_t backfill_done = 0;
    uint32_t backfill_total = 0;
    uint32_t errors = 0;
    std::vector<std::string> unreadable;  // files that could not be read (the first few), skipped until they change
};

// A pending update as the window sees it.
struct UpdateInfo {
    std::string version;
    std::optional<std::string> notes;  // none when the release notes are blank
};

// The local store that cannot be read: the store's error text and the
// file's place (app/sync/local_data.hpp).
struct LocalDataNotice {
    std::string cause;
    std::string path;
};

struct AppState {
    Phase phase = Phase::LoggedOut;
    std::string status_line;
    std::optional<settings::Account> account;
    std::optional<nlohmann::ordered_json> content_capture;  // as the service sent it
    std::optional<int64_t> last_sync_at;                    // epoch milliseconds
    std::optional<int64_t> next_retry_at;                   // epoch milliseconds
    std::optional<std::string> error;
    uint64_t backfill_done = 0;
    uint64_t backfill_total = 0;
    std::vector<ToolEntry> tools;
    std::string theme;
    bool paused = false;
    bool autostart = false;
    std::string dashboard_url;
    std::string ingest_url;
    bool auto_update = true;
    std::optional<UpdateInfo> update;
    std::optional<int> update_progress;         // 0 to 100 while an update downloads
    std::optional<LocalDataNotice> local_data;  // none while the store can be read
    // Moves whenever a scan pass wrote rows to the local store: the views
    // refetch their figures then.
    uint64_t data_revision = 0;
    // Moves whenever a new plan-limits reading was recorded: the window asks
    // for the limits again then.
    uint64_t limits_revision = 0;
};

// The document as compact JSON, its keys in the fixed order the window reads,
// with the build's constants ("dev" and "demo" false, the version, the
// platform's name as "os", "initial_screen" null), then "local_data"
// ({"cause", "path"} or null), "data_revision", "content_capture_received"
// (whether a policy was received, null included) and "limits_revision" last. Invalid UTF-8 in a
// text is written as U+FFFD.
std::string serialize(const AppState& state);

// The update summary of a pending update: notes that hold nothing but white
// space count as none; other notes are kept as they are, untrimmed.
UpdateInfo update_info(std::string version, const std::optional<std::string>& notes);

// The idle status line at `now_ms`: `fallback` when nothing was synced, else
// "Synced just now", "Synced {m} min ago", "Synced {h} h ago" or
// "Synced {d} days ago" (whole units, rounded down; a time in the future
// counts as now).
std::string synced_ago(std::optional<int64_t> last_sync_at, std::string_view fallback, int64_t now_ms);

}  // namespace ambrel::main
