// The program `ambrel`. Started by Claude Code as its status-line command
// ("--claude-statusline" first) it runs that short mode and exits; with
// "--remove-claude-hook" it puts the user's own status line back in Claude
// Code's settings and exits; asked for its usage or version it prints it and
// exits; started with an option it does not know it says so and exits 2,
// having started nothing; started any other way it becomes the desktop
// application: one instance per user, the tray, the window with the page,
// the collector and the sync driver.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/insights/claude_hook.hpp"
#include "app/program/desktop_shell.hpp"
#include "app/insights/statusline.hpp"
#include "app/shell/assets.hpp"
#include "app/shell/dispatch.hpp"
#include "app/shell/setup.hpp"
#include "app/sync/sync.hpp"
#include "collector/collector.hpp"
#include "common/command_line.hpp"
#include "common/file.hpp"
#include "infra/crash_log.hpp"
#include "infra/runtime/clock.hpp"
#include "infra/runtime/runtime.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/single_instance.hpp"

namespace ambrel::main {

namespace {

constexpr std::string_view kInstanceName = "com.quorvel.ambrel";

// The command line: an option is one entry here, and the usage lists it.
constexpr command_line::Option kOptions[] = {
    {"--minimized", "", "start in the tray only, without the window (the login item starts it so)"},
    {statusline::kFlag, "[PATH]", "print Claude Code's status line (what the hook runs) and exit", true},
    {claude_hook::kRemoveOption, "",
     "put your own status line back in Claude Code's settings (before removing the program) and exit", true},
};
constexpr command_line::Program kProgram{
    "ambrel", "[OPTION]...",
    "Quorvel Ambrel: reads the local logs of AI coding assistants and shows, from the tray, what they cost.", kOptions};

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

// `ambrel --remove-claude-hook`: no display, runtime, store or service; the
// data directory is only read.
int remove_claude_hook(const command_line::Parsed& parsed) {
    if (!parsed.rest.empty()) {
        std::fprintf(stderr, "ambrel: %s takes no other arguments\n", std::string(claude_hook::kRemoveOption).c_str());
        return 2;
    }
    auto done = claude_hook::remove_for_option(default_data_dir());
    if (!done.ok()) return fail(done.error().message);
    std::printf("%s\n", done->c_str());
    return 0;
}

// The display GTK could not open, told as the user can act on it.
std::string display_failure(const std::string& message) {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((x11 && *x11) || (wayland && *wayland)) return message;
    return "cannot open the display: is DISPLAY or WAYLAND_DISPLAY set?";
}

int run_application(const command_line::Parsed& parsed) {
    const bool minimized = parsed.has("--minimized");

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

    // What the user's environment refuses is said in one line, exit 1; a
    // panic is for faults of the program's own.
    if (auto started = platform::desktop_init(); !started.ok()) return fail(display_failure(started.error().message));
    if (auto made = make_private_dir(data_dir); !made.ok())
        return fail("cannot make the data directory: " + made.error().message);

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
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const command_line::Parsed parsed = command_line::parse(kProgram, args);
    if (std::optional<int> status = command_line::answer(kProgram, parsed)) return *status;
    if (parsed.has(statusline::kFlag)) return statusline::run(parsed.rest, statusline::options_from_environment());
    if (parsed.has(claude_hook::kRemoveOption)) return remove_claude_hook(parsed);
    return run_application(parsed);
}

}  // namespace ambrel::main

int main(int argc, char** argv) { return ambrel::main::app_main(argc, argv); }
