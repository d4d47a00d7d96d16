// desktopdemo [--state FILE] [--theme system|light|dark] [--screenshot PNG]
//             [--dist DIR] [--minimized] [--console]
//
// Opens the window with the embedded page (or the page's build in DIR) and
// the tray icon. The page's
// `get_state` is answered with the state document in FILE (a built-in
// sample without it); every other command is refused. With --screenshot it
// saves the window once the page has asked for its state and settled, then
// ends. A second start shows the first one's window and ends.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "app/assets.hpp"
#include "common/file.hpp"
#include "platform/desktop.hpp"
#include "platform/opener.hpp"
#include "platform/single_instance.hpp"
#include "platform/tray.hpp"
#include "platform/window.hpp"

namespace {

using namespace ambrel;
using namespace ambrel::platform;
using Json = nlohmann::json;

// Sent to the page as text, without being parsed here.
constexpr const char* kSampleState = R"({"phase":"idle","status_line":"Up to date","account":{"email":"ana@example.com","name":"Ana","workspace_id":"ws_1","workspace_name":"Example"},"content_capture":null,"last_sync_at":null,"next_retry_at":null,"error":null,"backfill_done":0,"backfill_total":0,"tools":[],"theme":"system","paused":false,"autostart":false,"dashboard_url":"https://app.quorvel.com","ingest_url":"https://ingest.quorvel.com","dev":false,"demo":true,"version":"0.4.3","os":"linux","initial_screen":null,"auto_update":false,"update":null,"update_progress":null})";

// The content-security policy of the configuration as a header value.
std::string policy_of(const Json& directives) {
    std::string out;
    for (const auto& [name, sources] : directives.items()) {
        // Directives are joined by semicolons and their sources by spaces: `{"default-src":
        // ["'self'"], "img-src": ["'self'", "data:"]}` becomes `default-src 'self'; img-src 'self'
        // data:`.
        if (!out.empty()) out += "; ";
        out += name;
        for (const auto& source : sources) out += " " + source.get<std::string>();
    }
    return out;
}

// Compares the end of the path, case-sensitively. An unlisted ending gets the generic binary type,
// so a new kind of file in the page's build needs a line here.
std::string_view content_type_of(std::string_view path) {
    if (path.ends_with(".html")) return "text/html; charset=utf-8";
    if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
    if (path.ends_with(".css")) return "text/css; charset=utf-8";
    if (path.ends_with(".woff2")) return "font/woff2";
    if (path.ends_with(".svg")) return "image/svg+xml";
    if (path.ends_with(".png")) return "image/png";
    return "application/octet-stream";
}

int usage() {
    std::fprintf(stderr,
                 "usage: desktopdemo [--state FILE] [--theme system|light|dark] [--screenshot PNG] [--dist DIR] [--minimized] "
                 "[--console]\n");
    return 2;
}

}  // namespace

