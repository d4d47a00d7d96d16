/*
 * Runs the overview command against small stores and compares its JSON answer, from one fully
 * worked answer to the totals of a scanned log folder. Arguments come from filter() or, when
 * malformed ones are wanted, as raw text; run() parses them and calls stats_overview with a zone
 * the test picks, so the machine's own zone plays no part. Rows must be in the store before run()
 * reads the data folder. Instants are milliseconds since 1970 in UTC, with `from` inside the range
 * and `to` outside it.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "app/generated_home.hpp"
#include "app/insights/filter.hpp"
#include "app/insights/stats_commands.hpp"
#include "app/insights/local_time.hpp"
#include "collector/collector.hpp"
#include "collector/store.hpp"
#include "common/utc.hpp"
#include "support/local.hpp"
#include "support/store_test.hpp"
#include "support/testutil.hpp"

namespace ambrel::insights {
namespace AMBREL_TEST_LOCAL {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int64_t kHour = 3'600'000;

// The text has to parse, because value() is taken without a check.
int64_t at(const char* text) { return utc::parse_rfc3339(text).value(); }

// EXPECT and not ASSERT, which needs a function returning void. An unknown name therefore marks
// the test as failed but still hands a null zone to the caller.
const date::time_zone* zone(const char* name) {
    const auto* z = zone_named(name);
    EXPECT_NE(z, nullptr) << name;
    return z;
}

// Without a tool the key is still written, as JSON null, and the project is null in every filter
// built here. The bounds are not checked, so a test can pass an empty or reversed range.
std::string filter(int64_t from, int64_t to, const char* tool = nullptr) {
    json f = {{"tool", tool ? json(tool) : json(nullptr)}, {"from", from}, {"to", to}, {"project", nullptr}};
    return json{{"filter", f}}.dump();
}

// A parse error and an error of the command itself leave by the same Result, so a caller sees one
// kind of failure whichever step refused the arguments.
Result<std::string> run(const fs::path& data_dir, const std::string& arguments, const date::time_zone* z) {
    auto a = args::Args::parse("stats_overview", arguments);
    if (!a.ok()) return std::move(a).error();
    return stats_overview(data_dir, *a, z);
}

class OverviewStore : public test::StoreTest {
protected:
    const fs::path& data_dir() const { return dir.path(); }
};

TEST_F(OverviewStore, GoldenAnswerInAHalfHourZone) {
    // Kolkata is 5:30 ahead of UTC: its hours begin on the half hour of UTC.
    exec(
        "INSERT INTO sessions(tool,session_id,name,started_at,last_activity_at) VALUES"
        "('claude_code','a','app','2024-05-01T09:00:00.000Z','2024-05-01T12:00:00.000Z'),"
        "('codex','c',NULL,NULL,NULL),('gemini_cli','g',NULL,NULL,NULL)");
    // Each row stands for the quarter hour that starts at q. The 10:00 row falls in the local hour
    // from 09:30 UTC, the 10:30 and 11:00 rows share the next one, and 11:45 falls in the hour
    // from 11:30. That gives three buckets with 2, 2 and 1 requests.
    exec(
        "INSERT INTO usage_q(tool,session_id,q,model,requests,input,output,cache_read,cw5,cw1h,reasoning) VALUES"
        "('claude_code','a','2024-05-01T10:00:00Z','claude-sonnet-4-5',2,1000000,100000,0,0,0,0),"
        "('claude_code','a','2024-05-01T11:45:00Z','claude-sonnet-4-5',1,0,0,1000000,0,0,0),"
        "('codex','c','2024-05-01T10:30:00Z','gpt-5',1,2000000,0,0,0,0,500),"
        "('gemini_cli','g','2024-05-01T11:00:00Z','mystery',1,100,0,0,0,0,0),"
        // Outside the window: only the latest activity sees it.
        "('codex','c','2024-04-01T10:30:00Z','gpt-5',1,5,0,0,0,0,0)");
    auto got = run(data_dir(), filter(at("2024-05-01T09:30:00Z"), at("2024-05-01T12:30:00Z")), zone("Asia/Kolkata"));
    ASSERT_TRUE(got.ok()) << got.error().message;
    // Tokens are input plus output and cache writes: the first bucket has 1000000 + 100000, while
    // the third, with cache reads alone, shows 0 tokens yet costs 0.3. The 500 reasoning tokens
    // are listed but not added to codex's 2000000. A model without a price puts its 100 tokens in
    // unpriced_tokens; its tool then costs null in the totals but 0 inside a bucket. The last
    // activity of claude_code is 12:00 from its session, later than its last row at 11:45.
    EXPECT_EQ(
        *got,
        R"({"cost_usd":7.3,"unpriced_tokens":100,)"
        R"("tokens":{"input":3000100,"output":100000,"cache_read":1000000,"cache_write":0,"reasoning":500},)"
        R"("sessions":3,"requests":5,"active_hours":3,"bucket":"hour","buckets":[)"
        R"({"start":1714555800000,"cost_usd":4.5,"tokens":1100000,"requests":2,"by_tool":{"claude_code":4.5}},)"
        R"({"start":1714559400000,"cost_usd":2.5,"tokens":2000100,"requests":2,"by_tool":{"codex":2.5,"gemini_cli":0}},)"
        R"({"start":1714563000000,"cost_usd":0.3,"tokens":0,"requests":1,"by_tool":{"claude_code":0.3}}],)"
        R"("by_tool":[)"
        R"({"tool":"claude_code","cost_usd":4.8,"tokens":1100000,"sessions":1,"requests":3,"active_hours":2,"cache_read":1000000},)"
        R"({"tool":"codex","cost_usd":2.5,"tokens":2000000,"sessions":1,"requests":1,"active_hours":1,"cache_read":0},)"
        R"({"tool":"gemini_cli","cost_usd":null,"tokens":100,"sessions":1,"requests":1,"active_hours":1,"cache_read":0}],)"
        R"("tools_detected":["claude_code","codex","gemini_cli"],)"
        R"("tools_last_active":{"claude_code":1714564800000,"codex":1714559400000,"gemini_cli":1714561200000}})");
}

// No rows are inserted, so the expected starts also show that buckets without usage are still
// listed. Up to 48 hours the buckets are hours, and one millisecond more turns them into days, the
// third of which then holds just that millisecond.
TEST_F(OverviewStore, BucketsFollowLocalTime) {
    const auto* berlin = zone("Europe/Berlin");
    const auto* havana = zone("America/Havana");
    struct Case {
        const char* name;
        const date::time_zone* zone;
        int64_t from, to;
        const char* bucket;
        std::vector<const char*> starts;  // UTC texts of every bucket start
    };
    const int64_t may1 = at("2024-04-30T22:00:00Z");  // local midnight in Berlin
    std::vector<const char*> hours48;
    std::vector<std::string> hour_texts;
    for (int h = 0; h < 48; ++h) hour_texts.push_back(utc::format_ms(may1 + h * kHour).value());
    // A second loop, since the pointers go into the strings of hour_texts: taking them while that
    // vector still grows could leave them dangling. For the same reason hour_texts has to outlive
    // the cases.
    for (const auto& t : hour_texts) hours48.push_back(t.c_str());
    const std::vector<Case> cases = {
        {"exactly two days from local midnight", berlin, may1, may1 + 48 * kHour, "hour", hours48},
        {"one ms more",
         berlin,
         may1,
         may1 + 48 * kHour + 1,
         "day",
         {"2024-04-30T22:00:00.000Z", "2024-05-01T22:00:00.000Z", "2024-05-02T22:00:00.000Z"}},
        {"today up to 13:20 local",
         berlin,
         may1,
         at("2024-05-01T11:20:00Z"),
         "hour",
         {"2024-04-30T22:00:00.000Z", "2024-04-30T23:00:00.000Z", "2024-05-01T00:00:00.000Z",
          "2024-05-01T01:00:00.000Z", "2024-05-01T02:00:00.000Z", "2024-05-01T03:00:00.000Z",
          "2024-05-01T04:00:00.000Z", "2024-05-01T05:00:00.000Z", "2024-05-01T06:00:00.000Z",
          "2024-05-01T07:00:00.000Z", "2024-05-01T08:00:00.000Z", "2024-05-01T09:00:00.000Z",
          "2024-05-01T10:00:00.000Z", "2024-05-01T11:00:00.000Z"}},
        // Seven local days across the change to summer time: 31 March has 23 hours.
        {"a week across the spring change",
         berlin,
         at("2024-03-25T23:00:00Z"),
         at("2024-04-01T08:00:00Z"),
         "day",
         {"2024-03-25T23:00:00.000Z", "2024-03-26T23:00:00.000Z", "2024-03-27T23:00:00.000Z",
          "2024-03-28T23:00:00.000Z", "2024-03-29T23:00:00.000Z", "2024-03-30T23:00:00.000Z",
          "2024-03-31T22:00:00.000Z"}},
        // Havana skips midnight on 10 March 2024: that day begins at 01:00.
        {"a change that skips midnight",
         havana,
         at("2024-03-09T05:00:00Z"),
         at("2024-03-12T04:00:00Z"),
         "day",
         {"2024-03-09T05:00:00.000Z", "2024-03-10T05:00:00.000Z", "2024-03-11T04:00:00.000Z"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = run(data_dir(), filter(c.from, c.to), c.zone);
        ASSERT_TRUE(got.ok()) << got.error().message;
        const auto answer = json::parse(*got);
        EXPECT_EQ(answer["bucket"], c.bucket);
        std::vector<std::string> starts;
        for (const auto& b : answer["buckets"]) starts.push_back(utc::format_ms(b["start"].get<int64_t>()).value());
        // Compared as UTC texts and as whole lists, so a missing, extra or shifted bucket shows up
        // as a readable time.
        EXPECT_EQ(starts, std::vector<std::string>(c.starts.begin(), c.starts.end()));
    }
}

// Two kinds of failure are kept apart: Refused for a well-formed range that holds no time, Invalid
// for arguments that do not decode. Just the first has a fixed text to compare.
TEST_F(OverviewStore, Refusals) {
    const auto* utc_zone = zone("UTC");
    struct Case {
        const char* name;
        fs::path data_dir;
        std::string arguments;
        ErrorKind kind;
        std::string text;  // empty: any text
    };
    test::TempDir missing;
    const std::vector<Case> cases = {
        {"empty range", data_dir(), filter(5, 5), ErrorKind::Refused, "The date range is empty."},
        {"reversed range", data_dir(), filter(6, 5), ErrorKind::Refused, "The date range is empty."},
        {"no filter", data_dir(), "{}", ErrorKind::Invalid, ""},
        {"fraction", data_dir(), R"({"filter":{"from":1.5,"to":9}})", ErrorKind::Invalid, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = run(c.data_dir, c.arguments, utc_zone);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().kind, c.kind);
        if (!c.text.empty()) { EXPECT_EQ(got.error().message, c.text); }
    }
    // The range 0 to 10 is valid, so the error can come from nothing but the absent folder.
    auto absent = run(missing.path() / "none", filter(0, 10), utc_zone);
    ASSERT_FALSE(absent.ok());
    EXPECT_EQ(absent.error().message, "Ambrel's local data couldn't be opened.");
    // Reading must not create a store as a side effect of failing to open one.
    EXPECT_FALSE(fs::exists(missing.path() / "none" / "collector.sqlite"));
}

// A generated Claude Code home, scanned to the end: the overview of all time
// counts exactly the tokens the generator says the logs hold.
TEST(StatsOverviewScan, GeneratedClaudeHomeAddsUpToItsTotals) {
    test::TempDir dir;
    const json generated = test::scan_generated_claude_home(dir.path(), 5);
    ASSERT_FALSE(generated.is_null());
    const json& totals = generated.at("totals");

    // The scan leaves its store in the "data" folder below the directory it was given. The widest
    // range keeps the result independent of the dates in the generated logs.
    auto got = run(dir / "data", filter(kEarliestInstant, kLatestInstant), zone("Europe/Berlin"));
    ASSERT_TRUE(got.ok()) << got.error().message;
    const auto answer = json::parse(*got);
    // The same sum as in the answer: cache writes of both kinds count as tokens, cache reads and
    // reasoning do not. Those two are compared on their own below.
    const int64_t want_tokens = totals.at("input").get<int64_t>() + totals.at("output").get<int64_t>() +
                                totals.at("cw5").get<int64_t>() + totals.at("cw1h").get<int64_t>();
    // With nothing generated, the sums below would agree at zero and prove nothing.
    ASSERT_GT(want_tokens, 0);
    ASSERT_EQ(answer["by_tool"].size(), 1u);
    const auto& claude = answer["by_tool"][0];
    EXPECT_EQ(claude["tool"], "claude_code");
    EXPECT_EQ(claude["tokens"], want_tokens);
    EXPECT_EQ(claude["requests"], totals.at("requests"));
    EXPECT_EQ(claude["cache_read"], totals.at("cache_read"));
    EXPECT_EQ(answer["tokens"]["input"], totals.at("input"));
    EXPECT_EQ(answer["tokens"]["output"], totals.at("output"));
    EXPECT_EQ(answer["tokens"]["cache_write"], totals.at("cw5").get<int64_t>() + totals.at("cw1h").get<int64_t>());
    EXPECT_EQ(answer["tokens"]["reasoning"], totals.at("reasoning"));
    // Adding up the buckets shows that no row is lost or counted twice between them, which the
    // totals alone would not reveal.
    int64_t bucket_tokens = 0;
    for (const auto& b : answer["buckets"]) bucket_tokens += b["tokens"].get<int64_t>();
    EXPECT_EQ(bucket_tokens, want_tokens);
    EXPECT_EQ(answer["bucket"], "day");
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::insights
