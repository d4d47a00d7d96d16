#include "app/insights/local_stats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "app/insights/local_time.hpp"
#include "collector/store.hpp"
#include "common/utc.hpp"
#include "support/local.hpp"
#include "support/store_test.hpp"
#include "support/testutil.hpp"

namespace ambrel::local_stats {
namespace AMBREL_TEST_LOCAL {

int64_t ms(const char* text) {
    const auto parsed = utc::parse_rfc3339(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(0);
}

// A store made by the collector's own open, filled by each test through SQL.
class LocalStats : public test::StoreTest {
protected:
    // One quarter-hour row whose counters all count as tokens.
    void usage(const std::string& tool, const std::string& session, const std::string& q, int64_t tokens,
               const std::string& model = "m") {
        exec("INSERT INTO usage_q(tool,session_id,q,model,tier,route,requests,input) VALUES ('" + tool + "','" +
             session + "','" + q + "','" + model + "','t','r',1," + std::to_string(tokens) + ")");
    }

    const ToolUsage& of(const std::array<ToolUsage, Tool::kCount>& all, Tool tool) { return all[tool.index()]; }
};

TEST_F(LocalStats, StoreWithoutUsageGivesThirteenZeroEntriesInToolOrder) {
    const auto all = tool_usage(db, ms("2026-03-08T10:00:00Z"), nullptr);
    ASSERT_EQ(all.size(), Tool::kCount);
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].tool, Tool::all()[i]);
        EXPECT_EQ(all[i].sessions_today, 0u);
        EXPECT_EQ(all[i].tokens_today, 0u);
        EXPECT_EQ(all[i].sessions_7d, 0u);
        EXPECT_EQ(all[i].tokens_7d, 0u);
    }
    EXPECT_EQ(all.front().tool.key(), "claude_code");
    EXPECT_EQ(all.back().tool.key(), "kiro");
}

