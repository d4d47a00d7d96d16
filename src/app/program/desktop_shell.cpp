/*
 * Turns the embedded configuration into window options once, then builds and drops the window from
 * those options as the user opens and closes it. Page commands go from the window through a
 * wrapper that traces and times them to the handler set from outside, and the answer comes back
 * through the same wrapper. The window, the tray and the login item may each be absent, and the
 * methods that use them check for that first. Opening links and ending the main loop are handed
 * straight to the platform layer.
 */
#include "app/program/desktop_shell.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

#include "app/program/tray_icons.hpp"
#include "app/shell/assets.hpp"
#include "common/file.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/opener.hpp"
#include "platform/single_instance.hpp"

namespace ambrel::main {

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// The configuration's policy (a list of sources per directive) as the
// header's value.
std::string policy_text(const Json& directives) {
    // Directives are joined with "; " and sources with a space: {"img-src": ["'self'", "data:"],
    // "script-src": ["'self'"]} gives "img-src 'self' data:; script-src 'self'". Json keeps its
    // keys sorted, so the directives come out in alphabetical order whatever their order in the
    // configuration. A source that is not text throws, which window_options catches.
    std::string out;
    for (const auto& [name, sources] : directives.items()) {
        if (!out.empty()) out += "; ";
        out += name;
        for (const auto& source : sources) out += " " + source.get<std::string>();
    }
    return out;
}

Result<platform::WindowOptions> window_options(const fs::path& data_dir) {
    platform::WindowOptions options;
    // A parse failure, a missing key and a value of the wrong type all throw types derived from
    // Json::exception, so this one block turns each of them into a Corrupt error. Every key read
    // here is therefore required; there are no defaults.
    try {
        const Json config = Json::parse(assets::app_config_json());
        const Json& window = config.at("window");
        options.title = window.at("title").get<std::string>();
        options.width = window.at("width").get<int>();
        options.height = window.at("height").get<int>();
        options.min_width = window.at("min_width").get<int>();
        options.min_height = window.at("min_height").get<int>();
        options.page = window.at("page").get<std::string>();
        options.light_background = window.at("background_color").get<std::string>();
        options.content_security_policy = policy_text(config.at("content_security_policy"));
        options.granted_commands = config.at("permissions").at("commands").get<std::vector<std::string>>();
    } catch (const Json::exception& e) {
        return err(ErrorKind::Corrupt, std::string("the application configuration: ") + e.what());
    }
    // Answers the page's requests from the assets built into the program; a path that is not among
    // them gives none.
    options.resources = [](std::string_view path) -> std::optional<platform::WebResource> {
        const assets::Asset* asset = assets::find_asset(path);
        if (!asset) return std::nullopt;
        return platform::WebResource{asset->content_type, asset->bytes};
    };
    options.icon_png = window_icon_png();
    options.data_directory = data_dir / "webview";
    options.open_link = [](const std::string& url) { (void)platform::open_url(url); };
    return options;
}

std::string icon_file_name(TrayIcon icon) {
    switch (icon) {
        case TrayIcon::SignedOut: return "ambrel-signed-out.png";
        case TrayIcon::Syncing: return "ambrel-syncing.png";
        case TrayIcon::Alert: return "ambrel-alert.png";
        // Idle leaves the switch to share the return below, which also gives a value outside the
        // enumeration a usable name.
        case TrayIcon::Idle: break;
    }
    return "ambrel-idle.png";
}

}  // namespace

Result<std::unique_ptr<DesktopShell>> DesktopShell::create(const fs::path& data_dir) {
    // A configuration error returns from here, before any shell exists.
    TRY_ASSIGN(options, window_options(data_dir));
    // The tray shows images from files: they go to the user's runtime
    // directory (or the data directory when there is none).
    auto runtime = platform::SingleInstance::runtime_dir();
    fs::path icon_dir = runtime.ok() ? *runtime / "com.quorvel.ambrel-icons" : data_dir / "icons";
    return std::unique_ptr<DesktopShell>(new DesktopShell(std::move(options), std::move(icon_dir)));
}

