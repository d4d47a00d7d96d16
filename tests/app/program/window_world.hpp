// The application in the real window, in the test's own process: a home of
// its own, the development service over TLS, the program's set-up with its
// GTK desktop, and helpers that ask the page through scripts and save what
// the window shows. The test's thread is the main thread.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/program/desktop_shell.hpp"
#include "app/shell/dispatch.hpp"
#include "app/shell/setup.hpp"
#include "app/sync/jobs.hpp"
#include "app/sync/me.hpp"
#include "common/process.hpp"
#include "common/utc.hpp"
#include "devservice/service.hpp"
#include "infra/runtime/runtime.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/desktop/gui.hpp"
#include "support/async.hpp"
#include "support/testutil.hpp"

namespace ambrel::test {

class WindowWorld {
public:
    using Json = nlohmann::json;

    WindowWorld() {
        ::setenv("HOME", home().c_str(), 1);
        for (const char* name : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "COPILOT_HOME",
                                 "GEMINI_CLI_HOME", "QWEN_HOME", "OPENCODE_DB", "KILO_DATA_DIR"})
            ::unsetenv(name);
        std::filesystem::create_directories(home());
        auto started = devservice::Service::start(devservice::Options{dir_.path() / "service"});
        if (!started.ok()) throw std::runtime_error(started.error().message);
        service_ = std::move(started).value();
        ::setenv("AMBREL_EXTRA_CA_FILE", service_->ca_file().c_str(), 1);
    }
    ~WindowWorld() {
        if (running_) block_on(runtime_, running_->stop_tasks());
    }

    std::filesystem::path home() const { return dir_.path() / "home"; }
    std::filesystem::path data_dir() const { return dir_.path() / "data"; }
    std::filesystem::path keys() const { return dir_.path() / "keys"; }
    devservice::Service& service() { return *service_; }
    main::DesktopShell& shell() { return *shell_; }
    main::Running& running() { return *running_; }

    // Settings that point at the service, as after an earlier start.
    settings::Settings settings() const {
        settings::Settings s;
        s.autostart_initialized = true;
        s.dashboard_url = service_->dashboard_base();
        s.ingest_url = service_->ingest_base();
        return s;
    }
    // A device signed in and consenting.
    void sign_in(settings::Settings s) {
        s.device_id = "device-1";
        s.sent_device = "device-1";
        s.account = settings::Account{"dev@example.com", "Dev User", "ws-dev", "Development"};
        s.consent_given = true;
        ASSERT_TRUE(settings::write_settings_file(s, data_dir()).ok());
        ASSERT_TRUE(platform::file_keyring(keys())->write(sync::kKeyringService, "device-1", "devtoken-1").ok());
    }

    // A Claude Code home of a few megabytes over the last two days, scanned
    // whole into the data directory.
    void generate_and_scan() {
        const std::filesystem::path source = std::getenv("AMBREL_SOURCE_DIR");
        const std::string now = utc::format_ms(utc::now_ms())->substr(0, 19) + "Z";  // whole seconds
        process::Invocation generator;
        generator.program = "/usr/bin/python3";
        generator.arguments = {(source / "bench" / "gen_claude_home.py").string(),
                               "--out",
                               home().string(),
                               "--size-mb",
                               "4",
                               "--seed",
                               "7",
                               "--now",
                               now,
                               "--days",
                               "2"};
        const auto generated = process::run(generator, process::Clock::now() + std::chrono::minutes(5));
        ASSERT_TRUE(generated.ok() && generated->succeeded()) << (generated.ok() ? generated->output : "");
        auto collector = sync::open_collector(data_dir(), 3650, false);
        ASSERT_TRUE(collector.ok()) << collector.error().message;
        for (int pass = 0; pass < 1000; ++pass) {
            auto scanned = sync::job_scan(*collector);
            ASSERT_TRUE(scanned.ok()) << scanned.error().message;
            if (!scanned->more) break;
        }
    }

    // The program's start: desktop, shell, set-up, the window.
    void start() {
        ASSERT_TRUE(platform::desktop_init().ok());
        auto made = main::DesktopShell::create(data_dir());
        ASSERT_TRUE(made.ok());
        shell_ = std::move(made).value();
        shell_->set_command_handler([this](std::string_view name, std::string_view args, main::Reply reply) {
            return running_ && main::dispatch_command(*running_->app, name, args, std::move(reply));
        });
        main::SetupOptions options;
        options.data_dir = data_dir();
        const std::filesystem::path k = keys();
        options.keyring = [k](const std::filesystem::path&) { return platform::file_keyring(k); };
        auto ready = main::setup(runtime_, *shell_, std::move(options));
        ASSERT_TRUE(ready.ok()) << ready.error().message;
        running_ = std::move(ready).value();
    }

    // The value of `script` in the page; none when there is no window or
    // the script failed.
    std::optional<Json> in_page(const std::string& script) {
        platform::Window* window = shell_ ? shell_->window() : nullptr;
        if (!window) return std::nullopt;
        std::optional<Result<std::string>> answer;
        window->run_script(script, [&answer](Result<std::string> r) { answer = std::move(r); });
        if (!run_until([&] { return answer.has_value(); }, std::chrono::seconds(30)) || !answer->ok())
            return std::nullopt;
        return Json::parse(answer->value(), nullptr, false);
    }
    // Runs `script` until its value is neither null nor false; gives it.
    std::optional<Json> until_page(const std::string& script) {
        std::optional<Json> value;
        const bool met = run_until([&] {
            value = in_page(script);
            return value && !value->is_null() && !value->is_discarded() && *value != false;
        });
        if (!met) return std::nullopt;
        return value;
    }

    // Saves what the window shows to test-output/ambrel/NAME.png.
    void screenshot(const std::string& name) {
        const auto png =
            std::filesystem::path(std::getenv("AMBREL_BINARY_DIR")) / "test-output" / "ambrel" / (name + ".png");
        std::filesystem::create_directories(png.parent_path());
        std::optional<Status> saved;
        shell_->window()->save_snapshot(png, [&saved](Status s) { saved = std::move(s); });
        ASSERT_TRUE(run_until([&] { return saved.has_value(); }));
        EXPECT_TRUE(saved->ok()) << saved->error().message;
    }

private:
    TempDir dir_;
    std::unique_ptr<devservice::Service> service_;
    runtime::Runtime runtime_;
    std::unique_ptr<main::DesktopShell> shell_;
    std::unique_ptr<main::Running> running_;
};

}  // namespace ambrel::test
