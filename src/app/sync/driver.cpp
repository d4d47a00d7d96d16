#include "app/sync/driver.hpp"

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "app/insights/statusline.hpp"
#include "app/sync/cycle.hpp"
#include "app/sync/jobs.hpp"
#include "infra/runtime/blocking.hpp"
#include "infra/runtime/channel.hpp"
#include "infra/runtime/clock.hpp"
#include "infra/runtime/oneshot.hpp"
#include "infra/runtime/task.hpp"
#include "infra/runtime/wait.hpp"

namespace ambrel::sync {

// ---- the schedule -------------------------------------------------------------------

Schedule Schedule::at_start(Instant now) {
    Schedule schedule;
    schedule.timers = CycleTimers{"start", now, now};
    schedule.periodic_due = now;
    return schedule;
}

Instant Schedule::cycle_due(bool signed_in) const {
    // The retry is owed when the back-off ends, not at the next periodic run.
    if (signed_in && backoff_until) return *backoff_until;
    Instant due = periodic_due;
    if (signed_in) due = std::min({due, timers.me_due, timers.heartbeat_due});
    return due;
}

Instant Schedule::wake(bool signed_in) const {
    const Instant due = cycle_due(signed_in);
    return quiet_until ? std::min(due, *quiet_until) : due;
}

uint64_t backoff_seconds(uint32_t failures, const api::ApiError& error) {
    const uint64_t table = kBackoffSeconds[std::min<size_t>(failures, kBackoffSeconds.size() - 1)];
    uint64_t asked = 0;
    if (const auto* retryable = std::get_if<api::Retryable>(&error))
        asked = api::scheduling_delay(retryable->retry_after.value_or(0));
    return std::max(table, asked);
}

uint64_t Schedule::failed(Instant now, const api::ApiError& error) {
    const uint64_t wait = backoff_seconds(failures, error);
    failures = std::min<uint32_t>(failures, kBackoffSeconds.size() - 2) + 1;
    backoff_until = now + std::chrono::seconds(wait);
    return wait;
}

void Schedule::succeeded(Instant now, bool battery) {
    failures = 0;
    backoff_until.reset();
    periodic_due = now + (battery ? kPeriodicRunOnBattery : kPeriodicRun);
}

int64_t suspended_ms(int64_t wall_gap_ms, std::chrono::milliseconds monotonic_gap) {
    const int64_t wall = std::max<int64_t>(wall_gap_ms, 0);
    const int64_t monotonic = std::max<int64_t>(monotonic_gap.count(), 0);
    return std::max<int64_t>(wall - monotonic, 0);
}

FsChange fs_change(const Result<platform::WatchEvent>& event, const std::filesystem::path& readings) {
    if (!event.ok()) return {};
    if (event->kind == platform::WatchEvent::Kind::Overflow) return {true, true};
    // The watcher never reports an access; everything else may be new data.
    if (event->path == readings) return {false, true};
    return {true, false};
}

void on_fs_event(Engine& engine, const std::filesystem::path& readings, const Result<platform::WatchEvent>& event) {
    const FsChange change = fs_change(event, readings);
    if (change.files) engine.trigger.send(kFilesChanged);
    if (change.reading) {
        engine.state.with([](SyncState& state) { ++state.limits_revision; });
        refresh(engine);
    }
}

// ---- the driver ---------------------------------------------------------------------

namespace {

using std::chrono::milliseconds;
using Triggered = runtime::Waited<uint8_t>;

// Waits until `timeout` has passed or a trigger code arrives. Answers the
// code (Aborted when the time ran out first); a code taken just as the time
// ran out is answered too, so none is lost.
asio::awaitable<Triggered> wait_for_code(runtime::Clock& clock, milliseconds timeout,
                                         runtime::Channel<uint8_t>::Receiver& triggers) {
    auto executor = co_await asio::this_coro::executor;
    // Built before the co_await (see docs/runtime.md on GCC 12).
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(executor, clock.sleep(timeout), asio::experimental::deferred),
        asio::co_spawn(executor, triggers.receive(), asio::experimental::deferred));
    auto [order, sleep_error, slept, receive_error, received] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)slept;
    if (sleep_error) std::rethrow_exception(sleep_error);
    if (receive_error) std::rethrow_exception(receive_error);
    // The group ends normally when the driver itself is cancelled.
    asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none)
        throw asio::system_error(asio::error::operation_aborted);
    co_return received;
}

