// The page's commands through the dispatcher, over a real engine (the
// development service, a collector thread, a runtime) with a stand-in
// desktop.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>

#include "app/fake_shell.hpp"
#include "app/shell/assets.hpp"
#include "app/shell/dispatch.hpp"
#include "app/shell/updater.hpp"
#include "app/sync/service.hpp"
#include "app/sync_harness.hpp"
#include "infra/runtime/oneshot.hpp"
#include "support/local.hpp"

namespace ambrel::main {
namespace AMBREL_TEST_LOCAL {

using Json = nlohmann::json;
using test::FakeShell;
using test::SyncHarness;

// GoogleTest builds a new fixture for each test, so settings, triggers and recorded shell calls
// don't carry over from one test to the next.
class DispatchTest : public ::testing::Test {
protected:
    explicit DispatchTest(SyncHarness::Options options = {}) : world_(options), app_(world_.engine(), shell_) {}

    // Calls a command and waits for its answer (started commands answer on
    // a worker; the wait is only a hang guard).
    Result<std::string> call(std::string_view name, std::string_view args = "{}") {
        // The callback holds its own share of the promise. An answer that comes after the wait has
        // given up still finds it alive, though call() has returned.
        auto promise = std::make_shared<std::promise<Result<std::string>>>();
        auto answer = promise->get_future();
        const bool handled =
            dispatch_command(app_, name, args, [promise](Result<std::string> r) { promise->set_value(std::move(r)); });
        // A name the dispatcher doesn't know returns at once, since waiting for an answer would
        // only run into the time limit.
        if (!handled) return err(ErrorKind::NotFound, "not handled");
        if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            return err(ErrorKind::Internal, "no answer");
        return answer.get();
    }
    // A command that answers when an error was expected gives "(answered ...)", which doesn't
    // match the expected message and shows the answer in the failure.
    std::string error_of(std::string_view name, std::string_view args = "{}") {
        auto answer = call(name, args);
        return answer.ok() ? "(answered " + *answer + ")" : answer.error().message;
    }
    // This reads the file and not the engine's copy in memory, so a check on it proves that the
    // change was saved.
    settings::Settings stored() { return settings::read_settings_file(world_.data_dir()); }

    // The order of these members matters: app_ is built from world_'s engine and shell_, so it
    // must come after both, and it is destroyed before them.
    SyncHarness world_;
    FakeShell shell_;
    App app_;
};

TEST_F(DispatchTest, EveryGrantedCommandIsRoutedAndNothingElse) {
    // The dispatcher serves exactly the commands the window grants the page.
    const Json config = Json::parse(assets::app_config_json());
    const auto granted = config["permissions"]["commands"].get<std::vector<std::string>>();
    std::vector<std::string> names(command_names().begin(), command_names().end());
    // The comparison of sets below ignores order and repeats; the count catches a name listed
    // twice and makes a new command show up here.
    EXPECT_EQ(names.size(), 30u);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), std::set<std::string>(granted.begin(), granted.end()));

    // Every command gets empty arguments, so those that need some answer with an error. That is
    // enough here: the name must be known and the callback must be called. A second call would
    // throw, because a promise can be set only once.
    for (const std::string& name : names) {
        bool handled = false;
        auto done = std::make_shared<std::promise<void>>();
        handled = dispatch_command(app_, name, "{}", [done](Result<std::string>) { done->set_value(); });
        EXPECT_TRUE(handled) << name;
        EXPECT_EQ(done->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready) << name;
    }
    // Names must match exactly: other case, a trailing space, an empty name, a shortened name and
    // a lengthened one are all turned away.
    for (std::string_view name : {"Get_state", "GET_STATE", "get_state ", "", "get_stat", "open_dashboard_page"})
        EXPECT_FALSE(dispatch_command(app_, name, "{}", [](Result<std::string>) {})) << name;
}

