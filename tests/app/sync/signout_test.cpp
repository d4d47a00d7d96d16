/*
 * Checks how a device leaves the service and what it reports while it is connected. Sign-out is
 * called directly and its effects are read back from the token, the settings file, the keyring,
 * the engine's state and the collector; logout adds the revoke request before it. The heartbeat
 * tests compare the document built from the engine's state, then the request that carries it, then
 * the last one sent on stopping. Tests with a clock that sleeps until advanced must wait for a
 * sleeper before they act, or the code under test may not have reached its wait yet.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "app/service_fixture.hpp"
#include "app/sync/service.hpp"
#include "infra/runtime/clock.hpp"
#include "infra/runtime/task.hpp"
#include "support/local.hpp"

namespace ambrel {
namespace AMBREL_TEST_LOCAL {

using test::Answer;
using test::Json;
using test::ServiceWorld;
using Sleeps = runtime::ManualClock::Sleeps;

constexpr const char* kRevoke = "/api/desktop/revoke";
// Written out here instead of being taken from the application, so a change of the wording shows
// up as a failed test.
constexpr const char* kNotRevoked =
    "Signed out here. Quorvel couldn't be reached, so remove this device from the dashboard too.";

// Reads through a keyring object of its own over the same folder, not through the engine's. A read
// error throws, so an empty result means that the item is absent and not that it could not be
// read.
std::optional<std::string> keyring_item(ServiceWorld& w, std::string_view device) {
    auto secret = platform::file_keyring(w.dir / "keyring")->read(sync::kKeyringService, device);
    if (!secret.ok()) throw std::runtime_error(secret.error().message);
    return *secret;
}

// Reads the option in a job on the collector. A job without an answer throws instead of giving
// false, so false here does mean that capture is off.
bool capture_on(ServiceWorld& w) {
    auto capture = w.run(sync::with_collector(w.engine->jobs, [](Collector& c) { return c.options().capture; }));
    if (!capture.ok()) throw std::runtime_error(capture.error().message);
    return *capture;
}

// What must hold after any sign-out, however it was started. Used after a direct sign-out, after
// an aborted cycle and after each logout.
void expect_signed_out(ServiceWorld& w) {
    EXPECT_FALSE(w.engine->token.copy());
    const settings::Settings stored = settings::read_settings_file(w.data_dir());
    EXPECT_FALSE(stored.device_id);
    EXPECT_FALSE(stored.account);
    EXPECT_FALSE(stored.consent_given);
    // The file and the settings in memory must agree: clearing only one of them would bring the
    // account back at the next start or keep it until then.
    EXPECT_EQ(stored, w.engine->settings.copy());
    EXPECT_FALSE(keyring_item(w, test::kDeviceId));
    EXPECT_EQ(main::phase_name(sync::status_snapshot(*w.engine).phase), "logged_out");
}

TEST(SignOut, ForgetsTheDeviceAndWhatTheServiceSaid) {
    ServiceWorld w;
    ASSERT_EQ(keyring_item(w, test::kDeviceId), std::optional<std::string>(test::kToken));
    // An item of another device under the same service name. Sign-out may remove only the item of
    // the device that is signed in, which is checked at the end of the test.
    ASSERT_TRUE(platform::file_keyring(w.dir / "keyring")->write(sync::kKeyringService, "device-0", "older").ok());
    // Capture has to be on beforehand, or finding it off after the sign-out would prove nothing.
    ASSERT_TRUE(capture_on(w));
    // Settings that belong to the device and not to the account; both must outlive the sign-out.
    w.engine->settings.with([](settings::Settings& s) {
        s.theme = "dark";
        s.last_sync_at = 1'700'000'000'000;
    });
    sync::RetryItem waiting{Json{{"item_id", "x"}}, Tool::Codex, 5};
    // Fills both kinds of state: the policy, personal references, error and retry time must go,
    // while the sync time, tool rows and waiting content items must stay.
    w.engine->state.with([&](sync::SyncState& s) {
        s.content_capture = Json{{"enabled", true}};
        s.personal_refs = std::set<std::string>{"r"};
        s.error = "Quorvel had a problem (500).";
        s.next_retry_at = 1'700'000'060'000;
        s.last_sync_at = 1'700'000'000'000;
        s.tools = {sync::ToolRow{}};
        s.content_retry = {waiting};
    });

    sync::sign_out(*w.engine);
    expect_signed_out(w);
    const settings::Settings stored = settings::read_settings_file(w.data_dir());
    EXPECT_EQ(stored.theme, "dark");
    EXPECT_EQ(stored.last_sync_at, std::optional<uint64_t>(1'700'000'000'000));
    EXPECT_EQ(stored.ingest_url, w.service->ingest_base());
    w.engine->state.with([](const sync::SyncState& s) {
        EXPECT_FALSE(s.content_capture);
        EXPECT_FALSE(s.personal_refs);
        EXPECT_FALSE(s.error);
        EXPECT_FALSE(s.next_retry_at);
        // What the device did itself stays.
        EXPECT_EQ(s.last_sync_at, std::optional<int64_t>(1'700'000'000'000));
        EXPECT_EQ(s.tools.size(), 1u);
        ASSERT_EQ(s.content_retry.size(), 1u);
        EXPECT_EQ(s.content_retry[0].item, Json({{"item_id", "x"}}));
    });
    EXPECT_FALSE(capture_on(w));
    EXPECT_EQ(w.refreshes.load(), 1);
    // Sign-out itself sends nothing. Telling the service is the task of logout_command.
    EXPECT_TRUE(w.service->requests().empty());

    // A second sign-out finds nothing left to take and still refreshes.
    sync::sign_out(*w.engine);
    expect_signed_out(w);
    EXPECT_EQ(keyring_item(w, "device-0"), std::optional<std::string>("older"));
    EXPECT_EQ(w.refreshes.load(), 2);
}

// Does the upload part of a cycle. The token is a local of the coroutine, so it lives in the frame
// for as long as the awaited upload, waits included. The result is dropped because the test judges
// by requests and pending rows.
asio::awaitable<void> upload_as_cycle(sync::Engine& engine) {
    const std::string token(test::kToken);
    (void)co_await sync::upload_batches(engine, token);
}

TEST(SignOut, AbortsTheRunningCycleAtItsWait) {
    ServiceWorld w(Sleeps::UntilAdvanced);
    w.claude_session("a");
    w.scan();
    // The upload waits out a Retry-After on the engine's clock.
    w.service->answer("POST", "/v1/desktop/ingest", Answer::reply(429, "", {{"Retry-After", "30"}}), 1);
    runtime::Task<void> cycle = runtime::spawn(w.rt.executor(), upload_as_cycle(*w.engine));
    // The join is taken before the task moves into the engine. From then on the engine holds the
    // task, which is how sign_out can find and abort it, while the test keeps the means to see how
    // it ended.
    auto ended = cycle.join();
    w.engine->cycle.set(std::move(cycle));
    // Once the cycle sleeps, the first request has been sent and answered with 429. Signing out
    // earlier could stop the cycle before it sent anything, and the count of one request below
    // would not hold.
    w.clock.wait_for_sleepers(1);

    sync::sign_out(*w.engine);
    const runtime::TaskEnd<std::monostate> end = w.run(std::move(ended));
    EXPECT_TRUE(end.aborted);
    EXPECT_FALSE(w.engine->cycle.with([](const auto& c) { return c.has_value(); }));
    // The abort also takes the waiting timer off the clock, so nothing wakes later with the old
    // token.
    EXPECT_EQ(w.clock.sleepers(), 0u);
    EXPECT_EQ(w.requests("POST", "/v1/desktop/ingest").size(), 1u);
    // The 429 acknowledged nothing, so the rows are still pending and no usage is lost by signing
    // out in the middle of an upload.
    EXPECT_EQ(w.pending_usage(), 2);
    expect_signed_out(w);

    // Signed in again, the batch that was in flight is built and sent anew.
    w.engine->token.set(std::string(test::kToken));
    // The 429 was prepared for one request only, so this upload gets the usual answer and its rows
    // count as sent.
    ASSERT_TRUE(w.upload().ok());
    EXPECT_EQ(w.requests("POST", "/v1/desktop/ingest").size(), 2u);
    EXPECT_EQ(w.pending_usage(), 0);
}

// The device is signed out locally in every row; the service's answer decides only the text. A 401
// counts as success, since a void token needs no revoking, while other failures tell the user to
// remove the device from the dashboard. A signed-out device sends no request.
TEST(Logout, RevokesThenSignsOutWhateverTheAnswer) {
    const struct {
        const char* name;
        bool signed_in;
        std::optional<Answer> revoke;  // none: the usual answer
        const char* answer;
    } cases[] = {
        {"revoked", true, std::nullopt, "null"},
        {"revoked, any body", true, Answer::reply(200, "not json"), "null"},
        {"the token was already void", true, Answer::reply(401), "null"},
        {"404", true, Answer::reply(404), kNotRevoked},
        {"500", true, Answer::reply(500), kNotRevoked},
        {"throttled without a delay", true, Answer::reply(429), kNotRevoked},
        {"no connection", true, Answer::dropped(), kNotRevoked},
        {"signed out already", false, std::nullopt, "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceWorld w;
        if (!c.signed_in) w.engine->token.set(std::nullopt);
        if (c.revoke) w.service->answer("POST", kRevoke, *c.revoke, 1);

        Result<std::string> answer = w.run(sync::logout_command(*w.engine));
        ASSERT_TRUE(answer.ok()) << answer.error().message;
        // The answer is JSON text: null stands bare, and a sentence is a quoted string, hence the
        // dump. The string_view makes this a comparison of characters; two const char pointers
        // would compare addresses.
        EXPECT_EQ(*answer, c.answer == std::string_view("null") ? "null" : Json(c.answer).dump());
        expect_signed_out(w);

        const auto revokes = w.requests("POST", kRevoke);
        // Revoking is the only request, with no account refresh beside it. One per logout also
        // means that a 429 or a dropped connection is not tried again.
        EXPECT_EQ(w.service->requests().size(), revokes.size());
        ASSERT_EQ(revokes.size(), c.signed_in ? 1u : 0u);
        if (c.signed_in) {
            EXPECT_EQ(ServiceWorld::header(revokes[0], "Authorization"), "Bearer devtoken-1");
            EXPECT_EQ(revokes[0].body, "");
        }
    }
}

// ---- heartbeats ------------------------------------------------------------------

std::vector<std::string> keys(const Json& object) {
    // Gives the names in the order the document holds them. The expected lists are not
    // alphabetical, so the tests also rely on the JSON type keeping insertion order.
    std::vector<std::string> names;
    for (const auto& [key, value] : object.items()) names.push_back(key);
    return names;
}

TEST(Heartbeat, TheEnginesDocument) {
    ServiceWorld w;
    // Half a second past 22:13:20; the document gives whole seconds, so the 500 ms are dropped and
    // not rounded up.
    sync::set_app_started_at(1'700'000'000'500);
    w.engine->state.with([](sync::SyncState& s) {
        sync::ToolRow claude;
        claude.tool = "claude_code";
        claude.detected = true;
        claude.last_scan_at = "2023-11-14T22:13:20Z";
        claude.files_seen = 4;
        claude.errors = 1;
        // Not marked as detected, so it must be missing from the collectors in the document.
        sync::ToolRow codex;
        codex.tool = "codex";
        s.tools = {claude, codex};
    });
    const Json plain = sync::heartbeat_body(*w.engine, "resume", Json{{"from", nullptr}, {"files", 0}}, {});
    // Compared as text, so the order of the members counts, and the version number here has to
    // follow the application's. With no limits given, the limits member is left out.
    EXPECT_EQ(plain.dump(), R"({"event":"resume","app_started_at":"2023-11-14T22:13:20Z","app_version":"0.4.3",)"
                            R"("catch_up":{"from":null,"files":0},"collectors":{"claude_code":)"
                            R"({"last_scan_at":"2023-11-14T22:13:20Z","files":4,"errors":1}},"queue_depth":0})");
    const Json limits = sync::heartbeat_body(*w.engine, "interval", std::nullopt, {Json{{"tool", "claude_code"}}});
    EXPECT_EQ(keys(limits), (std::vector<std::string>{"event", "app_started_at", "app_version", "catch_up",
                                                      "collectors", "queue_depth", "limits"}));
    EXPECT_EQ(limits.at("event"), "interval");
    // The two optional parts differ: a missing catch_up is still written, as null, while limits
    // appears only when there are some.
    EXPECT_EQ(limits.at("catch_up"), nullptr);
    EXPECT_EQ(limits.at("limits"), Json::array({Json{{"tool", "claude_code"}}}));
}

TEST(Heartbeat, TheRequest) {
    ServiceWorld w;
    const Json document = sync::heartbeat_body(*w.engine, "start", std::nullopt, {});
    const api::ClientConfig client = sync::client_snapshot(*w.engine);
    const std::string token(test::kToken);
    ASSERT_TRUE(w.run(sync::heartbeat(client, token, document)).ok());
    const auto sent = w.requests("POST", "/v1/desktop/heartbeat");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, document.dump());
    EXPECT_EQ(ServiceWorld::header(sent[0], "Authorization"), "Bearer devtoken-1");

    // Any 2xx is success, whatever its body; a failure is the client's.
    w.service->answer("POST", "/v1/desktop/heartbeat", Answer::reply(202, "not json"), 1);
    EXPECT_TRUE(w.run(sync::heartbeat(client, token, document)).ok());
    w.service->answer("POST", "/v1/desktop/heartbeat", Answer::reply(401), 1);
    auto refused = w.run(sync::heartbeat(client, token, document));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), api::ApiError(api::Unauthorized{}));
}

TEST(StopHeartbeat, OnlyWhenSignedIn) {
    ServiceWorld w(Sleeps::UntilAdvanced);
    w.engine->token.set(std::nullopt);
    w.run(sync::send_stop_heartbeat(*w.engine));
    EXPECT_TRUE(w.service->requests().empty());

    w.engine->token.set(std::string(test::kToken));
    // Nobody advances the clock here, so the call has to return on the service's answer and not
    // wait for its time limit.
    w.run(sync::send_stop_heartbeat(*w.engine));
    const auto sent = w.bodies("POST", "/v1/desktop/heartbeat");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(keys(sent[0]), (std::vector<std::string>{"event", "app_started_at", "app_version", "catch_up",
                                                       "collectors", "queue_depth"}));
    EXPECT_EQ(sent[0].at("event"), "stop");
    EXPECT_EQ(sent[0].at("catch_up"), nullptr);
}

TEST(StopHeartbeat, GivesUpAfterTwoSeconds) {
    ServiceWorld w(Sleeps::UntilAdvanced);
    w.service->answer("POST", "/v1/desktop/heartbeat", Answer::hanging());
    std::promise<void> done;
    std::future<void> returned = done.get_future();
    // The lambda captures nothing; engine and promise are passed as parameters, and the promise is
    // moved into the coroutine's frame, where it stays until it is set. The future had to be taken
    // before that move.
    auto quit = [](sync::Engine& engine, std::promise<void> finished) -> asio::awaitable<void> {
        co_await sync::send_stop_heartbeat(engine);
        finished.set_value();
    };
    (void)runtime::spawn(w.rt.executor(), quit(*w.engine, std::move(done)));
    // The two-second limit must be running before the clock moves. Advancing sooner would start it
    // from the later time, and the 1999 + 1 ms steps would no longer meet its end.
    w.clock.wait_for_sleepers(1);
    EXPECT_EQ(w.clock.sleeps(), std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(2000)});
    w.clock.advance(std::chrono::milliseconds(1999));
    // At 1999 ms the call still waits; the next millisecond reaches the limit exactly, and the
    // call returns although the service never answers.
    EXPECT_EQ(w.clock.sleepers(), 1u);
    w.clock.advance(std::chrono::milliseconds(1));
    returned.get();
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel
