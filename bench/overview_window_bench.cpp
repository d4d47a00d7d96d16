// overview_window_bench DATA_DIR [--runs N]
//
// The overview's refresh in the real window: the application's set-up over
// DATA_DIR (a store made by gen_stats_store.py), signed in with consent and
// no reachable service, shows the overview; each run switches the range
// (last 7 days <-> last 30 days) in the page and times, inside the page, from
// the switch to the moment every statistics call of the overview has
// answered and the figures are drawn (aria-busy false again). Prints each
// run and the median. Needs a display (xvfb-run).
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/program/desktop_shell.hpp"
#include "app/shell/dispatch.hpp"
#include "app/shell/setup.hpp"
#include "bench_util.hpp"
#include "infra/runtime/runtime.hpp"
#include "platform/desktop/desktop.hpp"

namespace {

using namespace ambrel;
using namespace ambrel::main;
using Json = nlohmann::json;
namespace fs = std::filesystem;

bool loop_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(120)) {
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

std::optional<Json> in_page(DesktopShell& shell, const std::string& script) {
    if (!shell.window()) return std::nullopt;
    std::optional<Result<std::string>> answer;
    shell.window()->run_script(script, [&answer](Result<std::string> r) { answer = std::move(r); });
    if (!loop_until([&] { return answer.has_value(); }) || !answer->ok()) return std::nullopt;
    return Json::parse(answer->value(), nullptr, false);
}

// Switches the range (7 days <-> 30 days) and starts the page's own clock;
// an observer stops it when the overview is no longer busy after having been
// busy. Gives the range switched to.
const std::string kSwitchRange = R"(
(() => {
  const root = document.querySelector('.overview');
  const select = document.querySelector('select.range-select');
  if (!root || !select || root.getAttribute('aria-busy') !== 'false') return false;
  window.__took = null;
  let seenBusy = false;
  const t0 = performance.now();
  const observer = new MutationObserver(() => {
    const busy = root.getAttribute('aria-busy') === 'true';
    if (busy) seenBusy = true;
    else if (seenBusy) {
      requestAnimationFrame(() => { window.__took = performance.now() - t0; });
      observer.disconnect();
    }
  });
  observer.observe(root, { attributes: true, attributeFilter: ['aria-busy'] });
  const range = select.value === '7d' ? '30d' : '7d';
  select.value = range;
  select.dispatchEvent(new Event('change', { bubbles: true }));
  return range;
})()
)";

}  // namespace

int main(int argc, char** argv) {
    const std::optional<int> runs_given =
        bench::runs_option(argc, argv, 10, "overview_window_bench DATA_DIR [--runs N]");
    if (!runs_given) return 2;
    const int runs = *runs_given;
    const fs::path data_dir = argv[1];
    if (!platform::desktop_init().ok()) {
        std::fprintf(stderr, "overview_window_bench: no display\n");
        return 1;
    }

    // Signed in, consenting, with a service that is never reachable.
    settings::Settings s = settings::read_settings_file(data_dir);
    s.device_id = "bench-device";
    s.sent_device = "bench-device";
    s.account = settings::Account{"bench@example.com", "Bench", "ws", "Workspace"};
    s.consent_given = true;
    s.autostart_initialized = true;
    s.paused = true;
    s.lookback_days = 3650;
    s.dashboard_url = "https://127.0.0.1:1";
    s.ingest_url = "https://127.0.0.1:1";
    (void)settings::write_settings_file(s, data_dir);
    const fs::path keys = data_dir / "bench-keys";
    (void)platform::file_keyring(keys)->write(sync::kKeyringService, "bench-device", "token");

    runtime::Runtime runtime;
    auto made = DesktopShell::create(data_dir);
    if (!made.ok()) return 1;
    DesktopShell& shell = **made;
    std::unique_ptr<Running> running;
    shell.set_command_handler([&running](std::string_view name, std::string_view args, Reply reply) {
        return running && dispatch_command(*running->app, name, args, std::move(reply));
    });
    SetupOptions options;
    options.data_dir = data_dir;
    options.keyring = [keys](const fs::path&) { return platform::file_keyring(keys); };
    auto ready = setup(runtime, shell, std::move(options));
    if (!ready.ok()) {
        std::fprintf(stderr, "overview_window_bench: %s\n", ready.error().message.c_str());
        return 1;
    }
    running = std::move(ready).value();

    std::vector<double> took;
    std::vector<double> took_30d;
    for (int i = 0; i < runs + 1; ++i) {
        std::string range;
        if (!loop_until([&] {
                auto started = in_page(shell, kSwitchRange);
                if (started && started->is_string()) range = started->get<std::string>();
                return !range.empty();
            })) {
            std::fprintf(stderr, "overview_window_bench: the overview never settled\n");
            return 1;
        }
        // The page keeps its own clock; it is read every 50 ms, since each
        // read runs a script in the page's process, which would otherwise
        // compete for the cores with the refresh it times.
        std::optional<double> ms;
        if (!loop_until([&] {
                const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
                loop_until([&] { return std::chrono::steady_clock::now() >= next; });
                auto t = in_page(shell, "window.__took");
                if (t && t->is_number()) ms = t->get<double>();
                return ms.has_value();
            })) {
            std::fprintf(stderr, "overview_window_bench: no refresh ended\n");
            return 1;
        }
        if (i == 0) continue;  // warm-up
        std::printf("run %d (%s): %.1f ms\n", i, range.c_str(), *ms);
        took.push_back(*ms);
        if (range == "30d") took_30d.push_back(*ms);
    }
    std::sort(took.begin(), took.end());
    std::printf("median %.1f ms over %zu runs\n", took[took.size() / 2], took.size());
    if (!took_30d.empty()) {
        std::sort(took_30d.begin(), took_30d.end());
        std::printf("30 days: median %.1f ms over %zu runs, %.1f-%.1f\n", took_30d[took_30d.size() / 2],
                    took_30d.size(), took_30d.front(), took_30d.back());
    }
    std::fflush(stdout);
    std::_Exit(0);
}