// The quarter keyed at local midnight is today's; the one before it is not,
// whatever the zone's offset (a half-hour one too, and none meaning UTC).
TEST_F(LocalStats, TodayStartsAtTheLocalMidnightOfTheZone) {
    struct Case {
        const char* zone;  // null: UTC
        const char* now;
        const char* midnight;
        const char* quarter_before;
    };
    const std::vector<Case> cases = {
        {nullptr, "2026-07-01T12:00:00Z", "2026-07-01T00:00:00Z", "2026-06-30T23:45:00Z"},
        {"America/New_York", "2026-07-01T12:00:00Z", "2026-07-01T04:00:00Z", "2026-07-01T03:45:00Z"},
        {"America/New_York", "2026-01-15T03:00:00Z", "2026-01-14T05:00:00Z", "2026-01-14T04:45:00Z"},
        {"Asia/Kolkata", "2026-03-02T04:30:00Z", "2026-03-01T18:30:00Z", "2026-03-01T18:15:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone ? c.zone : "UTC") + " " + c.now);
        exec("DELETE FROM usage_q");
        usage("codex", "at-midnight", c.midnight, 10);
        usage("codex", "before", c.quarter_before, 100);
        const date::time_zone* zone = c.zone ? insights::zone_named(c.zone) : nullptr;
        ASSERT_TRUE(zone || !c.zone);
        const auto all = tool_usage(db, ms(c.now), zone);
        const ToolUsage& codex = of(all, Tool::Codex);
        EXPECT_EQ(codex.sessions_today, 1u);
        EXPECT_EQ(codex.tokens_today, 10u);
        EXPECT_EQ(codex.sessions_7d, 2u);
        EXPECT_EQ(codex.tokens_7d, 110u);
    }
}

// The 7-day start is taken to the second: a quarter that began before it is
// left out even though most of it lies inside the window, the next quarter
// counts, and a quarter that begins exactly at the start counts.
TEST_F(LocalStats, SevenDayStartIsTakenToTheSecond) {
    struct Case {
        const char* now;
        std::vector<const char*> counted, left_out;
    };
    const std::vector<Case> cases = {
        {"2026-03-08T10:20:30.999Z", {"2026-03-01T10:30:00Z", "2026-03-05T00:00:00Z"}, {"2026-03-01T10:15:00Z"}},
        {"2026-03-08T10:15:00.000Z", {"2026-03-01T10:15:00Z"}, {"2026-03-01T10:00:00Z"}},
        {"2026-03-08T10:15:00.001Z", {"2026-03-01T10:15:00Z"}, {"2026-03-01T10:00:00Z"}},
        {"2026-03-08T10:15:01.000Z", {"2026-03-01T10:30:00Z"}, {"2026-03-01T10:15:00Z"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now);
        exec("DELETE FROM usage_q");
        int n = 0;
        for (const char* q : c.counted) usage("gemini_cli", "in" + std::to_string(n++), q, 1);
        for (const char* q : c.left_out) usage("gemini_cli", "out" + std::to_string(n++), q, 1000);
        const auto all = tool_usage(db, ms(c.now), nullptr);
        const ToolUsage& gemini = of(all, Tool::GeminiCli);
        EXPECT_EQ(gemini.sessions_7d, c.counted.size());
        EXPECT_EQ(gemini.tokens_7d, c.counted.size());
    }
}

// Sessions are counted once per tool however many quarters, models or days
// they span; tokens are input, output and both cache writes; keys of no tool
// are ignored; a negative sum reads 0 and a sum past 64 bits stays at the
// top; a row whose own tokens overflow is left out, and a row without a
// session id counts its tokens only.
TEST_F(LocalStats, CountsDistinctSessionsPerToolAndSumsTheTokenColumns) {
    exec(R"(INSERT INTO usage_q(tool,session_id,q,model,tier,route,requests,input,output,cache_read,cw5,cw1h,reasoning)
VALUES
  ('claude_code','s1','2026-03-07T20:00:00Z','a','t','r',1, 1, 2, 1000, 4, 8, 1000),
  ('claude_code','s1','2026-03-08T01:00:00Z','a','t','r',1, 16, NULL, NULL, NULL, NULL, NULL),
  ('claude_code','s1','2026-03-08T01:00:00Z','b','t','r',1, 32, 0, 0, 0, 0, 0),
  ('claude_code','s1','2026-03-08T01:00:00Z','b','t2','r',1, 64, 0, 0, 0, 0, 0),
  ('claude_code','s2','2026-03-08T02:00:00Z','a','t','r',1, 128, 0, 0, 0, 0, 0),
  ('codex','s1','2026-03-08T03:00:00Z','a','t','r',1, 256, 0, 0, 0, 0, 0),
  ('not_a_tool','s9','2026-03-08T03:00:00Z','a','t','r',1, 512, 0, 0, 0, 0, 0),
  ('Codex','s9','2026-03-08T03:00:00Z','a','t','r',1, 512, 0, 0, 0, 0, 0),
  ('amp','s3','2026-03-08T04:00:00Z','a','t','r',1, 5, 0, 0, 0, 0, 0),
  ('amp','s4','2026-03-08T04:00:00Z','a','t','r',1, -50, 0, 0, 0, 0, 0),
  ('kiro','k1','2026-03-08T04:00:00Z','a','t','r',1, 9223372036854775807, 0, 0, 0, 0, 0),
  ('kiro','k2','2026-03-08T04:00:00Z','a','t','r',1, 10, 0, 0, 0, 0, 0),
  ('windsurf','w1','2026-03-08T04:00:00Z','a','t','r',1, 9223372036854775807, 1, 0, 0, 0, 0),
  ('copilot',NULL,'2026-03-08T04:00:00Z','a','t','r',1, 7, 0, 0, 0, 0, 0);)");
    const auto all = tool_usage(db, ms("2026-03-08T12:00:00Z"), nullptr);
    struct Expected {
        Tool tool;
        uint64_t sessions_today;
        uint64_t tokens_today;
        uint64_t sessions_7d;
        uint64_t tokens_7d;
    };
    const std::vector<Expected> expected = {
        {Tool::ClaudeCode, 2, 16 + 32 + 64 + 128, 2, 1 + 2 + 4 + 8 + 16 + 32 + 64 + 128},
        {Tool::Codex, 1, 256, 1, 256},
        {Tool::Amp, 2, 0, 2, 0},
        {Tool::Kiro, 2, 9223372036854775807u, 2, 9223372036854775807u},
        {Tool::Windsurf, 0, 0, 0, 0},
        {Tool::Copilot, 0, 7, 0, 7},
        {Tool::Cursor, 0, 0, 0, 0},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(std::string(e.tool.key()));
        const ToolUsage& u = of(all, e.tool);
        EXPECT_EQ(u.sessions_today, e.sessions_today);
        EXPECT_EQ(u.tokens_today, e.tokens_today);
        EXPECT_EQ(u.sessions_7d, e.sessions_7d);
        EXPECT_EQ(u.tokens_7d, e.tokens_7d);
    }
    // One window as read from the store: the tools with rows, in tool order.
    std::vector<std::string_view> tools;
    for (const ToolCount& c : local_usage_by_tool(db, "2026-03-08T00:00:00Z")) tools.push_back(c.tool.key());
    EXPECT_EQ(tools, (std::vector<std::string_view>{"claude_code", "codex", "copilot", "amp", "kiro"}));
}

// The query plan of every statement the connection holds prepared whose
// text names `table`, one detail line each.
std::vector<std::string> plans_naming(sqlite::Db& db, std::string_view table) {
    std::vector<std::string> texts, details;
    for (sqlite3_stmt* st = sqlite3_next_stmt(db.handle(), nullptr); st; st = sqlite3_next_stmt(db.handle(), st))
        if (std::string_view(sqlite3_sql(st)).find(table) != std::string_view::npos)
            texts.emplace_back(sqlite3_sql(st));
    for (const auto& text : texts) {
        auto plan = db.prepare("EXPLAIN QUERY PLAN " + text);
        EXPECT_TRUE(plan.ok()) << text;
        if (!plan.ok()) continue;
        for (auto row = plan->step(); row.ok() && *row; row = plan->step()) details.emplace_back(plan->text(3));
    }
    return details;
}

// Both windows are found through the index on the quarter-hour key (not by
// walking the whole table in key order), and each recent session's usage
// through the primary key of usage_hourly. The planner has no statistics in
// the store, so an empty one plans as a full one.
TEST_F(LocalStats, ReadingsUseTheStoreIndexes) {
    tool_usage(db, ms("2026-03-08T12:00:00Z"), nullptr);
    const auto usage = plans_naming(db, "FROM usage_q");
    ASSERT_FALSE(usage.empty());
    EXPECT_NE(std::find(usage.begin(), usage.end(), "SEARCH usage_q USING COVERING INDEX usage_q_time (q>?)"),
              usage.end())
        << ::testing::PrintToString(usage);
    for (const auto& line : usage) EXPECT_FALSE(line.starts_with("SCAN")) << line;

    ASSERT_TRUE(recent_rows(db).ok());
    const auto recent = plans_naming(db, "FROM usage_hourly");
    const auto by_key = std::count(recent.begin(), recent.end(),
                                   "SEARCH u USING INDEX sqlite_autoindex_usage_hourly_1 (tool=? AND session_id=?)");
    EXPECT_EQ(by_key, 2) << ::testing::PrintToString(recent);
}

// A store whose tables cannot be read gives zeros and no rows, never a
// partial answer taken from nowhere; `recent_rows` and `account_refs` say so.
TEST(LocalStatsBroken, UnreadableStore) {
    auto opened = sqlite::Db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY);
    ASSERT_TRUE(opened.ok());
    sqlite::Db db = std::move(opened).value();
    for (const ToolUsage& u : tool_usage(db, utc::now_ms(), nullptr)) {
        EXPECT_EQ(u.sessions_7d, 0u);
        EXPECT_EQ(u.tokens_7d, 0u);
    }
    EXPECT_TRUE(local_usage_by_tool(db, "2026-01-01T00:00:00Z").empty());
    const auto rows = recent_rows(db);
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().message, "no such table: sessions");
    const auto answer = recent_sessions(db);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().message, "no such table: sessions");
    const auto refs = account_refs(db, Tool::ClaudeCode, {"r1"});
    ASSERT_FALSE(refs.ok());
    EXPECT_EQ(refs.error().message, "no such table: sessions");
}

