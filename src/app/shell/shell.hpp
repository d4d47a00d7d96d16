// The application as the desktop shows it: the tray and its menu, the main
// window, the pause toggle, the dashboard link and quitting.
//
// `Shell` is what this needs of the desktop (the program's GTK shell gives
// the real one, tests a stand-in): a main thread reached by posting, the one
// window, the tray's items, the login item, the browser and the end of the
// event loop. Everything here that touches the shell runs on its main thread;
// work that starts elsewhere posts there and never waits for it, so no lock
// is ever held across a wait on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/insights/load_share.hpp"
#include "app/sync/local_data.hpp"
#include "app/sync/sync.hpp"
#include "common/result.hpp"

namespace ambrel::main {

inline constexpr std::string_view kProductName = "Quorvel Ambrel";

// The tray's images, one per group of phases.
enum class TrayIcon { SignedOut, Syncing, Alert, Idle };

// "logged_out" -> SignedOut; "syncing" -> Syncing; "attention", "offline",
// "needs_consent" -> Alert; any other text -> Idle.
TrayIcon tray_icon_for(std::string_view phase);

// The tray menu's item ids.
inline constexpr std::string_view kItemStatus = "status";
inline constexpr std::string_view kItemOpen = "open";
inline constexpr std::string_view kItemDashboard = "dashboard";
inline constexpr std::string_view kItemPause = "pause";
inline constexpr std::string_view kItemQuit = "quit";

class Shell {
public:
    virtual ~Shell() = default;

    // Runs `task` on the main thread later, never inside this call. Any
    // thread.
    virtual void post(std::function<void()> task) = 0;

    // The rest: main thread only.

    // Shows the main window, building it first when there is none (with the
    // theme given), restoring and focusing it otherwise. Errors are ignored.
    virtual void show_window(std::string_view theme) = 0;
    // Whether the main window exists.
    virtual bool has_window() const = 0;
    // Gives the existing main window the theme ("light", "dark", else the
    // system's).
    virtual void apply_theme(std::string_view theme) = 0;
    // Sends an event with its JSON payload to the page; nothing without a
    // window.
    virtual void emit(std::string_view event, const std::string& payload_json) = 0;

    // Shows the tray icon (signed-out image, tooltip "Quorvel Ambrel") with
    // its menu: "Starting" (disabled), "Open Quorvel Ambrel", "Open
    // dashboard", "Pause syncing" (a check item), "Quit Quorvel Ambrel".
    // `on_item` gets the id of the item the user chose, on the main thread.
    virtual Status create_tray(std::function<void(std::string_view id)> on_item) = 0;
    // The tray: the status item's text and the tooltip, the image, the pause
    // item. Errors are ignored.
    virtual void set_tray_status(const std::string& text, const std::string& tooltip) = 0;
    virtual void set_tray_icon(TrayIcon icon) = 0;
    virtual void set_tray_pause(bool checked, bool enabled) = 0;

    // The login item: turns it on or off; its state now (false on an
    // error). Any thread.
    virtual Status set_login_item(bool enabled) = 0;
    virtual bool login_item_enabled() = 0;

    // Opens an address in the user's browser. Errors: the browser could not
    // be started (what it then does with the address is not known). Any
    // thread.
    virtual Status open_url(const std::string& url) = 0;

    // Ends the event loop; the program then exits with `code`.
    virtual void exit(int code) = 0;
};

// The running application: the engine, its shell, and what the tray shows
// now. Built once by the set-up; lives until the process ends. It becomes
// the engine's shell: the engine's changes refresh the tray, and its state
// reads the login item from the shell.
class App {
public:
    App(sync::Engine& engine, Shell& shell);
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    sync::Engine& engine() { return engine_; }
    Shell& shell() { return shell_; }
    // The reads that the window's concurrent statistics calls share.
    insights::LoadShare& stats_loads() { return stats_loads_; }
    // The local store's problem and its rebuild (app/sync/local_data.hpp); set
    // once by the set-up before anything reads the state.
    LocalData& local_data() { return *local_data_; }
    void set_local_data(std::shared_ptr<LocalData> local_data) { local_data_ = std::move(local_data); }

    // The state document now: the engine's, with the local store's problem
    // when it cannot be read. Any thread.
    AppState state();

    // Takes the state document now and posts one task to the main thread
    // that brings the tray up to date (the status text and tooltip and the
    // image only when they changed, the pause item always) and sends the
    // document to the page as the event "state". Any thread; never waits.
    // Refreshes reach the main thread in the order their documents were
    // taken.
    void refresh_tray();

    // Stores the pause flag, saves the settings, refreshes, and on resuming
    // asks the sync driver to run now.
    void apply_paused(bool paused);

    // Opens the dashboard's "/ambrel" page in the browser.
    void open_dashboard_page();

    // Shows the main window with the stored theme. Main thread.
    void show_main_window();

    // What the tray's menu does for the item chosen. Main thread.
    void handle_tray_menu(std::string_view id);

    // Sends the last "stop" heartbeat (bounded in time) and ends the
    // program with status 0.
    asio::awaitable<void> quit_app();

private:
    struct Shown {
        std::optional<std::string> status_line;
        std::optional<std::string> phase;
    };
    void show_snapshot(const AppState& snapshot);

    sync::Engine& engine_;
    Shell& shell_;
    std::mutex refresh_mutex_;  // orders snapshot-taking with posting
    Shown shown_;               // main thread only
    insights::LoadShare stats_loads_;
    std::shared_ptr<LocalData> local_data_ = std::make_shared<LocalData>();
};

// The dashboard base address with its path replaced by "/ambrel" (any query
// or fragment dropped).
std::string dashboard_page_url(address::Url dashboard_base);

}  // namespace ambrel::main
