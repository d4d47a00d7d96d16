// transcript_window_bench TRANSCRIPT.json [--runs N]
//
// The long transcript in the real window (WebKitGTK): the program's embedded
// page under its released policy and grant, with a command handler that
// answers `get_state` with tests/fixtures/app_state_golden.json,
// `list_sessions` with the session of TRANSCRIPT.json (made by
// gen_transcript.py) and `session_detail` with the file itself, and refuses
// the rest. Each run loads the page afresh and runs bench/transcript_driver.js
// in it (the steps the Chromium benchmark runs too): opening the session,
// five keystrokes in "Search this session", "Clear search", "Hide tools",
// "Show tools", "Expand all" and "Collapse all", each timed inside the page
// up to the end of the first frame after which the DOM stopped changing.
// Prints each run and the medians. With AMBREL_BENCH_SNAPSHOTS=DIR it also
// saves two pictures of the window after the last run (see `snapshots`).
// Needs a display:
//   dbus-run-session -- xvfb-run -a build/release/bench/transcript_window_bench /tmp/t1117.json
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

namespace {

using namespace ambrel;
using Json = nlohmann::json;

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
        o.title = "Quorvel Ambrel";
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
            std::fprintf(stderr, "transcript_window_bench: the page did not start the steps\n");
            return 1;
        }
        // Asked for every 200 ms: each question runs a script in the page,
        // which must not crowd the steps it waits for.
        std::optional<Json> result;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1200);
        while (!result && std::chrono::steady_clock::now() < give_up) {
            loop_until([] { return false; }, std::chrono::milliseconds(200));
            auto r = in_page(window, "window.__benchResult ?? null");
            if (r && r->is_object()) result = std::move(r);
        }
        if (!result || !result->value("ok", false)) {
            std::fprintf(stderr, "transcript_window_bench: %s\n", result ? result->dump().c_str() : "no result");
            return 1;
        }
        std::printf("run %d: %s\n", run + 1, result->dump().c_str());
        std::fflush(stdout);
        results.push_back(std::move(*result));
        if (const char* dir = std::getenv("AMBREL_BENCH_SNAPSHOTS"); dir && run + 1 == *runs) snapshots(window, dir);
    }

    const auto line = [&](const char* name, const std::function<void(const Json&, std::vector<double>&)>& take) {
        std::vector<double> ms;
        for (const Json& r : results) take(r, ms);
        if (!ms.empty()) bench::print_times(name, ms);
    };
    line("open (answer)", [](const Json& r, auto& ms) {
        if (r["open_after_answer_ms"].is_number()) ms.push_back(r["open_after_answer_ms"]);
    });
    line("bridge", [](const Json& r, auto& ms) { ms.push_back(r["bridge_ms"]); });
    line("open (click)", [](const Json& r, auto& ms) { ms.push_back(r["open_ms"]); });
    line("keystroke", [](const Json& r, auto& ms) {
        for (const Json& k : r["keystroke_ms"]) ms.push_back(k);
    });
    line("first letter", [](const Json& r, auto& ms) { ms.push_back(r["keystroke_ms"][0]); });
    line("later letters", [](const Json& r, auto& ms) {
        for (std::size_t i = 1; i < r["keystroke_ms"].size(); ++i) ms.push_back(r["keystroke_ms"][i]);
    });
    for (const char* key : {"clear", "hide", "show", "expand", "collapse"}) {
        line(key, [key](const Json& r, auto& ms) { ms.push_back(r[std::string(key) + "_ms"]); });
    }
    return 0;
}
