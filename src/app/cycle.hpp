// The sync cycle and the sync driver that starts it.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "app/service.hpp"
#include "app/sync.hpp"

namespace ambrel::sync {

// What the driver keeps between cycles; moved into a cycle and given back.
struct CycleTimers {
    std::optional<std::string> reason;  // "start" or "resume": a reason heartbeat is owed
    std::chrono::steady_clock::time_point me_due;
    std::chrono::steady_clock::time_point heartbeat_due;
};

// One cycle for the signed-in device.
asio::awaitable<std::pair<Done, CycleTimers>> run_cycle(Engine& engine, std::string token, CycleTimers timers);

// Refreshes the account, the content policy and the look-back from /me.
asio::awaitable<Done> refresh_me(Engine& engine, const std::string& token);

// The driver: runs until the trigger channel ends.
asio::awaitable<void> run_driver(Engine& engine, runtime::Channel<uint8_t>::Receiver triggers);

// Whether the computer runs on battery power now.
bool on_battery();

}  // namespace ambrel::sync
