#include "app/runtime.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>

#include "common/utc.hpp"
#include "platform/thread.hpp"

namespace ambrel::runtime {
namespace {

using std::chrono::milliseconds;

// Runs the io_context until it is stopped. A handler that throws is a panic:
// it is logged and the worker goes on with the next handler.
void run_worker(asio::io_context& io, const std::string& name) {
    platform::set_thread_name(name);
    for (;;) {
        try {
            io.run();
            return;
        } catch (...) { main::report_panic(std::current_exception()); }
    }
}

// Sleeps are cut to what every clock can add without overflow (about a
// century); a negative one is none.
milliseconds sleep_length(milliseconds duration) {
    constexpr milliseconds kLongest = std::chrono::duration_cast<milliseconds>(std::chrono::hours(24 * 365 * 100));
    return std::clamp(duration, milliseconds(0), kLongest);
}

class SystemClock final : public Clock {
public:
    int64_t now_ms() const override { return utc::now_ms(); }
    std::chrono::steady_clock::time_point monotonic() const override { return std::chrono::steady_clock::now(); }
    asio::awaitable<std::error_code> sleep(milliseconds duration) override {
        asio::steady_timer timer(co_await asio::this_coro::executor, sleep_length(duration));
        auto [error] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        co_return error;
    }
};

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

}  // namespace

namespace detail {

void name_blocking_thread() {
    if (!platform::thread_name()) platform::set_thread_name("ambrel-blocking");
}

bool is_abort(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const asio::system_error& e) { return e.code() == asio::error::operation_aborted; } catch (...) {
        return false;
    }
}

}  // namespace detail

Runtime::Runtime(size_t blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(std::max<size_t>(blocking_threads, 1)) {
    platform::ignore_sigpipe();
    for (int i = 1; i <= 2; ++i) { workers_.emplace_back(run_worker, std::ref(io_), "ambrel-io-" + std::to_string(i)); }
}

Runtime::~Runtime() {
    work_.reset();
    io_.stop();
    for (std::thread& worker : workers_) worker.join();
    blocking_.stop();
    blocking_.join();
    // Completions that the blocking jobs handed over, and aborts already
    // asked for, run here once more, so that the coroutines waiting for them
    // unwind and free what they hold instead of being dropped half-way.
    io_.restart();
    for (;;) {
        try {
            io_.poll();
            break;
        } catch (...) { main::report_panic(std::current_exception(), std::source_location::current()); }
    }
    // A waker on another thread may still hold a copy of an executor of the
    // io_context (see WakeInFlight): it lets go within a few instructions.
    while (detail::wakes_in_flight.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

Clock& system_clock() {
    static SystemClock clock;
    return clock;
}

asio::awaitable<void> sleep_on(Clock& clock, milliseconds duration) {
    const std::error_code error = co_await clock.sleep(duration);
    if (error) throw asio::system_error(error);
}

ManualClock::ManualClock(int64_t start_ms, Sleeps sleeps) : mode_(sleeps), start_ms_(start_ms) {}

int64_t ManualClock::now_ms() const {
    std::lock_guard lock(mutex_);
    return start_ms_ + elapsed_.count();
}

std::chrono::steady_clock::time_point ManualClock::monotonic() const {
    std::lock_guard lock(mutex_);
    return std::chrono::steady_clock::time_point(elapsed_);
}

asio::awaitable<std::error_code> ManualClock::sleep(milliseconds duration) {
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return asio::error::operation_aborted;
    duration = sleep_length(duration);

    if (mode_ == Sleeps::Instant) {
        {
            std::lock_guard lock(mutex_);
            asked_.push_back(duration);
        }
        advance(duration);
        // A real sleep lets other handlers run; so does this one.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_return std::error_code{};
    }

    auto [wake, woken] = Oneshot<std::monostate>::create();
    uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        asked_.push_back(duration);
        id = ++next_sleeper_;
        sleepers_.push_back(Sleeper{id, elapsed_ + duration, std::move(wake)});
    }
    changed_.notify_all();
    advance(milliseconds(0));  // a sleep of 0 ends at once

    Waited<std::monostate> end = co_await woken.wait();
    if (end) co_return std::error_code{};
    {
        std::lock_guard lock(mutex_);
        std::erase_if(sleepers_, [id](const Sleeper& s) { return s.id == id; });
    }
    changed_.notify_all();
    co_return asio::error::operation_aborted;
}

void ManualClock::advance(milliseconds duration) {
    std::vector<Sleeper> over;
    {
        std::lock_guard lock(mutex_);
        elapsed_ += sleep_length(duration);
        auto still = std::stable_partition(sleepers_.begin(), sleepers_.end(),
                                           [this](const Sleeper& s) { return s.end > elapsed_; });
        over.assign(std::make_move_iterator(still), std::make_move_iterator(sleepers_.end()));
        sleepers_.erase(still, sleepers_.end());
    }
    if (!over.empty()) changed_.notify_all();
    std::stable_sort(over.begin(), over.end(), [](const Sleeper& a, const Sleeper& b) { return a.end < b.end; });
    for (Sleeper& s : over) s.wake.send(std::monostate{});
}

std::vector<milliseconds> ManualClock::sleeps() const {
    std::lock_guard lock(mutex_);
    return asked_;
}

size_t ManualClock::sleepers() const {
    std::lock_guard lock(mutex_);
    return sleepers_.size();
}

void ManualClock::wait_for_sleepers(size_t count) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return sleepers_.size() >= count; });
}

}  // namespace ambrel::runtime
