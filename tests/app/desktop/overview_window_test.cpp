// The overview in the real window: the program's set-up over a store made
// from a generated Claude Code home, signed in and consenting against the
// development service, shows the page's main screen; the headline figures
// the page draws equal the statistics command's answer for the filter the
// page asked with.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>

#include "app/commands.hpp"
#include "app/cycle.hpp"
#include "app/desktop_shell.hpp"
#include "app/dispatch.hpp"
#include "app/setup.hpp"
#include "common/process.hpp"
#include "common/utc.hpp"
#include "devservice/service.hpp"
#include "platform/desktop.hpp"
#include "platform/desktop/gui.hpp"
#include "support/async.hpp"
#include "support/testutil.hpp"

namespace ambrel::main {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::run_until;

// The page's answer to `script`, run in the window; none when the window
// is gone or the script failed.
std::optional<Json> in_page(DesktopShell& shell, const std::string& script) {
    platform::Window* window = shell.window();
    if (!window) return std::nullopt;
    // Two layers: an empty optional means that the callback has not come yet, while the Result
    // inside tells whether the script worked.
    std::optional<Result<std::string>> answer;
    window->run_script(script, [&answer](Result<std::string> r) { answer = std::move(r); });
    // The answer comes through a callback, so the wait must keep running until it has arrived or
    // half a minute has passed.
    if (!run_until([&] { return answer.has_value(); }, std::chrono::seconds(30)) || !answer->ok()) return std::nullopt;
    // With exceptions off, text that is not JSON gives a discarded value. It is neither an object
    // nor equal to true, so the callers' polling just tries again.
    return Json::parse(answer->value(), nullptr, false);
}

// Gives null until the overview is no longer busy and has a filter, so it can be polled. Filter
// and figures are read in one script, so that they belong to the same state of the page. The
// figures come from the data-value attributes, not from the text shown.
constexpr const char* kReadFigures = R"(
(() => {
  const root = document.querySelector('.overview');
  if (!root || root.getAttribute('aria-busy') !== 'false' || !root.dataset.filter) return null;
  const value = (id) => document.querySelector(`[data-testid="${id}"]`)?.dataset.value ?? null;
  return { filter: JSON.parse(root.dataset.filter), spend: value('overview-spend'), tokens: value('overview-tokens'),
           sessions: value('overview-sessions'), requests: value('overview-requests'),
           hours: value('overview-active-hours') };
})()
)";

// Setting `value` from a script raises no event, so the change event is sent by hand, and it
// bubbles to reach handlers placed higher in the page. False means that the select is not there
// yet.
constexpr const char* kPickSevenDays = R"(
(() => {
  const select = document.querySelector('select.range-select');
  if (!select) return false;
  select.value = '7d';
  select.dispatchEvent(new Event('change', { bubbles: true }));
  return true;
})()
)";

// Keeps the home, data directory, keys and service files of a test under one temporary directory.
class OverviewWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("HOME", (dir_.path() / "home").c_str(), 1);
        // If set by whoever runs the test, these could lead the program to directories outside the
        // temporary home.
        for (const char* name : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "COPILOT_HOME",
                                 "GEMINI_CLI_HOME", "QWEN_HOME", "OPENCODE_DB", "KILO_DATA_DIR"})
            ::unsetenv(name);
        ASSERT_TRUE(platform::desktop_init().ok());
    }

    // A Claude Code home of a few megabytes over the last two days, scanned
    // whole into the data directory.
    void generate_and_scan() {
        // Must be set in the environment of the test, as must AMBREL_BINARY_DIR further down.
        const fs::path source = std::getenv("AMBREL_SOURCE_DIR");
        // The first 19 characters run up to the seconds, as in 2023-11-14T22:13:20. That cuts off
        // the fraction and the zone, so the Z is put back.
        const std::string now = utc::format_ms(utc::now_ms())->substr(0, 19) + "Z";  // whole seconds
        process::Invocation generator;
        generator.program = "/usr/bin/python3";
        // The two days end now, so all of the activity should fall within the seven days picked
        // later.
        generator.arguments = {(source / "bench" / "gen_claude_home.py").string(), "--out",
                               (dir_.path() / "home").string(), "--size-mb", "4", "--seed", "7", "--now", now,
                               "--days", "2"};
        const auto generated = process::run(generator, process::Clock::now() + std::chrono::minutes(5));
        ASSERT_TRUE(generated.ok() && generated->succeeded()) << (generated.ok() ? generated->output : "");
        auto collector = sync::open_collector(data_dir(), 3650, false);
        ASSERT_TRUE(collector.ok()) << collector.error().message;
        // A pass may leave work over and says so through `more`. The cap ends the loop even if
        // that never turns false.
        for (int pass = 0; pass < 1000; ++pass) {
            auto scanned = sync::job_scan(*collector);
            ASSERT_TRUE(scanned.ok()) << scanned.error().message;
            if (!scanned->more) break;
        }
    }

    fs::path data_dir() const { return dir_.path() / "data"; }

    test::TempDir dir_;
};

