// The application's async runtime and the small primitives its tasks share.
//
// `Runtime` is one Asio io_context run by two worker threads ("ambrel-io-1",
// "ambrel-io-2") and a blocking pool for work that blocks (HTTP requests,
// reads of the store). Tasks are C++20 coroutines (`asio::awaitable`).
//
// Cancellation: every await here honours the awaiting coroutine's Asio
// cancellation slot. The primitives (`Channel`, `Oneshot`, `Clock::sleep`)
// then end with `WaitStatus::Aborted` (asio::error::operation_aborted); the
// awaits that answer a `Result` (`run_blocking`, `Task::join`,
// `sync::with_collector`) throw `asio::system_error(operation_aborted)`, as
// Asio's own operations do, so that an aborted task unwinds. Asio also throws
// that at the next co_await of a coroutine whose cancellation has been
// emitted. Emit a coroutine's cancellation only on its own executor (a
// strand); `Task::abort` does so from any thread.
//
// Panics (exceptions that escape a job or a task) are caught by
// `run_blocking`, `spawn` and the worker threads, logged (infra/crash_log.hpp)
// and turned into the failure their caller expects.
//
// The primitives have headers of their own: function.hpp (`MoveOnlyFunction`,
// `Job`), wait.hpp (`Waited`), channel.hpp, oneshot.hpp, task.hpp (`spawn`,
// `Task`), blocking.hpp (`run_blocking`) and clock.hpp (`Clock`,
// `ManualClock`).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <cstddef>
#include <thread>
#include <vector>

namespace ambrel::runtime {

// The io_context with its two worker threads, and the blocking pool.
class Runtime {
public:
    static constexpr size_t kBlockingThreads = 8;

    // Starts the workers and the pool. Also makes SIGPIPE harmless for the
    // process: a closed connection is an error value, never a signal.
    explicit Runtime(size_t blocking_threads = kBlockingThreads);
    // Stops the io_context (tasks still pending are destroyed, not finished)
    // and the pool (queued jobs are dropped), and joins every thread. A task
    // parked on a channel or one-shot whose other side outlives the runtime
    // must be aborted first.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor() { return io_.get_executor(); }
    asio::io_context& io() { return io_; }
    asio::thread_pool& blocking() { return blocking_; }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::thread_pool blocking_;
    std::vector<std::thread> workers_;
};

}  // namespace ambrel::runtime