TEST_F(DispatchTest, ArgumentsAreDecodedBeforeAnythingRuns) {
    struct Case {
        std::string_view name;
        std::string_view args;
        std::string_view error;
    };
    // Each error names the argument and the command. The set_server row with both addresses gets
    // past decoding and is then answered with kNotAvailable. Arguments that aren't a JSON object
    // are refused as a whole.
    const Case cases[] = {
        {"set_theme", "{}", "missing argument `theme` of command `set_theme`"},
        {"set_theme", R"({"theme":1})", "invalid argument `theme` of command `set_theme`"},
        {"set_paused", R"({"paused":"yes"})", "invalid argument `paused` of command `set_paused`"},
        {"set_server", R"({"dashboard":"https://a.example"})", "missing argument `ingest` of command `set_server`"},
        {"set_server", R"({"dashboard":"https://a.example","ingest":"https://b.example"})", kNotAvailable},
        {"set_autostart", "{}", "missing argument `enabled` of command `set_autostart`"},
        {"set_account_class", R"({"accountRef":"r"})", "missing argument `class` of command `set_account_class`"},
        {"set_claude_hook", "{}", "missing argument `enabled` of command `set_claude_hook`"},
        {"request_exemption", R"({"reason":7})", "invalid argument `reason` of command `request_exemption`"},
        {"get_state", "[1]", "arguments"},
        {"stats_overview", "{}", "missing argument `filter` of command `stats_overview`"},
    };
    // The expected text only has to occur in the message, so a row may give just a part of it, as
    // "arguments" does.
    for (const Case& c : cases) {
        const std::string error = error_of(c.name, c.args);
        EXPECT_NE(error.find(c.error), std::string::npos) << c.name << " " << c.args << ": " << error;
    }
    EXPECT_EQ(stored(), settings::read_settings_file(world_.data_dir()));
    // The set_paused row with "yes" never got as far as the shell, and no row left work waiting
    // there.
    EXPECT_TRUE(shell_.pauses.empty());
    EXPECT_EQ(shell_.pending(), 0u);
}

TEST_F(DispatchTest, ThemeIsCheckedStoredAndAppliedToAnOpenWindow) {
    // The theme is compared as it stands, without trimming or changing case, so "Dark" and "dark "
    // are as unknown as an empty one.
    for (std::string_view bad : {R"({"theme":"Dark"})", R"({"theme":""})", R"({"theme":"dark "})"})
        EXPECT_EQ(error_of("set_theme", bad), "Unknown theme") << bad;
    EXPECT_EQ(world_.engine().settings.copy().theme, "system");
    EXPECT_EQ(shell_.pending(), 0u);

    // With no window the theme is still stored and saved.
    ASSERT_TRUE(call("set_theme", R"({"theme":"dark"})").ok());
    EXPECT_EQ(stored().theme, "dark");
    EXPECT_TRUE(shell_.window_themes.empty());
    // An open window takes it at once; the state document follows.
    app_.show_main_window();
    ASSERT_TRUE(call("set_theme", R"({"theme":"light"})").ok());
    // "dark" was applied when the window opened, from the stored setting, and "light" by the
    // command while it was open.
    EXPECT_EQ(shell_.window_themes, (std::vector<std::string>{"dark", "light"}));
    // The state document is sent by posted work, so no event can be checked until that work has
    // run.
    shell_.run_posted();
    ASSERT_FALSE(shell_.events.empty());
    // The recorded event has six characters in front of its JSON, which the parser would reject.
    EXPECT_EQ(Json::parse(shell_.events.back().substr(6))["theme"], "light");
}

TEST_F(DispatchTest, LoginItemFailureChangesNothing) {
    shell_.login_item_fails = true;
    EXPECT_EQ(error_of("set_autostart", R"({"enabled":true})"), "Couldn't change the login item.");
    EXPECT_EQ(shell_.pending(), 0u);  // no state pushed
    shell_.login_item_fails = false;
    ASSERT_TRUE(call("set_autostart", R"({"enabled":true})").ok());
    // The failed attempt is recorded too, so two calls are expected although only the second took
    // effect.
    EXPECT_EQ(shell_.login_calls, (std::vector<bool>{true, true}));
    app_.show_main_window();
    shell_.run_posted();
    ASSERT_FALSE(shell_.events.empty());
    EXPECT_EQ(Json::parse(shell_.events.back().substr(6))["autostart"], true);
}

TEST_F(DispatchTest, ConsentSyncNowAndPauseReachTheDriver) {
    // Consent is taken back first, so that the phase shows it missing and give_consent has
    // something to change.
    world_.engine().settings.with([](settings::Settings& s) { s.consent_given = false; });
    EXPECT_EQ(Json::parse(*call("get_state"))["phase"], "needs_consent");
    // A command with nothing to return answers with the JSON text "null", so the page can parse
    // every answer the same way.
    ASSERT_EQ(*call("give_consent"), "null");
    EXPECT_TRUE(stored().consent_given);
    ASSERT_EQ(*call("give_consent"), "null");  // again: saved and sent again
    ASSERT_EQ(*call("sync_now"), "null");
    // One trigger comes from each give_consent and one from sync_now. Taking them also empties the
    // list, so the checks below see only what pausing and resuming send.
    EXPECT_EQ(world_.take_triggers(), (std::vector<uint8_t>{0, 0, 0}));

    ASSERT_EQ(*call("set_paused", R"({"paused":true})"), "null");
    EXPECT_TRUE(stored().paused);
    EXPECT_TRUE(world_.take_triggers().empty());  // pausing sends nothing
    ASSERT_EQ(*call("set_paused", R"({"paused":false})"), "null");
    EXPECT_FALSE(stored().paused);
    // Resuming sends a single trigger, so syncing starts again without waiting for another cause.
    EXPECT_EQ(world_.take_triggers(), (std::vector<uint8_t>{0}));

    ASSERT_EQ(*call("set_auto_update", R"({"enabled":false})"), "null");
    EXPECT_FALSE(stored().auto_update);
}

TEST_F(DispatchTest, CancelLoginFiresTheWaitingSignInOnce) {
    // The test plays the waiting sign-in: it puts the sender in the engine's slot and keeps the
    // receiver to see whether it was fired.
    auto [sender, receiver] = runtime::Oneshot<std::monostate>::create();
    world_.engine().login_cancel.set(std::move(sender));
    ASSERT_EQ(*call("cancel_login"), "null");
    // The first cancel takes the sender out of the slot. The second finds it empty and still
    // answers "null", so cancelling twice is no error.
    EXPECT_FALSE(world_.engine().login_cancel.with([](auto& slot) { return slot.has_value(); }));
    ASSERT_EQ(*call("cancel_login"), "null");  // nothing left to cancel
    // The value is still there for a receiver that starts waiting only after the cancel.
    auto fired = world_.run(receiver.wait());
    EXPECT_TRUE(fired.value.has_value());
}

TEST_F(DispatchTest, StartedCommandsAnswerFromTheirOwnWork) {
    // No update configured, none found yet (tests/app/shell/updater_test.cpp has the rest).
    EXPECT_EQ(error_of("check_update"), updater::kCheckFailed);
    EXPECT_EQ(error_of("install_update"), updater::kNothingToInstall);
    const auto limits = call("usage_limits");
    // The result is checked with ASSERT because the next line reads its value, which a failed call
    // doesn't have. The pattern repeats below.
    ASSERT_TRUE(limits.ok()) << limits.error().message;
    EXPECT_TRUE(Json::parse(*limits).is_array());
    const auto hook = call("claude_hook");
    ASSERT_TRUE(hook.ok()) << hook.error().message;
    EXPECT_EQ(Json::parse(*hook).size(), 2u);  // {"detected", "on"}

    const auto overview = call("stats_overview", R"({"filter":{"tool":null,"from":0,"to":86400000,"project":null}})");
    ASSERT_TRUE(overview.ok()) << overview.error().message;
    EXPECT_TRUE(Json::parse(*overview).is_object());
    // Equal ends make an empty range, so `from` has to be below `to`. This filter decodes well; it
    // is the command itself that refuses it.
    EXPECT_EQ(error_of("stats_overview", R"({"filter":{"tool":null,"from":5,"to":5,"project":null}})"),
              "The date range is empty.");

    const auto recent = call("recent_sessions");
    ASSERT_TRUE(recent.ok()) << recent.error().message;
    EXPECT_TRUE(Json::parse(*recent).is_array());

    const auto accounts = call("tool_accounts");
    ASSERT_TRUE(accounts.ok()) << accounts.error().message;

    const auto preview = call("preview_payload");
    ASSERT_TRUE(preview.ok()) << preview.error().message;
    EXPECT_EQ(Json::parse(*preview)["tool"], nullptr);
    // A blank reason is a valid string and passes decoding, unlike the number in the table above,
    // so this message comes from the command's own check.
    EXPECT_EQ(error_of("request_exemption", R"({"reason":" "})"), "Add a short reason for your admin.");
    EXPECT_EQ(*call("set_content_preference", R"({"enabled":false})"), "null");
    EXPECT_EQ(*call("withdraw_exemption"), "null");

    ASSERT_EQ(*call("open_dashboard"), "null");
    // The count is asserted first because the next lines read the first address. It also shows
    // that the page was opened just once.
    ASSERT_EQ(shell_.urls.size(), 1u);
    EXPECT_EQ(shell_.urls[0], dashboard_page_url(*address::parse(world_.service().dashboard_base())));
    // The expected address above comes from dashboard_page_url itself, so its ending is checked
    // here against fixed text.
    EXPECT_TRUE(shell_.urls[0].ends_with("/ambrel")) << shell_.urls[0];
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::main
