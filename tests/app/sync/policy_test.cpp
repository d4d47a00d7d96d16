// The content-capture policy commands against the development service: what
// each sends, what it applies, the account refresh that follows, and the
// texts it answers.
#include <gtest/gtest.h>

#include <string>

#include "app/service_fixture.hpp"
#include "app/sync/policy.hpp"
#include "app/sync/service.hpp"
#include "infra/crash_log.hpp"
#include "support/local.hpp"

namespace ambrel {
namespace AMBREL_TEST_LOCAL {

using test::Answer;
using test::Json;
using test::ServiceWorld;

constexpr const char* kPreference = "/v1/desktop/content-preference";
constexpr const char* kExemption = "/v1/desktop/content-exemption";
constexpr const char* kMe = "/v1/desktop/me";

// Folds both outcomes into one string, so a single comparison covers the success answer ("null"
// for the commands) and the error message. It does not tell which of the two it was; the tests
// rely on the texts being different.
std::string answer_text(const Result<std::string>& answer) { return answer.ok() ? *answer : answer.error().message; }

// "METHOD route" of every request sent, in order.
std::vector<std::string> sent(const ServiceWorld& w) {
    std::vector<std::string> out;
    for (const auto& request : w.service->requests()) out.push_back(request.method + " " + request.route);
    return out;
}

// Copies the policy out of the engine's state. An empty optional means that none is held, which is
// not the same as a policy that is the JSON value null.
std::optional<Json> policy(ServiceWorld& w) {
    return w.engine->state.with([](const sync::SyncState& s) { return s.content_capture; });
}

// Asks the collector itself, since the state and the collector hold the policy separately. There
// are two results to unwrap: whether the job was answered, and whether status() succeeded. A
// failure of either reads as false, so a false here does not prove that the collector runs with
// capture off.
bool collector_captures(ServiceWorld& w) {
    auto status = w.run(sync::with_collector(w.engine->jobs, [](Collector& c) { return c.status(); }));
    return status.ok() && status->ok() && status->value().capture;
}

// Reasons made only of white space, the wide space U+3000 included, count as no reason at all.
TEST(ExemptionReason, TrimmedAndCutInCharacters) {
    EXPECT_EQ(sync::exemption_reason(" \n\t \u3000"), std::nullopt);
    EXPECT_EQ(sync::exemption_reason(""), std::nullopt);
    EXPECT_EQ(sync::exemption_reason("  I pair with a client.\n"), "I pair with a client.");
    // Each "ü" takes two bytes in UTF-8, so the kept 500 characters are 1000 bytes; a cut by bytes
    // would leave 250. Trimming has to come before the cut: the other way round, the two leading
    // spaces would use up places and 498 letters would remain.
    const std::string long_reason = "  " + test::repeat("ü", 600) + "  ";
    EXPECT_EQ(sync::exemption_reason(long_reason), test::repeat("ü", 500));
}

// The member wins whenever it is present, even when its value is null. Without it the whole answer
// is the policy, and that goes for a value that is no object, such as an array.
TEST(PolicyOf, TheMemberOrTheWholeAnswer) {
    EXPECT_EQ(sync::policy_of(Json::parse(R"({"content_capture":{"enabled":true},"x":1})")),
              Json::parse(R"({"enabled":true})"));
    EXPECT_EQ(sync::policy_of(Json::parse(R"({"content_capture":null})")), Json(nullptr));
    EXPECT_EQ(sync::policy_of(Json::parse(R"({"enabled":true})")), Json::parse(R"({"enabled":true})"));
    EXPECT_EQ(sync::policy_of(Json::parse("[1]")), Json::parse("[1]"));
}

// Follows one choice through the places it must reach: the request with the device token, the
// engine's state and the collector. The account is fetched after the change, so the policy read
// here has also survived the refresh.
TEST(PolicyCommands, TheMembersChoiceIsSentAppliedAndRefreshed) {
    ServiceWorld w;
    ASSERT_EQ(answer_text(w.run(sync::set_content_preference_command(*w.engine, true))), "null");
    EXPECT_EQ(sent(w), (std::vector<std::string>{"PUT /v1/desktop/content-preference", "GET /v1/desktop/me"}));
    EXPECT_EQ(w.bodies("PUT", kPreference), (std::vector<Json>{Json::parse(R"({"enabled":true})")}));
    EXPECT_EQ(ServiceWorld::header(w.requests("PUT", kPreference)[0], "Authorization"), "Bearer devtoken-1");
    ASSERT_TRUE(policy(w));
    EXPECT_EQ((*policy(w))["enabled"], true);
    EXPECT_TRUE(collector_captures(w));
    // A lower bound only: the test does not fix how many refreshes one command causes.
    EXPECT_GE(w.refreshes, 2);

    // Switching back shows that false is carried to the collector too, and that the earlier true
    // does not linger there.
    ASSERT_EQ(answer_text(w.run(sync::set_content_preference_command(*w.engine, false))), "null");
    EXPECT_EQ((*policy(w))["enabled"], false);
    EXPECT_FALSE(collector_captures(w));
}

TEST(PolicyCommands, AnExemptionIsRequestedOnceAndWithdrawn) {
    ServiceWorld w;
    // A blank reason is refused on the device, before any request, which the empty request list
    // confirms.
    EXPECT_EQ(answer_text(w.run(sync::request_exemption_command(*w.engine, " \n \t"))), sync::kNoReason);
    EXPECT_TRUE(sent(w).empty());

    const std::string reason = "  " + test::repeat("x", 600) + " ";
    ASSERT_EQ(answer_text(w.run(sync::request_exemption_command(*w.engine, reason))), "null");
    // The reason is trimmed and cut before it is sent: 600 letters between spaces go out as 500,
    // with no other member in the body.
    EXPECT_EQ(w.bodies("POST", kExemption), (std::vector<Json>{Json{{"reason", test::repeat("x", 500)}}}));
    EXPECT_EQ((*policy(w))["exemption"]["status"], "pending");

    // The stand-in refuses a second request with 409; the account is still
    // refreshed first.
    EXPECT_EQ(answer_text(w.run(sync::request_exemption_command(*w.engine, "again"))), sync::kAlreadyRequested);
    EXPECT_EQ(sent(w).back(), "GET /v1/desktop/me");
    // Two requests for an exemption reached the service, the accepted one and the one answered
    // 409, and each was followed by one account refresh. The blank reason added none.
    EXPECT_EQ(w.requests("GET", kMe).size(), 2u);

    ASSERT_EQ(answer_text(w.run(sync::withdraw_exemption_command(*w.engine))), "null");
    const auto deletes = w.requests("DELETE", kExemption);
    // Withdrawing is a DELETE with an empty body. Afterwards the policy is still there and only
    // its exemption member is gone.
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].body, "");
    EXPECT_FALSE(policy(w)->contains("exemption"));
}

