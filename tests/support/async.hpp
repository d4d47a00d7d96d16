// Running the application's coroutines from a test thread.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <future>
#include <utility>

#include "infra/runtime/runtime.hpp"

namespace ambrel::test {

// Runs `body` on the runtime and waits for its value on the test thread; an
// exception it throws is thrown here.
template <class T>
T block_on(runtime::Runtime& rt, asio::awaitable<T> body) {
    std::promise<T> promise;
    std::future<T> result = promise.get_future();
    asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
            try {
                if constexpr (std::is_void_v<T>) {
                    co_await std::move(body);
                    promise.set_value();
                } else {
                    promise.set_value(co_await std::move(body));
                }
            } catch (...) { promise.set_exception(std::current_exception()); }
        },
        asio::detached);
    return result.get();
}

}  // namespace ambrel::test
