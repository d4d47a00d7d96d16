/*
 * Builds the JSON text of an AppState and words the status texts that go with it. serialize adds
 * keys one by one to an ordered object, which writes them in the order they were added, and hands
 * nested values to the helpers above it. An absent optional becomes null, so its key is written
 * either way. update_info and synced_ago work from their arguments alone, and nothing here keeps
 * state between calls.
 */
#include "app/base/app_state.hpp"

#include "common/counters.hpp"
#include "common/text.hpp"
#include "common/version.hpp"
#include "platform/machine.hpp"

namespace ambrel::main {
namespace {

using Ordered = nlohmann::ordered_json;

// Only an empty optional gives null: an update_progress of 0 is written as 0. Both arms are
// wrapped in Ordered because the conditional operator needs one common type.
template <class T>
Ordered or_null(const std::optional<T>& v) {
    return v ? Ordered(*v) : Ordered(nullptr);
}

Ordered tool_value(const ToolEntry& t) {
    Ordered o = Ordered::object();
    o["tool"] = t.tool;
    o["detected"] = t.detected;
    o["sessions_today"] = t.sessions_today;
    o["tokens_today"] = t.tokens_today;
    o["sessions_7d"] = t.sessions_7d;
    o["tokens_7d"] = t.tokens_7d;
    o["backfill_done"] = t.backfill_done;
    o["backfill_total"] = t.backfill_total;
    o["errors"] = t.errors;
    o["unreadable"] = t.unreadable;
    return o;
}

Ordered update_value(const std::optional<UpdateInfo>& update) {
    if (!update) return nullptr;
    Ordered o = Ordered::object();
    o["version"] = update->version;
    o["notes"] = or_null(update->notes);
    return o;
}

}  // namespace

// The switch has no default, so a compiler that checks enum switches can point out a Phase added
// without a text. The views refer to string literals and stay valid for the whole run.
std::string_view phase_name(Phase phase) {
    switch (phase) {
        case Phase::LoggedOut: return "logged_out";
        case Phase::NeedsConsent: return "needs_consent";
        case Phase::Paused: return "paused";
        case Phase::Attention: return "attention";
        case Phase::Offline: return "offline";
        case Phase::Syncing: return "syncing";
        case Phase::Idle: return "idle";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "idle";
}

std::string serialize(const AppState& s) {
    Ordered tools = Ordered::array();
    for (const ToolEntry& t : s.tools) tools.push_back(tool_value(t));
    Ordered o = Ordered::object();
    o["phase"] = phase_name(s.phase);
    o["status_line"] = s.status_line;
    o["account"] = settings::account_json(s.account);
    o["content_capture"] = s.content_capture.value_or(nullptr);
    o["last_sync_at"] = or_null(s.last_sync_at);
    o["next_retry_at"] = or_null(s.next_retry_at);
    o["error"] = or_null(s.error);
    o["backfill_done"] = s.backfill_done;
    o["backfill_total"] = s.backfill_total;
    o["tools"] = std::move(tools);
    o["theme"] = s.theme;
    o["paused"] = s.paused;
    o["autostart"] = s.autostart;
    o["dashboard_url"] = s.dashboard_url;
    o["ingest_url"] = s.ingest_url;
    o["dev"] = false;
    o["demo"] = false;
    o["version"] = kVersion;
    o["os"] = platform::os_name();
    o["initial_screen"] = nullptr;
    o["auto_update"] = s.auto_update;
    o["update"] = update_value(s.update);
    o["update_progress"] = or_null(s.update_progress);
    if (s.local_data) {
        Ordered local = Ordered::object();
        local["cause"] = s.local_data->cause;
        local["path"] = s.local_data->path;
        o["local_data"] = std::move(local);
    } else {
        o["local_data"] = nullptr;
    }
    o["data_revision"] = s.data_revision;
    // Whether the workspace's policy was received: a policy the service sent
    // as null reads null above too, but is known (capture off).
    o["content_capture_received"] = s.content_capture.has_value();
    o["limits_revision"] = s.limits_revision;
    // An indent of -1 writes everything on one line. With the library's default handler, dump
    // would throw on invalid UTF-8, and file paths among the texts need not be valid UTF-8.
    return o.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

UpdateInfo update_info(std::string version, const std::optional<std::string>& notes) {
    UpdateInfo info{std::move(version), std::nullopt};
    // The trimmed text only decides whether notes exist; the stored copy comes from the original.
    if (notes && !text::trim(*notes).empty()) info.notes = *notes;
    return info;
}

std::string synced_ago(std::optional<int64_t> last_sync_at, std::string_view fallback, int64_t now_ms) {
    if (!last_sync_at) return std::string(fallback);
    const int64_t elapsed = clamp0(sat_sub(now_ms, *last_sync_at));
    constexpr int64_t kMinute = 60'000, kHour = 3'600'000, kDay = 86'400'000;
    // The tests run from the smallest unit up, so a division never gives 0: 59,999 ms is "just
    // now", 5,400,000 ms is "1 h ago" and 200,000,000 ms is "2 days ago".
    if (elapsed < kMinute) return "Synced just now";
    if (elapsed < kHour) return "Synced " + std::to_string(elapsed / kMinute) + " min ago";
    if (elapsed < kDay) return "Synced " + std::to_string(elapsed / kHour) + " h ago";
    return "Synced " + std::to_string(elapsed / kDay) + " days ago";
}

}  // namespace ambrel::main
