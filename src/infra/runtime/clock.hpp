// Wall-clock and monotonic time and sleeping, behind one seam so that tests
// replace them.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <variant>
#include <vector>

#include "infra/runtime/oneshot.hpp"

namespace ambrel::runtime {

// Wall-clock and monotonic time and sleeping, behind one seam so that tests
// replace them (see `ManualClock`). Safe from any thread.
class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since the Unix epoch.
    virtual int64_t now_ms() const = 0;
    virtual std::chrono::steady_clock::time_point monotonic() const = 0;
    // Waits `duration` (none when it is not positive, at most about a
    // century) on the awaiting coroutine's executor: no error when it
    // elapsed, operation_aborted when the coroutine was cancelled first.
    virtual asio::awaitable<std::error_code> sleep(std::chrono::milliseconds duration) = 0;
};

// The system's clocks and Asio timers.
Clock& system_clock();

// `clock.sleep` for a coroutine that ends when cancelled: throws
// asio::system_error(operation_aborted) when cancelled first.
asio::awaitable<void> sleep_on(Clock& clock, std::chrono::milliseconds duration);

// A clock for tests: it starts at `start_ms` and moves only when told.
// With `Sleeps::Instant` a sleep moves the clock on by its duration and ends
// at once (after letting other handlers run); with `Sleeps::UntilAdvanced` it
// waits until `advance` moves the clock to its end.
class ManualClock final : public Clock {
public:
    enum class Sleeps { Instant, UntilAdvanced };
    explicit ManualClock(int64_t start_ms = 1'700'000'000'000, Sleeps sleeps = Sleeps::Instant);

    int64_t now_ms() const override;
    std::chrono::steady_clock::time_point monotonic() const override;
    asio::awaitable<std::error_code> sleep(std::chrono::milliseconds duration) override;

    // Moves both clocks on and ends the sleeps that are then over.
    void advance(std::chrono::milliseconds duration);
    // Every sleep asked for so far, in order.
    std::vector<std::chrono::milliseconds> sleeps() const;
    // How many sleeps are waiting now.
    size_t sleepers() const;
    // Blocks the calling thread until at least `count` sleeps are waiting.
    void wait_for_sleepers(size_t count) const;

private:
    struct Sleeper {
        uint64_t id;
        std::chrono::milliseconds end;
        Oneshot<std::monostate>::Sender wake;
    };

    const Sleeps mode_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    int64_t start_ms_;
    std::chrono::milliseconds elapsed_{0};
    std::vector<std::chrono::milliseconds> asked_;
    std::vector<Sleeper> sleepers_;
    uint64_t next_sleeper_ = 0;
};

}  // namespace ambrel::runtime
