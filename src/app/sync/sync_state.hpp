// What the sync code records about itself (`SyncState`, one `ToolRow` per
// tool), the status snapshot that turns it with the settings into the
// application state document, and the time and number texts the sync code
// shares. Everything here is a plain value or a pure function: the engine
// owns the locks and passes copies in.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/base/app_state.hpp"
#include "app/base/settings.hpp"
#include "collector/records/tool.hpp"

namespace ambrel::sync {

// One tool's status after a collector status or scan job, in tool order.
struct ToolRow {
    std::optional<std::string> last_scan_at;  // the store's last finished pass
    std::string tool;                         // the tool's key
    uint64_t sessions_today = 0;
    uint64_t tokens_today = 0;
    uint64_t sessions_7d = 0;
    uint64_t tokens_7d = 0;
    uint32_t files_done = 0;  // in the last pass
    uint32_t files_seen = 0;
    uint32_t errors = 0;
    std::vector<std::string> unreadable;  // paths of files that could not be read (the first few)
    bool detected = false;
};

// A pending update as the update check found it.
struct UpdateOffer {
    std::string version;
    std::optional<std::string> notes;  // the release notes as published
    std::string url{};                 // the package of this platform
    std::string signature{};           // its minisign signature file, base64 as the manifest has it
    bool operator==(const UpdateOffer&) const = default;
};

// A captured content item that the service asked to have sent again.
struct RetryItem {
    nlohmann::ordered_json item;   // the item object exactly as it was sent (`content_item`)
    Tool tool = Tool::ClaudeCode;  // the tool whose content document carried it
    uint64_t queued_at = 0;        // epoch ms when first queued; kept when queued again
};

struct SyncState {
    std::optional<int64_t> last_sync_at;   // end of the last cycle that uploaded
    std::optional<int64_t> next_retry_at;  // when the driver retries after a failure
    std::optional<UpdateOffer> update;
    std::vector<ToolRow> tools;        // replaced as a whole; empty before the first status
    std::optional<std::string> error;  // the current error shown to the user
    // Why the service signed the device out (a 401): the document's error
    // while no token is held. Set and cleared by each sign-out; in memory only.
    std::optional<std::string> signed_out_reason;
    bool attention = false;                                 // the error needs the user rather than a retry
    std::optional<nlohmann::ordered_json> content_capture;  // as the service sent it
    std::optional<std::set<std::string>> personal_refs;     // account refs classed "personal"
    std::optional<int> update_progress;                     // 0 to 100 while an update downloads
    bool syncing = false;                                   // a sync cycle is running
    // Raised by every scan pass that wrote rows: the window refetches its
    // figures when it moves. In memory only; starts at 0.
    uint64_t data_revision = 0;
    // Raised whenever the plan-limits readings file changes (the status line
    // recorded a reading): the window asks for the limits again. In memory
    // only; starts at 0.
    uint64_t limits_revision = 0;
    // Content items to send again, oldest first; in memory only, at most
    // 2000 after each queuing, and kept across a sign-out.
    std::deque<RetryItem> content_retry;

    // The state at start: the last sync time from the settings, the rest empty.
    static SyncState at_start(const settings::Settings& settings);
};

// The application state document at `now` (epoch ms) from a copy of the settings and
// of the state, whether a device token is held and whether the login item is
// on. The phase and status line follow the first rule that holds: no token
// ("logged_out"), no consent ("needs_consent"), paused ("paused"), an error
// that needs the user ("attention"), another error ("offline", with the
// minutes until the retry rounded up, at least 1), files of the last pass
// left ("syncing", "Importing history {done}/{total}"), a cycle running
// ("syncing"), else "idle" with the time since the last sync. The document's
// error is the state's; signed out without one, it is the sign-out's reason.
main::AppState snapshot(const settings::Settings& settings, const SyncState& state, bool has_token, bool autostart,
                        int64_t now);

// Wall-clock now in milliseconds since the epoch; 0 when the clock reads
// before the epoch.
int64_t now_ms();

// "%Y-%m-%dT%H:%M:%SZ" in UTC, taken down to the whole second at or before
// the time (also before 1970); none outside the years 0000 to 9999.
std::optional<std::string> rfc3339_from_ms(int64_t ms);

// Decimal digits with "," between groups of three from the right.
std::string format_count(uint64_t n);

}  // namespace ambrel::sync
