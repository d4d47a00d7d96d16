// The sync cycle against the development service, with a real collector on
// its own thread over a Claude Code home. The service's record of requests
// is the evidence of what a cycle sent.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/insights/claude_hook.hpp"
#include "app/insights/load_share.hpp"
#include "app/sync/cycle.hpp"
#include "app/sync/heartbeat.hpp"
#include "app/sync/me.hpp"
#include "app/sync_harness.hpp"
#include "support/local.hpp"

namespace ambrel::sync {
namespace AMBREL_TEST_LOCAL {

using namespace std::chrono_literals;
using devservice::Answer;
using test::SyncHarness;
using Outcome = std::pair<Done, CycleTimers>;

// These strings have the form that routes() returns, method and path with one space between. The
// tests compare whole vectors, so a request too many, one missing or one out of order fails.
constexpr const char* kMe = "GET /v1/desktop/me";
constexpr const char* kClasses = "GET /v1/desktop/tool-accounts";
constexpr const char* kHeartbeat = "POST /v1/desktop/heartbeat";
constexpr const char* kIngest = "POST /v1/desktop/ingest";

// What the service answers as content capture while no test overrides /me. Stored in the state
// beforehand it also stands for a known policy, and then a cycle refreshes the account only when
// `me_due` has come.
const api::Json kDefaultPolicy =
    api::Json::parse(R"({"enabled":false,"policy":"optional","reason":"workspace_default","can_change":true})");

// A /me answer with this content-capture value (as JSON text) and look-back.
std::string me_body(const std::string& policy, uint32_t lookback_days = 90) {
    // The policy is spliced in without quotes, so a caller can pass null, an object, an array or a
    // quoted string. It has to be valid JSON text itself, or the whole answer becomes unreadable.
    return R"({"user":{"email":"e@example.com","name":null},"workspace":{"id":"w","name":"W"},"content_capture":)" +
           policy + R"(,"lookback_days":)" + std::to_string(lookback_days) + "}";
}

// Turns each result into a string, so that a failed comparison prints what the cycle ended with. A
// 401 gets a fixed marker of its own before error_text() is reached.
std::string error_of(const Done& done) {
    if (done.ok()) return "(success)";
    if (std::holds_alternative<api::Unauthorized>(done.error())) return "(unauthorized)";
    return error_text(done.error());
}

// One harness per test, with a clock that moves only when something sleeps on it or the test moves
// it. The timers are not kept here: a test passes them to cycle() and feeds the returned ones to
// the next call, which is how a failed step is seen to be retried.
class Cycle : public ::testing::Test {
protected:
    explicit Cycle(SyncHarness::Options options = {}) : h_(options) {}

    // The timers of the first cycle after start: everything due now.
    CycleTimers at_start(std::optional<std::string> reason = "start") {
        // Read once, so both timers hold the same instant. Passing std::nullopt as the reason
        // still leaves the account refresh due, but no reason heartbeat is sent.
        const Instant now = h_.clock().monotonic();
        return CycleTimers{std::move(reason), now, now};
    }
    // Timers with nothing due for an hour and no reason.
    CycleTimers nothing_due() {
        // An hour ahead does not rule out an account refresh: a state without a content policy
        // still causes one. Tests use this pair to show that the missing policy alone was enough.
        const Instant later = h_.clock().monotonic() + 1h;
        return CycleTimers{std::nullopt, later, later};
    }
    // Runs one cycle to its end and returns its result with the timers it left. Battery is fixed
    // to false, so the pauses do not depend on the machine running the test.
    Outcome cycle(CycleTimers timers) {
        Pacing pacing;
        pacing.on_battery = [] { return false; };
        return h_.run(run_cycle(h_.engine(), std::string(SyncHarness::kToken), std::move(timers), pacing));
    }
    // Any value stored here counts as a known policy, a JSON null too. To make the next cycle ask
    // again, a test resets the optional instead.
    void set_policy(api::Json policy) {
        h_.engine().state.with([&](SyncState& s) { s.content_capture = std::move(policy); });
    }
    // The collector belongs to its own thread, so its options are read by a job there and only the
    // result comes back.
    bool capture_flag() {
        return h_.on_collector([](Collector& c) { return c.options().capture; });
    }
    uint32_t collector_lookback() {
        return h_.on_collector([](Collector& c) { return c.options().lookback_days; });
    }
    // The address of the database handle serves as the identity of the connection: tests only
    // compare it, to tell a reopened collector from one that was left alone.
    const void* connection() {
        return h_.on_collector([](Collector& c) { return static_cast<const void*>(c.db().handle()); });
    }