// The watcher over the watch paths and the plan-limits readings file, built
// on the blocking pool (watching walks the trees); none when it cannot be
// made. A path that is missing is waited for (a tool installed later is seen
// at once, and so is the first reading); one that cannot be watched is
// skipped.
asio::awaitable<std::unique_ptr<platform::Watcher>> start_watcher(Engine& engine,
                                                                  std::vector<std::filesystem::path> roots) {
    // The watcher reports the file under the path it was given: an absolute one.
    std::error_code error;
    std::filesystem::path readings = std::filesystem::absolute(engine.data_dir / statusline::kReadingsFile, error);
    if (error) readings = engine.data_dir / statusline::kReadingsFile;
    // A named job (see docs/runtime.md on GCC 12).
    auto start = [&engine, roots = std::move(roots),
                  readings = std::move(readings)]() -> std::unique_ptr<platform::Watcher> {
        auto watcher = platform::Watcher::create(
            [&engine, readings](Result<platform::WatchEvent> event) { on_fs_event(engine, readings, event); });
        if (!watcher.ok()) return nullptr;
        for (const auto& root : roots) (void)(*watcher)->watch_when_present(root);
        (void)(*watcher)->watch_when_present(readings);
        return std::move(watcher).value();
    };
    auto made = co_await runtime::run_blocking(engine.runtime.blocking(), std::move(start));
    if (!made.ok()) co_return nullptr;
    co_return std::move(made).value();
}

// How a cycle task ended.
struct CycleEnd {
    bool aborted = false;
    Done result;
    std::optional<CycleTimers> timers;  // none when it did not return
};

asio::awaitable<void> cycle_task(Engine& engine, std::string token, CycleTimers timers, Pacing pacing,
                                 std::shared_ptr<std::optional<std::pair<Done, CycleTimers>>> outcome,
                                 runtime::Oneshot<std::monostate>::Sender gone) {
    (void)gone;  // dropped with the frame
    *outcome = co_await run_cycle(engine, std::move(token), std::move(timers), std::move(pacing));
}

// Spawns the cycle as a task of its own, keeps its handle in the engine
// for the sign-out, and waits for its end.
asio::awaitable<CycleEnd> run_cycle_task(Engine& engine, std::string token, CycleTimers timers, const Pacing& pacing) {
    auto outcome = std::make_shared<std::optional<std::pair<Done, CycleTimers>>>();
    auto gone = runtime::Oneshot<std::monostate>::create();
    runtime::Task<void> task =
        runtime::spawn(engine.runtime.executor(),
                       cycle_task(engine, std::move(token), std::move(timers), pacing, outcome, std::move(gone.first)));
    auto joined = task.join();
    engine.cycle.set(std::move(task));
    engine.cycle_gone.set(std::move(gone.second));
    runtime::TaskEnd<std::monostate> end = co_await std::move(joined);
    engine.cycle.set(std::nullopt);

    CycleEnd cycle;
    if (end.value && *outcome) {
        cycle.result = std::move((*outcome)->first);
        cycle.timers = std::move((*outcome)->second);
    } else if (end.aborted) {
        cycle.aborted = true;
    } else {
        cycle.result = api::Attention{"Something went wrong while syncing: " + end.panic + ". Retrying."};
    }
    co_return cycle;
}

class Driver {
public:
    Driver(Engine& engine, DriverOptions options) : engine_(engine), options_(std::move(options)) {}

    asio::awaitable<void> run(runtime::Channel<uint8_t>::Receiver& triggers) {
        runtime::Clock& clock = engine_.clock;
        co_await refresh_status();
        Result<std::vector<std::filesystem::path>> roots =
            co_await with_collector(engine_.jobs, [](Collector& collector) { return job_watch_roots(collector); });
        std::vector<std::filesystem::path> dirs;  // a lost reply: none (named: docs/runtime.md on GCC 12)
        if (roots.ok()) dirs = std::move(roots).value();
        const std::unique_ptr<platform::Watcher> watcher = co_await start_watcher(engine_, std::move(dirs));

        schedule_ = Schedule::at_start(clock.monotonic());
        last_tick_ms_ = clock.now_ms();
        last_tick_at_ = clock.monotonic();
        // The start stands for the first tick.
        next_tick_ = last_tick_at_ + kTickPeriod;

        for (;;) {
            observe(DriverEvent::Turn);
            bool run = schedule_.run_now;
            if (!run) {
                const Instant until = std::min(schedule_.wake(signed_in()), next_tick_);
                observe(DriverEvent::Waiting);
                const milliseconds timeout = std::chrono::ceil<milliseconds>(until - clock.monotonic());
                Triggered code = co_await wait_for_code(clock, timeout, triggers);
                if (code.status == runtime::WaitStatus::Closed) co_return;
                if (code) {
                    switch (*code) {
                        case kRunNow: run = true; break;
                        case kFilesChanged:
                            schedule_.quiet_until = clock.monotonic() + kQuietPeriod;
                            observe(DriverEvent::FilesChanged);
                            break;
                        case kRunAfterSignIn:
                            schedule_.timers.reason = "start";
                            run = true;
                            break;
                        default: co_return;  // nothing sends other codes
                    }
                }
                const Instant now = clock.monotonic();
                if (now >= next_tick_ && tick(now)) run = true;
                const bool in = signed_in();
                if (now >= schedule_.cycle_due(in)) run = true;
                if (!run && schedule_.quiet_until && now >= *schedule_.quiet_until) {
                    // While backing off, changed files are read all the same;
                    // only the uploads wait for the retry.
                    if (in && schedule_.backing_off(now)) {
                        co_await scan_while_backing_off();
                    } else {
                        run = true;
                    }
                }
            }
            if (run) co_await run_once();
        }
    }

private:
    void observe(DriverEvent event) const {
        if (options_.observe) options_.observe(event);
    }

    bool signed_in() {
        return engine_.token.with([](const std::optional<std::string>& token) { return token.has_value(); });
    }

    asio::awaitable<void> refresh_status() {
        Result<Result<StatusAnswer>> status =
            co_await with_collector(engine_.jobs, [](Collector& collector) { return job_status(collector); });
        if (!status.ok() || !status->ok()) co_return;
        apply_tool_status(engine_, (*status)->statuses, (*status)->usage);
        refresh(engine_);
    }

    // Handles the tick due at `now`; true when the computer was suspended
    // long enough since the last one to owe a "resume".
    bool tick(Instant now) {
        const int64_t wall = engine_.clock.now_ms();
        const int64_t suspended =
            suspended_ms(wall - last_tick_ms_, std::chrono::duration_cast<milliseconds>(now - last_tick_at_));
        last_tick_ms_ = wall;
        last_tick_at_ = now;
        next_tick_ += kTickPeriod;
        if (next_tick_ <= now) next_tick_ = now + kTickPeriod;
        observe(DriverEvent::Tick);
        if (suspended > kSuspendThresholdMs) {
            schedule_.timers.reason = "resume";
            return true;
        }
        refresh(engine_);  // the texts with minutes stay current
        return false;
    }

    asio::awaitable<void> scan_while_backing_off() {
        schedule_.quiet_until.reset();
        // A failed scan shows at the next cycle's scan; the error shown now
        // stays that of the failed cycle.
        (void)co_await scan_passes(engine_, options_.pacing);
        observe(DriverEvent::Scanned);
    }

    asio::awaitable<void> run_once() {
        runtime::Clock& clock = engine_.clock;
        schedule_.run_now = false;
        schedule_.quiet_until.reset();
        const std::optional<std::string> token = engine_.token.copy();
        if (!token) {
            schedule_.periodic_due = clock.monotonic() + kSignedOutRetry;
            co_return;
        }
        engine_.state.with([&](const SyncState& state) {
            if (state.error && !state.attention && !schedule_.timers.reason) schedule_.timers.reason = "resume";
        });

        observe(DriverEvent::CycleStarted);
        CycleEnd cycle = co_await run_cycle_task(engine_, *token, schedule_.timers, options_.pacing);
        if (cycle.aborted) {
            engine_.state.with([](SyncState& state) { state.syncing = false; });
            refresh(engine_);
            observe(DriverEvent::CycleEnded);
            co_return;
        }
        if (cycle.timers) schedule_.timers = std::move(*cycle.timers);
        engine_.state.with([](SyncState& state) { state.syncing = false; });

        if (cycle.result.ok()) {
            const bool battery = co_await battery_now(engine_, options_.pacing);
            schedule_.succeeded(clock.monotonic(), battery);
            engine_.state.with([](SyncState& state) {
                state.error.reset();
                state.next_retry_at.reset();
            });
            refresh(engine_);
        } else if (std::holds_alternative<api::Unauthorized>(cycle.result.error())) {
            sign_out(engine_, kSignedOutByService);
        } else {
            const api::ApiError& error = cycle.result.error();
            const uint64_t wait = schedule_.failed(clock.monotonic(), error);
            const uint64_t now_ms = static_cast<uint64_t>(std::max<int64_t>(clock.now_ms(), 0));
            const uint64_t retry_at = std::min<uint64_t>(api::retry_at_ms(now_ms, wait), INT64_MAX);
            engine_.state.with([&](SyncState& state) {
                state.error = error_text(error);
                state.attention = std::holds_alternative<api::Attention>(error);
                state.next_retry_at = static_cast<int64_t>(retry_at);
            });
            refresh(engine_);
        }
        observe(DriverEvent::CycleEnded);
    }

    Engine& engine_;
    const DriverOptions options_;
    Schedule schedule_;
    int64_t last_tick_ms_ = 0;  // wall clock of the last tick handled
    Instant last_tick_at_;      // monotonic clock of the same tick
    Instant next_tick_;
};

}  // namespace

asio::awaitable<void> run_driver(Engine& engine, runtime::Channel<uint8_t>::Receiver triggers, DriverOptions options) {
    Driver driver(engine, std::move(options));
    co_await driver.run(triggers);
}

asio::awaitable<void> run_driver(Engine& engine, runtime::Channel<uint8_t>::Receiver triggers) {
    return run_driver(engine, std::move(triggers), DriverOptions{});
}

}  // namespace ambrel::sync
