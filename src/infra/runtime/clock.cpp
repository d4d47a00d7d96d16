/*
 * Provides a clock on system time and asio timers, and a manual one whose time moves only through
 * `advance`. A manual sleep either advances the time itself (Instant) or parks an entry in
 * `sleepers_` until `advance` reaches its end or the wait is cancelled. `mutex_` guards the
 * elapsed time, the parked entries and the record of requested sleeps, and `changed_` wakes
 * `wait_for_sleepers`.
 */
#include "infra/runtime/clock.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

#include "common/utc.hpp"

namespace ambrel::runtime {
namespace {

using std::chrono::milliseconds;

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
        // `as_tuple` delivers a cancelled timer as an error code instead of an exception;
        // `sleep_on` is the variant that throws.
        auto [error] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        co_return error;
    }
};

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

}  // namespace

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
    // Counts from the steady clock's epoch, without `start_ms_`, so it cannot be compared with
    // real steady time.
    return std::chrono::steady_clock::time_point(elapsed_);
}

asio::awaitable<std::error_code> ManualClock::sleep(milliseconds duration) {
    // Checked first, so that a sleep cancelled beforehand is not recorded and moves no time.
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return asio::error::operation_aborted;
    duration = sleep_length(duration);

    if (mode_ == Sleeps::Instant) {
        {
            std::lock_guard lock(mutex_);
            asked_.push_back(duration);
        }
        // `advance` locks `mutex_` itself, so the block above must have released it.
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
        // Finds the entry by id because positions shift as others leave; if `advance` has already
        // taken it, nothing is erased.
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
        // A sleeper due exactly now is over: one that began at 100 for 50 ends at 150, stays
        // parked at 149 and wakes at 150.
        auto still = std::stable_partition(sleepers_.begin(), sleepers_.end(),
                                           [this](const Sleeper& s) { return s.end > elapsed_; });
        over.assign(std::make_move_iterator(still), std::make_move_iterator(sleepers_.end()));
        sleepers_.erase(still, sleepers_.end());
    }
    if (!over.empty()) changed_.notify_all();
    // Wakes go out in order of end time; equal ends keep the order in which the sleeps began.
    std::stable_sort(over.begin(), over.end(), [](const Sleeper& a, const Sleeper& b) { return a.end < b.end; });
    // Sent without the lock, so that woken code can use this clock again.
    for (Sleeper& s : over) s.wake.send(std::monostate{});
}

std::vector<milliseconds> ManualClock::sleeps() const {
    std::lock_guard lock(mutex_);
    // Lengths are recorded after clamping, and sleeps cancelled while parked stay in the list.
    return asked_;
}

size_t ManualClock::sleepers() const {
    std::lock_guard lock(mutex_);
    return sleepers_.size();
}

void ManualClock::wait_for_sleepers(size_t count) const {
    std::unique_lock lock(mutex_);
    // Blocks the whole thread, so the sleeps must come from another one. Instant sleeps never park
    // and do not count.
    changed_.wait(lock, [&] { return sleepers_.size() >= count; });
}

}  // namespace ambrel::runtime