    SyncHarness h_;
};

TEST_F(Cycle, FirstCycleRefreshesTheAccountSendsStartUploadsAndSendsInterval) {
    // Three lines that fall into one hour, hence the single `usage_hourly` row expected below.
    test::write_file(test::claude_log("s1"), test::claude_lines(0, 3));
    const Instant t0 = h_.clock().monotonic();

    Outcome out = cycle(at_start());

    ASSERT_TRUE(out.first.ok()) << error_of(out.first);
    // The order matters: the account comes first because its policy and look-back decide how the
    // collector reads, the owed reason goes before the passes, and "interval" follows the upload.
    EXPECT_EQ(h_.routes(), (std::vector<std::string>{kMe, kClasses, kHeartbeat, kIngest, kHeartbeat}));
    const auto beats = h_.bodies("POST", "/v1/desktop/heartbeat");
    ASSERT_EQ(beats.size(), 2u);
    EXPECT_EQ(beats[0]["event"], "start");
    // There was no earlier sync, so the catch-up has no starting time. The closing heartbeat
    // carries no catch-up at all.
    EXPECT_EQ(beats[0]["catch_up"], nlohmann::json::parse(R"({"from":null,"files":0})"));
    EXPECT_EQ(beats[1]["event"], "interval");
    EXPECT_TRUE(beats[1]["catch_up"].is_null());
    const auto ingest = h_.bodies("POST", "/v1/desktop/ingest");
    ASSERT_EQ(ingest.size(), 1u);
    EXPECT_EQ(ingest[0]["usage_hourly"].size(), 1u);

    // The reason is used up once its heartbeat is sent. Both timers count from t0 because the
    // clock stood still during the cycle: the account is due again after 30 minutes, the heartbeat
    // after 15.
    EXPECT_FALSE(out.second.reason);
    EXPECT_EQ(out.second.me_due, t0 + 1800s);
    EXPECT_EQ(out.second.heartbeat_due, t0 + 900s);
    EXPECT_TRUE(h_.clock().sleeps().empty()) << "one pass with nothing left: no pause";

    const settings::Settings settings = h_.engine().settings.copy();
    ASSERT_TRUE(settings.account);
    EXPECT_EQ(settings.account->email, "dev@example.com");
    EXPECT_EQ(settings.account->workspace_id, "ws-dev");
    EXPECT_EQ(settings.last_sync_at, static_cast<uint64_t>(h_.clock().now_ms()));
    // The file must equal the settings in memory; otherwise a restart would lose the account or
    // the time of the last sync.
    EXPECT_EQ(settings::read_settings_file(h_.data_dir()), settings);
    const SyncState state = h_.engine().state.copy();
    EXPECT_EQ(state.content_capture, kDefaultPolicy);
    EXPECT_EQ(state.personal_refs, std::set<std::string>{});
    EXPECT_FALSE(state.syncing);
    EXPECT_EQ(state.last_sync_at, h_.clock().now_ms());
    const main::AppState doc = status_snapshot(h_.engine());
    EXPECT_EQ(doc.status_line, "Synced just now");
}

// The Claude Code readings that the status-line hook records reach the
// service with every heartbeat of the cycle.
TEST_F(Cycle, HeartbeatsCarryThePlanLimits) {
    test::write_file(test::claude_log("s1"), test::claude_lines(0, 1));
    const std::filesystem::path settings = test::test_home() / ".claude" / "settings.json";
    ASSERT_TRUE(claude_hook::install(settings, h_.data_dir(), "/x/ambrel-statusline").ok());
    // Times in this file are milliseconds since 1970: 1760000000000 becomes 2025-10-09T08:53:20Z
    // in `as_of`, and 4102444800000 becomes 2100-01-01T00:00:00Z in `resets_at`.
    test::write_file(h_.data_dir() / "claude-rate-limits.json",
                     R"({"five_hour":{"used_percentage":12.5,"resets_at":4102444800000},"at":1760000000000})");
    Outcome out = cycle(at_start());
    // Removed before the first assertion after the cycle, because a failed ASSERT returns at once
    // and would leave the hook in the test home.
    std::filesystem::remove(settings);
    ASSERT_TRUE(out.first.ok()) << error_of(out.first);
    const auto beats = h_.bodies("POST", "/v1/desktop/heartbeat");
    ASSERT_EQ(beats.size(), 2u);
    for (const auto& beat : beats) {
        EXPECT_EQ(beat["limits"],
                  nlohmann::json::parse(
                      R"([{"tool":"claude_code","plan":null,"as_of":"2025-10-09T08:53:20Z",)"
                      R"("windows":[{"kind":"five_hour","used_pct":12.5,"resets_at":"2100-01-01T00:00:00Z"}]}])"));
    }
}

TEST_F(Cycle, ReasonHeartbeatCarriesTheCatchUpFromTheLastSync) {
    test::write_file(test::claude_log("s1"), test::claude_lines(0, 2));
    ASSERT_TRUE(cycle(at_start()).first.ok());
    // Taken before the second cycle, which sets this time anew. The dereference relies on the
    // successful first cycle having set it.
    const int64_t synced = *h_.engine().state.copy().last_sync_at;
    h_.service().reset();

    // The heartbeat timer lies an hour ahead, so the "interval" expected below comes from the
    // cycle having had a reason, not from the timer.
    Outcome out = cycle(CycleTimers{"resume", h_.clock().monotonic() + 1h, h_.clock().monotonic() + 1h});
    ASSERT_TRUE(out.first.ok()) << error_of(out.first);
    // No account refresh (the policy is known and not due); "resume", the
    // passes (nothing new), and "interval" after the reason.
    EXPECT_EQ(h_.routes(), (std::vector<std::string>{kHeartbeat, kHeartbeat}));
    const auto beats = h_.bodies("POST", "/v1/desktop/heartbeat");
    EXPECT_EQ(beats[0]["event"], "resume");
    EXPECT_EQ(beats[0]["catch_up"]["from"], *rfc3339_from_ms(synced));
    EXPECT_EQ(beats[0]["catch_up"]["files"], 0);
    EXPECT_EQ(beats[0]["collectors"]["claude_code"]["files"], 1);
}

TEST_F(Cycle, EveryPolicyIsStoredAndOnlyEnabledTrueTurnsCaptureOn) {
    // Near misses for true: the number 1, the string "true", and true inside an array. Capture
    // needs an object whose `enabled` is the JSON boolean true, but the state keeps every one of
    // these values as received.
    const std::pair<const char*, bool> cases[] = {
        {"null", false},
        {R"("on")", false},
        {"{}", false},
        {R"({"enabled":1})", false},
        {R"({"enabled":"true"})", false},
        {R"({"enabled":false})", false},
        {"[true]", false},
        {R"({"enabled":true,"policy":"required"})", true},
    };
    for (const auto& [policy, on] : cases) {
        SCOPED_TRACE(policy);
        h_.service().reset();
        h_.service().answer("GET", "/v1/desktop/me", Answer::reply(200, me_body(policy)));
        // Without this the policy of the previous case would still be known and, with nothing due
        // for an hour, the new answer would never be fetched.
        h_.engine().state.with([](SyncState& s) { s.content_capture.reset(); });

        CycleTimers timers = nothing_due();
        Outcome out = cycle(timers);
        ASSERT_TRUE(out.first.ok()) << error_of(out.first);
        EXPECT_EQ(h_.engine().state.copy().content_capture, api::Json::parse(policy));
        EXPECT_EQ(capture_flag(), on);
        EXPECT_GT(out.second.me_due, timers.me_due - 1h);  // moved on from now

        // Stored, so the next cycle waits for `me_due`, null included.
        h_.service().reset();
        ASSERT_TRUE(cycle(out.second).first.ok());
        EXPECT_EQ(h_.routes(), std::vector<std::string>{});
    }
}

TEST_F(Cycle, ChangedLookBackReopensTheCollectorAndTheSameOneDoesNot) {
    const void* first = connection();
    // The collector starts with a look-back of 90 days, so 30 is a change. The second answer below
    // keeps 30 and changes only the policy.
    h_.service().answer("GET", "/v1/desktop/me", Answer::reply(200, me_body(R"({"enabled":true})", 30)));
    ASSERT_TRUE(cycle(at_start(std::nullopt)).first.ok());
    EXPECT_EQ(collector_lookback(), 30u);
    EXPECT_EQ(h_.engine().settings.copy().lookback_days, 30u);
    const void* reopened = connection();
    EXPECT_NE(reopened, first);
    EXPECT_TRUE(capture_flag());

    h_.service().answer("GET", "/v1/desktop/me", Answer::reply(200, me_body(R"({"enabled":false})", 30)));
    ASSERT_TRUE(cycle(at_start(std::nullopt)).first.ok());
    EXPECT_EQ(connection(), reopened) << "the same look-back only sets the capture flag";
    EXPECT_FALSE(capture_flag());
}

TEST_F(Cycle, LookBackOfAFailedReopenIsAppliedByTheNextRefresh) {
    // The store's file is moved aside and a directory put in its place, so a
    // new connection cannot open it; the open one keeps its file.
    const std::filesystem::path store = h_.data_dir() / "collector.sqlite";
    const std::filesystem::path aside = h_.data_dir() / "aside.sqlite";
    const void* first = connection();
    // The rename has to come first, as the directory takes the same name. The open connection
    // follows the file to its new name, so the old collector stays usable.
    std::filesystem::rename(store, aside);
    std::filesystem::create_directory(store);
    h_.service().answer("GET", "/v1/desktop/me", Answer::reply(200, me_body(R"({"enabled":true})", 30)));

    Outcome failed = cycle(at_start());
    ASSERT_FALSE(failed.first.ok());
    EXPECT_EQ(error_of(failed.first).rfind("Local data error: ", 0), 0u) << error_of(failed.first);
    EXPECT_EQ(h_.engine().settings.copy().lookback_days, 30u) << "saved before the reopen";
    // The reopen failed as a whole: the collector keeps its old look-back and its old connection,
    // while the settings already say 30.
    EXPECT_EQ(collector_lookback(), 90u);
    EXPECT_EQ(connection(), first);
    EXPECT_FALSE(h_.engine().state.copy().content_capture) << "dropped with the failure";
    // at_start() can be called again for the comparison because the clock has not moved since the
    // cycle.
    EXPECT_EQ(failed.second.me_due, at_start().me_due) << "retried by the next cycle";
    EXPECT_EQ(failed.second.reason, "start");

    // The directory has to go before the file returns, since a file cannot be renamed over a
    // directory.
    std::filesystem::remove(store);
    std::filesystem::rename(aside, store);
    // The /me answer set above has no count, so it also serves this cycle. Settings (30) against
    // the answer (30) would show no change; the collector's 90 against 30 does, and so it is
    // reopened.
    Outcome next = cycle(failed.second);
    ASSERT_TRUE(next.first.ok()) << error_of(next.first);
    EXPECT_EQ(collector_lookback(), 30u) << "compared with the collector's look-back, not the saved one";
    EXPECT_NE(connection(), first);
    EXPECT_TRUE(capture_flag());
}

TEST_F(Cycle, AccountClassRefresh) {
    // A list that is not an array empties the personal refs.
    h_.engine().state.with([](SyncState& s) { s.personal_refs = std::set<std::string>{"stale"}; });
    // The last argument limits the answer to one request; after it the route gives its usual
    // answer again.
    h_.service().answer("GET", "/v1/desktop/tool-accounts", Answer::reply(200, R"({"accounts":{"a":1}})"), 1);
    Outcome out = cycle(at_start(std::nullopt));
    ASSERT_TRUE(out.first.ok()) << error_of(out.first);
    EXPECT_EQ(h_.engine().state.copy().personal_refs, std::set<std::string>{});

    // A 500 there is ignored and the refresh still moves on.
    set_policy(nullptr);
    h_.engine().state.with([](SyncState& s) { s.content_capture.reset(); });
    h_.service().answer("GET", "/v1/desktop/tool-accounts", Answer::reply(500), 1);
    const Instant now = h_.clock().monotonic();
    out = cycle(nothing_due());
    ASSERT_TRUE(out.first.ok()) << error_of(out.first);
    // The refresh ran because the policy was missing, with `me_due` an hour ahead. It is now 1800
    // s from now, not 3600 s, so the failed class list did not hold the timer back.
    EXPECT_EQ(out.second.me_due, now + 1800s);

    // A 401 there ends the cycle although /me succeeded.
    h_.engine().state.with([](SyncState& s) { s.content_capture.reset(); });
    h_.service().reset();
    h_.service().answer("GET", "/v1/desktop/tool-accounts", Answer::reply(401), 1);
    CycleTimers timers = at_start();
    out = cycle(timers);
    EXPECT_EQ(error_of(out.first), "(unauthorized)");
    EXPECT_EQ(h_.routes(), (std::vector<std::string>{kMe, kClasses}));
    // Unlike the 500 above, the 401 leaves `me_due` where it was, and the owed "start" is not
    // sent.
    EXPECT_EQ(out.second.me_due, timers.me_due);
    EXPECT_TRUE(h_.engine().state.copy().content_capture) << "the /me refresh itself stands";
}

TEST_F(Cycle, FailedStepsLeaveTheirTimersForTheNextCycle) {
    // The account refresh fails: nothing else is sent, nothing moves.
    h_.service().answer("GET", "/v1/desktop/me", Answer::reply(500), 1);
    CycleTimers timers = at_start();
    Outcome out = cycle(timers);
    EXPECT_EQ(error_of(out.first), "Quorvel had a problem (500).");
    EXPECT_EQ(h_.routes(), std::vector<std::string>{kMe});
    EXPECT_EQ(out.second.me_due, timers.me_due);
    EXPECT_EQ(out.second.reason, "start");

    // The reason heartbeat fails: the account moved on, the reason stays.
    h_.service().reset();
    // One 503 is enough to hit the reason heartbeat, because it is the first heartbeat of a cycle.
    h_.service().answer("POST", "/v1/desktop/heartbeat", Answer::reply(503), 1);
    out = cycle(timers);
    EXPECT_EQ(error_of(out.first), "Quorvel had a problem (503).");
    EXPECT_EQ(h_.routes(), (std::vector<std::string>{kMe, kClasses, kHeartbeat}));
    EXPECT_EQ(out.second.reason, "start");
    EXPECT_EQ(out.second.heartbeat_due, timers.heartbeat_due);
    // Each step moves its own timer as it succeeds: the account is done for 1800 s, while the
    // reason and the heartbeat are still owed.
    EXPECT_EQ(out.second.me_due, timers.me_due + 1800s);

    // The next cycle sends the same reason again.
    h_.service().reset();
    // Continues from the returned timers, so the account is not asked again and the cycle begins
    // with the owed "start".
    out = cycle(out.second);
    ASSERT_TRUE(out.first.ok()) << error_of(out.first);
    EXPECT_EQ(h_.heartbeats(), (std::vector<std::string>{"start", "interval"}));
}

// The service out of reach: the cycle ends at its first request, and the
// logs are read all the same; the next cycle that reaches the service
// uploads what was read, once.
TEST_F(Cycle, AFailedCycleStillReadsTheLogsAndTheNextUploadsThemOnce) {
    test::write_file(test::claude_log("s1"), test::claude_lines(0, 3));
    h_.service().answer("GET", "/v1/desktop/me", Answer::reply(500), 1);
    Outcome out = cycle(at_start());
    EXPECT_EQ(error_of(out.first), "Quorvel had a problem (500).");
    EXPECT_EQ(h_.routes(), std::vector<std::string>{kMe});
    SyncState state = h_.engine().state.copy();
    ASSERT_FALSE(state.tools.empty());
    EXPECT_GT(state.tools[0].tokens_7d, 0u);
    // The revision rises when a read brings new data, even if the cycle itself failed. It must
    // still be 1 after the next cycle, which only uploads.
    EXPECT_EQ(state.data_revision, 1u);
    EXPECT_FALSE(state.last_sync_at);

    out = cycle(out.second);
    ASSERT_TRUE(out.first.ok()) << error_of(out.first);
    const auto ingested = h_.bodies("POST", "/v1/desktop/ingest");
    ASSERT_EQ(ingested.size(), 1u);
    EXPECT_EQ(ingested[0]["usage_hourly"].size(), 1u);
    // All three lines are counted once, although they were read in one cycle and sent in another.
    EXPECT_EQ(ingested[0]["usage_hourly"][0]["requests"], 3);
    EXPECT_EQ(h_.engine().state.copy().data_revision, 1u) << "nothing new was read";

    h_.service().reset();
    out = cycle(nothing_due());
    ASSERT_TRUE(out.first.ok()) << error_of(out.first);
    EXPECT_EQ(h_.routes(), std::vector<std::string>{}) << "sent once";
}

// The store's -wal deleted under the running application: the collector's
// own connection goes on, every other one (the window's statistics) fails.
// The passes say so instead of "Synced just now".
TEST_F(Cycle, AStoreOthersCanNoLongerReadIsALocalDataError) {
    test::write_file(test::claude_log("s1"), test::claude_lines(0, 3));
    set_policy(kDefaultPolicy);
    Outcome out = cycle(at_start());
    ASSERT_TRUE(out.first.ok()) << error_of(out.first);
    // Shows that a separate connection can read the store before the -wal is deleted, so the
    // failure below comes from the deletion.
    ASSERT_TRUE(insights::load_data(h_.data_dir()).ok());

    std::filesystem::remove(h_.data_dir() / "collector.sqlite-wal");
    test::append_file(test::claude_log("s1"), test::claude_lines(10, 2));
    h_.service().reset();
    out = cycle(nothing_due());
    // Only the start and the end of the message are checked; the text in the parentheses is the
    // cause and is not fixed here.
    EXPECT_TRUE(error_of(out.first).starts_with("Local data error: collector.sqlite can't be read ("))
        << error_of(out.first);
    EXPECT_TRUE(error_of(out.first).ends_with("); quit Quorvel Ambrel and open it again")) << error_of(out.first);
    EXPECT_TRUE(std::holds_alternative<api::Attention>(out.first.error()));
    EXPECT_FALSE(insights::load_data(h_.data_dir()).ok()) << "the window's read fails the same way";
    EXPECT_EQ(h_.routes(), std::vector<std::string>{});
}

// One fault per body: no JSON or not an object, a key missing, a wrong type, a key given twice, or
// a look-back outside 32 bits unsigned, such as -1, 30.5 or 4294967296 (one above the largest).
TEST_F(Cycle, UnreadableAccountAnswersChangeNothing) {
    // (An empty override body would keep the route's usual answer; a blank
    // one reads as an empty answer.)
    const char* bodies[] = {
        " ",
        "not json",
        "[]",
        R"({"user":{"email":"e@example.com"},"workspace":{"id":"w","name":"W"},"lookback_days":30})",
        R"({"user":{"email":"e@example.com"},"workspace":{"id":"w","name":"W"},"content_capture":null})",
        R"({"user":{"name":"n"},"workspace":{"id":"w","name":"W"},"content_capture":null,)"
        R"("lookback_days":30})",
        R"({"user":{"email":"e","name":5},"workspace":{"id":"w","name":"W"},"content_capture":null,)"
        R"("lookback_days":30})",
        R"({"user":{"email":"e"},"workspace":{"id":"w"},"content_capture":null,"lookback_days":30})",
        R"({"user":{"email":"e"},"workspace":{"id":"w","name":"W"},"content_capture":null,"lookback_days":-1})",
        R"({"user":{"email":"e"},"workspace":{"id":"w","name":"W"},"content_capture":null,"lookback_days":30.5})",
        R"({"user":{"email":"e"},"workspace":{"id":"w","name":"W"},"content_capture":null,)"
        R"("lookback_days":4294967296})",
        R"({"user":{"email":"e"},"workspace":{"id":"w","name":"W"},"content_capture":null,"lookback_days":"30"})",
        R"({"user":{"email":"e"},"workspace":{"id":"w","name":"W"},"content_capture":null,)"
        R"("lookback_days":30,"lookback_days":30})",
        R"({"user":{"email":"e","email":"f"},"workspace":{"id":"w","name":"W"},"content_capture":null,)"
        R"("lookback_days":30})",
    };
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        h_.service().reset();
        h_.service().answer("GET", "/v1/desktop/me", Answer::reply(200, body), 1);
        Outcome out = cycle(at_start());
        EXPECT_EQ(error_of(out.first), kUnreadableAnswer);
        EXPECT_EQ(h_.routes(), std::vector<std::string>{kMe});
        EXPECT_FALSE(h_.engine().settings.copy().account);
        // Nothing is taken over in part: several of these bodies carry a valid look-back of 30,
        // and 90 still stands. The policy stays unset, so the next body is fetched as well.
        EXPECT_EQ(h_.engine().settings.copy().lookback_days, 90u);
        EXPECT_FALSE(h_.engine().state.copy().content_capture);
    }
}

TEST(DecodeMe, KeysInAnyOrderOthersSkippedNameOptional) {
    // 4294967295 is the largest look-back that fits; one more is refused in the test above.
    auto me = decode_me(
        api::parse_answer(R"({"lookback_days":4294967295,"extra":[1],"content_capture":{"enabled":true,"x":[]},)"
                          R"("workspace":{"name":"W","id":"w","plan":"team"},"user":{"email":"e@example.com"}})"));
    ASSERT_TRUE(me);
    EXPECT_EQ(me->user.email, "e@example.com");
    EXPECT_FALSE(me->user.name);
    EXPECT_EQ(me->workspace.id, "w");
    EXPECT_EQ(me->workspace.name, "W");
    EXPECT_EQ(me->lookback_days, 4294967295u);
    EXPECT_EQ(me->content_capture.dump(), R"({"enabled":true,"x":[]})") << "kept as received, in its order";
    // Zero days is a valid look-back, and a null policy is a value. Leaving the `content_capture`
    // key out is what makes an answer unreadable.
    me = decode_me(api::parse_answer(me_body("null", 0)));
    ASSERT_TRUE(me);
    EXPECT_EQ(me->lookback_days, 0u);
    EXPECT_TRUE(me->content_capture.is_null());
}

// The parameter is the pair (consent, paused). Uploading needs consent and no pause, so each pair
// used below has to stop it.
class CycleWithout : public Cycle, public ::testing::WithParamInterface<std::pair<bool, bool>> {
protected:
    CycleWithout() : Cycle(options()) {}
    // Static because it runs before the base class is constructed, to supply that constructor's
    // argument.
    static SyncHarness::Options options() {
        SyncHarness::Options o;
        o.consent = GetParam().first;
        o.paused = GetParam().second;
        return o;
    }
};

TEST_P(CycleWithout, NoConsentOrPausedReadsTheLogsUploadsNothingAndSendsIntervalOnlyWhenDue) {
    test::write_file(test::claude_log("s1"), test::claude_lines(0, 3));
    Outcome out = cycle(at_start());
    ASSERT_TRUE(out.first.ok()) << error_of(out.first);
    EXPECT_EQ(h_.routes(), (std::vector<std::string>{kMe, kClasses, kHeartbeat})) << "no upload, no interval";
    EXPECT_EQ(h_.heartbeats(), std::vector<std::string>{"start"});
    const SyncState state = h_.engine().state.copy();
    EXPECT_FALSE(state.syncing);
    // Reading alone is no sync: this time stays empty until a cycle is allowed to upload.
    EXPECT_FALSE(state.last_sync_at);
    // The store kept up all the same, and the window is told.
    ASSERT_FALSE(state.tools.empty());
    EXPECT_EQ(state.tools[0].tool, "claude_code");
    EXPECT_GT(state.tools[0].tokens_7d, 0u);
    EXPECT_EQ(state.data_revision, 1u);

    h_.service().reset();
    // The reason is used up and the account is not due for 1800 s, so moving the heartbeat to now
    // leaves it as the only step that can send something.
    CycleTimers due = out.second;
    due.heartbeat_due = h_.clock().monotonic();
    out = cycle(due);
    ASSERT_TRUE(out.first.ok()) << error_of(out.first);
    EXPECT_EQ(h_.heartbeats(), std::vector<std::string>{"interval"});
    EXPECT_EQ(h_.routes(), std::vector<std::string>{kHeartbeat});
}

// The pair (true, false) is left out: it is the normal case that the Cycle tests run with.
INSTANTIATE_TEST_SUITE_P(ConsentAndPause, CycleWithout,
                         ::testing::Values(std::pair(false, false), std::pair(true, true), std::pair(false, true)));

// After this job on_collector() has no thread to run on, so the checks below use only the shared
// state and the service's record.
TEST_F(Cycle, AnEndedCollectorThreadIsALocalDataError) {
    // A job that throws ends the collector thread for good.
    h_.engine().jobs.send([](Collector&) { throw std::runtime_error("collector broke"); });
    const std::string expected = "Local data error: reading local data crashed (details in ambrel.log)";

    // In the account refresh's reopen.
    Outcome out = cycle(at_start());
    EXPECT_EQ(error_of(out.first), expected);
    EXPECT_FALSE(h_.engine().state.copy().content_capture);

    // In the scan; `syncing` stays set for the driver to clear.
    set_policy(kDefaultPolicy);
    // With the policy known and nothing due, the cycle skips the account and meets the ended
    // thread in its first pass.
    h_.service().reset();
    out = cycle(nothing_due());
    EXPECT_EQ(error_of(out.first), expected);
    EXPECT_TRUE(h_.engine().state.copy().syncing);
    EXPECT_EQ(h_.routes(), std::vector<std::string>{});
}

TEST(PassPause, AsLongAsTheScanAtLeastAQuarterSecondFourTimesOnBattery) {
    // The floor comes before the factor: 40 ms on battery is raised to 250 and then multiplied to
    // 1000. The scan time is also capped at one day, 86,400,000 ms, before the factor, so
    // UINT64_MAX gives four days and does not overflow.
    const struct {
        uint64_t scan_ms;
        bool battery;
        int64_t pause_ms;
    } cases[] = {
        {0, false, 250},   {40, false, 250},    {40, true, 1000},   {250, false, 250},
        {251, false, 251}, {2000, false, 2000}, {2000, true, 8000}, {UINT64_MAX, true, 4 * 86'400'000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pass_pause(c.scan_ms, c.battery).count(), c.pause_ms) << c.scan_ms << (c.battery ? " battery" : "");
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::sync
