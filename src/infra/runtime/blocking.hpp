// Work that blocks (HTTP requests, reads of the store), run on the
// runtime's blocking pool and awaited by a task.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <asio/thread_pool.hpp>

#include <exception>
#include <source_location>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/result.hpp"
#include "infra/crash_log.hpp"
#include "infra/runtime/oneshot.hpp"

namespace ambrel::runtime {

// Runs `fn` on the pool and answers its result. An exception that escapes
// `fn` is a panic: it is logged on the pool thread (at `where` unless it is
// a `main::Panic`) and the answer is an Internal error with its panic text;
// a job the pool dropped unrun answers an Internal error too. Cancelling the
// awaiting coroutine throws operation_aborted at once (`fn` runs on).
template <class F>
asio::awaitable<Result<std::invoke_result_t<F&>>> run_blocking(
    asio::thread_pool& pool, F fn, std::source_location where = std::source_location::current());

// ---------------------------------------------------------------------------
// Implementation of the template above.

namespace detail {

// The pool threads carry a name in crash lines.
void name_blocking_thread();

}  // namespace detail

template <class F>
asio::awaitable<Result<std::invoke_result_t<F&>>> run_blocking(asio::thread_pool& pool, F fn,
                                                               std::source_location where) {
    using R = std::invoke_result_t<F&>;
    using Answer = Result<ValueOf<R>>;
    auto [reply, answer] = Oneshot<Answer>::create();
    asio::post(pool, [fn = std::move(fn), reply = std::move(reply), where]() mutable {
        detail::name_blocking_thread();
        try {
            if constexpr (std::is_void_v<R>) {
                fn();
                reply.send(Answer(std::monostate{}));
            } else {
                reply.send(Answer(fn()));
            }
        } catch (...) {
            reply.send(Answer(err(ErrorKind::Internal, main::report_panic(std::current_exception(), where))));
        }
    });
    Waited<Answer> end = co_await answer.wait();
    if (end.status == WaitStatus::Aborted) throw asio::system_error(asio::error::operation_aborted);
    if (!end) co_return err(ErrorKind::Internal, "the blocking pool stopped before the job ran");
    CO_TRY_ASSIGN(value, std::move(*end));
    if constexpr (std::is_void_v<R>) {
        co_return Status{};
    } else {
        co_return std::move(value);
    }
}

}  // namespace ambrel::runtime
