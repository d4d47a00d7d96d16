// The sync driver: the one long-lived task that decides when a sync cycle
// (cycle.hpp) runs: file changes (after a quiet period), a 60 s tick that
// also notices a suspended computer, the periodic run, back-off after
// failures and the codes of the engine's trigger channel. It runs at most one
// cycle at a time, as a task of its own whose handle sits in `engine.cycle`
// so that the sign-out can abort it.
//
// Instants come from `engine.clock.monotonic()`, stored times from
// `engine.clock.now_ms()`, and every wait sleeps on `engine.clock`.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "app/sync/cycle.hpp"
#include "app/sync/sync.hpp"
#include "common/result.hpp"
#include "infra/api.hpp"
#include "infra/runtime/channel.hpp"
#include "platform/watch.hpp"

namespace ambrel::sync {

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

// What one watcher event means to the driver.
struct FsChange {
    bool files = false;    // the tools' files may hold new data: a scan after the quiet period
    bool reading = false;  // the plan-limits readings file changed: a new reading
    bool operator==(const FsChange&) const = default;
};

// The meaning of a watcher event, `readings` being the readings file's path
// as the watcher was given it: a change to that file is a new reading and
// nothing to scan (the status line writes it as it redraws); every other
// change may be new data; lost events may be both; an error is neither.
FsChange fs_change(const Result<platform::WatchEvent>& event, const std::filesystem::path& readings);

// The watcher's handler: new data posts "files changed" (a failed send is
// ignored); a new reading raises the state's `limits_revision` and pushes
// the state document to the window.
void on_fs_event(Engine& engine, const std::filesystem::path& readings, const Result<platform::WatchEvent>& event);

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
// roots and the plan-limits readings file in the data directory, then runs a cycle at once; its start counts as the
// first tick.
asio::awaitable<void> run_driver(Engine& engine, runtime::Channel<uint8_t>::Receiver triggers);
asio::awaitable<void> run_driver(Engine& engine, runtime::Channel<uint8_t>::Receiver triggers, DriverOptions options);

}  // namespace ambrel::sync