TEST_F(OverviewWindow, HeadlineFiguresEqualTheStatistics) {
    // An ASSERT inside the helper leaves only the helper; this wrapper makes such a failure end
    // the test as well.
    ASSERT_NO_FATAL_FAILURE(generate_and_scan());
    auto service = devservice::Service::start(devservice::Options{dir_.path() / "service"});
    ASSERT_TRUE(service.ok()) << service.error().message;
    ::setenv("AMBREL_EXTRA_CA_FILE", (*service)->ca_file().c_str(), 1);

    settings::Settings s;
    s.device_id = "device-1";
    s.sent_device = "device-1";
    s.account = settings::Account{"dana@example.com", "Dana", "ws-dev", "Development"};
    s.consent_given = true;
    s.autostart_initialized = true;
    s.lookback_days = 3650;
    s.dashboard_url = (*service)->dashboard_base();
    s.ingest_url = (*service)->ingest_base();
    ASSERT_TRUE(settings::write_settings_file(s, data_dir()).ok());
    const fs::path keys = dir_.path() / "keys";
    // Stored under the id that the settings name. The keyring option below opens the same
    // directory, so the program finds this token. Both settings and token must be in place before
    // setup() runs.
    ASSERT_TRUE(platform::file_keyring(keys)->write(sync::kKeyringService, "device-1", "devtoken-1").ok());

    runtime::Runtime runtime;
    auto made = DesktopShell::create(data_dir());
    ASSERT_TRUE(made.ok());
    DesktopShell& shell = **made;
    // Declared after the runtime and the shell, so it is destroyed before them. It stays empty
    // until setup() has returned, and the handler declines commands that the page sends before
    // then.
    std::unique_ptr<Running> running;
    shell.set_command_handler([&running](std::string_view name, std::string_view args, Reply reply) {
        return running && dispatch_command(*running->app, name, args, std::move(reply));
    });
    SetupOptions options;
    options.data_dir = data_dir();
    options.keyring = [keys](const fs::path&) { return platform::file_keyring(keys); };
    auto ready = setup(runtime, shell, std::move(options));
    ASSERT_TRUE(ready.ok()) << ready.error().message;
    running = std::move(ready).value();

    // The last seven days, as a user would pick them.
    ASSERT_TRUE(run_until([&] {
        // Tried repeatedly, because the page may still be loading when the first script runs.
        auto picked = in_page(shell, kPickSevenDays);
        return picked && *picked == true;
    })) << "no range to pick";
    std::optional<Json> shown;
    ASSERT_TRUE(run_until([&] {
        shown = in_page(shell, kReadFigures);
        // The pick need not show at once, so a settled page may still have the earlier range. A
        // span above one day, 86'400'000 ms, is taken as the sign that the seven days, 604'800'000
        // ms, have arrived.
        return shown && shown->is_object() && (*shown)["filter"]["to"].get<int64_t>() -
                                                      (*shown)["filter"]["from"].get<int64_t>() > 86'400'000;
    })) << "the overview never settled";

    // The same question asked of the statistics directly.
    const commands::Command* overview = commands::find("stats_overview");
    ASSERT_NE(overview, nullptr);
    // Passes on the page's own filter. One built here from the current time would have other ends
    // and could count other requests.
    const Json asked = {{"filter", (*shown)["filter"]}};
    auto answer = overview->run(data_dir(), *args::Args::parse("stats_overview", asked.dump()));
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    const Json expected = Json::parse(*answer);
    const Json& t = expected["tokens"];
    const auto number = [&](const char* key) { return std::stod((*shown)[key].get<std::string>()); };
    ASSERT_FALSE((*shown)["spend"].get<std::string>().empty());
    // The cost passes through decimal text and is a fraction, so a few units in the last place are
    // allowed. The counts below must match exactly.
    EXPECT_DOUBLE_EQ(number("spend"), expected["cost_usd"].get<double>());
    // The headline is the sum of all four kinds of token, cached ones included.
    EXPECT_EQ(number("tokens"), t["input"].get<double>() + t["output"].get<double>() + t["cache_read"].get<double>() +
                                    t["cache_write"].get<double>());
    EXPECT_EQ(number("sessions"), expected["sessions"].get<double>());
    EXPECT_EQ(number("requests"), expected["requests"].get<double>());
    EXPECT_EQ(number("hours"), expected["active_hours"].get<double>());
    // Without this, a page and a command that both showed zero would pass.
    EXPECT_GT(expected["requests"].get<double>(), 0) << "nothing to show: " << shown->dump() << " " << expected.dump();

    // The page settled again (a sync that ends asks it to refetch).
    test::run_for(std::chrono::milliseconds(1000));
    ASSERT_TRUE(run_until([&] {
        auto again = in_page(shell, kReadFigures);
        return again && again->is_object();
    }));
    // Outside the temporary directory, so that the picture can be looked at after the test.
    const fs::path png = fs::path(std::getenv("AMBREL_BINARY_DIR")) / "test-output" / "ambrel" / "overview.png";
    fs::create_directories(png.parent_path());
    std::optional<Status> saved;
    shell.window()->save_snapshot(png, [&saved](Status st) { saved = std::move(st); });
    // The snapshot is saved asynchronously, and its status must arrive before the driver is
    // stopped.
    ASSERT_TRUE(run_until([&] { return saved.has_value(); }));
    EXPECT_TRUE(saved->ok());

    // Aborting only asks the driver to stop; the join waits until it has. Both have to happen
    // while the runtime is still alive to run them.
    running->driver->abort();
    test::block_on(runtime, running->driver->join());
}

}  // namespace
}  // namespace ambrel::main
