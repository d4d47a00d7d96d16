// The set-up sequence: turns the stored state into the running application
// once the desktop's event loop runs. In order: crash log, settings (with
// their repairs: base addresses, the login item on first run, consent of a
// signed-in account), HTTP client, device token, collection engine, sent
// marks of another device, collector thread, engine, price card, price-list
// refresh, update checks, tray, sync driver, first window.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "app/sync/price_refresh.hpp"
#include "app/shell/shell.hpp"
#include "app/shell/updater.hpp"
#include "app/sync/sync.hpp"
#include "common/result.hpp"
#include "infra/runtime/clock.hpp"
#include "infra/runtime/runtime.hpp"
#include "infra/runtime/task.hpp"
#include "platform/keyring.hpp"

namespace ambrel::main {

struct SetupOptions {
    std::filesystem::path data_dir;
    bool minimized = false;           // "--minimized" was among the arguments: no window
    runtime::Clock* clock = nullptr;  // default: the system's
    // The device token's keyring for the data directory.
    std::function<std::unique_ptr<platform::Keyring>(const std::filesystem::path& data_dir)> keyring;
    // The HTTP client's options (default: the environment's).
    api::ClientOptions client = api::ClientOptions::from_environment();
    // The update checks (manifest address and key from the configuration)
    // and the price-list refresh's timings.
    updater::Options updater;
    sync::PriceRefreshTiming prices;
};

// What set-up started; lives until the process ends.
struct Running {
    std::unique_ptr<sync::Engine> engine;
    std::unique_ptr<App> app;
    std::optional<runtime::Task<void>> driver;  // runs for the process's life
    // The price-list refresh and the update checks, likewise.
    std::optional<runtime::Task<void>> price_refresh;
    std::optional<runtime::Task<void>> update_checks;

    // Aborts the background tasks and waits for their end, so that the
    // engine can go (tests and tools; the program never ends them).
    asio::awaitable<void> stop_tasks();
};

// Runs the sequence on the main thread. A store that cannot be opened does
// not stop it: the application starts with the problem shown and the sync
// driver waiting (app/sync/local_data.hpp). Errors: the HTTP client that cannot
// be built even with the default addresses, the tray that cannot be created.
Result<std::unique_ptr<Running>> setup(runtime::Runtime& runtime, Shell& shell, SetupOptions options);

}  // namespace ambrel::main
