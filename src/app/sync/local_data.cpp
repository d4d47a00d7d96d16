/*
 * Keeps the application usable while its store cannot be opened, and replaces that store on
 * request. A worker thread waits on the job channel beside an empty slot; the rebuild moves the
 * old files away, opens a new collector in a blocking job, puts it in the slot, wakes the thread
 * and fires the one-shot on which the driver coroutine waits. The slot's mutex guards the
 * hand-over of the collector, while LocalData's own mutex guards the problem and the flag that
 * admits one rebuild at a time.
 */
#include "app/sync/local_data.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "app/sync/driver.hpp"
#include "app/sync/jobs.hpp"
#include "app/sync/sync.hpp"
#include "common/utc.hpp"
#include "infra/crash_log.hpp"
#include "infra/runtime/blocking.hpp"
#include "infra/runtime/channel.hpp"
#include "infra/runtime/oneshot.hpp"
#include "infra/runtime/wait.hpp"
#include "platform/thread.hpp"

namespace ambrel::main {

namespace fs = std::filesystem;

void apply_problem(AppState& state, const LocalDataProblem& problem) {
    state.status_line = std::string(kUnreadableLine);
    if (state.phase != Phase::LoggedOut && state.phase != Phase::NeedsConsent) state.phase = Phase::Attention;
    state.local_data = LocalDataNotice{problem.cause, problem.file.string()};
}

std::string damaged_name(int64_t now_ms) {
    // "2026-12-13T09:15:00Z" -> "20261213T091500Z"
    std::string stamp;
    // The fallback has the shape of a formatted time, so a clock value that cannot be formatted
    // still gives a usable name: collector.damaged-00000000T000000Z.sqlite.
    for (char c : utc::format_seconds(now_ms).value_or("0000-00-00T00:00:00Z"))
        if (c != '-' && c != ':') stamp += c;
    return "collector.damaged-" + stamp + ".sqlite";
}

namespace {

// The empty suffix is the database itself. It comes first, so when its rename fails, the -wal and
// -shm files have not been separated from it.
constexpr const char* kCompanions[] = {"", "-wal", "-shm"};

// lstat does not follow links, so a dangling symbolic link also counts as taken. A failed lstat
// reads as free; the no-replace rename is what finally prevents overwriting.
bool exists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The first of "NAME.sqlite", "NAME-2.sqlite"... that is free together with
// its companions.
fs::path free_name(const fs::path& data_dir, int64_t now_ms) {
    const std::string name = damaged_name(now_ms);
    const std::string stem = name.substr(0, name.size() - std::string_view(".sqlite").size());
    for (int n = 1;; ++n) {
        const fs::path candidate = data_dir / (n == 1 ? name : stem + "-" + std::to_string(n) + ".sqlite");
        bool taken = false;
        // One leftover companion is enough to reject a name: if only NAME.sqlite-wal exists,
        // NAME-2.sqlite is tried next, so a database never lands beside a log that belongs to
        // another.
        for (const char* suffix : kCompanions) taken = taken || exists(candidate.string() + suffix);
        if (!taken) return candidate;
    }
}

}  // namespace

Result<std::optional<fs::path>> move_store_aside(const fs::path& data_dir, int64_t now_ms) {
    const fs::path store = data_dir / kStoreFile;
    const fs::path aside = free_name(data_dir, now_ms);
    std::optional<fs::path> moved;
    for (const char* suffix : kCompanions) {
        const std::string from = store.string() + suffix;
        const std::string to = aside.string() + suffix;
        // Never over a file that appeared meanwhile.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
            // Skipping absent files also lets a rebuild be repeated after one that stopped
            // halfway, when some of the three have already gone.
            if (errno == ENOENT) continue;
            return from_errno("moving " + from + " aside", errno);
        }
        if (*suffix == '\0') moved = aside;
    }
    return moved;
}

