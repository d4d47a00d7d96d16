// transcript_window_bench TRANSCRIPT.json [--runs N]
//
// The long transcript in the real window (WebKitGTK), used as a user would:
// the program's embedded page under its released policy and grant, with a
// command handler that answers `get_state` with
// tests/fixtures/app_state_golden.json, `list_sessions` with the session of
// TRANSCRIPT.json (made by gen_transcript.py) and `session_detail` with the
// file itself, and refuses the rest. Each step is a real input event sent
// through the X server (XTest: the pointer to an element's centre and a
// click, or a key press), timed by bench/transcript_driver.js in the page
// from the event's time stamp to the painted screen: opening the session
// (also from the answer's arrival), five key presses in "Search this
// session" ("r" to "retry"), "Clear search", "r" once more (the first
// letter with the page's code run once), "Hide tools", "Show tools",
// "Expand all", "Collapse all" and End in the transcript. A change in the
// second after a step counts as a late repaint. Prints each run and the
// medians. With AMBREL_BENCH_SNAPSHOTS=DIR it also saves two pictures of the
// window after the last run (see `snapshots`); with AMBREL_BENCH_PHASES=1
// each run also says where each step's time went (the probe's `phases`);
// with AMBREL_BENCH_SCRIPT=FILE it runs the async function in FILE in the
// page after each run's steps and prints what it gives (for profiling). Needs a display without a
// window manager (the window stays where the toolkit puts it; the clicks
// are aimed at the page's elements from the window's place on the screen):
//   dbus-run-session -- xvfb-run -a build/release/transcript_window_bench /tmp/t1117.json
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/assets.hpp"
#include "bench_util.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/desktop/window.hpp"

namespace xinput {
// Real input through the X server (defined at the end of this file, apart
// from the X headers' macros): the pointer moved to (x, y) of the screen and
// a click of the first button there; a key pressed and let go, by its
// keysym name ("r", "End"). False when the display or XTest is missing.
bool click(int x, int y);
bool key(const char* name);
// The top left corner on the screen of the shown window titled `title`
// (placed by the toolkit: at the centre of a screen larger than it).
std::optional<std::pair<int, int>> origin(const char* title);
}  // namespace xinput

