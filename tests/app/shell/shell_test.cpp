// The tray and window behaviour of the application over a stand-in desktop:
// what a refresh changes, the pause toggle, the dashboard address, quitting,
// and refreshes from several threads at once.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "app/fake_shell.hpp"
#include "app/shell/shell.hpp"
#include "app/sync_harness.hpp"
#include "infra/runtime/clock.hpp"
#include "support/local.hpp"

namespace ambrel::main {
namespace AMBREL_TEST_LOCAL {

using test::FakeShell;
using test::SyncHarness;
using Pause = FakeShell::Pause;

TEST(TrayIcon, FollowsThePhase) {
    const std::pair<std::string_view, TrayIcon> cases[] = {
        {"logged_out", TrayIcon::SignedOut}, {"syncing", TrayIcon::Syncing},     {"attention", TrayIcon::Alert},
        {"offline", TrayIcon::Alert},        {"needs_consent", TrayIcon::Alert}, {"idle", TrayIcon::Idle},
        {"paused", TrayIcon::Idle},          {"something new", TrayIcon::Idle},
    };
    for (const auto& [phase, icon] : cases) EXPECT_EQ(tray_icon_for(phase), icon) << phase;
}

TEST(DashboardPage, ReplacesThePathOfTheBase) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"https://app.quorvel.com", "https://app.quorvel.com/ambrel"},
        {"https://app.quorvel.com/team/x/", "https://app.quorvel.com/ambrel"},
        {"https://127.0.0.1:8443/base", "https://127.0.0.1:8443/ambrel"},
        {"https://h.example/p?q=1#f", "https://h.example/ambrel"},
    };
    for (const auto& [base, page] : cases) EXPECT_EQ(dashboard_page_url(*address::parse(base)), page) << base;
}

class ShellTest : public ::testing::Test {
protected:
    explicit ShellTest(SyncHarness::Options options = {}) : world_(options), app_(world_.engine(), shell_) {}
    std::string last_event_key(const char* key) {
        if (shell_.events.empty()) return "(no event)";
        return nlohmann::json::parse(shell_.events.back().substr(std::string("state ").size()))[key].dump();
    }

    SyncHarness world_;
    FakeShell shell_;
    App app_;
};

TEST_F(ShellTest, RefreshChangesTheTrayOnlyWhereTheStateDid) {
    app_.show_main_window();
    app_.refresh_tray();
    EXPECT_TRUE(shell_.statuses.empty());  // nothing happens before the main thread runs it
    shell_.run_posted();
    ASSERT_EQ(shell_.statuses.size(), 1u);
    const std::string line = shell_.statuses[0];
    EXPECT_EQ(shell_.tooltips[0], "Quorvel Ambrel: " + line);
    EXPECT_EQ(shell_.icons, (std::vector<TrayIcon>{TrayIcon::Idle}));
    EXPECT_EQ(shell_.events.size(), 1u);

    // The same state again: only the pause item is set (and the page told).
    app_.refresh_tray();
    shell_.run_posted();
    EXPECT_EQ(shell_.statuses.size(), 1u);
    EXPECT_EQ(shell_.icons.size(), 1u);
    EXPECT_EQ(shell_.pauses, (std::vector<Pause>{{false, true}, {false, true}}));
    EXPECT_EQ(shell_.events.size(), 2u);

    // Signed out: the signed-out image and a disabled pause item.
    world_.engine().token.set(std::nullopt);
    app_.refresh_tray();
    shell_.run_posted();
    EXPECT_EQ(shell_.statuses.back(), "Not signed in");
    EXPECT_EQ(shell_.tooltips.back(), "Quorvel Ambrel: Not signed in");
    EXPECT_EQ(shell_.icons.back(), TrayIcon::SignedOut);
    EXPECT_EQ(shell_.pauses.back(), (Pause{false, false}));
    EXPECT_EQ(last_event_key("phase"), "\"logged_out\"");
}