namespace {

// The thread's body: drops jobs until the slot holds a collector, then runs
// the job that woke it and becomes the ordinary collector thread.
void waiting_worker(std::shared_ptr<WaitingCollector::Slot> slot, runtime::Channel<sync::CollectorJob>::Receiver jobs) {
    platform::set_thread_name("collector");
    platform::lower_thread_priority();
    while (std::optional<sync::CollectorJob> job = jobs.receive_blocking()) {
        std::optional<Collector> collector;
        {
            // The swap empties the slot under the lock, and the job runs after the lock is
            // released, so a long job never holds up a caller of start.
            std::lock_guard lock(slot->mutex);
            collector.swap(slot->collector);
        }
        // Without a store the job goes unanswered: its poster hears that
        // reading local data failed.
        if (!collector) continue;
        // This job has already left the channel, so it must run here before the ordinary loop
        // takes over the rest. If it throws, the collector is dropped and the thread ends with the
        // receiver closed.
        try {
            (*job)(*collector);
        } catch (...) {
            report_panic(std::current_exception());
            jobs.close();
            return;
        }
        sync::collector_worker(std::move(*collector), std::move(jobs));
        return;
    }
}

}  // namespace

std::shared_ptr<WaitingCollector> WaitingCollector::spawn(sync::CollectorJobs& jobs) {
    auto waiting = std::make_shared<WaitingCollector>();
    auto [sender, receiver] = runtime::Channel<sync::CollectorJob>::create();
    try {
        // The detached thread owns a share of the slot, so the slot stays valid even if the
        // WaitingCollector is destroyed first.
        std::thread(waiting_worker, waiting->slot_, std::move(receiver)).detach();
    } catch (const std::system_error& e) { panic(std::string("spawn collector thread: ") + e.what()); }
    jobs = std::move(sender);
    return waiting;
}

void WaitingCollector::start(Collector collector, const sync::CollectorJobs& jobs) {
    {
        // The slot must be filled before the job is sent: a thread woken earlier would find it
        // empty, drop the job and block again.
        std::lock_guard lock(slot_->mutex);
        slot_->collector = std::move(collector);
    }
    jobs.send([](Collector&) {});  // wakes the thread, which takes the collector
}

LocalData::LocalData(LocalDataProblem problem, std::shared_ptr<WaitingCollector> waiting,
                     runtime::Oneshot<std::monostate>::Sender readable)
    : problem_(std::move(problem)), waiting_(std::move(waiting)), readable_(std::move(readable)) {}

std::optional<LocalDataProblem> LocalData::problem() {
    std::lock_guard lock(mutex_);
    return problem_;
}

asio::awaitable<Result<std::string>> LocalData::rebuild(sync::Engine& engine) {
    {
        // The flag, not the mutex, covers the long part: the mutex is released before the
        // co_await, so problem() can still answer and a second rebuild is refused at once.
        std::lock_guard lock(mutex_);
        if (!problem_) co_return std::string("null");
        if (rebuilding_) co_return err(ErrorKind::Refused, std::string(kRebuildRunning));
        rebuilding_ = true;
    }
    const uint32_t lookback = engine.settings.with([](const settings::Settings& s) { return s.lookback_days; });
    // A named job (see docs/runtime.md on GCC 12).
    auto job = [dir = engine.data_dir, lookback, now = engine.clock.now_ms()]() -> Result<Collector> {
        TRY(move_store_aside(dir, now));
        return sync::open_collector(dir, lookback, false);
    };
    Result<Collector> opened = flatten(co_await runtime::run_blocking(engine.runtime.blocking(), std::move(job)));

    // The refresh below takes the problem again: the lock goes first.
    std::optional<std::string> failure;
    {
        std::lock_guard lock(mutex_);
        rebuilding_ = false;
        if (opened.ok()) {
            // The collector is handed over before the one-shot fires, so the driver's first job
            // already finds one.
            waiting_->start(std::move(opened).value(), engine.jobs);
            problem_.reset();
            readable_.send(std::monostate{});
        } else {
            failure = opened.error().message;
            problem_->cause = *failure;
        }
    }
    if (!failure) {
        // The new store's marks are this device's: nothing is sent yet.
        engine.settings.with([](settings::Settings& s) { s.sent_device = s.device_id; });
        sync::save_settings(engine);
        engine.trigger.send(sync::kRunNow);
    }
    sync::refresh(engine);
    if (failure) co_return err(ErrorKind::Io, "Couldn't rebuild the local data: " + *failure);
    co_return std::string("null");
}

asio::awaitable<void> drive_when_readable(sync::Engine& engine, runtime::Oneshot<std::monostate>::Receiver readable,
                                          runtime::Channel<uint8_t>::Receiver triggers) {
    runtime::Waited<std::monostate> ready = co_await readable.wait();
    if (!ready) co_return;
    co_await sync::run_driver(engine, std::move(triggers));
}

}  // namespace ambrel::main