// In each row the text comes from the answer to the change, not from the refresh: with 500 for the
// PUT and 503 for the account, the user reads "(500)". The device token is lost only in the row
// where the service answers 401.
TEST(PolicyCommands, AnswersAndTheRefreshAfterEachOutcome) {
    const struct {
        const char* name;
        Answer change;
        std::optional<Answer> me;  // none: the usual answer
        std::string answer;
        bool signed_out_after;
    } cases[] = {
        {"policy locked", Answer::reply(403, R"({"error":"policy_locked"})"), std::nullopt,
         std::string(sync::kPolicyLocked), false},
        {"a 409", Answer::reply(409, R"({"error":"conflict"})"), std::nullopt, std::string(sync::kAlreadyRequested),
         false},
        {"another refusal", Answer::reply(400, R"({"error":"bad"})"), std::nullopt,
         "Quorvel refused the request (400 bad).", false},
        {"a problem", Answer::reply(500), std::nullopt, "Quorvel had a problem (500).", false},
        {"the token is void", Answer::reply(401), Answer::reply(401), std::string(sync::kDeviceSignedOut), true},
        {"a refresh that fails otherwise", Answer::reply(500), Answer::reply(503), "Quorvel had a problem (500).",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new world for each row, because the prepared answers, the token and the list of
        // requests would otherwise carry over and spoil the exact comparison of what was sent.
        ServiceWorld w;
        w.service->answer("PUT", kPreference, c.change);
        if (c.me) w.service->answer("GET", kMe, *c.me);
        EXPECT_EQ(answer_text(w.run(sync::set_content_preference_command(*w.engine, true))), c.answer);
        // The refresh ran in every case.
        EXPECT_EQ(sent(w), (std::vector<std::string>{"PUT /v1/desktop/content-preference", "GET /v1/desktop/me"}));
        EXPECT_EQ(w.engine->token.copy().has_value(), !c.signed_out_after);
        // Nothing was applied; what the refresh brought, if it succeeded, is
        // the service's policy.
        if (c.me) {
            // The refresh failed as well, so any policy found here could only have come from the
            // refused change.
            EXPECT_EQ(policy(w), std::nullopt);
        } else {
            ASSERT_TRUE(policy(w));
            // The service's usual account answer carries this reason, which shows that the policy
            // came from the refresh.
            EXPECT_EQ((*policy(w))["reason"], "workspace_default");
        }
    }
}

TEST(PolicyCommands, ThePolicyIsStoredAsReceived) {
    const struct {
        const char* name;
        std::string answer;
        Json stored;
    } cases[] = {
        {"enabled not a boolean", R"({"content_capture":{"enabled":"yes"}})", Json::parse(R"({"enabled":"yes"})")},
        {"no member: the whole answer", R"({"enabled":true,"policy":"required"})",
         Json::parse(R"({"enabled":true,"policy":"required"})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceWorld w;
        w.service->answer("PUT", kPreference, Answer::reply(200, c.answer));
        w.service->answer("GET", kMe, Answer::reply(503));  // keeps the applied policy in view
        EXPECT_EQ(answer_text(w.run(sync::set_content_preference_command(*w.engine, true))), "null");
        EXPECT_EQ(policy(w), c.stored);
        // Only the boolean true switches capture on. The string "yes" is stored as it came, but it
        // does not compare equal to true, so the collector must stay off in the first row and be
        // on in the second.
        EXPECT_EQ(collector_captures(w), c.stored["enabled"] == true);
    }
}

// Each of the three commands looks for the token before it sends anything, so none of them depends
// on the service to refuse it.
TEST(PolicyCommands, SignedOutNothingIsSent) {
    ServiceWorld w;
    w.engine->token.set(std::nullopt);
    EXPECT_EQ(answer_text(w.run(sync::set_content_preference_command(*w.engine, true))), sync::kSignedOut);
    EXPECT_EQ(answer_text(w.run(sync::request_exemption_command(*w.engine, "why"))), sync::kSignedOut);
    EXPECT_EQ(answer_text(w.run(sync::withdraw_exemption_command(*w.engine))), sync::kSignedOut);
    EXPECT_TRUE(sent(w).empty());
}

// The change is sent first and the service accepts it; the command then fails at the collector.
// The state must not show a policy that the collector never took, so it stays empty, and the
// account is not fetched either.
TEST(PolicyCommands, WithoutTheCollectorThreadNothingIsAppliedOrRefreshed) {
    ServiceWorld w;
    // A job that panics ends the collector thread for good.
    (void)w.run(sync::with_collector(w.engine->jobs, [](Collector&) { main::panic("test: collector ends"); }));
    EXPECT_EQ(answer_text(w.run(sync::set_content_preference_command(*w.engine, true))), sync::kCollectorCrashed);
    EXPECT_EQ(sent(w), (std::vector<std::string>{"PUT /v1/desktop/content-preference"}));
    EXPECT_EQ(policy(w), std::nullopt);
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel
