/*
 * Checks the thread that owns the Collector and the channel of jobs through which coroutines
 * elsewhere use it. `with_collector` sends a job and suspends its caller until the answer, or the
 * error of a crashed thread, comes back. The fixture opens a collector on a temporary directory
 * and starts the thread; its tests first block that thread with a gate job, so that later jobs
 * queue up behind it. The last test runs the worker function without the fixture to see it end.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/sync/collector_thread.hpp"
#include "common/text.hpp"
#include "infra/crash_log.hpp"
#include "infra/runtime/channel.hpp"
#include "infra/runtime/runtime.hpp"
#include "infra/runtime/task.hpp"
#include "support/local.hpp"
#include "support/testutil.hpp"

namespace ambrel::sync {
namespace AMBREL_TEST_LOCAL {

namespace fs = std::filesystem;
using test::TempDir;

class CollectorThread : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes before the thread starts, so that a crash on it is logged in this directory, where
        // `crash_lines` looks.
        main::install_crash_log(dir_.path());
        CollectorOptions options;
        options.data_dir = dir_.path();
        options.homes = ToolHomes{};
        Result<Collector> collector = Collector::open(std::move(options));
        ASSERT_TRUE(collector.ok()) << collector.error().message;
        jobs_ = spawn_collector(std::move(collector).value());
    }

    std::vector<std::string> crash_lines() const {
        std::vector<std::string> lines;
        if (!fs::exists(dir_ / "ambrel.log")) return lines;
        text::for_each_line(test::read_file(dir_ / "ambrel.log"), [&](std::string_view l) { lines.emplace_back(l); });
        return lines;
    }

    // Holds the collector thread inside a job until `open` is called.
    struct Gate {
        std::promise<void> opened;
        // Initialised from `opened`, so it must be declared after it. The job keeps its own copy.
        // `open` works once, as a second `set_value` throws. If a test returns early, destroying
        // the unopened promise also ends the wait and frees the thread.
        std::shared_future<void> wait = opened.get_future().share();
        void open() { opened.set_value(); }
    };
    void hold(Gate& gate) {
        ASSERT_TRUE(jobs_.send([wait = gate.wait](Collector&) { wait.wait(); }));
    }

    TempDir dir_;
    CollectorJobs jobs_;
};

TEST_F(CollectorThread, JobsRunInPostingOrderOneAtATime) {
    runtime::Runtime rt(1);
    auto strand = asio::make_strand(rt.executor());
    std::vector<int> posted;    // on the strand
    std::vector<int> executed;  // on the collector thread
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::string> threads;

    Gate gate;
    hold(gate);
    std::promise<void> first_done;
    std::promise<void> second_done;
    // Both posters share a strand, so each records its post and sends it
    // without the other in between: `posted` is the order of the channel.
    auto poster = [&](int base, std::promise<void>& done) -> asio::awaitable<void> {
        // Each poster waits for its answer before it posts again, so it has at most one job
        // outstanding. The ids are 1000 to 1049 and 2000 to 2049, the 100 jobs counted below.
        for (int i = 0; i < 50; ++i) {
            const int id = base + i;
            posted.push_back(id);
            Result<int> answer = co_await with_collector(jobs_, [&, id](Collector& c) {
                // `fetch_add` gives the count before this job, 0 when it is alone. A job that
                // started before another's `fetch_sub` would get 1 and set the flag.
                if (running.fetch_add(1) != 0) overlapped = true;
                executed.push_back(id);
                threads.push_back(main::thread_label());
                EXPECT_TRUE(c.status().ok());
                running.fetch_sub(1);
                return id;
            });
            EXPECT_TRUE(answer.ok() && *answer == id) << id;
        }
        done.set_value();
    };
    // `poster` is a named variable because its coroutines reach their captures through the
    // closure, which has to live until both are done.
    asio::co_spawn(strand, poster(1000, first_done), asio::detached);
    asio::co_spawn(strand, poster(2000, second_done), asio::detached);
    gate.open();
    first_done.get_future().wait();
    second_done.get_future().wait();

    EXPECT_EQ(executed, posted);
    EXPECT_EQ(executed.size(), 100u);
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(threads, std::vector<std::string>(100, "collector"));
    EXPECT_TRUE(crash_lines().empty());
}

TEST_F(CollectorThread, APanickingJobAnswersItsPosterAndEveryLaterOneWithTheCrash) {
    // The posters run on an io_context of the test's own thread: both jobs
    // are queued behind the gate before the first one panics.
    asio::io_context io;
    Gate gate;
    hold(gate);
    std::optional<Result<int>> panicked;
    std::optional<Status> queued;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            panicked = co_await with_collector(
                jobs_, [](Collector&) -> int { throw std::runtime_error("store `collector.sqlite` vanished"); });
        },
        asio::detached);
    // Harmless in itself, but the job ahead of it ends the thread, so this poster gets the crash
    // as its error.
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { queued = co_await with_collector(jobs_, [](Collector&) {}); },
        asio::detached);
    // Runs both coroutines up to their wait and returns without blocking. They still count as work
    // of the context, so `run` can resume them later.
    io.poll();
    EXPECT_FALSE(panicked.has_value());
    EXPECT_FALSE(queued.has_value());

    testing::internal::CaptureStderr();
    gate.open();
    io.run();
    testing::internal::GetCapturedStderr();

    ASSERT_TRUE(panicked.has_value());
    ASSERT_FALSE(panicked->ok());
    EXPECT_EQ(panicked->error().kind, ErrorKind::Internal);
    EXPECT_EQ(panicked->error().message, "reading local data crashed (details in ambrel.log)");
    ASSERT_TRUE(queued.has_value());
    ASSERT_FALSE(queued->ok());
    EXPECT_EQ(queued->error().message, "reading local data crashed (details in ambrel.log)");

    // The thread is gone: a later job is refused at once.
    runtime::Runtime rt(1);
    std::promise<Result<std::string>> later;
    asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
            later.set_value(co_await with_collector(jobs_, [](Collector&) { return std::string("never"); }));
        },
        asio::detached);
    Result<std::string> answer = later.get_future().get();
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().message, "reading local data crashed (details in ambrel.log)");
    EXPECT_FALSE(jobs_.send([](Collector&) {}));

    // The crash is logged once, when it happens; the jobs turned away because of it add no line.
    const std::vector<std::string> lines = crash_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" panic on thread 'collector' at src/app/sync/collector_thread.cpp:"), std::string::npos)
        << lines[0];
    // The logged message stops at the first backtick: of "store `collector.sqlite` vanished" only
    // "store" is left, which keeps the file name out of the log.
    EXPECT_TRUE(lines[0].ends_with(": store")) << lines[0];
}

TEST_F(CollectorThread, AbortedPosterUnwindsWhileTheJobRunsOn) {
    runtime::Runtime rt(1);
    Gate gate;
    hold(gate);
    std::promise<void> posting;
    std::promise<void> ran;
    auto body = [](const CollectorJobs& jobs, std::promise<void>& posting,
                   std::promise<void>& ran) -> asio::awaitable<int> {
        // The abort, posted to the task's strand, runs only once the task
        // has sent its job and waits for the answer.
        posting.set_value();
        Result<int> r = co_await with_collector(jobs, [&ran](Collector&) {
            // Runs after the task has ended, so `ran` belongs to the test, which waits for it
            // before returning.
            ran.set_value();
            return 1;
        });
        co_return r.ok() ? *r : -1;
    };
    runtime::Task<int> task = runtime::spawn(rt.executor(), body(jobs_, posting, ran));
    posting.get_future().wait();
    task.abort();

    std::promise<runtime::TaskEnd<int>> end;
    asio::co_spawn(
        rt.executor(), [&]() -> asio::awaitable<void> { end.set_value(co_await task.join()); }, asio::detached);
    // The gate is still closed here, so the task ended without waiting for its job.
    runtime::TaskEnd<int> result = end.get_future().get();
    EXPECT_TRUE(result.aborted);
    EXPECT_FALSE(result.value.has_value());

    gate.open();
    ran.get_future().wait();  // the job itself still ran, its answer unheard
    EXPECT_TRUE(crash_lines().empty());
}

TEST(CollectorWorker, EndsWhenEverySenderIsGone) {
    TempDir dir;
    CollectorOptions options;
    options.data_dir = dir.path();
    options.homes = ToolHomes{};
    Result<Collector> collector = Collector::open(std::move(options));
    ASSERT_TRUE(collector.ok());
    auto [jobs, receiver] = runtime::Channel<CollectorJob>::create();
    int ran = 0;
    for (int i = 0; i < 3; ++i) jobs.send([&ran](Collector&) { ++ran; });
    // Drops the only sender. While one is left the worker waits for more jobs, and the `join`
    // below would not return.
    jobs = {};
    // The worker returns once the queue is drained.
    std::thread(collector_worker, std::move(collector).value(), std::move(receiver)).join();
    EXPECT_EQ(ran, 3);
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::sync
