// The set-up sequence over real files: settings with their repairs, the
// login item on first run, the device token, the sent marks of another
// device, the tray and the first window.
#include <gtest/gtest.h>

#include "app/fake_shell.hpp"
#include "app/insights/claude_hook.hpp"
#include "app/shell/setup.hpp"
#include "app/sync_harness.hpp"
#include "collector/insights/prices.hpp"
#include "infra/runtime/runtime.hpp"
#include "support/local.hpp"
#include "support/test_signer.hpp"
#include "support/testutil.hpp"

namespace ambrel::main {
namespace AMBREL_TEST_LOCAL {

using test::FakeShell;

class SetupTest : public ::testing::Test {
protected:
    SetupTest() {
        (void)test::test_home();
        shell_.real_login_item.emplace(dir_.path() / "autostart" / "com.quorvel.ambrel.desktop", "/usr/bin/ambrel");
        // A price list just downloaded: the refresh at start has nothing to
        // fetch from the default addresses.
        test::write_file(data_dir() / "prices.json", prices::bundled_json());
    }
    ~SetupTest() override { stop(); }

    std::filesystem::path data_dir() const { return dir_.path() / "data"; }
    void store(const settings::Settings& s) { ASSERT_TRUE(settings::write_settings_file(s, data_dir()).ok()); }
    settings::Settings stored() const { return settings::read_settings_file(data_dir()); }
    // The settings of a program that started here before.
    static settings::Settings started_before() {
        settings::Settings s;
        s.autostart_initialized = true;
        return s;
    }

    Status start(bool minimized = false, const std::function<void(SetupOptions&)>& adjust = {}) {
        SetupOptions options;
        options.data_dir = data_dir();
        options.minimized = minimized;
        options.keyring = [this](const std::filesystem::path&) { return platform::file_keyring(dir_.path() / "keys"); };
        if (adjust) adjust(options);
        TRY_ASSIGN(running, setup(runtime_, shell_, std::move(options)));
        running_ = std::move(running);
        return ok_status();
    }
    // Ends the background tasks before the engine goes.
    void stop() {
        if (running_) test::block_on(runtime_, running_->stop_tasks());
    }
    std::string phase() { return std::string(phase_name(sync::status_snapshot(*running_->engine).phase)); }

    test::TempDir dir_;
    FakeShell shell_;
    runtime::Runtime runtime_;
    std::unique_ptr<Running> running_;
};

TEST_F(SetupTest, FirstStartWritesTheDefaultsAndTurnsTheLoginItemOn) {
    ASSERT_TRUE(start().ok());
    settings::Settings expected;
    expected.autostart_initialized = true;
    EXPECT_EQ(stored(), expected);
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / "autostart" / "com.quorvel.ambrel.desktop"));
    EXPECT_EQ(shell_.login_calls, (std::vector<bool>{true}));
    EXPECT_TRUE(shell_.tray);
    EXPECT_EQ(shell_.shows, 1);
    EXPECT_EQ(phase(), "logged_out");
    EXPECT_TRUE(std::filesystem::exists(data_dir() / "collector.sqlite"));
}

TEST_F(SetupTest, LaterStartsLeaveTheLoginItemAloneAndMinimizedOpensNoWindow) {
    settings::Settings s = started_before();
    store(s);
    ASSERT_TRUE(start(/*minimized=*/true).ok());
    EXPECT_TRUE(shell_.login_calls.empty());
    EXPECT_FALSE(shell_.window);
    EXPECT_TRUE(shell_.tray);
}

TEST_F(SetupTest, AFailedLoginItemStillCountsAsInitialised) {
    shell_.login_item_fails = true;
    ASSERT_TRUE(start().ok());
    EXPECT_TRUE(stored().autostart_initialized);
}

TEST_F(SetupTest, AnInvalidBaseAddressResetsBoth) {
    settings::Settings s = started_before();
    s.dashboard_url = "http://dash.example";
    s.ingest_url = "https://ingest.example/base";
    store(s);
    ASSERT_TRUE(start().ok());
    EXPECT_EQ(stored().dashboard_url, settings::kDefaultDashboardUrl);
    EXPECT_EQ(stored().ingest_url, settings::kDefaultIngestUrl);
    EXPECT_EQ(sync::client_snapshot(*running_->engine).dashboard_base.text(), "https://app.quorvel.com/");
}