// The fields of each listed session and which sessions are listed at all.
TEST_F(LocalStats, RecentSessionsAnswer) {
    exec(R"(INSERT INTO sessions(tool,session_id,name,last_activity_at,is_subagent) VALUES
  ('claude_code','a','shop','2026-03-01T10:00:00.000Z',0),
  ('codex','b',NULL,'2026-03-02T09:00:00.000Z',NULL),
  ('claude_code','sub','shop','2026-03-03T00:00:00.000Z',1),
  ('gemini_cli','idle','x',NULL,0),
  ('no_such_tool','z','x','2026-03-02T10:00:00.000Z',0),
  ('copilot','neg','web "app"','2026-02-28T23:59:59.999Z',0);
INSERT INTO usage_hourly(tool,session_id,hour,model,tier,route,input,output,cache_read,cw5,cw1h,reasoning,version)
VALUES
  ('claude_code','a','2026-03-01T09:00:00Z','m1','t','r',50,30,9999,NULL,NULL,9999,1),
  ('claude_code','a','2026-03-01T10:00:00Z','m1','t','r',80,NULL,0,0,0,0,1),
  ('claude_code','a','2026-03-01T10:00:00Z','m2','t','r',100,0,0,40,30,0,1),
  ('codex','a','2026-03-01T10:00:00Z','m9','t','r',100000,0,0,0,0,0,1),
  ('claude_code','sub','2026-03-03T00:00:00Z','m1','t','r',7,0,0,0,0,0,1),
  ('copilot','neg','2026-02-28T23:00:00Z','g','t','r',-5,0,0,0,0,0,1);)");
    auto answer = recent_sessions(db);
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ(*answer, R"j([{"tool":"codex","project":"(no project)","model":"","tokens":0,)j"
                       R"("last_activity_at":"2026-03-02T09:00:00.000Z"},)"
                       R"({"tool":"claude_code","project":"shop","model":"m2","tokens":330,)"
                       R"("last_activity_at":"2026-03-01T10:00:00.000Z"},)"
                       R"({"tool":"copilot","project":"web \"app\"","model":"g","tokens":0,)"
                       R"("last_activity_at":"2026-02-28T23:59:59.999Z"}])");
    // m1 has more hourly rows but m2 the larger token total (170 to 160).
    auto rows = recent_rows(db);
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[1].model, "m2");
}

