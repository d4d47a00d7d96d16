// An unbounded first-in first-out channel between tasks and threads.
#pragma once

#include <asio/awaitable.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "infra/runtime/wait.hpp"

namespace ambrel::runtime {

// An unbounded first-in first-out channel: any number of senders, one
// receiver. `send` never blocks. The receiver either awaits values
// (`receive`, one wait at a time) or blocks a thread of its own
// (`receive_blocking`); once every sender is gone and the queue is empty,
// both report the end.
template <class T>
struct Channel {
    struct State {
        std::mutex mutex;
        std::condition_variable arrived;  // for `receive_blocking`
        std::deque<T> queue;
        size_t senders = 0;
        bool receiving = true;
        std::optional<detail::Parked<T>> parked;
        uint64_t next_wait = 0;

        static std::shared_ptr<State> add_sender(const std::shared_ptr<State>& state);
        static void drop_sender(State& state);
        static void drop_receiver(State& state);
    };

    // A sending end; copies count as further senders.
    class Sender {
    public:
        Sender() = default;
        Sender(const Sender& other) : end_(State::add_sender(other.end_.state())) {}
        Sender(Sender&& other) noexcept = default;
        Sender& operator=(Sender other) noexcept {
            end_ = std::move(other.end_);
            return *this;
        }

        // Queues the value; false (and the value is dropped) when the
        // receiver is gone. Safe from any thread.
        bool send(T value) const;

    private:
        friend struct Channel;
        explicit Sender(std::shared_ptr<State> state) : end_(std::move(state)) {}
        detail::End<State, &State::drop_sender> end_;
    };

    // The receiving end; dropping it (or `close`) drops the queued values and
    // makes later sends fail.
    class Receiver {
    public:
        Receiver() = default;

        // The next value; Closed when the queue is empty and every sender is
        // gone; Aborted when the awaiting coroutine is cancelled.
        asio::awaitable<Waited<T>> receive();
        // Blocks the calling thread for the next value; none when the queue
        // is empty and every sender is gone.
        std::optional<T> receive_blocking();
        // The next value when one is queued now; never waits.
        std::optional<T> try_receive();
        void close() { end_.reset(); }

    private:
        friend struct Channel;
        explicit Receiver(std::shared_ptr<State> state) : end_(std::move(state)) {}
        detail::End<State, &State::drop_receiver> end_;
    };

    static std::pair<Sender, Receiver> create();
};

// ---------------------------------------------------------------------------
// Implementation of the templates above.

template <class T>
std::pair<typename Channel<T>::Sender, typename Channel<T>::Receiver> Channel<T>::create() {
    auto state = std::make_shared<State>();
    state->senders = 1;
    return {Sender(state), Receiver(state)};
}

template <class T>
std::shared_ptr<typename Channel<T>::State> Channel<T>::State::add_sender(const std::shared_ptr<State>& state) {
    if (state) {
        std::lock_guard lock(state->mutex);
        ++state->senders;
    }
    return state;
}

template <class T>
void Channel<T>::State::drop_sender(State& state) {
    std::optional<detail::Parked<T>> parked;
    bool last = false;
    {
        std::lock_guard lock(state.mutex);
        last = --state.senders == 0;
        // A parked wait means the queue is empty: the channel has ended.
        if (last) parked = detail::unpark<T>(state);
    }
    if (last) state.arrived.notify_all();
    if (parked) parked->resume(Waited<T>{WaitStatus::Closed, std::nullopt});
}

template <class T>
void Channel<T>::State::drop_receiver(State& state) {
    std::deque<T> dropped;
    std::optional<detail::Parked<T>> parked;
    {
        std::lock_guard lock(state.mutex);
        state.receiving = false;
        dropped.swap(state.queue);
        parked = detail::unpark<T>(state);
    }
    // The dropped values are destroyed outside the lock: their destructors
    // may use other channels, or this one.
    dropped.clear();
    if (parked) parked->resume(Waited<T>{WaitStatus::Aborted, std::nullopt});
}

template <class T>
bool Channel<T>::Sender::send(T value) const {
    State* state = end_.state().get();
    if (!state) return false;
    std::unique_lock lock(state->mutex);
    if (!state->receiving) return false;
    if (std::optional<detail::Parked<T>> parked = detail::unpark<T>(*state)) {
        lock.unlock();
        parked->resume(Waited<T>{WaitStatus::Ready, std::move(value)});
        return true;
    }
    state->queue.push_back(std::move(value));
    lock.unlock();
    state->arrived.notify_one();
    return true;
}

template <class T>
asio::awaitable<Waited<T>> Channel<T>::Receiver::receive() {
    return detail::wait_on<T>(end_.state(), [](State& s) -> std::optional<Waited<T>> {
        if (!s.queue.empty()) {
            Waited<T> end{WaitStatus::Ready, std::move(s.queue.front())};
            s.queue.pop_front();
            return end;
        }
        if (s.senders == 0) return Waited<T>{WaitStatus::Closed, std::nullopt};
        return std::nullopt;
    });
}

template <class T>
std::optional<T> Channel<T>::Receiver::receive_blocking() {
    State* state = end_.state().get();
    if (!state) return std::nullopt;
    std::unique_lock lock(state->mutex);
    state->arrived.wait(lock, [state] { return !state->queue.empty() || state->senders == 0; });
    if (state->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(state->queue.front()));
    state->queue.pop_front();
    return value;
}

template <class T>
std::optional<T> Channel<T>::Receiver::try_receive() {
    State* state = end_.state().get();
    if (!state) return std::nullopt;
    std::lock_guard lock(state->mutex);
    if (state->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(state->queue.front()));
    state->queue.pop_front();
    return value;
}

}  // namespace ambrel::runtime