namespace {

using namespace ambrel;
using Json = nlohmann::json;

constexpr const char* kTitle = "Quorvel Ambrel";

bool loop_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    const guint tick = g_timeout_add(
        5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool met = done();
    while (!met && std::chrono::steady_clock::now() < end) {
        g_main_context_iteration(nullptr, TRUE);
        met = done();
    }
    g_source_remove(tick);
    return met;
}

std::optional<std::string> read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The page may be busy for minutes (the old transcript took that long), so
// the answer's slot outlives a wait that gives up.
std::optional<Json> in_page(platform::Window& window, const std::string& script) {
    auto answer = std::make_shared<std::optional<Result<std::string>>>();
    window.run_script(script, [answer](Result<std::string> r) { *answer = std::move(r); });
    if (!loop_until([&] { return answer->has_value(); }, std::chrono::seconds(900)) || !(*answer)->ok()) {
        return std::nullopt;
    }
    return Json::parse((*answer)->value(), nullptr, false);
}

std::string release_policy(const Json& config) {
    std::string policy;
    for (const auto& [directive, sources] : config["content_security_policy"].items()) {
        policy += (policy.empty() ? "" : "; ") + directive;
        for (const auto& source : sources) policy += " " + source.get<std::string>();
    }
    return policy;
}

void save(platform::Window& window, const std::filesystem::path& png) {
    std::optional<Status> saved;
    window.save_snapshot(png, [&saved](Status s) { saved = std::move(s); });
    loop_until([&] { return saved.has_value(); }, std::chrono::seconds(30));
    std::printf("snapshot %s: %s\n", png.c_str(), saved && saved->ok() ? "saved" : "failed");
}

// With AMBREL_BENCH_SNAPSHOTS=DIR, after the last run: the transcript with a
// search word (one clear button in the box), and the overview's greeting.
void snapshots(platform::Window& window, const std::filesystem::path& dir) {
    in_page(window, R"(
      (() => {
        const input = document.querySelector('input[aria-label="Search this session"]');
        input.value = 'backoff';
        input.dispatchEvent(new Event('input', { bubbles: true }));
        return true;
      })())");
    loop_until([] { return false; }, std::chrono::seconds(2));
    save(window, dir / "window-transcript-search.png");
    in_page(window,
            "[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Overview').click(), true");
    loop_until([] { return false; }, std::chrono::seconds(2));
    save(window, dir / "window-overview.png");
    const auto line = in_page(window, "document.querySelector('.greeting .muted')?.textContent ?? null");
    std::printf("greeting date line: %s\n", line ? line->dump().c_str() : "none");
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<int> runs =
        bench::runs_option(argc, argv, 3, "transcript_window_bench TRANSCRIPT.json [--runs N]");
    if (!runs) return 2;
    const std::string source = AMBREL_SOURCE_DIR;
    const auto detail = read_text(argv[1]);
    const auto state = read_text(source + "/tests/fixtures/app_state_golden.json");
    const auto driver = read_text(source + "/bench/transcript_driver.js");
    if (!detail || !state || !driver) {
        std::fprintf(stderr, "transcript_window_bench: can't read the transcript, the state fixture or the driver\n");
        return 2;
    }
    const Json session = Json::parse(*detail)["session"];
    const std::string sessions = Json{{"total", 1}, {"items", Json::array({session})}}.dump();
    if (!platform::desktop_init().ok()) {
        std::fprintf(stderr, "transcript_window_bench: no display\n");
        return 2;
    }
    const Json config = Json::parse(assets::app_config_json());

    std::vector<Json> results;
    for (int run = 0; run < *runs; ++run) {
        platform::WindowOptions o;
        o.title = kTitle;
        o.width = 1280;
        o.height = 800;
        o.console_to_stdout = true;
        o.content_security_policy = release_policy(config);
        o.granted_commands = config["permissions"]["commands"].get<std::vector<std::string>>();
        o.resources = [](std::string_view path) -> std::optional<platform::WebResource> {
            const assets::Asset* asset = assets::find_asset(path);
            if (!asset) return std::nullopt;
            return platform::WebResource{asset->content_type, asset->bytes};
        };
        auto made = platform::Window::create(std::move(o));
        if (!made.ok()) {
            std::fprintf(stderr, "transcript_window_bench: %s\n", made.error().message.c_str());
            return 1;
        }
        platform::Window& window = **made;
        window.set_command_handler([&](const std::string& command, const std::string&, platform::CommandReply reply) {
            if (command == "get_state") reply(*state);
            else if (command == "list_sessions") reply(sessions);
            else if (command == "session_detail") reply(*detail);
            else reply(err(ErrorKind::Refused, "Not available in this benchmark."));
            return true;
        });
        window.show();
        // The steps start once the page shows its main screen (a script run
        // before the page loaded would be lost with the load).
        const bool ready = loop_until(
            [&] {
                auto r = in_page(window, "!!document.querySelector('.main-screen')");
                return r && r->is_boolean() && r->get<bool>();
            },
            std::chrono::seconds(60));
        if (!ready || !in_page(window, *driver)) {
            std::fprintf(stderr, "transcript_window_bench: the page did not start\n");
            return 1;
        }
        // Waits for the page to answer `test` (a script giving true).
        const auto until = [&](const std::string& test) {
            return loop_until(
                [&] {
                    auto r = in_page(window, test);
                    return r && r->is_boolean() && r->get<bool>();
                },
                std::chrono::seconds(120));
        };
        const auto placed = xinput::origin(kTitle);
        if (!placed) {
            std::fprintf(stderr, "transcript_window_bench: the window is not on the screen\n");
            return 1;
        }
        // The centre of the element `selector` on the screen (the page's
        // own coordinates, from the window's top left).
        const auto centre = [&](const std::string& selector) -> std::optional<std::pair<int, int>> {
            auto r = in_page(window,
                             "(() => { const e = " + selector +
                                 "; if (!e) return null; const r = e.getBoundingClientRect(); "
                                 "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; })()");
            if (!r || !r->is_array()) return std::nullopt;
            return std::pair<int, int>{placed->first + (*r)[0].get<int>(), placed->second + (*r)[1].get<int>()};
        };
        const auto button = [](const std::string& name) {
            return "[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === '" + name +
                   "' || b.getAttribute('aria-label') === '" + name + "')";
        };
        // One step: arm the probe, send the input, wait for its result. A
        // click names the element it must land in (`aim`, an expression).
        const auto step = [&](const char* what, const std::function<bool()>& send,
                              const std::string& aim = "null") -> std::optional<Json> {
            in_page(window, "window.__settled = null, window.__paint.arm(" + aim + ")");
            if (!send()) return std::nullopt;
            in_page(window,
                    std::string("window.__paint.settle('") + what + "').then((r) => (window.__settled = r)), true");
            std::optional<Json> result;
            loop_until(
                [&] {
                    auto r = in_page(window, "window.__settled");
                    if (r && r->is_object()) result = std::move(r);
                    return result.has_value();
                },
                std::chrono::seconds(300));
            if (!result || !result->value("ok", false)) {
                std::fprintf(stderr, "transcript_window_bench: %s: %s\n", what,
                             result ? result->dump().c_str() : "no result");
                return std::nullopt;
            }
            return result;
        };
        const auto click_on = [&](const std::string& selector) {
            const auto at = centre(selector);
            return at && xinput::click(at->first, at->second);
        };

        Json run_result = Json::object();
        Json late = Json::object();
        Json phases = Json::object();
        const auto keep = [&](const char* name, const std::optional<Json>& r) {
            if (!r) return false;
            run_result[std::string(name) + "_ms"] = (*r)["ms"];
            phases[name] = (*r)["phases"];
            if (!(*r)["late_ms"].empty()) late[name] = {(*r)["late_ms"], (*r)["late_at"], (*r)["late_what"]};
            return true;
        };
        in_page(window, button("Sessions") + ".click(), true");
        if (!until("!!document.querySelector('.session-item')")) return 1;
        loop_until([] { return false; }, std::chrono::milliseconds(300));
        const std::string item = "document.querySelector('.session-item')";
        const auto open = step(
            "open", [&] { return click_on(item); }, item);
        if (!keep("open", open)) return 1;
        const auto answered = in_page(window, "window.__paint.answered");
        if (answered && answered->is_number()) {
            run_result["open_after_answer_ms"] =
                (*open)["ms"].get<double>() - (answered->get<double>() - (*open)["event"].get<double>());
        }
        if (!click_on("document.querySelector('input[aria-label=\"Search this session\"]')")) return 1;
        loop_until([] { return false; }, std::chrono::milliseconds(300));
        Json keys = Json::array();
        std::string typed;
        for (const char* letter : {"r", "e", "t", "r", "y"}) {
            const auto k = step("key", [&] { return xinput::key(letter); });
            if (!k) return 1;
            keys.push_back((*k)["ms"]);
            typed += letter;
            phases[typed] = (*k)["phases"];
            if (!(*k)["late_ms"].empty()) late[typed] = {(*k)["late_ms"], (*k)["late_at"], (*k)["late_what"]};
        }
        run_result["keystroke_ms"] = keys;
        for (const auto& [name, label] :
             std::vector<std::pair<const char*, const char*>>{{"clear", "Clear search"},
                                                              {"hide", "Hide tools"},
                                                              {"show", "Show tools"},
                                                              {"expand", "Expand all"},
                                                              {"collapse", "Collapse all"}}) {
            if (!keep(name, step(
                                name, [&] { return click_on(button(label)); }, button(label))))
                return 1;
            // After "Clear search" (which leaves the focus in the box): the
            // first letter once more, now that the page has run its code
            // once, then the box emptied again.
            if (std::string(name) == "clear") {
                if (!keep("again", step("again", [&] { return xinput::key("r"); }))) return 1;
                if (!step("undo", [&] { return xinput::key("BackSpace"); })) return 1;
            }
        }
        if (!click_on("document.querySelector('.detail-title')")) return 1;
        if (!keep("end", step("end", [&] { return xinput::key("End"); }))) return 1;
        const auto last = in_page(window, R"((() => {
            const pane = document.querySelector('.session-detail');
            const list = document.querySelector('.transcript .vrows');
            const row = list && list.lastElementChild;
            if (!pane || !row || getComputedStyle(list).paddingBottom !== '0px') return false;
            const p = pane.getBoundingClientRect(), r = row.getBoundingClientRect();
            return r.bottom <= p.bottom + 1 && r.bottom > p.top;
          })())");
        run_result["end_shows_last_row"] = last && last->is_boolean() && last->get<bool>();
        if (const char* file = std::getenv("AMBREL_BENCH_SCRIPT")) {
            const auto probe = read_text(file);
            if (!probe) {
                std::fprintf(stderr, "transcript_window_bench: can't read %s\n", file);
                return 2;
            }
            in_page(window, "window.__probe = null; (" + *probe + ")().then((r) => (window.__probe = r)), true");
            if (until("window.__probe !== null"))
                std::printf("script: %s\n", in_page(window, "window.__probe")->dump().c_str());
        }
        in_page(window, "window.__floor = null, window.__paint.floor().then((r) => (window.__floor = r)), true");
        if (until("window.__floor !== null")) run_result["frame_floor_ms"] = *in_page(window, "window.__floor");
        run_result["late_ms"] = late;
        if (std::getenv("AMBREL_BENCH_PHASES")) run_result["phases"] = phases;
        std::printf("run %d: %s\n", run + 1, run_result.dump().c_str());
        std::fflush(stdout);
        results.push_back(std::move(run_result));
        if (const char* dir = std::getenv("AMBREL_BENCH_SNAPSHOTS"); dir && run + 1 == *runs) snapshots(window, dir);
    }

    const auto line = [&](const char* name, const std::function<void(const Json&, std::vector<double>&)>& take) {
        std::vector<double> ms;
        for (const Json& r : results) take(r, ms);
        if (!ms.empty()) bench::print_times(name, ms);
    };
    line("open (answer)", [](const Json& r, auto& ms) {
        if (r.contains("open_after_answer_ms")) ms.push_back(r["open_after_answer_ms"]);
    });
    line("open (click)", [](const Json& r, auto& ms) { ms.push_back(r["open_ms"]); });
    line("keystroke", [](const Json& r, auto& ms) {
        for (const Json& k : r["keystroke_ms"]) ms.push_back(k);
    });
    line("first letter", [](const Json& r, auto& ms) { ms.push_back(r["keystroke_ms"][0]); });
    line("first again", [](const Json& r, auto& ms) { ms.push_back(r["again_ms"]); });
    line("later letters", [](const Json& r, auto& ms) {
        for (std::size_t i = 1; i < r["keystroke_ms"].size(); ++i) ms.push_back(r["keystroke_ms"][i]);
    });
    for (const char* key : {"clear", "hide", "show", "expand", "collapse", "end"}) {
        line(key, [key](const Json& r, auto& ms) { ms.push_back(r[std::string(key) + "_ms"]); });
    }
    std::size_t lates = 0;
    bool ends = true;
    for (const Json& r : results) {
        lates += r["late_ms"].size();
        ends = ends && r["end_shows_last_row"].get<bool>();
    }
    std::printf("steps with a late repaint: %zu; End shows the last row: %s\n", lates,
                ends ? "in every run" : "NOT in every run");
    return 0;
}