// Everything the callbacks use lives in this function's locals and is captured by reference. That
// works because the main loop runs inside `main`, so the locals outlive the window, the tray and
// the timer callbacks run by the loop. The steps are ordered: options, desktop, window options,
// single instance, tray, window, loop.
int main(int argc, char** argv) {
    std::string state = kSampleState;
    std::string screenshot;
    Theme theme = Theme::System;
    bool minimized = false;
    bool console = false;
    std::string dist;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value but comes last matches no branch below and so ends in the
        // usage text.
        const bool has_value = i + 1 < argc;
        if (arg == "--state" && has_value) {
            // Read once at the start, up to 1 MiB, so later edits to the file don't reach a
            // running demo.
            auto text = read_small_file(argv[++i], 1 << 20);
            if (!text.ok()) {
                std::fprintf(stderr, "desktopdemo: %s\n", text.error().message.c_str());
                return 1;
            }
            state = *text;
        } else if (arg == "--theme" && has_value) {
            theme = theme_from_text(argv[++i]);
        } else if (arg == "--screenshot" && has_value) {
            screenshot = argv[++i];
        } else if (arg == "--dist" && has_value) {
            dist = argv[++i];
        } else if (arg == "--minimized") {
            minimized = true;
        } else if (arg == "--console") {
            console = true;
        } else {
            return usage();
        }
    }

    // Comes before any window or tray is made; without a desktop the demo ends with 1.
    if (auto status = desktop_init(); !status.ok()) {
        std::fprintf(stderr, "desktopdemo: %s\n", status.error().message.c_str());
        return 1;
    }

    // Title, size, page, policy and granted commands come from the embedded configuration, so a
    // change there shows in the demo too. Only the theme and the console switch come from the
    // command line.
    const Json config = Json::parse(assets::app_config_json());
    const Json& window_config = config["window"];
    WindowOptions options;
    options.title = config["identity"]["product_name"].get<std::string>();
    options.width = window_config["width"].get<int>();
    options.height = window_config["height"].get<int>();
    options.min_width = window_config["min_width"].get<int>();
    options.min_height = window_config["min_height"].get<int>();
    options.page = window_config["page"].get<std::string>();
    options.light_background = window_config["background_color"].get<std::string>();
    options.content_security_policy = policy_of(config["content_security_policy"]);
    options.granted_commands = config["permissions"]["commands"].get<std::vector<std::string>>();
    options.theme = theme;
    options.console_to_stdout = console;
    // The default source of the page: assets embedded in the program. A path that isn't among them
    // gives no resource.
    options.resources = [](std::string_view path) -> std::optional<WebResource> {
        const assets::Asset* asset = assets::find_asset(path);
        if (!asset) return std::nullopt;
        return WebResource{asset->content_type, asset->bytes};
    };
    std::string served;  // the last file read from --dist
    if (!dist.empty()) {
        // Replaces the embedded assets altogether: a file missing from the directory is not looked
        // up there.
        options.resources = [&dist, &served](std::string_view path) -> std::optional<WebResource> {
            // Refuses any path with two dots in a row, which includes a name like `a..b`.
            if (path.find("..") != std::string_view::npos) return std::nullopt;
            // The two parts are joined without a separator: `/tmp/page` and `/index.html` give
            // `/tmp/page/index.html`. Files are read anew on each request, up to 64 MiB, so a
            // rebuilt page shows after a reload.
            auto text = read_small_file(dist + std::string(path), 64 << 20);
            if (!text.ok()) return std::nullopt;
            // The bytes go into a string outside the lambda so that they outlive this call; the
            // next request overwrites them.
            served = std::move(text).value();
            return WebResource{content_type_of(path), served};
        };
    }

    std::unique_ptr<Window> window;
    bool asked_for_state = false;
    // Creates the window on the first call and only shows it on later ones, so the tray, a second
    // start and the startup code can all call it. If creation fails, `window` stays null and the
    // next call tries again.
    auto show_window = [&] {
        if (!window) {
            auto made = Window::create(options);
            if (!made.ok()) {
                std::fprintf(stderr, "desktopdemo: %s\n", made.error().message.c_str());
                return;
            }
            window = std::move(made).value();
            window->set_command_handler([&](const std::string& command, const std::string&, CommandReply reply) {
                if (command == "get_state") {
                    // The screenshot timer below polls this flag to learn that the page's script
                    // is running.
                    asked_for_state = true;
                    reply(state);
                } else {
                    reply(err(ErrorKind::Refused, "Not available in the demo."));
                }
                return true;
            });
        }
        window->show();
    };

    auto runtime = SingleInstance::runtime_dir();
    std::unique_ptr<SingleInstance> instance;
    // Without a runtime directory, or when the claim fails, the demo carries on without the
    // single-instance guard.
    if (runtime.ok()) {
        // The callback for a second start posts `show_window` to the main loop instead of touching
        // the window itself.
        auto claim = SingleInstance::claim(*runtime, "com.quorvel.ambrel.demo", [&] { post_to_main(show_window); });
        // Another instance has taken over, so this one ends with 0 before it makes a tray icon or
        // a window.
        if (claim.ok() && claim->outcome == SingleInstance::Outcome::HandedOver) return 0;
        if (claim.ok()) instance = std::move(claim->instance);
    }

    using Kind = TrayItem::Kind;
    bool paused = false;
    // Declared ahead of `Tray::create` because the menu callback captures it by reference; it is
    // still null while the tray is being made.
    std::unique_ptr<Tray> tray;
    auto made_tray = Tray::create(
        TrayOptions{"com.quorvel.ambrel.demo",
                    "applications-system",
                    "Quorvel Ambrel",
                    {{Kind::Plain, "status", "Starting", false, false},
                     {Kind::Separator, "", "", true, false},
                     {Kind::Plain, "open", "Open Quorvel Ambrel", true, false},
                     {Kind::Plain, "dashboard", "Open dashboard", true, false},
                     {Kind::Check, "pause", "Pause syncing", true, false},
                     {Kind::Separator, "", "", true, false},
                     {Kind::Plain, "quit", "Quit Quorvel Ambrel", true, false}}},
        [&](const std::string& id) {
            // The ids are those of the items above and must be kept in step with them; an id
            // without a branch does nothing.
            if (id == "open") show_window();
            if (id == "dashboard") (void)open_url("https://app.quorvel.com/ambrel");
            // The demo has no syncing to pause: this flips a local flag and updates the check
            // mark, the status item and the tooltip to match. The page's state document is left as
            // it is.
            if (id == "pause") {
                paused = !paused;
                (void)tray->set_checked("pause", paused);
                (void)tray->set_text("status", paused ? "Paused" : "Up to date");
                tray->set_tooltip(std::string("Quorvel Ambrel: ") + (paused ? "Paused" : "Up to date"));
            }
            if (id == "quit") quit_main_loop();
        });
    // A desktop without tray support is no error here; the demo then runs without the icon.
    if (made_tray.ok()) tray = std::move(made_tray).value();

    // A screenshot needs a visible window, so it overrides `--minimized`.
    if (!minimized || !screenshot.empty()) show_window();

    int status = 0;
    if (!screenshot.empty()) {
        // Polls until the page asked for its state, gives it time to paint,
        // then saves the window and ends.
        struct Context {
            // Points at the owning pointer and at locals of `main`, which stay alive while the
            // loop below runs.
            std::unique_ptr<Window>* window;
            bool* asked;
            std::string png;
            int* status;
            int waited = 0;   // ticks until the page asked (at most 30 s)
            int settled = 0;  // ticks since (2 s)
        } context{&window, &asked_for_state, screenshot, &status};
        // GLib takes a plain function pointer, so the lambda can't capture anything and gets its
        // state through `data`. It runs every 100 ms on the main loop, the same thread that
        // answers the page.
        g_timeout_add(100, [](gpointer data) -> gboolean {
            auto* c = static_cast<Context*>(data);
            // Waits for 300 ticks of 100 ms, which is 30 s. After that it goes on even if the page
            // never asked, so a page that fails to start is still photographed and the program
            // doesn't hang.
            if (!*c->asked && ++c->waited < 300) return G_SOURCE_CONTINUE;
            // The tick that first sees the request already counts as one, and the twentieth takes
            // the picture, about 1.9 s later.
            if (++c->settled < 20) return G_SOURCE_CONTINUE;
            (*c->window)->save_snapshot(c->png, [c](Status saved) {
                // A failed save turns the exit status into 1. The loop is ended in both cases, or
                // the program would keep running.
                if (!saved.ok()) {
                    std::fprintf(stderr, "desktopdemo: %s\n", saved.error().message.c_str());
                    *c->status = 1;
                }
                quit_main_loop();
            });
            // Removes the timer so that only one snapshot is started; the save reports back
            // through its own callback.
            return G_SOURCE_REMOVE;
        }, &context);
        run_main_loop();
        // Read after the loop has ended, when the save callback has already set it.
        return status;
    }
    run_main_loop();
    return status;
}
