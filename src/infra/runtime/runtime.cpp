#include "infra/runtime/runtime.hpp"

#include <algorithm>
#include <exception>
#include <source_location>
#include <string>

#include "infra/crash_log.hpp"
#include "infra/runtime/wait.hpp"
#include "platform/thread.hpp"

namespace ambrel::runtime {
namespace {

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

}  // namespace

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

}  // namespace ambrel::runtime