DesktopShell::DesktopShell(platform::WindowOptions options, fs::path icon_dir)
    : options_(std::move(options)), icon_dir_(std::move(icon_dir)) {
    // When the login item can't be had, login_item_ stays empty: set_login_item then answers
    // NotFound and login_item_enabled answers false, while the rest of the shell works on.
    if (auto item = platform::LoginItem::for_current_user(); item.ok()) {
        login_item_ = std::move(item).value();
        (void)login_item_->repoint();  // it names this program while on
    }
    // Mode "a" keeps the lines of earlier runs, and "e" closes the file on exec, so programs
    // started from here do not inherit it.
    if (const char* path = std::getenv("AMBREL_TRACE"); path && *path) trace_ = std::fopen(path, "ae");
    if (const char* path = std::getenv("AMBREL_SCREENSHOT"); path && *path) screenshot_ = path;
}

DesktopShell::~DesktopShell() {
    if (trace_) std::fclose(trace_);
}

void DesktopShell::trace(const std::string& line) {
    // Reading the pointer before taking the lock is enough, because only the constructor sets it
    // and only the destructor closes it. The lock keeps the write and its flush together when
    // several threads trace.
    if (!trace_) return;
    std::lock_guard lock(trace_mutex_);
    std::fprintf(trace_, "%s\n", line.c_str());
    // Flushed after each line, so that a test following the file sees it at once and a crash does
    // not lose it.
    std::fflush(trace_);
}

void DesktopShell::post(std::function<void()> task) { platform::post_to_main(std::move(task)); }

void DesktopShell::show_window(std::string_view theme) {
    if (!window_) {
        // A copy, because create consumes its options and options_ must stay whole for the next
        // window. The theme is set on the copy, so each new window takes the one given at that
        // time; a window that already exists is only shown, and apply_theme changes its theme.
        platform::WindowOptions options = options_;
        options.theme = platform::theme_from_text(theme);
        // A closed window is let go with its web process; showing it again
        // builds a new one.
        options.on_closed = [this] {
            if (!window_ || window_->visible()) return;  // shown again meanwhile
            window_.reset();
            trace("window closed");
        };
        auto made = platform::Window::create(std::move(options));
        // On failure window_ stays null, so the next call tries to build the window again.
        if (!made.ok()) {
            trace("window failed: " + made.error().message);
            return;
        }
        window_ = std::move(made).value();
        window_->set_command_handler(
            [this](const std::string& name, const std::string& args_json, platform::CommandReply reply) {
                trace("command " + name);
                // This comes before the handler check, so the first get_state starts the
                // screenshot even when no handler is set yet.
                if (name == "get_state") take_screenshot_later();
                if (!handler_) return false;
                // The steady clock keeps the measured time right when the system time is changed
                // while a command runs.
                const auto asked = std::chrono::steady_clock::now();
                // The handler may answer after this call has returned, so the callback owns copies
                // of the reply, the name and the start time. A failed command that took 12 ms is
                // traced as "answer NAME 12 ms (error)".
                return handler_(name, args_json, [this, reply, name, asked](Result<std::string> answer) {
                    if (trace_) {
                        const auto took = std::chrono::steady_clock::now() - asked;
                        trace("answer " + name + " " +
                              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                              " ms" + (answer.ok() ? "" : " (error)"));
                    }
                    reply(std::move(answer));
                });
            });
    }
    window_->show();
    trace("window shown");
}

void DesktopShell::apply_theme(std::string_view theme) {
    if (window_) window_->set_theme(platform::theme_from_text(theme));
}

void DesktopShell::emit(std::string_view event, const std::string& payload_json) {
    // Without a window the event is dropped, not queued, and leaves no line in the trace.
    if (!window_) return;
    window_->emit(std::string(event), payload_json);
    trace("event " + std::string(event));
}

