// The program `ambrel`. Started by Claude Code as its status-line command
// ("--claude-statusline" first) it runs that short mode and exits; started
// any other way it becomes the desktop application: one instance per user,
// the tray, the window with the page, the collector and the sync driver.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/program/desktop_shell.hpp"
#include "app/insights/statusline.hpp"
#include "app/shell/assets.hpp"
#include "app/shell/dispatch.hpp"
#include "app/shell/setup.hpp"
#include "app/sync/sync.hpp"
#include "collector/collector.hpp"
#include "infra/crash_log.hpp"
#include "infra/runtime/clock.hpp"
#include "infra/runtime/runtime.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/single_instance.hpp"

namespace ambrel::main {

namespace {

constexpr std::string_view kInstanceName = "com.quorvel.ambrel";

// The device token's keyring: the desktop's Secret Service with the file in
// the data directory where none answers; AMBREL_KEYRING=file keeps it in the
// file alone (development: `scripts/run --local-service` leaves the user's
// keyring alone).
std::unique_ptr<platform::Keyring> keyring_for(const std::filesystem::path& data_dir) {
    const char* choice = std::getenv("AMBREL_KEYRING");
    if (choice && std::string_view(choice) == "file") return platform::file_keyring(data_dir);
    return platform::desktop_keyring(data_dir);
}

int fail(const std::string& message) {
    std::fprintf(stderr, "ambrel: %s\n", message.c_str());
    return 1;
}

// Ends the process at once with `code`: the window and tray are gone, the
// settings and the store are already on disk, and the worker and collector
// threads are not waited for (the store survives an end at any point).
[[noreturn]] void end_process(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

// Start-up cannot go on: reported as a panic, status 101.
[[noreturn]] void panic_at_start(const std::string& message,
                                 std::source_location where = std::source_location::current()) {
    report_panic(std::make_exception_ptr(Panic(message, where)));
    end_process(101);
}

int run_application(const std::vector<std::string>& args) {
    bool minimized = false;
    for (const std::string& arg : args) minimized = minimized || arg == "--minimized";

    // Whatever the program, its web view's processes and its store create is
    // the user's alone: the data directory holds captured prompts.
    ::umask(077);
    sync::set_app_started_at(runtime::system_clock().now_ms());
    const std::filesystem::path data_dir = default_data_dir();

    // One instance: a second launch asks the first to show its window and
    // ends. A request that comes before the set-up has built the application
    // (a click while the login item starts it) is kept and served by the
    // set-up's end. Both live on the main thread.
    std::unique_ptr<Running> running;
    bool show_requested = false;
    std::unique_ptr<platform::SingleInstance> instance;
    auto runtime_dir = platform::SingleInstance::runtime_dir();
    if (!runtime_dir.ok()) return fail(runtime_dir.error().message);
    auto claim = platform::SingleInstance::claim(*runtime_dir, kInstanceName, [&running, &show_requested] {
        platform::post_to_main([&running, &show_requested] {
            if (running) running->app->show_main_window();
            else show_requested = true;
        });
    });
    if (!claim.ok()) return fail(claim.error().message);
    if (claim->outcome == platform::SingleInstance::Outcome::HandedOver) return 0;
    instance = std::move(claim->instance);

    if (auto started = platform::desktop_init(); !started.ok())
        panic_at_start("error while building Quorvel Ambrel: " + started.error().message);

    runtime::Runtime runtime;
    auto made = DesktopShell::create(data_dir);
    if (!made.ok()) panic_at_start("error while building Quorvel Ambrel: " + made.error().message);
    DesktopShell& shell = **made;
    shell.set_command_handler([&running](std::string_view name, std::string_view args_json, Reply reply) {
        if (!running) return false;
        return dispatch_command(*running->app, name, args_json, std::move(reply));
    });

    platform::post_to_main([&] {
        SetupOptions options;
        options.data_dir = data_dir;
        options.minimized = minimized;
        options.updater = updater::options_from_config(assets::app_config_json());
        options.keyring = keyring_for;
        auto ready = setup(runtime, shell, std::move(options));
        if (!ready.ok()) panic_at_start("set-up failed: " + ready.error().message);
        running = std::move(ready).value();
        running->app->refresh_tray();
        if (show_requested) running->app->show_main_window();
    });
    platform::run_main_loop();
    end_process(shell.exit_code());
}

}  // namespace

int app_main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (!args.empty() && args.front() == statusline::kFlag)
        return statusline::run(std::span(args).subspan(1), statusline::options_from_environment());
    return run_application(args);
}

}  // namespace ambrel::main

int main(int argc, char** argv) { return ambrel::main::app_main(argc, argv); }
