// The program's desktop: the `Shell` over the GTK window with the embedded
// page, the AppIndicator tray, the XDG login item and xdg-open.
//
// Built from the application configuration (ui/app-config.json, embedded):
// the window's title, sizes and background, the content-security policy
// sent with every file of the page, and the commands the page may call.
//
// For development and the desktop tests two environment variables are read
// once: AMBREL_TRACE=FILE appends one line per command call ("command
// NAME") and answer ("answer NAME 12 ms"), event sent ("event NAME"), window
// shown or closed ("window shown", "window closed") and tray made ("tray
// ready"); AMBREL_SCREENSHOT=FILE saves the window to that PNG
// two seconds after the page first asked for its state ("screenshot FILE"
// in the trace when saved).
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/shell/shell.hpp"
#include "platform/autostart.hpp"
#include "platform/desktop/tray.hpp"
#include "platform/desktop/window.hpp"

namespace ambrel::main {

// The page's command handler: see `dispatch_command`.
using CommandHandler =
    std::function<bool(std::string_view name, std::string_view args_json, std::function<void(Result<std::string>)>)>;

class DesktopShell final : public Shell {
public:
    // Reads the configuration; errors: Corrupt when it lacks a key the
    // window needs.
    static Result<std::unique_ptr<DesktopShell>> create(const std::filesystem::path& data_dir);
    ~DesktopShell() override;

    void set_command_handler(CommandHandler handler) { handler_ = std::move(handler); }
    // The status the program exits with once the loop ends.
    int exit_code() const { return exit_code_; }
    // The main window while it exists (tests and development tools).
    platform::Window* window() { return window_.get(); }

    void post(std::function<void()> task) override;
    void show_window(std::string_view theme) override;
    bool has_window() const override { return window_ != nullptr; }
    void apply_theme(std::string_view theme) override;
    void emit(std::string_view event, const std::string& payload_json) override;
    Status create_tray(std::function<void(std::string_view id)> on_item) override;
    void set_tray_status(const std::string& text, const std::string& tooltip) override;
    void set_tray_icon(TrayIcon icon) override;
    void set_tray_pause(bool checked, bool enabled) override;
    Status set_login_item(bool enabled) override;
    bool login_item_enabled() override;
    Status open_url(const std::string& url) override;
    void exit(int code) override;

    // Appends a line to the trace file, when one is set. Any thread.
    void trace(const std::string& line);

private:
    DesktopShell(platform::WindowOptions options, std::filesystem::path icon_dir);
    void take_screenshot_later();

    platform::WindowOptions options_;
    std::filesystem::path icon_dir_;
    std::optional<platform::LoginItem> login_item_;
    CommandHandler handler_;
    std::unique_ptr<platform::Window> window_;
    std::unique_ptr<platform::Tray> tray_;
    int exit_code_ = 0;
    std::mutex trace_mutex_;
    std::FILE* trace_ = nullptr;
    std::string screenshot_;  // the path, until taken
};

}  // namespace ambrel::main
