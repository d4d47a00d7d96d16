// The heartbeat document: why the application reports now, when it started,
// its version, how much local history is still waiting, each detected tool's
// collector state and, once readings exist, a summary of plan limits. Built
// from copies the caller takes (the engine holds its `state` lock only for
// the copy of the tool rows); sending it is the HTTP client's business:
// POST kHeartbeatPath on the ingest base with `compact(document)` as body.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "app/sync/sync_state.hpp"

namespace ambrel::sync {

inline constexpr std::string_view kHeartbeatPath = "/v1/desktop/heartbeat";

// Why a heartbeat is sent: the application started or signed in, woke or came
// back online, a regular interval passed, or it is quitting or restarting.
enum class HeartbeatEvent : uint8_t { Start, Resume, Interval, Stop };

// "start", "resume", "interval", "stop".
std::string_view event_name(HeartbeatEvent event);

// The catch-up object of a reason heartbeat: {"from": the last sync time
// (null when never synced or not formattable), "files": the files of the
// last pass still to read, summed over every row, detected or not}.
nlohmann::ordered_json catch_up_object(std::optional<int64_t> last_sync_at, const std::vector<ToolRow>& tools);

// The heartbeat document: "event", "app_started_at" (`app_started_at`, epoch
// ms, in whole seconds; null outside the formattable years), "app_version",
// "catch_up" (null when none is given), "collectors" (one member per
// detected row, in row order), "queue_depth" (0), and "limits" last, only
// when `limit_entries` is not empty. `limit_entries` are the plan-limit
// summaries as the limits code makes them for the heartbeat, taken over as
// they are (`limits::for_heartbeat`).
nlohmann::ordered_json heartbeat_body(HeartbeatEvent event, int64_t app_started_at, const std::vector<ToolRow>& tools,
                                      std::optional<nlohmann::ordered_json> catch_up,
                                      std::vector<nlohmann::ordered_json> limit_entries);

}  // namespace ambrel::sync
