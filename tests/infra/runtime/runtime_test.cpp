/*
 * Checks how waiting, cancellation and shutdown behave in the coroutine runtime: channels,
 * one-shot values, sleeps, jobs on the blocking pool and spawned tasks. Single-coroutine tests run
 * on a Driven, whose io_context moves only when the test polls or runs it, so a missing result
 * proves that the coroutine is parked. Tests with real threads use a Runtime and bring the answer
 * back through block_on. Ownership is the common thread: dropping the last sender ends a channel,
 * and a failing send shows that the receiver has been destroyed.
 */
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "infra/crash_log.hpp"
#include "infra/runtime/blocking.hpp"
#include "infra/runtime/channel.hpp"
#include "infra/runtime/clock.hpp"
#include "infra/runtime/function.hpp"
#include "infra/runtime/oneshot.hpp"
#include "infra/runtime/runtime.hpp"
#include "infra/runtime/task.hpp"
#include "infra/runtime/wait.hpp"
#include "support/async.hpp"
#include "support/local.hpp"
#include "support/testutil.hpp"

namespace ambrel::runtime {
namespace AMBREL_TEST_LOCAL {

using namespace std::chrono_literals;
using test::TempDir;

using test::block_on;

// A coroutine on a single-threaded io_context driven by the test, with a
// cancellation signal of its own: every step is deterministic.
template <class T>
struct Driven {
    asio::io_context io;
    asio::cancellation_signal signal;
    std::optional<T> result;

    // Runs body until it ends or first parks. An empty result afterwards means that it is waiting.
    // The coroutine keeps a pointer to this object, so the object must stay in place while it
    // runs.
    template <class F>
    void start(F body) {
        // The body is moved into the spawned callable, which co_spawn keeps alive as long as the
        // coroutine. Captures of a coroutine lambda passed to start() therefore stay valid across
        // its awaits.
        asio::co_spawn(
            io, [this, body = std::move(body)]() mutable -> asio::awaitable<void> { result.emplace(co_await body()); },
            asio::bind_cancellation_slot(signal.slot(), asio::detached));
        // A parked coroutine still counts as work, so this poll() does not stop the context and a
        // later run() needs no restart().
        io.poll();
    }
    void cancel() {
        // Terminal is the one cancellation type that a co_spawn coroutine accepts by default.
        signal.emit(asio::cancellation_type::terminal);
        io.poll();
    }
};

// Counts its live copies, to show when a value is dropped.
struct Tracked {
    // Only use_count() matters, not the int: it is 1 for a lone object and grows by one with each
    // copy.
    std::shared_ptr<int> alive = std::make_shared<int>(0);
};

TEST(MoveOnlyFunction, HoldsMoveOnlyCallables) {
    auto owned = std::make_unique<int>(41);
    // The captured unique_ptr makes the lambda move-only, which std::function would refuse.
    MoveOnlyFunction<int(int)> add = [owned = std::move(owned)](int x) { return *owned + x; };
    MoveOnlyFunction<int(int)> moved = std::move(add);
    // A moved-from function must test as empty. std::function leaves that state unspecified.
    EXPECT_FALSE(add);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved(1), 42);

    int runs = 0;
    Job job = [&runs] { ++runs; };
    job();
    EXPECT_EQ(runs, 1);
}

TEST(Channel, ValuesArriveInOrderAndTheEndFollowsTheLastSender) {
    auto [tx, rx] = Channel<int>::create();
    Channel<int>::Sender copy = tx;
    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(copy.send(2));
    { Channel<int>::Sender gone = std::move(copy); }
    EXPECT_TRUE(tx.send(3));

    Driven<std::vector<int>> d;
    // The coroutine uses rx by reference, so rx is declared before d and outlives it.
    d.start([&rx = rx]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> got;
        for (;;) {
            Waited<int> next = co_await rx.receive();
            if (!next) {
                EXPECT_EQ(next.status, WaitStatus::Closed);
                EXPECT_EQ(next.error(), asio::error::broken_pipe);
                break;
            }
            got.push_back(*next);
        }
        co_return got;
    });
    // All three arrived; the receive waits on until the last sender goes.
    EXPECT_FALSE(d.result.has_value());
    // Assigning an empty sender releases the last one, since the copy died in its own scope above.
    // Only now can the loop see Closed.
    tx = {};
    d.io.run();
    ASSERT_TRUE(d.result.has_value());
    EXPECT_EQ(*d.result, (std::vector<int>{1, 2, 3}));
}

TEST(Channel, ParkedReceiveIsWokenBySendFromAnotherThread) {
    auto [tx, rx] = Channel<std::string>::create();
    Driven<Waited<std::string>> d;
    d.start([&rx = rx]() { return rx.receive(); });
    EXPECT_FALSE(d.result.has_value());

    // The thread owns the sender, so by the time join() returns the value is queued and the
    // channel has also lost its last sender. The parked receive must still deliver the value, not
    // the end.
    std::thread([tx = std::move(tx)] { EXPECT_TRUE(tx.send("hello")); }).join();
    d.io.run();
    ASSERT_TRUE(d.result.has_value());
    ASSERT_TRUE(*d.result);
    EXPECT_EQ(**d.result, "hello");
}

TEST(Channel, CancelledReceiveEndsAbortedAndLosesNothing) {
    auto [tx, rx] = Channel<int>::create();
    Driven<Waited<int>> d;
    d.start([&rx = rx]() { return rx.receive(); });
    EXPECT_FALSE(d.result.has_value());

    d.cancel();
    ASSERT_TRUE(d.result.has_value());
    EXPECT_EQ(d.result->status, WaitStatus::Aborted);
    EXPECT_EQ(d.result->error(), asio::error::operation_aborted);

    // A value sent after the abort waits for the next receive.
    EXPECT_TRUE(tx.send(7));
    Driven<Waited<int>> next;
    next.start([&rx = rx]() { return rx.receive(); });
    // The value was already queued, so the receive finishes within the poll() of start() and needs
    // no run().
    ASSERT_TRUE(next.result.has_value());
    EXPECT_EQ(next.result->value, 7);
}

TEST(Channel, SendFailsAndDropsTheValueOnceTheReceiverIsGone) {
    auto [tx, rx] = Channel<Tracked>::create();
    Tracked queued;
    Tracked refused;
    EXPECT_TRUE(tx.send(queued));
    // One reference is held here and one by the copy in the queue.
    EXPECT_EQ(queued.alive.use_count(), 2);

    rx.close();
    EXPECT_EQ(queued.alive.use_count(), 1);  // dropped with the receiver
    EXPECT_FALSE(tx.send(refused));
    EXPECT_EQ(refused.alive.use_count(), 1);
}

TEST(Channel, BlockingReceiveWaitsForValuesAndSeesTheEnd) {
    auto [tx, rx] = Channel<int>::create();
    std::vector<int> got;
    std::thread consumer([&got, rx = std::move(rx)]() mutable {
        while (std::optional<int> v = rx.receive_blocking()) got.push_back(*v);
    });
    // The producer gets its own copy of the sender, so the channel stays open until both that copy
    // and the outer tx are gone.
    std::thread producer([tx = tx] {
        for (int i = 0; i < 1000; ++i) tx.send(i);
    });
    producer.join();
    // Without this the consumer would never see the end, and its join() would hang.
    tx = {};
    consumer.join();
    ASSERT_EQ(got.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], i);
}