// More eligible sessions than the limit: the newest by their stored text,
// newest first, also when the store holds them oldest first; a row of an
// unknown tool among them leaves one place empty.
TEST_F(LocalStats, RecentSessionsKeepsTheNewestFifty) {
    std::string sql = "INSERT INTO sessions(tool,session_id,last_activity_at,is_subagent) VALUES ";
    for (int i = 0; i < 70; ++i) {
        const auto when = utc::format_ms(ms("2026-03-01T00:00:00Z") + int64_t{i} * 3'600'000);
        ASSERT_TRUE(when);
        if (i) sql += ",";
        sql += "('codex','s" + std::to_string(i) + "','" + *when + "'," + (i % 7 == 0 ? "1" : "0") + ")";
    }
    exec(sql);
    auto rows = recent_rows(db);
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    // 70 sessions, of which 10 are sub-agents (0, 7, ... 63): the 50 newest
    // of the other 60 run from s69 down to s12.
    ASSERT_EQ(rows->size(), static_cast<size_t>(kRecentLimit));
    std::vector<std::string> order;
    for (const auto& r : *rows) order.push_back(r.last_activity_at);
    EXPECT_TRUE(std::is_sorted(order.rbegin(), order.rend()));
    EXPECT_EQ(order.front(), "2026-03-03T21:00:00.000Z");  // s69
    EXPECT_EQ(order.back(), "2026-03-01T12:00:00.000Z");   // s12

    exec("UPDATE sessions SET tool = 'nope' WHERE session_id = 's68'");
    rows = recent_rows(db);
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(rows->size(), static_cast<size_t>(kRecentLimit - 1));
    EXPECT_EQ(rows->back().last_activity_at, "2026-03-01T12:00:00.000Z");
}

