// A desktop stand-in for the headless tests of the application's shell: it
// records what the application asks of the window, the tray, the login item
// and the browser, and keeps posted work until the test, acting as the main
// thread, runs it.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/shell.hpp"
#include "platform/autostart.hpp"

namespace ambrel::test {

class FakeShell final : public main::Shell {
public:
    struct Pause {
        bool checked = false;
        bool enabled = false;
        bool operator==(const Pause&) const = default;
    };

    void post(std::function<void()> task) override {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(task));
    }
    // Runs the posted work, also work posted meanwhile; gives how many ran.
    size_t run_posted() {
        size_t ran = 0;
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(mutex_);
                if (posted_.empty()) return ran;
                task = std::move(posted_.front());
                posted_.pop_front();
            }
            task();
            ++ran;
        }
    }
    size_t pending() const {
        std::lock_guard lock(mutex_);
        return posted_.size();
    }

    void show_window(std::string_view theme) override {
        if (!window) window_themes.push_back(std::string(theme));
        window = true;
        ++shows;
    }
    bool has_window() const override { return window; }
    void apply_theme(std::string_view theme) override { window_themes.push_back(std::string(theme)); }
    void emit(std::string_view event, const std::string& payload) override {
        if (window) events.push_back(std::string(event) + " " + payload);
    }
    Status create_tray(std::function<void(std::string_view)> on_item) override {
        if (fail_tray) return err(ErrorKind::Io, "no tray");
        tray_handler = std::move(on_item);
        tray = true;
        return ok_status();
    }
    void set_tray_status(const std::string& text, const std::string& tooltip) override {
        statuses.push_back(text);
        tooltips.push_back(tooltip);
    }
    void set_tray_icon(main::TrayIcon icon) override { icons.push_back(icon); }
    void set_tray_pause(bool checked, bool enabled) override { pauses.push_back({checked, enabled}); }
    Status set_login_item(bool enabled) override {
        login_calls.push_back(enabled);
        if (login_item_fails) return err(ErrorKind::Io, "refused");
        if (real_login_item) TRY(enabled ? real_login_item->enable() : real_login_item->disable());
        login_item = enabled;
        return ok_status();
    }
    bool login_item_enabled() override { return login_item; }
    Status open_url(const std::string& url) override {
        std::lock_guard lock(mutex_);
        if (open_url_fails) return err(ErrorKind::NotFound, "no xdg-open");
        urls.push_back(url);
        return ok_status();
    }
    // The addresses given to the browser so far (any thread).
    std::vector<std::string> opened() const {
        std::lock_guard lock(mutex_);
        return urls;
    }
    void exit(int code) override { exit_codes.push_back(code); }

    // What was asked (main thread only, but `urls`).
    bool window = false;
    int shows = 0;
    std::vector<std::string> window_themes;  // at creation, then each applied
    std::vector<std::string> events;
    bool tray = false;
    bool fail_tray = false;
    std::function<void(std::string_view)> tray_handler;
    std::vector<std::string> statuses;
    std::vector<std::string> tooltips;
    std::vector<main::TrayIcon> icons;
    std::vector<Pause> pauses;
    bool login_item = false;
    bool login_item_fails = false;
    std::optional<platform::LoginItem> real_login_item;  // also written when set
    std::vector<bool> login_calls;
    std::vector<std::string> urls;  // read through `opened` while other threads run
    bool open_url_fails = false;
    std::vector<int> exit_codes;

private:
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> posted_;
};

}  // namespace ambrel::test