TEST(Channel, ManyProducerThreadsAndAReceivingTask) {
    Runtime rt(1);
    auto [tx, rx] = Channel<int>::create();
    // The receiver is passed as a parameter, which is stored in the coroutine frame. A capture
    // would dangle, because the lambda object dies at the end of this statement while the task
    // runs on.
    Task<long> sum = spawn(rt.executor(), [](Channel<int>::Receiver rx) -> asio::awaitable<long> {
        long total = 0;
        while (Waited<int> next = co_await rx.receive()) total += *next;
        co_return total;
    }(std::move(rx)));
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
        producers.emplace_back([tx = tx] {
            for (int i = 1; i <= 5000; ++i) EXPECT_TRUE(tx.send(i));
        });
    }
    // The original goes first, so the channel ends when the last producer's copy does, and the
    // task can then return its total.
    tx = {};
    for (std::thread& p : producers) p.join();
    TaskEnd<long> end = block_on(rt, sum.join());
    // Each thread sends 1 to 5000, which sums to 12,502,500; four threads make 50,010,000. A lost
    // or doubled value changes the total.
    EXPECT_EQ(end.value, 4L * 5000 * 5001 / 2);
}

TEST(Oneshot, DeliversOneValue) {
    auto [tx, rx] = Oneshot<int>::create();
    EXPECT_TRUE(tx.send(5));
    // The refused second send must not replace the stored 5, though nobody has waited yet.
    EXPECT_FALSE(tx.send(6));
    Driven<Waited<int>> d;
    d.start([&rx = rx]() { return rx.wait(); });
    ASSERT_TRUE(d.result.has_value());
    EXPECT_EQ(d.result->value, 5);
}

TEST(Oneshot, DroppedSenderIsBroken) {
    auto [tx, rx] = Oneshot<int>::create();
    Driven<Waited<int>> d;
    d.start([&rx = rx]() { return rx.wait(); });
    EXPECT_FALSE(d.result.has_value());
    // The thread does nothing but destroy the sender, so the wake-up comes from another thread and
    // carries no value.
    std::thread([tx = std::move(tx)] {}).join();
    d.io.run();
    ASSERT_TRUE(d.result.has_value());
    EXPECT_EQ(d.result->status, WaitStatus::Closed);
}

TEST(Oneshot, CancelledWaitEndsAbortedAndTheSenderLearnsIt) {
    auto [tx, rx] = Oneshot<int>::create();
    Driven<Waited<int>> d;
    // The receiver moves into the callable and lives as long as the coroutine, so the failing send
    // below depends on the coroutine having ended.
    d.start([rx = std::move(rx)]() mutable { return rx.wait(); });
    d.cancel();
    ASSERT_TRUE(d.result.has_value());
    EXPECT_EQ(d.result->status, WaitStatus::Aborted);
    EXPECT_EQ(d.result->error(), asio::error::operation_aborted);
    // When poll() runs out of work it leaves the context stopped, and run() would then return
    // without doing anything.
    d.io.restart();
    d.io.run();  // ends the coroutine, and with it the receiver
    EXPECT_FALSE(tx.send(1));
}

TEST(Sleep, SystemSleepEndsWhenCancelled) {
    // The largest duration overflows if it is simply added to the current time. The sleep must
    // park, as the one-hour sleep does, and not end at once with a deadline in the past.
    for (auto duration : {std::chrono::milliseconds(std::chrono::hours(1)), std::chrono::milliseconds::max()}) {
        Driven<std::error_code> d;
        d.start([duration]() { return system_clock().sleep(duration); });
        EXPECT_FALSE(d.result.has_value());
        d.cancel();
        ASSERT_TRUE(d.result.has_value());
        EXPECT_EQ(*d.result, asio::error::operation_aborted);
    }
}

TEST(Sleep, SystemSleepOfNothingEndsAtOnce) {
    for (auto duration : {0ms, -5ms}) {
        Driven<std::error_code> d;
        d.start([duration]() { return system_clock().sleep(duration); });
        d.io.run();
        ASSERT_TRUE(d.result.has_value());
        // An empty error code means that the sleep ended normally; a negative duration counts as
        // already over, not as an error.
        EXPECT_FALSE(*d.result);
    }
}

