/*
 * Turns the engine's status, with the local store's problem laid over it, into one document and
 * shows that in the tray and the page. A refresh takes the document on the calling thread, then
 * posts the showing to the main thread, where it is compared with what was last shown. A pause
 * chosen in the menu goes through the engine's settings and comes back by the same refresh.
 */
#include "app/shell/shell.hpp"

#include "app/base/settings.hpp"
#include "app/sync/service.hpp"
#include "infra/runtime/task.hpp"

namespace ambrel::main {

TrayIcon tray_icon_for(std::string_view phase) {
    if (phase == "logged_out") return TrayIcon::SignedOut;
    if (phase == "syncing") return TrayIcon::Syncing;
    if (phase == "attention" || phase == "offline" || phase == "needs_consent") return TrayIcon::Alert;
    return TrayIcon::Idle;
}

std::string dashboard_page_url(address::Url dashboard_base) {
    dashboard_base.path = "/ambrel";
    dashboard_base.query.reset();
    dashboard_base.fragment.reset();
    return dashboard_base.text();
}

// The callbacks keep a bare `this` and a reference to the shell, so both must stay alive for as
// long as the engine may call them.
App::App(sync::Engine& engine, Shell& shell) : engine_(engine), shell_(shell) {
    engine_.autostart_enabled = [&shell] { return shell.login_item_enabled(); };
    engine_.on_change = [this] { refresh_tray(); };
}

AppState App::state() {
    AppState state = sync::status_snapshot(engine_);
    if (auto problem = local_data_->problem()) apply_problem(state, *problem);
    return state;
}

void App::refresh_tray() {
    // The snapshot is taken and posted under one lock so that documents
    // reach the main thread in the order they were taken; posting never
    // waits, so the lock is never held across the main thread's work.
    std::lock_guard lock(refresh_mutex_);
    auto snapshot = std::make_shared<AppState>(state());
    shell_.post([this, snapshot] { show_snapshot(*snapshot); });
}

void App::show_snapshot(const AppState& snapshot) {
    const std::string phase(phase_name(snapshot.phase));
    if (shown_.status_line != snapshot.status_line) {
        shell_.set_tray_status(snapshot.status_line, std::string(kProductName) + ": " + snapshot.status_line);
        shown_.status_line = snapshot.status_line;
    }
    // The phase text is compared, not the image: going from "attention" to "offline" sets Alert a
    // second time. `shown_` starts empty, so the first snapshot sets both text and image.
    if (shown_.phase != phase) {
        shell_.set_tray_icon(tray_icon_for(phase));
        shown_.phase = phase;
    }
    shell_.set_tray_pause(snapshot.paused, snapshot.phase != Phase::LoggedOut);
    shell_.emit("state", serialize(snapshot));
}

void App::apply_paused(bool paused) {
    engine_.settings.with([&](settings::Settings& s) { s.paused = paused; });
    sync::save_settings(engine_);
    refresh_tray();
    // Sent after the flag is stored, so that the driver does not wake to a setting that still says
    // paused.
    if (!paused) engine_.trigger.send(sync::kRunNow);
}

void App::open_dashboard_page() {
    (void)shell_.open_url(dashboard_page_url(sync::client_snapshot(engine_).dashboard_base));
}

void App::show_main_window() {
    const std::string theme = engine_.settings.with([](const settings::Settings& s) { return s.theme; });
    shell_.show_window(theme);
}

void App::handle_tray_menu(std::string_view id) {
    if (id == kItemOpen) {
        show_main_window();
    } else if (id == kItemDashboard) {
        open_dashboard_page();
    } else if (id == kItemPause) {
        const bool paused = engine_.settings.with([](const settings::Settings& s) { return s.paused; });
        apply_paused(!paused);
    } else if (id == kItemQuit) {
        runtime::spawn(engine_.runtime.executor(), quit_app());
    }
}

asio::awaitable<void> App::quit_app() {
    co_await sync::send_stop_heartbeat(engine_);
    // The posted function captures the shell and not `this`. exit belongs to the main thread,
    // while this coroutine runs on the executor.
    Shell& shell = shell_;
    shell.post([&shell] { shell.exit(0); });
}

}  // namespace ambrel::main
