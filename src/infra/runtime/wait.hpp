// How a wait on a channel or a one-shot ends (`Waited`), and the one
// asynchronous wait they share: parked under its owner's mutex, resumed on
// the awaiting coroutine's executor, ended early by that coroutine's
// cancellation slot (see runtime.hpp on cancellation).
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "infra/runtime/function.hpp"

namespace ambrel::runtime {

// How a wait ended.
enum class WaitStatus {
    Ready,    // a value arrived
    Closed,   // the sending side is gone: every channel sender, or a one-shot sender that never sent
    Aborted,  // the awaiting coroutine's cancellation slot was emitted
};

template <class T>
struct Waited {
    WaitStatus status = WaitStatus::Closed;
    std::optional<T> value;  // set exactly when `status` is Ready

    explicit operator bool() const { return status == WaitStatus::Ready; }
    T& operator*() { return *value; }
    T* operator->() { return &*value; }
    // The same as an Asio error: none, broken_pipe (Closed) or operation_aborted.
    std::error_code error() const {
        switch (status) {
            case WaitStatus::Ready: return {};
            case WaitStatus::Closed: return asio::error::broken_pipe;
            case WaitStatus::Aborted: return asio::error::operation_aborted;
        }
        return {};
    }
};

// `void` as a value a channel can carry.
template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

// The one asynchronous wait parked on a channel or a one-shot, guarded by
// the owner's mutex. `resume` hands the end to the coroutine on its executor.
template <class T>
struct Parked {
    uint64_t id = 0;
    MoveOnlyFunction<void(Waited<T>)> resume;
};

// Awaits the end of a wait on `state` (with `mutex`, `parked` and
// `next_wait`): `take`, called with the mutex held, gives the end when there
// already is one; otherwise the wait parks until the owner resumes it or the
// awaiting coroutine's cancellation slot fires. A second wait while one is
// parked ends at once with Aborted.
template <class T, class State, class Take>
asio::awaitable<Waited<T>> wait_on(std::shared_ptr<State> state, Take take);

// One end of a channel or a one-shot: shares the state and runs `Release`
// on it when the end is dropped, replaced or reset.
template <class State, void (*Release)(State&)>
class End {
public:
    End() = default;
    explicit End(std::shared_ptr<State> state) : state_(std::move(state)) {}
    End(End&& other) noexcept = default;
    End& operator=(End&& other) noexcept {
        if (this != &other) {
            reset();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~End() { reset(); }

    void reset() {
        if (std::shared_ptr<State> state = std::move(state_)) Release(*state);
    }
    // Gives the state up without `Release`.
    std::shared_ptr<State> take() { return std::move(state_); }
    const std::shared_ptr<State>& state() const { return state_; }

private:
    std::shared_ptr<State> state_;
};

}  // namespace detail

// ---------------------------------------------------------------------------
// Implementation of the templates above.

namespace detail {

// Wakes that are posting a completion from a thread of their own. The
// completion may run, and its coroutine end, before the waker has dropped
// its copy of the executor; `Runtime`'s destructor waits for these before it
// destroys the io_context that the copies refer to.
inline std::atomic<int> wakes_in_flight{0};
struct WakeInFlight {
    WakeInFlight() { wakes_in_flight.fetch_add(1, std::memory_order_acq_rel); }
    ~WakeInFlight() { wakes_in_flight.fetch_sub(1, std::memory_order_acq_rel); }
    WakeInFlight(const WakeInFlight&) = delete;
    WakeInFlight& operator=(const WakeInFlight&) = delete;
};

template <class T, class State, class Take>
asio::awaitable<Waited<T>> wait_on(std::shared_ptr<State> state, Take take) {
    if (!state) co_return Waited<T>{WaitStatus::Closed, std::nullopt};
    auto initiate = [&state, &take](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        MoveOnlyFunction<void(Waited<T>)> resume = [work = std::move(work),
                                                    handler = std::move(handler)](Waited<T> end) mutable {
            // The work guard travels with the completion and ends on the
            // context's own thread: once the completion is posted, the
            // waker must hold nothing that counts as the context's work,
            // for the context may finish and be destroyed at once.
            const WakeInFlight waking;
            auto executor = work.get_executor();
            asio::post(executor, [work = std::move(work), handler = std::move(handler),
                                  end = std::move(end)]() mutable { std::move(handler)(std::move(end)); });
        };

        std::unique_lock lock(state->mutex);
        std::optional<Waited<T>> now = take(*state);
        if (!now && state->parked) now = Waited<T>{WaitStatus::Aborted, std::nullopt};
        if (now) {
            lock.unlock();
            resume(std::move(*now));
            return;
        }
        const uint64_t id = ++state->next_wait;
        // The slot is set before the wait is visible to a waker, which may
        // resume the coroutine on another thread at once.
        if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<State>(state), id](asio::cancellation_type) {
                std::shared_ptr<State> owner = weak.lock();
                if (!owner) return;
                std::unique_lock owner_lock(owner->mutex);
                if (!owner->parked || owner->parked->id != id) return;
                Parked<T> parked = std::move(*owner->parked);
                owner->parked.reset();
                owner_lock.unlock();
                parked.resume(Waited<T>{WaitStatus::Aborted, std::nullopt});
            });
        }
        state->parked = Parked<T>{id, std::move(resume)};
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Waited<T>)>(std::move(initiate),
                                                                                            asio::use_awaitable);
}

// Takes the parked wait out of `state` (mutex held by the caller).
template <class T, class State>
std::optional<Parked<T>> unpark(State& state) {
    std::optional<Parked<T>> parked = std::move(state.parked);
    state.parked.reset();
    return parked;
}

}  // namespace detail

}  // namespace ambrel::runtime
