/*
 * Turns tool rows and timestamps into the JSON of a heartbeat. The catch-up object is built by a
 * separate call and handed to the body builder as an optional, so the caller decides whether a
 * heartbeat carries one. The ordered JSON type keeps members as inserted, so the order of the
 * assignments is the order in the document.
 */
#include "app/sync/heartbeat.hpp"

#include "common/version.hpp"

namespace ambrel::sync {
namespace {

using Ordered = nlohmann::ordered_json;

Ordered time_or_null(std::optional<int64_t> ms) {
    // A missing time and one that cannot be formatted both end as JSON null, so the member itself
    // stays present.
    const auto formatted = ms ? rfc3339_from_ms(*ms) : std::nullopt;
    return formatted ? Ordered(*formatted) : Ordered(nullptr);
}

}  // namespace

std::string_view event_name(HeartbeatEvent event) {
    switch (event) {
        case HeartbeatEvent::Start: return "start";
        case HeartbeatEvent::Resume: return "resume";
        case HeartbeatEvent::Interval: return "interval";
        case HeartbeatEvent::Stop: return "stop";
    }
    return "interval";
}

Ordered catch_up_object(std::optional<int64_t> last_sync_at, const std::vector<ToolRow>& tools) {
    uint64_t files = 0;
    // A row counts only while it is behind: 10 seen and 7 done adds 3, but 5 seen and 6 done adds
    // nothing instead of distorting the sum.
    for (const ToolRow& row : tools)
        if (row.files_done < row.files_seen) files += row.files_seen - row.files_done;
    Ordered o = Ordered::object();
    o["from"] = time_or_null(last_sync_at);
    o["files"] = files;
    return o;
}

Ordered heartbeat_body(HeartbeatEvent event, int64_t app_started_at, const std::vector<ToolRow>& tools,
                       std::optional<Ordered> catch_up, std::vector<Ordered> limit_entries) {
    Ordered collectors = Ordered::object();
    for (const ToolRow& row : tools) {
        if (!row.detected) continue;
        Ordered c = Ordered::object();
        c["last_scan_at"] = row.last_scan_at ? Ordered(*row.last_scan_at) : Ordered(nullptr);
        c["files"] = row.files_seen;
        c["errors"] = row.errors;
        collectors[row.tool] = std::move(c);
    }
    Ordered o = Ordered::object();
    o["event"] = event_name(event);
    o["app_started_at"] = time_or_null(app_started_at);
    o["app_version"] = kVersion;
    o["catch_up"] = catch_up ? std::move(*catch_up) : Ordered(nullptr);
    o["collectors"] = std::move(collectors);
    o["queue_depth"] = 0;
    if (!limit_entries.empty()) o["limits"] = Ordered(std::move(limit_entries));
    return o;
}

}  // namespace ambrel::sync