TEST_F(SetupTest, AStoredAccountMeansConsent) {
    settings::Settings s = started_before();
    s.account = settings::Account{"ana@example.com", "Ana", "ws", "Workspace"};
    store(s);
    ASSERT_TRUE(start().ok());
    EXPECT_TRUE(stored().consent_given);
}

TEST_F(SetupTest, AnotherDevicesSentMarksAreResetOnce) {
    settings::Settings s = started_before();
    s.device_id = "device-2";
    s.sent_device = "device-1";
    s.last_sync_at = 1'700'000'000'000;
    store(s);
    ASSERT_TRUE(start().ok());
    EXPECT_EQ(stored().sent_device, "device-2");
    EXPECT_EQ(stored().last_sync_at, std::nullopt);
    // No keyring item for the device: it runs signed out.
    EXPECT_EQ(phase(), "logged_out");
}

TEST_F(SetupTest, TheSameDeviceKeepsItsMarksAndItsToken) {
    settings::Settings s = started_before();
    s.device_id = "device-1";
    s.sent_device = "device-1";
    s.last_sync_at = 1'700'000'000'000;
    s.dashboard_url = "https://127.0.0.1:1";  // nothing listens: a cycle fails at once
    s.ingest_url = "https://127.0.0.1:1";
    store(s);
    ASSERT_TRUE(platform::file_keyring(dir_.path() / "keys")->write(sync::kKeyringService, "device-1", "tok").ok());
    ASSERT_TRUE(start().ok());
    EXPECT_EQ(stored().last_sync_at, 1'700'000'000'000u);
    EXPECT_EQ(running_->engine->token.copy(), "tok");
    EXPECT_EQ(phase(), "needs_consent");
}

TEST_F(SetupTest, ThePriceRefreshAndTheUpdateChecksStart) {
    auto service = devservice::Service::start(devservice::Options{dir_.path() / "service"});
    ASSERT_TRUE(service.ok());
    settings::Settings s = started_before();
    s.dashboard_url = (*service)->dashboard_base();
    s.ingest_url = (*service)->ingest_base();
    store(s);
    std::filesystem::remove(data_dir() / "prices.json");  // none yet: downloaded at once
    const test::TestSigner signer;
    ASSERT_TRUE(start(true, [&](SetupOptions& options) {
                    options.client.extra_ca_file = (*service)->ca_file();
                    options.updater.endpoint = (*service)->dashboard_base() + "/downloads/Quorvel-Ambrel-latest.json";
                    options.updater.public_key = signer.public_key_config();
                    options.updater.first_check = std::chrono::seconds(0);
                }).ok());
    auto seen = [&service](const std::string& route) {
        for (const auto& request : (*service)->requests())
            if (request.method + " " + request.route == route) return true;
        return false;
    };
    EXPECT_TRUE(test::eventually([&] { return seen("GET /v1/desktop/prices"); }, "the price list"));
    EXPECT_TRUE(test::eventually([&] { return seen("GET /downloads/Quorvel-Ambrel-latest.json"); }, "the manifest"));
    EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(data_dir() / "prices.json"); }, "prices.json"));
    // The client's open connections go before the service.
    stop();
    running_.reset();
}

// The status-line hook is installed in Claude Code's settings at the first
// start that finds Claude Code, by a job that set-up does not wait for.
TEST_F(SetupTest, TheFirstStartWithClaudeCodeInstallsItsStatusLineHook) {
    const std::filesystem::path claude = test::test_home() / ".claude";
    std::filesystem::create_directories(claude / "projects");
    std::filesystem::remove(claude / "settings.json");
    ASSERT_TRUE(start().ok());
    const std::filesystem::path file = claude / "settings.json";
    ASSERT_TRUE(test::eventually([&] { return claude_hook::hook_installed(file); }, "the hook"));
    EXPECT_TRUE(std::filesystem::exists(data_dir() / "claude-statusline.json"));
    const auto settings = nlohmann::json::parse(test::read_file(file));
    EXPECT_EQ(settings["statusLine"]["command"],
              claude_hook::command_line(test::program("ambrel-statusline"), data_dir(), std::nullopt));
    std::filesystem::remove(file);
}

