// The collector thread: the one thread that uses the open `Collector`.
//
// The collection engine may be used by one thread at a time, so it lives on
// a thread of its own, named "collector", at a lower priority. Work reaches
// it as `CollectorJob`s over one unbounded channel and runs strictly one
// after another in posting order, with no time limit; the thread sleeps in
// the receive while there is none. An exception that escapes a job is a
// panic: it is logged with the thread name "collector" and ends the thread
// for good; the job's poster, the jobs still queued and every later job then
// answer "reading local data crashed (details in ambrel.log)".
#pragma once

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include <string_view>
#include <type_traits>
#include <utility>

#include "collector/collector.hpp"
#include "common/result.hpp"
#include "infra/runtime/channel.hpp"
#include "infra/runtime/function.hpp"
#include "infra/runtime/oneshot.hpp"
#include "infra/runtime/wait.hpp"

namespace ambrel::sync {

// A job for the collector thread; it answers on a reply of its own.
using CollectorJob = runtime::MoveOnlyFunction<void(Collector&)>;
using CollectorJobs = runtime::Channel<CollectorJob>::Sender;

inline constexpr std::string_view kCollectorCrashed = "reading local data crashed (details in ambrel.log)";

// Starts the thread with the opened collector and gives the job channel's
// sending end. The thread is detached: it ends when every sender is gone or a
// job panics. A thread that cannot be started is a panic
// ("spawn collector thread: ...").
CollectorJobs spawn_collector(Collector collector);

// The thread's body: names the thread, lowers its priority and runs the
// jobs until the channel ends or one of them panics. It drops the jobs still
// queued and then the collector.
void collector_worker(Collector collector, runtime::Channel<CollectorJob>::Receiver jobs);

// Runs `fn(collector)` on the collector thread and answers its value, or an
// Internal error "reading local data crashed (details in ambrel.log)" when
// the job panicked or the thread is gone. `jobs` is used only before the
// first suspension. Cancelling the awaiting coroutine throws
// operation_aborted (the job itself still runs).
template <class F>
asio::awaitable<Result<std::invoke_result_t<F&, Collector&>>> with_collector(const CollectorJobs& jobs, F fn) {
    using R = std::invoke_result_t<F&, Collector&>;
    using Value = runtime::ValueOf<R>;
    auto [reply, answer] = runtime::Oneshot<Value>::create();
    // When the thread is gone the job, and with it the reply, is dropped.
    jobs.send([fn = std::move(fn), reply = std::move(reply)](Collector& collector) mutable {
        if constexpr (std::is_void_v<R>) {
            fn(collector);
            reply.send(std::monostate{});
        } else {
            reply.send(fn(collector));
        }
    });
    runtime::Waited<Value> end = co_await answer.wait();
    if (end.status == runtime::WaitStatus::Aborted) throw asio::system_error(asio::error::operation_aborted);
    if (!end) co_return err(ErrorKind::Internal, std::string(kCollectorCrashed));
    if constexpr (std::is_void_v<R>) {
        co_return Status{};
    } else {
        co_return std::move(*end);
    }
}

}  // namespace ambrel::sync
