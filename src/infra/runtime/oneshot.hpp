// A one-shot reply between tasks and threads.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "infra/runtime/wait.hpp"

namespace ambrel::runtime {

// A one-shot reply: one value from one sender to one receiver. A sender
// dropped without sending closes the reply ("broken").
template <class T>
struct Oneshot {
    struct State {
        std::mutex mutex;
        std::optional<T> value;
        bool sending = true;  // the sender exists and has not sent
        bool receiving = true;
        std::optional<detail::Parked<T>> parked;
        uint64_t next_wait = 0;

        static void drop_sender(State& state);
        static void drop_receiver(State& state);
    };

    class Sender {
    public:
        Sender() = default;
        // Delivers the value; false when the receiver is gone or a value was
        // already sent. Safe from any thread.
        bool send(T value);

    private:
        friend struct Oneshot;
        explicit Sender(std::shared_ptr<State> state) : end_(std::move(state)) {}
        detail::End<State, &State::drop_sender> end_;
    };

    class Receiver {
    public:
        Receiver() = default;
        // The value; Closed when the sender was dropped without sending (or
        // the value was already taken); Aborted when the awaiting coroutine
        // is cancelled.
        asio::awaitable<Waited<T>> wait();

    private:
        friend struct Oneshot;
        explicit Receiver(std::shared_ptr<State> state) : end_(std::move(state)) {}
        detail::End<State, &State::drop_receiver> end_;
    };

    static std::pair<Sender, Receiver> create();
};

// ---------------------------------------------------------------------------
// Implementation of the templates above.

template <class T>
std::pair<typename Oneshot<T>::Sender, typename Oneshot<T>::Receiver> Oneshot<T>::create() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
}

template <class T>
void Oneshot<T>::State::drop_sender(State& state) {
    std::optional<detail::Parked<T>> parked;
    {
        std::lock_guard lock(state.mutex);
        state.sending = false;
        parked = detail::unpark<T>(state);
    }
    if (parked) parked->resume(Waited<T>{WaitStatus::Closed, std::nullopt});
}

template <class T>
void Oneshot<T>::State::drop_receiver(State& state) {
    std::optional<T> dropped;
    std::optional<detail::Parked<T>> parked;
    {
        std::lock_guard lock(state.mutex);
        state.receiving = false;
        dropped.swap(state.value);
        parked = detail::unpark<T>(state);
    }
    dropped.reset();
    if (parked) parked->resume(Waited<T>{WaitStatus::Aborted, std::nullopt});
}

template <class T>
bool Oneshot<T>::Sender::send(T value) {
    // Sending uses the sender up: it is not dropped afterwards.
    std::shared_ptr<State> state = end_.take();
    if (!state) return false;
    std::unique_lock lock(state->mutex);
    state->sending = false;
    if (!state->receiving) return false;
    if (std::optional<detail::Parked<T>> parked = detail::unpark<T>(*state)) {
        lock.unlock();
        parked->resume(Waited<T>{WaitStatus::Ready, std::move(value)});
        return true;
    }
    state->value.emplace(std::move(value));
    return true;
}

template <class T>
asio::awaitable<Waited<T>> Oneshot<T>::Receiver::wait() {
    return detail::wait_on<T>(end_.state(), [](State& s) -> std::optional<Waited<T>> {
        if (s.value) {
            Waited<T> end{WaitStatus::Ready, std::move(s.value)};
            s.value.reset();
            return end;
        }
        if (!s.sending) return Waited<T>{WaitStatus::Closed, std::nullopt};
        return std::nullopt;
    });
}

}  // namespace ambrel::runtime