Status DesktopShell::create_tray(std::function<void(std::string_view id)> on_item) {
    // All four images are written before the tray exists, so that set_tray_icon later only has to
    // switch between paths.
    for (TrayIcon icon : {TrayIcon::SignedOut, TrayIcon::Syncing, TrayIcon::Alert, TrayIcon::Idle}) {
        // A file that cannot be written leaves that image unset; the tray
        // still works.
        (void)replace_private_file(icon_dir_, icon_file_name(icon) + ".tmp", icon_file_name(icon), tray_icon_png(icon));
    }
    using Kind = platform::TrayItem::Kind;
    const std::string product(kProductName);
    // The item ids are the link to the rest: on_item receives them on a click, and set_tray_status
    // and set_tray_pause find their item by them. Until the first update the tray shows the
    // signed-out image and the text "Starting".
    platform::TrayOptions options{"com.quorvel.ambrel",
                                  (icon_dir_ / icon_file_name(TrayIcon::SignedOut)).string(),
                                  product,
                                  {{Kind::Plain, std::string(kItemStatus), "Starting", false, false},
                                   {Kind::Separator, "", "", true, false},
                                   {Kind::Plain, std::string(kItemOpen), "Open " + product, true, false},
                                   {Kind::Plain, std::string(kItemDashboard), "Open dashboard", true, false},
                                   {Kind::Check, std::string(kItemPause), "Pause syncing", true, false},
                                   {Kind::Separator, "", "", true, false},
                                   {Kind::Plain, std::string(kItemQuit), "Quit " + product, true, false}}};
    auto tray = platform::Tray::create(std::move(options),
                                       [on_item = std::move(on_item)](const std::string& id) { on_item(id); });
    // tray_ stays null on failure, which turns the later set_tray calls into no-ops.
    if (!tray.ok()) return tray.error();
    tray_ = std::move(tray).value();
    trace("tray ready");
    return ok_status();
}

void DesktopShell::set_tray_status(const std::string& text, const std::string& tooltip) {
    if (!tray_) return;
    (void)tray_->set_text(std::string(kItemStatus), text);
    tray_->set_tooltip(tooltip);
}

void DesktopShell::set_tray_icon(TrayIcon icon) {
    if (!tray_) return;
    const fs::path path = icon_dir_ / icon_file_name(icon);
    std::error_code ec;
    // An image that could not be written leaves the current icon in place. The error_code overload
    // keeps a failing file check from throwing.
    if (fs::is_regular_file(path, ec)) tray_->set_icon(path.string());
}

void DesktopShell::set_tray_pause(bool checked, bool enabled) {
    if (!tray_) return;
    (void)tray_->set_checked(std::string(kItemPause), checked);
    (void)tray_->set_enabled(std::string(kItemPause), enabled);
}

Status DesktopShell::set_login_item(bool enabled) {
    if (!login_item_) return err(ErrorKind::NotFound, "no login item for this user");
    return enabled ? login_item_->enable() : login_item_->disable();
}

bool DesktopShell::login_item_enabled() {
    if (!login_item_) return false;
    auto enabled = login_item_->enabled();
    // A state that cannot be read counts as off.
    return enabled.ok() && *enabled;
}

Status DesktopShell::open_url(const std::string& url) { return platform::open_url(url); }

void DesktopShell::exit(int code) {
    // Stored before the loop is told to quit, since the program reads exit_code() once the loop
    // has returned.
    exit_code_ = code;
    platform::quit_main_loop();
}

void DesktopShell::take_screenshot_later() {
    if (screenshot_.empty()) return;
    // Emptying the member makes this a one-time action: later get_state calls return at the check
    // above.
    std::string path = std::exchange(screenshot_, {});
    platform::post_to_main_after(std::chrono::seconds(2), [this, path] {
        // The window may have been closed during the two seconds. The screenshot is then skipped
        // for good, as the path has already been taken.
        if (!window_) return;
        window_->save_snapshot(path, [this, path](Status saved) {
            trace(saved.ok() ? "screenshot " + path : "screenshot failed: " + saved.error().message);
        });
    });
}

}  // namespace ambrel::main