TEST_F(ShellTest, ThePauseItemPausesAndResumes) {
    app_.handle_tray_menu(kItemPause);
    shell_.run_posted();
    EXPECT_TRUE(settings::read_settings_file(world_.data_dir()).paused);
    EXPECT_EQ(shell_.pauses.back(), (Pause{true, true}));
    EXPECT_EQ(shell_.icons.back(), TrayIcon::Idle);
    EXPECT_TRUE(world_.take_triggers().empty());

    app_.handle_tray_menu(kItemPause);
    shell_.run_posted();
    EXPECT_FALSE(settings::read_settings_file(world_.data_dir()).paused);
    EXPECT_EQ(shell_.pauses.back(), (Pause{false, true}));
    EXPECT_EQ(world_.take_triggers(), (std::vector<uint8_t>{0}));  // resuming runs a cycle now

    app_.handle_tray_menu(kItemOpen);
    EXPECT_EQ(shell_.shows, 1);
    app_.handle_tray_menu(kItemDashboard);
    ASSERT_EQ(shell_.urls.size(), 1u);
    EXPECT_TRUE(shell_.urls[0].ends_with("/ambrel"));
    app_.handle_tray_menu(kItemStatus);  // disabled; nothing
    app_.handle_tray_menu("unknown");
    EXPECT_EQ(shell_.shows, 1);
}

TEST_F(ShellTest, TheWindowTakesTheStoredTheme) {
    world_.engine().settings.with([](settings::Settings& s) { s.theme = "dark"; });
    app_.show_main_window();
    app_.show_main_window();  // shown again, not built again
    EXPECT_EQ(shell_.window_themes, (std::vector<std::string>{"dark"}));
    EXPECT_EQ(shell_.shows, 2);
}

// The stop heartbeat's time bound runs on this clock only when the test
// moves it.
class QuitShellTest : public ShellTest {
protected:
    QuitShellTest() : ShellTest(SyncHarness::Options{.sleeps = runtime::ManualClock::Sleeps::UntilAdvanced}) {}
};

TEST_F(QuitShellTest, QuitSendsTheStopHeartbeatThenExits) {
    world_.run(app_.quit_app());
    EXPECT_EQ(world_.heartbeats(), (std::vector<std::string>{"stop"}));
    EXPECT_TRUE(shell_.exit_codes.empty());  // the exit itself happens on the main thread
    shell_.run_posted();
    EXPECT_EQ(shell_.exit_codes, (std::vector<int>{0}));
}

class SignedOutShellTest : public ShellTest {
protected:
    SignedOutShellTest() : ShellTest(SyncHarness::Options{.signed_in = false}) {}
};

TEST_F(SignedOutShellTest, QuitWhileSignedOutExitsAtOnce) {
    world_.run(app_.quit_app());
    shell_.run_posted();
    EXPECT_EQ(shell_.exit_codes, (std::vector<int>{0}));
    EXPECT_TRUE(world_.heartbeats().empty());
}

// Refreshes from two workers and from the main thread, while the main thread
// also changes the pause flag: all of them finish, and the tray ends showing
// the last state.
TEST_F(ShellTest, RefreshesFromManyThreadsNeverWaitOnTheMainThread) {
    constexpr int kRounds = 1000;
    std::atomic<int> finished = 0;
    auto worker = [&] {
        for (int i = 0; i < kRounds; ++i) app_.refresh_tray();
        ++finished;
    };
    std::thread a(worker), b(worker);
    for (int i = 0; i < kRounds; ++i) {
        app_.refresh_tray();
        if (i % 100 == 0) app_.apply_paused(i % 200 == 0);
        shell_.run_posted();
    }
    a.join();
    b.join();
    shell_.run_posted();
    EXPECT_EQ(finished, 2);
    EXPECT_EQ(shell_.pauses.size(), size_t{3 * kRounds + 10});
    const bool paused = world_.engine().settings.copy().paused;
    EXPECT_EQ(shell_.pauses.back().checked, paused);
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::main