TEST(ManualClock, InstantSleepsMoveTheClockAndAreRecorded) {
    ManualClock clock(1'000'000);
    const auto start = clock.monotonic();
    Driven<std::error_code> d;
    d.start([&clock]() -> asio::awaitable<std::error_code> {
        co_await clock.sleep(std::chrono::minutes(10));
        co_return co_await clock.sleep(1500ms);
    });
    d.io.run();
    ASSERT_TRUE(d.result.has_value());
    EXPECT_FALSE(*d.result);
    // Each sleep moves the clock by its full length without real waiting: 1,000,000 + 600,000 +
    // 1,500 = 1,601,500 ms. The monotonic clock moves by the same 601,500 ms.
    EXPECT_EQ(clock.now_ms(), 1'000'000 + 600'000 + 1500);
    EXPECT_EQ(clock.monotonic() - start, 601'500ms);
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{600'000ms, 1500ms}));
}

TEST(ManualClock, SleepsWaitForAdvanceInOrderOfTheirEnd) {
    ManualClock clock(0, ManualClock::Sleeps::UntilAdvanced);
    asio::io_context io;
    std::vector<int> woke;
    // The sleeps start out of order on purpose, so that waking in starting order would fail the
    // test.
    for (int seconds : {30, 10, 20}) {
        asio::co_spawn(
            io,
            [&, seconds]() -> asio::awaitable<void> {
                std::error_code e = co_await clock.sleep(std::chrono::seconds(seconds));
                EXPECT_FALSE(e);
                woke.push_back(seconds);
            },
            asio::detached);
    }
    // The coroutines run only on this thread, so they must reach their sleeps here before the test
    // waits for three sleepers.
    io.poll();
    clock.wait_for_sleepers(3);
    // At 19 s only the 10 s sleep is due. The next 11 s bring the clock to exactly 30 s, which
    // ends both others in one step, the earlier deadline first.
    clock.advance(19s);
    io.poll();
    EXPECT_EQ(woke, (std::vector<int>{10}));
    clock.advance(11s);
    io.poll();
    EXPECT_EQ(woke, (std::vector<int>{10, 20, 30}));
}

TEST(ManualClock, CancelledSleepEndsAbortedAndStopsWaiting) {
    ManualClock clock(0, ManualClock::Sleeps::UntilAdvanced);
    Driven<std::error_code> d;
    d.start([&clock]() { return clock.sleep(5s); });
    clock.wait_for_sleepers(1);
    d.cancel();
    ASSERT_TRUE(d.result.has_value());
    EXPECT_EQ(*d.result, asio::error::operation_aborted);
    // The cancelled sleeper is no longer registered, and cancelling did not move the clock.
    EXPECT_EQ(clock.sleepers(), 0u);
    EXPECT_EQ(clock.now_ms(), 0);
}

// Points the crash log at a fresh folder for each test, so a test sees only what it caused itself.
class WithCrashLog : public ::testing::Test {
protected:
    void SetUp() override { main::install_crash_log(dir_.path()); }
    // A missing file reads as an empty log, so comparing with "" also covers the case where
    // nothing was ever written.
    std::string log() const {
        std::error_code e;
        return std::filesystem::exists(dir_ / "ambrel.log", e) ? test::read_file(dir_ / "ambrel.log") : "";
    }
    TempDir dir_;
};

using RunBlocking = WithCrashLog;

TEST_F(RunBlocking, AnswersTheValueFromAPoolThread) {
    Runtime rt(2);
    const auto caller = std::this_thread::get_id();
    Result<std::string> r = block_on(rt, run_blocking(rt.blocking(), [caller] {
                                         EXPECT_NE(std::this_thread::get_id(), caller);
                                         return main::thread_label();
                                     }));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "ambrel-blocking");

    // A callable that returns nothing answers a plain Status in place of a Result.
    Status done = block_on(rt, run_blocking(rt.blocking(), [] {}));
    EXPECT_TRUE(done.ok());
}

// An exception must not escape the pool thread: its text comes back to the caller as an Internal
// error and also goes to the log.
TEST_F(RunBlocking, APanicIsLoggedAndAnswersAnError) {
    Runtime rt(2);
    Result<int> r =
        block_on(rt, run_blocking(rt.blocking(), []() -> int { throw std::runtime_error("disk on fire"); }));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Internal);
    EXPECT_EQ(r.error().message, "disk on fire");
    const std::string line = log();
    EXPECT_NE(line.find(" panic on thread 'ambrel-blocking' at tests/infra/runtime/runtime_test.cpp:"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find(": disk on fire\n"), std::string::npos) << line;
}

using Spawn = WithCrashLog;

TEST_F(Spawn, JoinGivesTheValueAndWorkersAreNamed) {
    Runtime rt(1);
    Task<std::string> task =
        spawn(rt.executor(), []() -> asio::awaitable<std::string> { co_return main::thread_label(); }());
    TaskEnd<std::string> end = block_on(rt, task.join());
    ASSERT_TRUE(end.value.has_value());
    EXPECT_TRUE(*end.value == "ambrel-io-1" || *end.value == "ambrel-io-2") << *end.value;
    EXPECT_FALSE(end.aborted);
}

TEST_F(Spawn, AbortEndsAParkedTask) {
    Runtime rt(1);
    auto [tx, rx] = Channel<int>::create();
    Task<int> task = spawn(rt.executor(), [](Channel<int>::Receiver rx) -> asio::awaitable<int> {
        Waited<int> got = co_await rx.receive();
        // The task sees the abort as a value, then Asio's own next await
        // throws: the task unwinds.
        EXPECT_EQ(got.status, WaitStatus::Aborted);
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        // Never reached after an abort; a value in the result would show that the task had carried
        // on.
        co_return -1;
    }(std::move(rx)));
    task.abort();
    // A task ends with a value, by abort or by panic, and the three must stay distinguishable:
    // here there is no value, aborted is set, and the panic text and the log are both empty.
    TaskEnd<int> end = block_on(rt, task.join());
    EXPECT_FALSE(end.value.has_value());
    EXPECT_TRUE(end.aborted);
    EXPECT_EQ(end.panic, "");
    EXPECT_EQ(log(), "");
    EXPECT_FALSE(tx.send(1));  // the receiver went with the task
    task.abort();              // harmless once the task has ended
}

TEST_F(Spawn, APanicIsLoggedWithItsOwnLocation) {
    Runtime rt(1);
    // The task writes this through a pointer. Reading it is sound only after the join below, which
    // also keeps it alive long enough.
    std::source_location raised;
    Task<void> task = spawn(rt.executor(), [](std::source_location* where) -> asio::awaitable<void> {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        *where = std::source_location::current();
        main::panic("state `x` lost");
    }(&raised));
    // A void task reports std::monostate, since an optional cannot hold void.
    TaskEnd<std::monostate> end = block_on(rt, task.join());
    EXPECT_FALSE(end.value.has_value());
    EXPECT_FALSE(end.aborted);
    EXPECT_EQ(end.panic, "state");
    // The panic call stands one line below the recorded position, hence the + 1. The closing colon
    // keeps a number from matching as the start of a longer one, as 12 would in 123.
    const std::string where = "at tests/infra/runtime/runtime_test.cpp:" + std::to_string(raised.line() + 1) + ":";
    EXPECT_NE(log().find(where), std::string::npos) << log();
}

TEST(Runtime, StopsWithATaskStillSleeping) {
    auto [tx, rx] = Oneshot<int>::create();
    {
        // Leaving this scope must not wait out the hour. The receiver lives in the task's frame,
        // so the failing send afterwards proves that the frame was destroyed and not just left
        // suspended.
        Runtime rt(1);
        Task<void> task = spawn(rt.executor(), [](Oneshot<int>::Receiver rx) -> asio::awaitable<void> {
            co_await system_clock().sleep(std::chrono::hours(1));
            co_await rx.wait();
        }(std::move(rx)));
    }
    // The task was destroyed with the runtime, and its receiver with it.
    EXPECT_FALSE(tx.send(1));
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::runtime
