/*
 * Runs the account-class commands and the refresh behind them against a test service, then checks
 * the caller's answer, the requests sent and what is left in the engine. A change goes out as a
 * PUT and is followed by a GET of the list, from which the set of personal refs is rebuilt. In the
 * tables with named cases each row builds its own ServiceWorld, so request counts start at zero
 * and a scripted answer can't reach the next row.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/service_fixture.hpp"
#include "app/sync/service.hpp"
#include "support/local.hpp"

namespace ambrel {
namespace AMBREL_TEST_LOCAL {

using test::Answer;
using test::Json;
using test::ServiceWorld;

constexpr const char* kList = "/v1/desktop/tool-accounts";
constexpr const char* kAdmin = "Your admin set this account to work, so it can't be changed here.";

std::string answer_text(const Result<std::string>& answer) { return answer.ok() ? *answer : answer.error().message; }

// Copies the set out while `with` holds the state. No value and an empty set differ: the first is
// left when a 401 signed the device out, the second when a refresh found no personal account.
std::optional<std::set<std::string>> personal_refs(ServiceWorld& w) {
    return w.engine->state.with([](const sync::SyncState& s) { return s.personal_refs; });
}

// The rows with a bad class or ref pin the checks made before anything is sent. One row is wrong
// on both counts (`a/b` and `personal `) and answers `Unknown class`, so the class is checked
// first, and its trailing blank isn't trimmed.
TEST(SetAccountClass, ChecksAndAnswers) {
    const std::string ref200 = test::repeat("a", 200);
    const struct {
        const char* name;
        std::string ref;
        std::string account_class;
        bool signed_in;
        std::optional<Answer> put;  // none: the usual answer
        std::string answer;
        bool sent;  // the change and then the refresh went out
    } cases[] = {
        {"a class in capitals", "abc", "Work", true, std::nullopt, "Unknown class", false},
        {"the class before the ref", "a/b", "personal ", true, std::nullopt, "Unknown class", false},
        {"an empty ref", "", "work", true, std::nullopt, "Unknown account", false},
        {"a ref of 201", test::repeat("a", 201), "work", true, std::nullopt, "Unknown account", false},
        {"a slash", "a/b", "work", true, std::nullopt, "Unknown account", false},
        {"a dot", "a.b", "work", true, std::nullopt, "Unknown account", false},
        {"a blank", "a b", "work", true, std::nullopt, "Unknown account", false},
        {"not ASCII", "\xc3\xa9", "work", true, std::nullopt, "Unknown account", false},
        {"signed out", ref200, "work", false, std::nullopt, "You're signed out.", false},
        {"a ref of 200", ref200, "personal", true, std::nullopt, "null", true},
        {"digits, _ and -", "A_z-09", "work", true, std::nullopt, "null", true},
        {"fixed by the admin", "A_z-09", "personal", true, Answer::reply(403, R"({"error":"locked"})"), kAdmin, true},
        {"403 without a body", "A_z-09", "personal", true, Answer::reply(403), kAdmin, true},
        {"404", "A_z-09", "work", true, Answer::reply(404, R"({"error":"unknown_account"})"),
         "Quorvel refused the request (404 unknown_account).", true},
        {"403 only in the detail", "A_z-09", "work", true, Answer::reply(400, R"({"error":"403"})"),
         "Quorvel refused the request (400 403).", true},
        {"no connection", "A_z-09", "work", true, Answer::dropped(), "Can't reach Quorvel.", true},
        {"500", "A_z-09", "work", true, Answer::reply(500), "Quorvel had a problem (500).", true},
        {"the token is void", "A_z-09", "work", true, Answer::reply(401), "You're signed out.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceWorld w;
        if (!c.signed_in) w.engine->token.set(std::nullopt);
        // Only the PUT is scripted, for any ref, so the GET that follows gets the service's usual
        // list even in the rows where the change fails.
        if (c.put) w.service->answer("PUT", std::string(kList) + "/*", *c.put, 1);

        Result<std::string> answer = w.run(sync::set_account_class_command(*w.engine, c.ref, c.account_class));
        EXPECT_EQ(answer.ok(), c.answer == "null");
        EXPECT_EQ(answer_text(answer), c.answer);

        const auto requests = w.service->requests();
        if (!c.sent) {
            // A refused call must not reach the network at all, the refresh included. The row ends
            // here because the checks below index into the requests.
            EXPECT_TRUE(requests.empty());
            continue;
        }
        // The change, then the refresh of the classes whatever came of it.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].method, "PUT");
        // The ref goes into the path as it stands, since letters, digits, `_` and `-` need no
        // escaping.
        EXPECT_EQ(requests[0].path, "/ingest/v1/desktop/tool-accounts/" + c.ref);
        EXPECT_EQ(requests[0].body, R"({"class":")" + c.account_class + R"("})");
        EXPECT_EQ(ServiceWorld::header(requests[0], "Authorization"), "Bearer devtoken-1");
        EXPECT_EQ(ServiceWorld::header(requests[0], "Content-Type"), "application/json");
        EXPECT_EQ(requests[1].method, "GET");
        EXPECT_EQ(requests[1].route, kList);
        // Refreshed from the service's list (it knows no accounts here), unless
        // the 401 then signed the device out, which clears them.
        const bool signed_out = c.answer == "You're signed out.";
        // Of the rows that send, only the one with the 401 loses the token; a 403, 404 or 500 is
        // an error that leaves the device signed in.
        EXPECT_EQ(w.engine->token.copy().has_value(), !signed_out);
        EXPECT_EQ(personal_refs(w),
                  signed_out ? std::nullopt : std::optional<std::set<std::string>>(std::set<std::string>{}));
    }
}

TEST(SetAccountClass, TheNewClassIsFollowedAtOnce) {
    ServiceWorld w;
    w.claude_account("acct-1");
    w.claude_session("s");
    w.scan();
    ASSERT_TRUE(w.upload().ok());  // names the account to the service
    const std::string ref = ServiceWorld::account_ref("acct-1");

    // No refresh is called in this test, so the set can follow only through the one the command
    // makes itself. Back at `work` the set is empty rather than missing, because the list was
    // read.
    ASSERT_EQ(answer_text(w.run(sync::set_account_class_command(*w.engine, ref, "personal"))), "null");
    EXPECT_EQ(personal_refs(w), std::optional<std::set<std::string>>({ref}));
    ASSERT_EQ(answer_text(w.run(sync::set_account_class_command(*w.engine, ref, "work"))), "null");
    EXPECT_EQ(personal_refs(w), std::optional<std::set<std::string>>(std::set<std::string>{}));
}

// A malformed entry is passed over without spoiling the rest of the list. In the first row `a` and
// `c` stay, while `b` is work, 7 is not a text, one entry has no ref, `x` is no object and
// `Personal` is not the exact class.
TEST(AccountClasses, PersonalRefsFromTheList) {
    const struct {
        const char* name;
        Answer list;
        std::set<std::string> personal;
    } cases[] = {
        {"the listed accounts",
         Answer::reply(200, R"({"accounts":[{"account_ref":"a","class":"personal"},{"account_ref":"b","class":"work"},)"
                            R"({"account_ref":7,"class":"personal"},{"class":"personal"},"x",{"account_ref":"c",)"
                            R"("class":"personal","tool":"codex"},{"account_ref":"d","class":"Personal"}]})"),
         {"a", "c"}},
        {"a bare array", Answer::reply(200, R"([{"account_ref":"a","class":"personal"}])"), {"a"}},
        {"another member", Answer::reply(200, R"({"items":[{"account_ref":"a","class":"personal"}]})"), {}},
        {"not JSON", Answer::reply(200, "accounts"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceWorld w;
        w.service->answer("GET", kList, c.list, 1);
        // Succeeds in every row: a 200 without a usable list, even one that isn't JSON, counts as
        // a list with no personal accounts and gives an empty set.
        ASSERT_TRUE(w.run(sync::refresh_account_classes(*w.engine, std::string(test::kToken))).ok());
        EXPECT_EQ(personal_refs(w), std::optional<std::set<std::string>>(c.personal));
    }
}

TEST(AccountClasses, AFailedRefreshChangesNothing) {
    ServiceWorld w;
    // A ref the service never sent, so that a cleared set and a replaced one would both show.
    w.engine->state.with([](sync::SyncState& s) { s.personal_refs = std::set<std::string>{"old"}; });
    const std::pair<Answer, api::ApiError> failures[] = {
        {Answer::reply(500), api::Retryable{"Quorvel had a problem (500).", std::nullopt}},
        {Answer::reply(401), api::Unauthorized{}},
    };
    for (const auto& [answer, error] : failures) {
        w.service->answer("GET", kList, answer, 1);
        sync::Done done = w.run(sync::refresh_account_classes(*w.engine, std::string(test::kToken)));
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.error(), error);
        EXPECT_EQ(personal_refs(w), std::optional<std::set<std::string>>({"old"}));
    }
    // The refresh signs nobody out: its callers decide.
    EXPECT_TRUE(w.engine->token.copy());
}

// The command takes out the `accounts` member when there is one and otherwise hands on the whole
// body. `b` before `a` in the fourth row shows that members keep their order. A 200 that isn't
// JSON answers `null` and still counts as success.
TEST(ToolAccounts, TheListAsTheServiceSentIt) {
    const struct {
        const char* name;
        bool signed_in;
        std::optional<Answer> list;
        bool ok;
        std::string answer;
    } cases[] = {
        {"accounts member", true, Answer::reply(200, R"({"accounts":[]})"), true, "[]"},
        {"a bare array", true, Answer::reply(200, "[]"), true, "[]"},
        {"another member", true, Answer::reply(200, R"({"items":[]})"), true, R"({"items":[]})"},
        {"the members as sent", true, Answer::reply(200, R"({"accounts":[{"b":1,"a":2,"class":"work"}]})"), true,
         R"([{"b":1,"a":2,"class":"work"}])"},
        {"not JSON", true, Answer::reply(200, "accounts"), true, "null"},
        {"500", true, Answer::reply(500), false, "Quorvel had a problem (500)."},
        {"the token is void", true, Answer::reply(401), false, "You're signed out."},
        {"signed out", false, std::nullopt, false, "You're signed out."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceWorld w;
        if (!c.signed_in) w.engine->token.set(std::nullopt);
        if (c.list) w.service->answer("GET", kList, *c.list, 1);
        Result<std::string> answer = w.run(sync::tool_accounts_command(*w.engine));
        EXPECT_EQ(answer.ok(), c.ok);
        EXPECT_EQ(answer_text(answer), c.answer);
        EXPECT_EQ(w.requests("GET", kList).size(), c.signed_in ? 1u : 0u);
        EXPECT_EQ(w.service->requests().size(), c.signed_in ? 1u : 0u);
        // The token is gone exactly when the answer says so: a 500 keeps it, while a 401 makes
        // this command sign the device out, which the refresh alone doesn't do.
        EXPECT_EQ(w.engine->token.copy().has_value(), c.ok || c.answer != "You're signed out.");
    }
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel
