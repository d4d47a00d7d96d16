/*
 * Runs whole uploads from a scanned local store to a test service and checks what is sent, which
 * answers acknowledge a batch and what waits for another try. A test fills a ServiceWorld with
 * sessions, scans them, may plan the service's next answers, then calls upload() and looks at the
 * requests, the store and the engine's retry list. Content goes out only once a policy and the
 * account classes are in the engine's state. Items the service asks for again leave the store for
 * the retry list and follow later usage of the same tool. The answer readers are also tested
 * alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "app/service_fixture.hpp"
#include "app/sync/service.hpp"
#include "app/sync/wire.hpp"
#include "infra/runtime/task.hpp"
#include "support/local.hpp"

namespace ambrel {
namespace AMBREL_TEST_LOCAL {

using test::Answer;
using test::Json;
using test::ServiceWorld;

constexpr const char* kIngest = "/v1/desktop/ingest";
constexpr const char* kContent = "/v1/desktop/content";

// The kind of error matters as much as its text: an answer that can't be read is an Attention for
// the user, while a wrong count is Retryable.
const api::ApiError kUnreadable = api::Attention{"Quorvel sent an answer this version can't read."};
const api::ApiError kFewerRows = api::Retryable{"Quorvel accepted fewer rows than were sent. Retrying.", std::nullopt};
const api::ApiError kFewerItems =
    api::Retryable{"Quorvel accepted fewer items than were sent. Retrying.", std::nullopt};

// Gives text instead of a bool, so that a failed comparison with "ok" prints the upload's error.
std::string error_of(const sync::Done& done) { return done.ok() ? "ok" : sync::error_text(done.error()); }

std::vector<std::string> item_ids(const Json& document) {
    std::vector<std::string> ids;
    for (const Json& item : document.at("items")) ids.push_back(item.at("item_id").get<std::string>());
    return ids;
}

std::vector<std::string> session_ids(const Json& document) {
    std::vector<std::string> ids;
    for (const Json& item : document.at("items")) ids.push_back(item.at("session_id").get<std::string>());
    return ids;
}

// A queued entry of the retry list as if an earlier upload had left it.
sync::RetryItem queued(Tool tool, const std::string& item_id, int64_t queued_at) {
    // The item passes through sync::content_item, so its JSON has the shape the upload code makes.
    // Expiry goes by queued_at and not by the item's own ts, which is the same for all of these.
    ContentItem item;
    item.session_id = "earlier";
    item.item_id = item_id;
    item.ts = "2023-11-14T22:00:00.000Z";
    item.kind = "user_prompt";
    item.text = "queued " + item_id;
    return sync::RetryItem{sync::content_item(item), tool, static_cast<uint64_t>(queued_at)};
}

std::deque<sync::RetryItem> retry_list(ServiceWorld& w) {
    return w.engine->state.with([](const sync::SyncState& s) { return s.content_retry; });
}

std::string item_id_of(ServiceWorld& w, const std::string& text) {
    // Reads the id straight from the store, so it has to run before the upload: the
    // acknowledgement deletes the content row. It throws instead of asserting, since gtest's fatal
    // checks work only in functions that return void.
    sqlite::Db db = test::store_reader(w.data_dir());
    auto st = db.prepare("SELECT item_id FROM content WHERE text = ?1");
    if (!st.ok()) throw std::runtime_error("bad query");
    st->bind(1, text);
    auto row = st->step();
    if (!row.ok() || !*row) throw std::runtime_error("no content item " + text);
    return std::string(st->text(0));
}

// Makes the next content answer take `taken` items and ask for the stored
// item with this text again (and for `unknown`, an id of no item sent);
// gives the item's id.
std::string ask_again(ServiceWorld& w, const std::string& text, int taken, const std::string& unknown = "") {
    const std::string id = item_id_of(w, text);
    // Each id counts towards the items the answer accounts for, the unknown one too. `taken` plus
    // the number of ids must equal the number of items sent, or the upload refuses the answer and
    // the item is not queued.
    Json ids = Json::array({id});
    if (!unknown.empty()) ids.push_back(unknown);
    w.service->answer("POST", kContent, Answer::reply(200, Json{{"accepted", taken}, {"retry_item_ids", ids}}.dump()),
                      1);
    return id;
}

// ---- the answers, read without the network ---------------------------------------

TEST(UploadAnswers, AcceptedCounts) {
    // All four counts must be there as integers from zero up; their order and further members
    // don't matter. 2.0 is refused although it is a whole number. 18446744073709551616 is 2^64,
    // one more than a uint64_t holds, and nlohmann reads it as a floating-point number.
    const struct {
        const char* body;
        std::optional<sync::Accepted> counts;
    } cases[] = {
        {R"({"accepted":{"sessions":2,"usage_hourly":5,"commits":0,"pr_links":1,"extra":9}})",
         sync::Accepted{2, 5, 0, 1}},
        {R"({"accepted":{"pr_links":1,"commits":0,"usage_hourly":5,"sessions":2},"other":[]})",
         sync::Accepted{2, 5, 0, 1}},
        {R"({"accepted":{"sessions":2,"usage_hourly":5,"pr_links":1}})", std::nullopt},
        {R"({"accepted":{"sessions":-1,"usage_hourly":5,"commits":0,"pr_links":1}})", std::nullopt},
        {R"({"accepted":{"sessions":2.0,"usage_hourly":5,"commits":0,"pr_links":1}})", std::nullopt},
        {R"({"accepted":{"sessions":"2","usage_hourly":5,"commits":0,"pr_links":1}})", std::nullopt},
        {R"({"accepted":{"sessions":null,"usage_hourly":5,"commits":0,"pr_links":1}})", std::nullopt},
        {R"({"accepted":{"sessions":18446744073709551616,"usage_hourly":5,"commits":0,"pr_links":1}})", std::nullopt},
        {R"({"accepted":[2,5,0,1]})", std::nullopt},
        {R"({"sessions":2,"usage_hourly":5,"commits":0,"pr_links":1})", std::nullopt},
        {R"([{"accepted":{}}])", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(sync::read_accepted(Json::parse(c.body)), c.counts) << c.body;
}

TEST(UploadAnswers, ContentAnswer) {
    // Only "accepted" is strict. A "not_captured" that is no count from zero up is taken as zero,
    // "retry_item_ids" that is not an array gives no ids, and entries in it that are not strings
    // are passed over. `handled` is accepted plus not_captured, 3 + 1 = 4 in the first case,
    // without the retry ids. The sum stops at the largest uint64_t instead of wrapping round to 4.
    const struct {
        const char* body;
        bool readable;
        std::vector<std::string> retry_ids;
        uint64_t handled;
    } cases[] = {
        {R"({"accepted":3,"not_captured":1,"retry_item_ids":["a"]})", true, {"a"}, 4},
        {R"({"accepted":3})", true, {}, 3},
        {R"({"accepted":0,"retry_item_ids":["a",1,null,"b",{"c":1}]})", true, {"a", "b"}, 0},
        {R"({"accepted":2,"retry_item_ids":"a"})", true, {}, 2},
        {R"({"accepted":2,"retry_item_ids":{"a":1}})", true, {}, 2},
        {R"({"accepted":2,"not_captured":-1})", true, {}, 2},
        {R"({"accepted":2,"not_captured":1.5})", true, {}, 2},
        {R"({"accepted":2,"not_captured":"1"})", true, {}, 2},
        {R"({"accepted":18446744073709551615,"not_captured":5})", true, {}, 18446744073709551615u},
        {R"({"accepted":3.0})", false, {}, 0},
        {R"({"accepted":-1})", false, {}, 0},
        {R"({"accepted":"3"})", false, {}, 0},
        {R"({"accepted":null})", false, {}, 0},
        {R"({"retry_item_ids":["a"]})", false, {}, 0},
        {R"([3])", false, {}, 0},
        {"null", false, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto answer = sync::content_answer(Json::parse(c.body));
        ASSERT_EQ(answer.ok(), c.readable);
        if (!c.readable) {
            EXPECT_EQ(answer.error(), api::ApiError(api::Attention{"Unexpected answer."}));
            continue;
        }
        EXPECT_EQ(answer.value().retry_item_ids, c.retry_ids);
        EXPECT_EQ(answer.value().handled, c.handled);
    }
}

// ---- usage batches -------------------------------------------------------------------

TEST(UploadUsage, ThreeBatchesGoOneAfterAnotherEachAcknowledged) {
    ServiceWorld w;
    w.claude_account("work-1");
    for (int i = 0; i < 1001; ++i) w.claude_session("s" + std::to_string(i));
    w.scan();
    // 1,001 sessions, one hourly row for each and one tool account make 2,003 pending rows.
    ASSERT_EQ(w.pending_usage(), 1001 + 1001 + 1);

    ASSERT_EQ(error_of(w.upload()), "ok");
    const auto requests = w.requests("POST", kIngest);
    ASSERT_EQ(requests.size(), 3u);
    // The sessions are split at 500, each batch with as many hourly rows; the one tool account
    // goes with the first batch.
    const size_t sessions[] = {500, 500, 1};
    for (size_t i = 0; i < 3; ++i) {
        const Json document = Json::parse(requests[i].body);
        EXPECT_EQ(document.at("sessions").size(), sessions[i]);
        EXPECT_EQ(document.at("usage_hourly").size(), sessions[i]);
        EXPECT_EQ(document.at("tool_accounts").size(), i == 0 ? 1u : 0u);
        EXPECT_EQ(ServiceWorld::header(requests[i], "Authorization"), "Bearer devtoken-1");
        EXPECT_EQ(ServiceWorld::header(requests[i], "Content-Type"), "application/json");
    }
    // Every batch was acknowledged: nothing pending, no batch record left.
    EXPECT_EQ(w.pending_usage(), 0);
    EXPECT_EQ(w.store_count("SELECT COUNT(*) FROM batches"), 0);

    // With nothing pending no empty batch is sent, so the count of requests stays at 3.
    ASSERT_EQ(error_of(w.upload()), "ok");
    EXPECT_EQ(w.requests("POST", kIngest).size(), 3u);
    // No content policy yet: nothing of content was asked for.
    EXPECT_TRUE(w.requests("POST", kContent).empty());
}

TEST(UploadUsage, AnAnswerThatDoesNotConfirmEveryRowLeavesTheBatchPending) {
    ServiceWorld w;
    w.claude_session("a");
    w.claude_session("b");
    w.scan();
    ASSERT_EQ(w.pending_usage(), 4);  // two sessions, two hourly rows

    // The batch has two sessions and two hourly rows, so only the counts 2, 2, 0 and 0 acknowledge
    // it. They must be equal, not just high enough: a commit too many gets the same error as a
    // missing row. A member given twice makes the answer unreadable even though both values are
    // right.
    const struct {
        const char* name;
        Answer answer;
        api::ApiError error;
    } cases[] = {
        {"one session short",
         Answer::reply(200, R"({"accepted":{"sessions":1,"usage_hourly":2,"commits":0,"pr_links":0}})"), kFewerRows},
        {"one hourly row short",
         Answer::reply(200,
                       R"({"accepted":{"sessions":2,"usage_hourly":1,"commits":0,"pr_links":0,"tool_accounts":0}})"),
         kFewerRows},
        {"a row too many",
         Answer::reply(200, R"({"accepted":{"sessions":2,"usage_hourly":2,"commits":1,"pr_links":0}})"), kFewerRows},
        {"no commits count", Answer::reply(200, R"({"accepted":{"sessions":2,"usage_hourly":2,"pr_links":0}})"),
         kUnreadable},
        {"a count twice",
         Answer::reply(200, R"({"accepted":{"sessions":2,"sessions":2,"usage_hourly":2,"commits":0,"pr_links":0}})"),
         kUnreadable},
        {"not JSON", Answer::reply(200, "accepted"), kUnreadable},
        {"an array", Answer::reply(200, "[]"), kUnreadable},
        {"401", Answer::reply(401), api::Unauthorized{}},
        {"413", Answer::reply(413), api::Attention{"A batch was too large for Quorvel."}},
        {"503", Answer::reply(503), api::Retryable{"Quorvel had a problem (503).", std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The planned answer is used for one request only. A refused batch stays pending and is
        // sent again in the next case, so each case starts from the same four rows.
        w.service->answer("POST", kIngest, c.answer, 1);
        sync::Done done = w.upload();
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.error(), c.error);
        EXPECT_EQ(w.pending_usage(), 4);
    }
    // Extra members, the tool accounts among them, are not counted.
    w.service->answer(
        "POST", kIngest,
        Answer::reply(
            200, R"({"accepted":{"sessions":2,"usage_hourly":2,"commits":0,"pr_links":0,"tool_accounts":9,"x":1}})"),
        1);
    ASSERT_EQ(error_of(w.upload()), "ok");
    EXPECT_EQ(w.pending_usage(), 0);
}

// Each batch is acknowledged on its own before the next one goes, so the 401 on the third undoes
// nothing of the two before it.
TEST(UploadUsage, A401AfterTwoBatchesKeepsBothAcknowledged) {
    ServiceWorld w;
    for (int i = 0; i < 1001; ++i) w.claude_session("s" + std::to_string(i));
    w.scan();
    // The usual answer twice; then every further ingest request is refused.
    w.service->answer("POST", kIngest, Answer::reply(200), 2);
    // The starred route has no count: it answers from the third request on, once the two exact
    // answers are used up.
    w.service->answer("POST", std::string(kIngest) + "*", Answer::reply(401));

    sync::Done done = w.upload();
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), api::ApiError(api::Unauthorized{}));
    EXPECT_EQ(w.requests("POST", kIngest).size(), 3u);
    // The last session and its hourly row wait; the first 1000 were taken.
    EXPECT_EQ(w.pending_usage(), 2);
    EXPECT_EQ(w.store_count("SELECT COUNT(*) FROM sessions WHERE sent_version > 0"), 1000);

    // What the driver then does: the device is signed out.
    sync::sign_out(*w.engine);
    EXPECT_EQ(sync::status_snapshot(*w.engine).phase, main::Phase::LoggedOut);
}

TEST(UploadUsage, ALostCollectorIsALocalDataError) {
    ServiceWorld w;
    // A job that throws ends the collector thread for good.
    (void)w.run(sync::with_collector(w.engine->jobs, [](Collector&) -> int { throw std::runtime_error("store"); }));
    // The upload takes its rows from the collector thread. When that is gone, the error comes back
    // before any request is made, and as an Attention instead of a retry.
    sync::Done done = w.upload();
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(),
              api::ApiError(api::Attention{"Local data error: reading local data crashed (details in ambrel.log)"}));
    EXPECT_TRUE(w.service->requests().empty());
}

// ---- content batches -------------------------------------------------------------

TEST(UploadContent, NothingGoesBeforeAPolicyAndTheClassesAreKnown) {
    ServiceWorld w;
    w.claude_session("s", 2);
    w.scan();
    ASSERT_EQ(w.content_rows(), 2);

    // At least one of the two conditions is missing in each case. Held content is no error: the
    // upload still ends ok, and the rows stay in the store without a content batch being recorded
    // for them.
    const struct {
        const char* name;
        std::optional<Json> policy;
        std::optional<std::set<std::string>> personal;
    } held[] = {
        {"neither", std::nullopt, std::nullopt},
        {"a policy, classes not fetched yet", Json{{"enabled", true}}, std::nullopt},
        {"classes but no policy", std::nullopt, std::set<std::string>{}},
    };
    for (const auto& c : held) {
        SCOPED_TRACE(c.name);
        w.engine->state.with([&](sync::SyncState& s) {
            s.content_capture = c.policy;
            s.personal_refs = c.personal;
        });
        ASSERT_EQ(error_of(w.upload()), "ok");
        EXPECT_TRUE(w.requests("POST", kContent).empty());
        EXPECT_EQ(w.content_rows(), 2);
        EXPECT_EQ(w.store_count("SELECT COUNT(*) FROM batches WHERE kind = 'content'"), 0);
    }

    // A policy of any value counts as received.
    w.engine->state.with([&](sync::SyncState& s) {
        // An optional that holds a JSON null is set, unlike nullopt. In the same way the empty set
        // says that the classes are known and no account is personal.
        s.content_capture = Json(nullptr);
        s.personal_refs = std::set<std::string>{};
    });
    ASSERT_EQ(error_of(w.upload()), "ok");
    const auto sent = w.bodies("POST", kContent);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].at("tool"), "claude_code");
    EXPECT_EQ(sent[0].at("items").size(), 2u);
    EXPECT_EQ(w.content_rows(), 0);
}

TEST(UploadContent, ItemsOfPersonalAccountsAreWithheldAndGoneAfterTheAcknowledgement) {
    ServiceWorld w;
    w.claude_account("personal-1");
    w.claude_session("home", 2);
    // This scan has to come before the switch to work-1, so that "home" is stored under
    // personal-1; the check further down makes sure that it was.
    w.scan();
    w.claude_account("work-1");
    w.claude_session("office", 3);
    w.scan();
    ASSERT_EQ(w.store_count("SELECT COUNT(*) FROM sessions WHERE account_ref = '" +
                            ServiceWorld::account_ref("personal-1") + "' AND session_id = 'home'"),
              1);

    // The usage names both accounts to the service; a policy arrives, the
    // classes are not known yet.
    w.engine->state.with([](sync::SyncState& s) { s.content_capture = Json{{"enabled", true}}; });
    // Sends the usage and holds the content back, since personal_refs is still unset.
    ASSERT_EQ(error_of(w.upload()), "ok");
    ASSERT_TRUE(w.requests("POST", kContent).empty());

    // The user classes the first account as personal.
    Result<std::string> changed =
        w.run(sync::set_account_class_command(*w.engine, ServiceWorld::account_ref("personal-1"), "personal"));
    // Besides classing the account, the command makes the classes known to the engine: the next
    // upload sends the content that the last one held back.
    ASSERT_TRUE(changed.ok()) << changed.error().message;
    EXPECT_EQ(*changed, "null");

    ASSERT_EQ(error_of(w.upload()), "ok");
    const auto sent = w.bodies("POST", kContent);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(session_ids(sent[0]), std::vector<std::string>(3, "office"));
    // The withheld items went with the batch's acknowledgement.
    EXPECT_EQ(w.content_rows(), 0);
}

TEST(UploadContent, ABatchOfPersonalItemsOnlySendsNothingAndIsAcknowledged) {
    ServiceWorld w;
    w.claude_account("personal-1");
    w.claude_session("home", 3);
    w.scan();
    w.policy_and_classes({ServiceWorld::account_ref("personal-1"), ServiceWorld::account_ref("someone-else")});

    ASSERT_EQ(error_of(w.upload()), "ok");
    // Only content is withheld; the usage of a personal account still goes to the service.
    EXPECT_EQ(w.requests("POST", kIngest).size(), 1u);
    EXPECT_TRUE(w.requests("POST", kContent).empty());
    EXPECT_EQ(w.content_rows(), 0);
    // A batch with no item left to send is acknowledged all the same, without a request; otherwise
    // its rows and its record would stay in the store.
    EXPECT_EQ(w.store_count("SELECT COUNT(*) FROM batches"), 0);
}

TEST(UploadContent, AnAnswerThatDoesNotAccountForEveryItemKeepsTheBatch) {
    ServiceWorld w;
    w.claude_session("s", 5);
    w.scan();
    w.policy_and_classes();

    // Five items are sent, and accepted plus not_captured plus the number of retry ids must be
    // exactly five. 3 alone is short, 3 + 1 + 2 = 6 is too many, and with -1 taken as zero 3 + 0 +
    // 1 = 4 is short again. The last two answers have no usable "accepted" and can't be read at
    // all.
    const struct {
        const char* body;
        api::ApiError error;
    } cases[] = {
        {R"({"accepted":3})", kFewerItems},
        {R"({"accepted":3,"not_captured":1,"retry_item_ids":["a","b"]})", kFewerItems},
        {R"({"accepted":3,"not_captured":-1,"retry_item_ids":["a"]})", kFewerItems},
        {R"({"accepted":3.0,"not_captured":2})", api::Attention{"Unexpected answer."}},
        {R"({"not_captured":5})", api::Attention{"Unexpected answer."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        w.service->answer("POST", kContent, Answer::reply(200, c.body), 1);
        sync::Done done = w.upload();
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.error(), c.error);
        EXPECT_EQ(w.content_rows(), 5);
        // A refused answer queues nothing, even if it names ids: the rows are still in the store,
        // and the next upload sends them all again.
        EXPECT_TRUE(retry_list(w).empty());
    }
    // Five sent: three taken, one not captured, one asked for again (and an
    // unknown id, which counts but queues nothing).
    w.service->answer("POST", kContent,
                      Answer::reply(200, R"({"accepted":3,"not_captured":0,"retry_item_ids":["a","zz"]})"), 1);
    // 3 + 0 + 2 ids account for the five items, so the batch is acknowledged. Neither id belongs
    // to an item that was sent, so the list stays empty.
    ASSERT_EQ(error_of(w.upload()), "ok");
    EXPECT_EQ(w.content_rows(), 0);
    EXPECT_TRUE(retry_list(w).empty());
}

// ---- the retry queue ---------------------------------------------------------------

TEST(ContentRetry, QueuedItemsAreSentAgainOnlyAfterTheToolsNextUsage) {
    ServiceWorld w;
    w.claude_session("s", 3);
    w.scan();
    w.policy_and_classes();
    // One taken and two ids account for the three items sent. The batch is acknowledged, and only
    // the id that matches an item goes into the list.
    const std::string again = ask_again(w, "s prompt 1", 1, "nope");

    // The world's clock moves only when a test advances it, so this is the very time the upload
    // stamps on the entry.
    const int64_t first_queued = w.clock.now_ms();
    ASSERT_EQ(error_of(w.upload()), "ok");
    EXPECT_EQ(w.content_rows(), 0);
    const Json first = w.bodies("POST", kContent).at(0);
    Json item_sent;
    for (const Json& item : first.at("items"))
        if (item.at("item_id") == again) item_sent = item;
    auto queue = retry_list(w);
    ASSERT_EQ(queue.size(), 1u);
    // The acknowledgement deleted the item's row, so the list has to hold the whole item as it was
    // sent, not just its id.
    EXPECT_EQ(queue[0].item, item_sent);
    EXPECT_EQ(queue[0].tool, Tool::ClaudeCode);
    EXPECT_EQ(queue[0].queued_at, static_cast<uint64_t>(first_queued));

    // Without new usage of the tool it waits.
    ASSERT_EQ(error_of(w.upload()), "ok");
    EXPECT_EQ(w.requests("POST", kContent).size(), 1u);
    EXPECT_EQ(retry_list(w).size(), 1u);

    // New usage; the re-send fails and puts the item back as it was.
    w.clock.advance(std::chrono::hours(1));
    w.claude_session("s");
    w.scan();
    w.service->answer("POST", kContent, Answer::reply(500), 1);
    sync::Done failed = w.upload();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), api::ApiError(api::Retryable{"Quorvel had a problem (500).", std::nullopt}));
    EXPECT_EQ(w.pending_usage(), 0);  // the usage batch stays acknowledged
    queue = retry_list(w);
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].queued_at, static_cast<uint64_t>(first_queued));

    // The next usage brings it out again, after the usage batch.
    w.claude_session("s");
    w.scan();
    ASSERT_EQ(error_of(w.upload()), "ok");
    const auto all = w.service->requests();
    ASSERT_GE(all.size(), 2u);
    // The re-send follows the usage that released it, in a content document of its own.
    EXPECT_EQ(all[all.size() - 2].route, kIngest);
    EXPECT_EQ(all.back().route, kContent);
    EXPECT_EQ(Json::parse(all.back().body),
              (Json{{"schema", 1}, {"tool", "claude_code"}, {"items", Json::array({item_sent})}}));
    EXPECT_TRUE(retry_list(w).empty());
}

TEST(ContentRetry, AnItemQueuedADayAgoIsDroppedUnsent) {
    ServiceWorld w;
    w.claude_session("s", 1);
    w.scan();
    w.policy_and_classes();
    ask_again(w, "s prompt 0", 0);
    ASSERT_EQ(error_of(w.upload()), "ok");
    ASSERT_EQ(retry_list(w).size(), 1u);

    // Exactly 24 hours is already too old. The one content request counted below is the first
    // upload's.
    w.clock.advance(std::chrono::hours(24));
    w.claude_session("s");
    w.scan();
    ASSERT_EQ(error_of(w.upload()), "ok");
    EXPECT_EQ(w.requests("POST", kContent).size(), 1u);
    EXPECT_TRUE(retry_list(w).empty());
}

TEST(ContentRetry, AgeLimitAndAClockSetBack) {
    ServiceWorld w;
    w.policy_and_classes();
    const int64_t now = w.clock.now_ms();
    const int64_t day = 86'400'000;
    w.engine->state.with([&](sync::SyncState& s) {
        // An age of 86,400,000 ms is dropped and one of 86,399,999 ms is still sent. queued_at is
        // unsigned, so for the entry stamped an hour ahead a plain unsigned subtraction would wrap
        // round to an enormous age.
        s.content_retry = {
            queued(Tool::ClaudeCode, "at-the-limit", now - day),
            queued(Tool::Codex, "other-tool", now - 2 * day),
            queued(Tool::ClaudeCode, "just-younger", now - day + 1),
            // Queued while the clock read an hour later than it does now:
            // it counts as new, not as ancient, since its local row is gone.
            queued(Tool::ClaudeCode, "before-the-clock-went-back", now + 3'600'000),
        };
    });
    w.claude_session("s");
    w.scan();
    ASSERT_EQ(error_of(w.upload()), "ok");

    const auto sent = w.bodies("POST", kContent);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(item_ids(sent[0]), (std::vector<std::string>{"just-younger", "before-the-clock-went-back"}));
    // The other tool's entry waits for that tool's usage.
    const auto queue = retry_list(w);
    // The Codex entry is two days old and still in the list: age is looked at only for the tool
    // whose new usage releases its entries.
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].item.at("item_id"), "other-tool");
}

TEST(ContentRetry, ReSendsGoTwoHundredAtATime) {
    ServiceWorld w;
    w.policy_and_classes();
    const int64_t now = w.clock.now_ms();
    w.engine->state.with([&](sync::SyncState& s) {
        for (int i = 0; i < 450; ++i) s.content_retry.push_back(queued(Tool::ClaudeCode, "i" + std::to_string(i), now));
    });
    w.claude_session("s");
    w.scan();
    // The first chunk is taken; from then on the answer accounts for 200
    // items with one of them asked for once more. The second chunk passes,
    // the third (50 items) fails and goes back behind the one asked for.
    w.service->answer("POST", kContent, Answer::reply(200), 1);
    // 199 taken and one id make 200, which fits the second chunk of 200 and is wrong for the third
    // of 50.
    w.service->answer("POST", std::string(kContent) + "*",
                      Answer::reply(200, R"({"accepted":199,"retry_item_ids":["i250"]})"));
    sync::Done done = w.upload();
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), kFewerItems);

    const auto sent = w.bodies("POST", kContent);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].at("items").size(), 200u);
    EXPECT_EQ(sent[1].at("items").size(), 200u);
    EXPECT_EQ(sent[2].at("items").size(), 50u);
    EXPECT_EQ(sent[1].at("items").at(0).at("item_id"), "i200");
    const auto queue = retry_list(w);
    // "i250" and the 50 items of the failed chunk, i400 to i449, make 51. Chunks already accounted
    // for are not put back when a later one fails.
    ASSERT_EQ(queue.size(), 51u);
    EXPECT_EQ(queue.front().item.at("item_id"), "i250");
    EXPECT_EQ(queue[1].item.at("item_id"), "i400");
    EXPECT_EQ(queue.back().item.at("item_id"), "i449");
}

// Polls until `done` holds; false after a minute (a hang guard, not a timing).
bool within_a_minute(const std::function<bool()>& done) {
    // The upload runs in real time on the runtime, so the limit goes by the steady clock and not
    // by the world's clock, which stands still until it is advanced.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Makes the upload a coroutine without a result, which spawn turns into the Task<void> that
// engine.cycle takes. The engine is held by reference and must outlive the coroutine.
asio::awaitable<void> upload_as_a_cycle(sync::Engine& engine) {
    (void)co_await sync::upload_batches(engine, std::string(test::kToken));
}

// The sign-out aborts the running cycle at its wait for the re-send's
// answer: the entries taken out for it go back to the queue unchanged.
TEST(ContentRetry, ASignOutDuringAReSendPutsTheEntriesBack) {
    ServiceWorld w;
    w.policy_and_classes();
    const int64_t now = w.clock.now_ms();
    w.engine->state.with([&](sync::SyncState& s) {
        // The times of "a" and "b" differ, and the Codex entry stands between them, so a new stamp
        // or a changed order would show.
        s.content_retry = {queued(Tool::ClaudeCode, "a", now - 1000), queued(Tool::Codex, "other", now),
                           queued(Tool::ClaudeCode, "b", now)};
    });
    const auto before = retry_list(w);
    w.claude_session("s");
    w.scan();
    w.service->answer("POST", kContent, Answer::hanging());

    runtime::Task<void> cycle = runtime::spawn(w.rt.executor(), upload_as_a_cycle(*w.engine));
    // The join handle is taken before the task is moved into the engine. sign_out finds the task
    // there to abort it, while the test needs the handle to wait for its end.
    auto joined = cycle.join();
    w.engine->cycle.set(std::move(cycle));
    // The sign-out has to hit the wait for the answer. Once the service has the request, "a" and
    // "b" are out of the list and their return can be tested.
    ASSERT_TRUE(within_a_minute([&] { return !w.requests("POST", kContent).empty(); })) << "no re-send";
    EXPECT_EQ(item_ids(w.bodies("POST", kContent).at(0)), (std::vector<std::string>{"a", "b"}));
    sync::sign_out(*w.engine);
    // The list is read only after the cycle has ended, when the entries are back. `aborted` shows
    // that the sign-out ended it and not an answer.
    EXPECT_TRUE(w.run(std::move(joined)).aborted);

    const auto after = retry_list(w);
    ASSERT_EQ(after.size(), 3u);
    std::vector<std::string> ids;
    for (const auto& entry : after) ids.push_back(entry.item.at("item_id").get<std::string>());
    EXPECT_EQ(ids, (std::vector<std::string>{"other", "a", "b"})) << "the taken entries go back behind the rest";
    for (const auto& entry : after) {
        const auto& was =
            *std::find_if(before.begin(), before.end(), [&](const sync::RetryItem& e) { return e.item == entry.item; });
        EXPECT_EQ(entry.tool, was.tool);
        EXPECT_EQ(entry.queued_at, was.queued_at);
    }
}

TEST(ContentRetry, TheListKeepsTheNewest2000) {
    ServiceWorld w;
    w.policy_and_classes();
    const int64_t now = w.clock.now_ms();
    w.engine->state.with([&](sync::SyncState& s) {
        // These fill the list to its limit, and without Codex usage none of them is sent. The one
        // Claude Code item asked for again makes 2,001, so "c0" at the front, the oldest, is
        // dropped.
        for (int i = 0; i < 2000; ++i) s.content_retry.push_back(queued(Tool::Codex, "c" + std::to_string(i), now));
    });
    w.claude_session("s", 1);
    w.scan();
    const std::string again = ask_again(w, "s prompt 0", 0);
    ASSERT_EQ(error_of(w.upload()), "ok");

    const auto queue = retry_list(w);
    ASSERT_EQ(queue.size(), 2000u);
    EXPECT_EQ(queue.front().item.at("item_id"), "c1");
    EXPECT_EQ(queue.back().item.at("item_id"), again);
    EXPECT_EQ(queue.back().tool, Tool::ClaudeCode);
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel
