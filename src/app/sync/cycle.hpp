// The sync cycle: one run of the sync work for a signed-in device: the
// account refresh when due (me.hpp), a heartbeat when a reason is owed,
// scan-and-upload passes while consent is given and syncing is not paused,
// the sync time, and the interval heartbeat when due. The driver
// (driver.hpp) decides when a cycle runs; the scans are collector jobs
// (jobs.hpp).
//
// Instants come from `engine.clock.monotonic()`, stored times from
// `engine.clock.now_ms()`, and every wait (pauses, Retry-After, the driver's
// timers) sleeps on `engine.clock`.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/sync/service.hpp"
#include "app/sync/sync.hpp"
#include "infra/api.hpp"
#include "infra/runtime/clock.hpp"

namespace ambrel::sync {

using Instant = std::chrono::steady_clock::time_point;

// What the driver keeps between cycles; moved into a cycle and given back.
struct CycleTimers {
    std::optional<std::string> reason;  // "start" or "resume": a reason heartbeat is owed
    std::chrono::steady_clock::time_point me_due;
    std::chrono::steady_clock::time_point heartbeat_due;
};

inline constexpr std::chrono::seconds kAccountRefreshInterval{1800};
inline constexpr std::chrono::seconds kHeartbeatInterval{900};
inline constexpr uint32_t kMaxPasses = 10'000;
inline constexpr std::chrono::milliseconds kShortestPause{250};
inline constexpr int kBatteryPauseFactor = 4;

// How long a pass took, for benchmarks.
struct PassTiming {
    std::chrono::nanoseconds scan{0};    // the scan job, as the cycle waited for it
    std::chrono::nanoseconds upload{0};  // the uploads and acknowledgements
};

// What a cycle and the driver ask of the machine; tests and benchmarks
// replace it.
struct Pacing {
    // Whether the computer runs on battery power. It may block: it runs on
    // the blocking pool.
    std::function<bool()> on_battery;  // empty: `sync::on_battery`
    // Told after each pass (on the cycle's task); may be empty.
    std::function<void(const PassTiming&)> on_pass;
};

// The rest after a scan pass that took `scan_ms` while work is left: as long
// as the scan, at least kShortestPause, kBatteryPauseFactor times that on
// battery power.
std::chrono::milliseconds pass_pause(uint64_t scan_ms, bool battery);

// One cycle for the signed-in device.
asio::awaitable<std::pair<Done, CycleTimers>> run_cycle(Engine& engine, std::string token, CycleTimers timers);
asio::awaitable<std::pair<Done, CycleTimers>> run_cycle(Engine& engine, std::string token, CycleTimers timers,
                                                        Pacing pacing);

// Scan passes without uploads until no work is left (at most kMaxPasses),
// resting between them as a cycle does: the local store keeps up with the
// logs while uploads wait (paused, no consent, a failed cycle, a back-off).
// Raises the state's `data_revision` after each pass that wrote rows.
// Errors: a failed scan as "Local data error: ...".
asio::awaitable<Done> scan_passes(Engine& engine, const Pacing& pacing);

// Refreshes the account, the content policy and the look-back from /me,
// saving the settings; the collector is reopened when the look-back it uses
// differs from the answer's (so a reopen that failed is tried again by the
// next refresh). Errors: the request's, the unreadable answer's, or the
// reopen's as "Local data error: ...", which leaves the policy unchanged.
asio::awaitable<Done> refresh_me(Engine& engine, const std::string& token);

// The heartbeat's limit entries (`limits::for_heartbeat`), read on the
// blocking pool. Never fails: empty when the limits can't be read.
asio::awaitable<std::vector<api::Json>> read_limits(Engine& engine);

// Whether the computer runs on battery power now. Blocks briefly on file
// reads: call it from the blocking pool.
bool on_battery();

// The pacing's battery probe (`on_battery` when it has none), run on the
// blocking pool; false when the probe fails.
asio::awaitable<bool> battery_now(Engine& engine, const Pacing& pacing);

}  // namespace ambrel::sync
