// The sync cycle and the sync driver that starts it.
//
// A cycle is one run of the sync work for a signed-in device: the account
// refresh when due, a heartbeat when a reason is owed, scan-and-upload passes
// while consent is given and syncing is not paused, the sync time, and the
// interval heartbeat when due. The driver is the one long-lived task that
// decides when a cycle runs: file changes (after a quiet period), a 60 s tick
// that also notices a suspended computer, the periodic run, back-off after
// failures and the codes of the engine's trigger channel. It runs at most one
// cycle at a time, as a task of its own whose handle sits in `engine.cycle`
// so that the sign-out can abort it.
//
// Instants come from `engine.clock.monotonic()`, stored times from
// `engine.clock.now_ms()`, and every wait (pauses, Retry-After, the driver's
// timers) sleeps on `engine.clock`.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/api.hpp"
#include "app/local_stats.hpp"
#include "app/service.hpp"
#include "app/sync.hpp"
#include "collector/collector.hpp"
#include "common/result.hpp"
#include "platform/watch.hpp"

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

inline constexpr std::string_view kMePath = "/v1/desktop/me";
inline constexpr std::string_view kUnreadableAnswer = "Quorvel sent an answer this version can't read.";

// ---- the account ------------------------------------------------------------------

struct User {
    std::string email;
    std::optional<std::string> name;  // none when missing or null
};
struct Workspace {
    std::string id;
    std::string name;
};
// The answer of GET /v1/desktop/me.
struct Me {
    User user;
    Workspace workspace;
    api::Json content_capture;  // the workspace's policy as sent (null is a value)
    uint32_t lookback_days = 0;
};

// Strict decoders: an object with every required key of the right type;
// other keys are skipped. (A repeated key never gets here: the client makes
// such an answer null.)
std::optional<User> decode_user(const api::Json& value);
std::optional<Workspace> decode_workspace(const api::Json& value);
std::optional<Me> decode_me(const api::Json& value);

// Whether a content-capture policy turns capture on: an object whose
// "enabled" is the boolean true.
bool capture_enabled(const api::Json& policy);

// ---- collector jobs (run on the collector thread) ------------------------------------

using ToolUsages = std::array<local_stats::ToolUsage, Tool::kCount>;

// The collector's status and each tool's usage.
struct StatusAnswer {
    std::vector<ToolStatus> statuses;
    ToolUsages usage{};
};
// One scan pass: the status after it, and of its report the time it took
// and whether work is left.
struct ScanAnswer {
    StatusAnswer status;
    uint64_t elapsed_ms = 0;
    bool more = false;
    bool wrote = false;  // the pass stored records or rebuilt usage rows
};

// `Collector::open` with the homes detected; the error's text on failure.
Result<Collector> open_collector(const std::filesystem::path& data_dir, uint32_t lookback_days, bool capture);

// A scan pass, then the status and usage. Errors: the scan's or the status's.
Result<ScanAnswer> job_scan(Collector& collector);
// The status and usage. Errors: the status's.
Result<StatusAnswer> job_status(Collector& collector);
// The directories a file watcher observes.
std::vector<std::filesystem::path> job_watch_roots(Collector& collector);
// When the open collector uses another look-back than `lookback_days`,
// replaces it by a newly opened one (the old one stays on failure, and the
// error is answered); in every case then sets the capture flag.
Status job_reopen_collector(Collector& collector, const std::filesystem::path& data_dir, uint32_t lookback_days,
                            bool capture);
void job_set_capture(Collector& collector, bool capture);

// ---- the cycle ------------------------------------------------------------------------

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

// ---- the driver -------------------------------------------------------------------------

inline constexpr std::chrono::seconds kTickPeriod{60};
inline constexpr int64_t kSuspendThresholdMs = 180'000;
inline constexpr std::chrono::seconds kQuietPeriod{5};
inline constexpr std::chrono::seconds kPeriodicRun{600};
inline constexpr std::chrono::seconds kPeriodicRunOnBattery{1200};
inline constexpr std::chrono::seconds kSignedOutRetry{600};
inline constexpr std::array<uint64_t, 5> kBackoffSeconds{30, 120, 600, 1800, 3600};

// The driver's schedule: when the next cycle runs. Plain values and pure
// functions of them, so that the rules can be tested without a driver.
struct Schedule {
    CycleTimers timers;
    Instant periodic_due;
    std::optional<Instant> quiet_until;    // a run after file changes
    std::optional<Instant> backoff_until;  // no run before this after a failure
    uint32_t failures = 0;                 // index into kBackoffSeconds
    bool run_now = true;

    // The schedule at start: reason "start", everything due at `now`.
    static Schedule at_start(Instant now);

    // When a cycle is next due without a trigger. After a failure (while
    // signed in): when the back-off ends, the retry that the state shows.
    // Otherwise the earliest of the periodic run and, while signed in, the
    // account refresh and the heartbeat; while signed out those cannot run,
    // so they do not count.
    Instant cycle_due(bool signed_in) const;
    // When the driver next wakes without a trigger: the cycle's instant, or
    // the quiet period's end when earlier (a cycle then, or while backing
    // off a scan without uploads).
    Instant wake(bool signed_in) const;
    // Whether a failure's back-off lasts beyond `now`.
    bool backing_off(Instant now) const { return backoff_until && now < *backoff_until; }
    // Records a failed cycle at `now` and gives its wait in seconds: the
    // back-off table's entry for the failures so far, or a longer
    // Retry-After (bounded to a day).
    uint64_t failed(Instant now, const api::ApiError& error);
    // Records a successful cycle at `now`.
    void succeeded(Instant now, bool battery);
};

// The wait after a failure: the table entry at `failures` (the last one
// beyond it) or the bounded Retry-After of a `Retryable`, whichever is longer.
uint64_t backoff_seconds(uint32_t failures, const api::ApiError& error);

// The time the computer was suspended between two ticks: the part of the
// wall-clock gap that the monotonic clock did not see (it stops during
// suspend). A wall clock set back gives 0.
int64_t suspended_ms(int64_t wall_gap_ms, std::chrono::milliseconds monotonic_gap);

// The watcher's handler: every change (and a lost-events notice) posts
// "files changed"; an error is ignored, and so is a failed send.
void on_fs_event(const Triggers& trigger, const Result<platform::WatchEvent>& event);

// What the driver does, as it does it; for tests.
enum class DriverEvent {
    Turn,          // a loop turn starts
    Waiting,       // it waits for its timers, a tick or a trigger code
    Tick,          // a tick was handled
    FilesChanged,  // code 1 was taken
    CycleStarted,  // a cycle task was spawned
    CycleEnded,    // its outcome was handled
    Scanned,       // files changed while backing off: scan passes without uploads ran
};

struct DriverOptions {
    Pacing pacing;
    std::function<void(DriverEvent)> observe;  // may be empty; runs on the driver's task
};

// The driver: runs until the trigger channel ends or an unknown code arrives.
// It first refreshes the tool rows and starts the watcher over the watch
// roots, then runs a cycle at once; its start counts as the first tick.
asio::awaitable<void> run_driver(Engine& engine, runtime::Channel<uint8_t>::Receiver triggers);
asio::awaitable<void> run_driver(Engine& engine, runtime::Channel<uint8_t>::Receiver triggers, DriverOptions options);

}  // namespace ambrel::sync