// Counts in `counter` the table reads of every statement the connection
// prepares from now on: none means the store was not touched.
void count_table_reads(sqlite::Db& db, int* counter) {
    sqlite3_set_authorizer(
        db.handle(),
        [](void* data, int action, const char*, const char*, const char*, const char*) {
            if (action == SQLITE_READ) ++*static_cast<int*>(data);
            return SQLITE_OK;
        },
        counter);
}

TEST_F(LocalStats, AccountRefs) {
    exec(R"(INSERT INTO sessions(tool,session_id,account_ref) VALUES
  ('claude_code','p1','personal-1'),
  ('claude_code','p2','personal-2'),
  ('claude_code','w1','work-1'),
  ('claude_code','n1',NULL),
  ('codex','c1','personal-1');)");
    struct Case {
        Tool tool;
        std::set<std::string> refs;
        std::set<std::string> sessions;
    };
    const std::vector<Case> cases = {
        {Tool::ClaudeCode, {"personal-1", "personal-2"}, {"p1", "p2"}},
        {Tool::ClaudeCode, {"personal-1", "missing"}, {"p1"}},
        {Tool::ClaudeCode, {""}, {}},
        {Tool::Codex, {"personal-1"}, {"c1"}},
        {Tool::Cursor, {"personal-1"}, {}},
    };
    // An empty set is answered without a statement; the first non-empty one
    // prepares its statement, which reads the table.
    int reads = 0;
    count_table_reads(db, &reads);
    auto none = account_refs(db, Tool::ClaudeCode, {});
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(reads, 0);
    ASSERT_TRUE(account_refs(db, Tool::ClaudeCode, {"personal-1"}).ok());
    EXPECT_GT(reads, 0);
    sqlite3_set_authorizer(db.handle(), nullptr, nullptr);

    for (const auto& c : cases) {
        auto found = account_refs(db, c.tool, c.refs);
        ASSERT_TRUE(found.ok()) << found.error().message;
        EXPECT_EQ(*found, c.sessions);
    }
}

// `collectorctl call recent_sessions` prints exactly the window's answer.
TEST_F(LocalStats, CollectorctlCallRecentSessions) {
    exec(R"(INSERT INTO sessions(tool,session_id,name,last_activity_at) VALUES
  ('claude_code','a','shop','2026-03-01T10:00:00.000Z'),
  ('amp','b',NULL,'2026-03-01T11:00:00.000Z');
INSERT INTO usage_hourly(tool,session_id,hour,model,tier,route,input,version) VALUES
  ('claude_code','a','2026-03-01T10:00:00Z','m1','t','r',42,1);)");
    const std::string expected =
        R"j([{"tool":"amp","project":"(no project)","model":"","tokens":0,"last_activity_at":"2026-03-01T11:00:00.000Z"},)j"
        R"({"tool":"claude_code","project":"shop","model":"m1","tokens":42,)"
        R"("last_activity_at":"2026-03-01T10:00:00.000Z"}])";
    auto answer = recent_sessions(db);
    ASSERT_TRUE(answer.ok());
    ASSERT_EQ(*answer, expected);

    const std::string ctl = test::shell_quote(test::program("collectorctl").string());
    const auto out = dir.path() / "out", err = dir.path() / "err";
    const std::string redirect = " >" + test::shell_quote(out.string()) + " 2>" + test::shell_quote(err.string());
    EXPECT_EQ(test::run(ctl + " call recent_sessions --data-dir " + test::shell_quote(dir.path().string()) + redirect),
              0);
    EXPECT_EQ(test::read_file(out), expected + "\n");
    EXPECT_EQ(test::read_file(err), "");

    test::TempDir empty;
    EXPECT_EQ(test::run(ctl + " call recent_sessions {} --data-dir " + test::shell_quote((empty / "none").string()) +
                        redirect),
              1);
    EXPECT_EQ(test::read_file(out), "");
    EXPECT_NE(test::read_file(err).find("Ambrel's local data couldn't be opened."), std::string::npos);
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::local_stats