// The X side, apart: its headers define macros (Status, None, Bool) that
// the code above must not see.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace xinput {
namespace {

Display* display() {
    static Display* const d = XOpenDisplay(nullptr);
    return d;
}

void settle_x() {
    XFlush(display());
    // Let GTK read the events before the next one is sent.
    loop_until([] { return false; }, std::chrono::milliseconds(20));
}

}  // namespace

bool click(int x, int y) {
    Display* d = display();
    if (!d) return false;
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    settle_x();
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XFlush(d);
    return true;
}

std::optional<std::pair<int, int>> origin(const char* title) {
    Display* d = display();
    if (!d) return std::nullopt;
    const Window root = DefaultRootWindow(d);
    // The toplevels are the root's children (no window manager reparents
    // them); the one shown with the title is ours.
    Window root_back = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, root, &root_back, &parent, &children, &count)) return std::nullopt;
    std::optional<std::pair<int, int>> found;
    for (unsigned i = 0; i < count && !found; ++i) {
        XWindowAttributes a;
        char* name = nullptr;
        if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
        if (XFetchName(d, children[i], &name) && name) {
            if (std::string(name) == title) found = std::pair<int, int>{a.x, a.y};
            XFree(name);
        }
    }
    if (children) XFree(children);
    return found;
}

bool key(const char* name) {
    Display* d = display();
    if (!d) return false;
    const KeySym sym = XStringToKeysym(name);
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
    if (code == 0) return false;
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    XFlush(d);
    return true;
}

}  // namespace xinput