// A store that cannot be opened does not stop the start: the application
// runs with the problem in its state (cause and file), the file untouched,
// and the sync driver waiting; the rebuild moves the file aside under a dated
// name, makes a new store and sends every row of the tools' logs.
TEST_F(SetupTest, ADamagedStoreStartsTheAppAndIsRebuiltOnRequest) {
    auto service = devservice::Service::start(devservice::Options{dir_.path() / "service"});
    ASSERT_TRUE(service.ok());
    settings::Settings s = started_before();
    s.dashboard_url = (*service)->dashboard_base();
    s.ingest_url = (*service)->ingest_base();
    s.device_id = "device-1";
    s.sent_device = "device-1";
    s.account = settings::Account{"ana@example.com", "Ana", "ws", "Workspace"};
    s.consent_given = true;
    store(s);
    ASSERT_TRUE(platform::file_keyring(dir_.path() / "keys")->write(sync::kKeyringService, "device-1", "tok").ok());
    test::write_file(test::claude_log("damaged-store"), test::claude_lines(0, 3));
    // What a zeroed header leaves: a file of the right size that is no
    // database.
    const std::string damaged(8192, '\0');
    test::write_file(data_dir() / "collector.sqlite", damaged);

    ASSERT_TRUE(
        start(false, [&](SetupOptions& options) { options.client.extra_ca_file = (*service)->ca_file(); }).ok());
    App& app = *running_->app;
    AppState state = app.state();
    ASSERT_TRUE(state.local_data.has_value());
    EXPECT_EQ(state.local_data->path, (data_dir() / "collector.sqlite").string());
    EXPECT_NE(state.local_data->cause.find("not a database"), std::string::npos) << state.local_data->cause;
    EXPECT_EQ(state.status_line, "Local data can't be read");
    EXPECT_EQ(state.phase, Phase::Attention);
    ASSERT_TRUE(state.account.has_value());  // still signed in
    EXPECT_EQ(test::read_file(data_dir() / "collector.sqlite"), damaged);
    // The tray and the window say so too (the program refreshes them once
    // set-up is done).
    app.refresh_tray();
    shell_.run_posted();
    ASSERT_FALSE(shell_.statuses.empty());
    EXPECT_EQ(shell_.statuses.back(), "Local data can't be read");
    ASSERT_FALSE(shell_.events.empty());
    EXPECT_NE(shell_.events.back().find(R"("local_data":{"cause":)"), std::string::npos) << shell_.events.back();

    // A job for the collector thread is answered (with an error), not left
    // hanging.
    auto recent = test::block_on(runtime_, sync::recent_sessions(*running_->engine));
    EXPECT_FALSE(recent.ok());

    auto seen = [&service](const std::string& route) {
        for (const auto& request : (*service)->requests())
            if (request.method + " " + request.route == route) return true;
        return false;
    };
    EXPECT_FALSE(seen("POST /v1/desktop/ingest"));
    auto rebuilt = test::block_on(runtime_, app.local_data().rebuild(*running_->engine));
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().message;
    EXPECT_FALSE(app.state().local_data.has_value());

    // The damaged file is kept aside under its dated name, byte for byte.
    std::vector<std::filesystem::path> aside;
    for (const auto& entry : std::filesystem::directory_iterator(data_dir()))
        if (entry.path().filename().string().starts_with("collector.damaged-")) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    // collector.damaged-YYYYMMDDTHHMMSSZ.sqlite
    const std::string name = aside[0].filename().string();
    std::string shape = name;
    for (char& c : shape)
        if (c >= '0' && c <= '9') c = '9';
    EXPECT_EQ(shape, "collector.damaged-99999999T999999Z.sqlite") << name;
    EXPECT_EQ(test::read_file(aside[0]), damaged);

    // The driver runs now: the log's rows go up from the new store.
    EXPECT_TRUE(test::eventually([&] { return seen("POST /v1/desktop/ingest"); }, "an upload"));
    auto sessions = test::block_on(runtime_, sync::recent_sessions(*running_->engine));
    ASSERT_TRUE(sessions.ok()) << sessions.error().message;
    EXPECT_NE(sessions->find(R"("tool":"claude_code")"), std::string::npos) << *sessions;
    stop();
    running_.reset();
    std::filesystem::remove(test::claude_log("damaged-store"));
}

TEST_F(SetupTest, TheTrayMustExist) {
    shell_.fail_tray = true;
    auto started = start();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message, "no tray");
    EXPECT_FALSE(shell_.window);
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::main
