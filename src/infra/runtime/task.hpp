// Tasks: coroutines spawned on a strand of their own, with an abort handle
// and a join that tells how they ended.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>

#include "infra/crash_log.hpp"
#include "infra/runtime/oneshot.hpp"

namespace ambrel::runtime {

// How a spawned task ended. `value` when it returned; otherwise `aborted`
// when its abort (or the runtime stopping) ended it, else it panicked and
// `panic` holds the panic text (the crash line is written).
template <class T>
struct TaskEnd {
    std::optional<T> value;
    bool aborted = false;
    std::string panic;
};

template <class T>
class Task;

// Starts `body` on a new strand of `executor`. An exception escaping it is a
// panic, logged at `where` unless it is a `main::Panic`. (Use this rather
// than co_spawn with asio::detached, which drops an escaping exception
// silently.)
template <class T>
Task<T> spawn(asio::any_io_executor executor, asio::awaitable<T> body,
              std::source_location where = std::source_location::current());

// A coroutine running on a strand of its own, with its abort handle.
// Dropping the Task detaches the coroutine (it runs on).
template <class T>
class Task {
public:
    // Emits the task's cancellation on its strand; safe from any thread
    // while the runtime lives, and harmless once the task has ended.
    void abort() const;
    // Waits for the end (once). Cancelling the joining coroutine throws
    // operation_aborted; the task itself runs on.
    asio::awaitable<TaskEnd<ValueOf<T>>> join();

private:
    template <class U>
    friend Task<U> spawn(asio::any_io_executor, asio::awaitable<U>, std::source_location);
    Task(asio::strand<asio::any_io_executor> strand, std::shared_ptr<asio::cancellation_signal> signal,
         typename Oneshot<TaskEnd<ValueOf<T>>>::Receiver done)
        : strand_(std::move(strand)), signal_(std::move(signal)), done_(std::move(done)) {}

    asio::strand<asio::any_io_executor> strand_;
    std::shared_ptr<asio::cancellation_signal> signal_;
    typename Oneshot<TaskEnd<ValueOf<T>>>::Receiver done_;
};

// ---------------------------------------------------------------------------
// Implementation of the templates above.

namespace detail {

// True when `error` is Asio's operation_aborted.
bool is_abort(const std::exception_ptr& error);

// The body of a spawned task: runs it and reports how it ended.
template <class T>
asio::awaitable<void> run_task(asio::awaitable<T> body, typename Oneshot<TaskEnd<ValueOf<T>>>::Sender done,
                               std::source_location where) {
    TaskEnd<ValueOf<T>> end;
    std::exception_ptr escaped;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
            end.value.emplace();
        } else {
            end.value.emplace(co_await std::move(body));
        }
    } catch (...) { escaped = std::current_exception(); }
    if (escaped) {
        asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (is_abort(escaped) && state.cancelled() != asio::cancellation_type::none) {
            end.aborted = true;
        } else {
            end.panic = main::report_panic(escaped, where);
        }
    }
    done.send(std::move(end));
}

template <class T>
asio::awaitable<TaskEnd<T>> join_task(typename Oneshot<TaskEnd<T>>::Receiver done) {
    Waited<TaskEnd<T>> end = co_await done.wait();
    if (end.status == WaitStatus::Aborted) throw asio::system_error(asio::error::operation_aborted);
    if (!end) co_return TaskEnd<T>{std::nullopt, true, {}};
    co_return std::move(*end);
}

}  // namespace detail

template <class T>
Task<T> spawn(asio::any_io_executor executor, asio::awaitable<T> body, std::source_location where) {
    auto strand = asio::make_strand(executor);
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto [done, end] = Oneshot<TaskEnd<ValueOf<T>>>::create();
    asio::co_spawn(strand, detail::run_task<T>(std::move(body), std::move(done), where),
                   asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
    return Task<T>(std::move(strand), std::move(signal), std::move(end));
}

template <class T>
void Task<T>::abort() const {
    asio::post(strand_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
}

template <class T>
asio::awaitable<TaskEnd<ValueOf<T>>> Task<T>::join() {
    return detail::join_task<ValueOf<T>>(std::move(done_));
}

}  // namespace ambrel::runtime
