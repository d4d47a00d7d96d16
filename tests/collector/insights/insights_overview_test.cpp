/*
 * Checks the dashboard figures that overview() and last_active() derive from stored usage:
 * sessions, active hours, costs, time buckets and the latest activity of each tool. A test writes
 * rows by SQL through Store, reads them into a Data with load(), and then passes that Data with a
 * scope, a pricer and a calendar to overview(), mostly by way of compute(). Rows have to be
 * written before load(), since the figures come from the Data it returns. last_active() takes the
 * open connection as well as the Data, so its tests keep the Store alive until they have their
 * answer.
 */
#include "collector/insights/insights_overview.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "collector/store.hpp"
#include "common/utc.hpp"
#include "support/local.hpp"
#include "support/testutil.hpp"

namespace ambrel::insights {
namespace AMBREL_TEST_LOCAL {

constexpr int64_t kHour = 3'600'000;
constexpr int64_t kDay = 86'400'000;

int64_t at(const char* text) { return utc::parse_rfc3339(text).value(); }

// Rounds down for times before 1970 too, where integer division would round towards zero. With ms
// = -1 and an hour as unit the quotient is 0 and the remainder -1, so one unit is taken off and
// the result is -3,600,000, the start of the hour that holds the instant.
int64_t floor_to(int64_t ms, int64_t unit) { return (ms / unit - (ms % unit < 0 ? 1 : 0)) * unit; }

// UTC hours and days: the zone rules themselves are the application's and
// are tested there.
class UtcCalendar final : public LocalCalendar {
public:
    int64_t hour_start(int64_t ms) const override { return floor_to(ms, kHour); }
    int64_t day_start(int64_t ms) const override { return floor_to(ms, kDay); }
    // Adding a fixed 24 hours is right only because a UTC day has no clock changes; a calendar
    // with daylight saving could not step this way.
    int64_t next_day(int64_t start) const override { return start + kDay; }
};

// Whole dollars per million tokens, so that costs are easy to check by hand;
// gemini_cli's "mystery" model has no price.
const prices::PriceCard& card() {
    // Static, so the JSON is parsed once and the returned reference stays valid for every pricer
    // built from it. Example: 500 input tokens of gpt-5 cost 500 * 4 / 1,000,000 = 0.002 dollars.
    static const prices::PriceCard c = prices::PriceCard::from_json(R"({"prices": [
        {"provider": "anthropic", "model_id": "claude-sonnet-4-5", "input": 1, "output": 2, "cache_read": 1, "cache_write": 1},
        {"provider": "openai", "model_id": "gpt-5", "input": 4, "output": 8, "cache_read": 1}]})")
                                           .value();
    return c;
}

// Owns a temporary directory and the one connection that both writes the test rows and loads them.
// The SQL is put together from plain text without escaping, so a value that contains a single
// quote would break the statement.
class Store {
public:
    Store() {
        auto db = store::open(dir_.path());
        EXPECT_TRUE(db.ok());
        db_.emplace(std::move(db).value());
    }
    // A fatal assertion returns only from this function. The calling test runs on after a failed
    // statement, with the SQL text in the message to show which one it was.
    void exec(const std::string& sql) { ASSERT_TRUE(db_->exec(sql.c_str()).ok()) << sql; }
    // A usage row: tool, session, UTC bucket start, model, input, output, cache_read.
    void row(const char* tool, const char* session, const char* q, const char* model, int64_t input, int64_t output = 0,
             int64_t cache_read = 0, int64_t requests = 1) {
        exec("INSERT INTO usage_q(tool,session_id,q,model,requests,input,output,cache_read) VALUES('" +
             std::string(tool) + "','" + session + "','" + q + "','" + model + "'," + std::to_string(requests) + "," +
             std::to_string(input) + "," + std::to_string(output) + "," + std::to_string(cache_read) + ")");
    }
    // A null pointer becomes SQL NULL, so the optional arguments can be left out from the right.
    // started_at is never written here; tests that need it insert their sessions by hand.
    void session(const char* tool, const char* id, const char* parent = nullptr, const char* name = nullptr,
                 const char* last = nullptr) {
        auto text = [](const char* s) { return s ? "'" + std::string(s) + "'" : std::string("NULL"); };
        exec("INSERT INTO sessions(tool,session_id,parent_session_id,name,last_activity_at) VALUES('" +
             std::string(tool) + "','" + id + "'," + text(parent) + "," + text(name) + "," + text(last) + ")");
    }
    Data load(std::optional<Span> span = std::nullopt) { return Data::load(*db_, span).value(); }
    sqlite::Db& db() { return *db_; }

private:
    test::TempDir dir_;
    // Declared after dir_ so that it is destroyed first: the connection closes before the
    // directory object it lives in goes away. It is optional because the database can only be
    // opened in the constructor's body.
    std::optional<sqlite::Db> db_;
};

// Half-open: a row that starts exactly at to is outside. An absent tool or project means no filter
// on it, which lets a test write just {from, to}.
struct Window {
    int64_t from, to;
    std::optional<std::string> tool = std::nullopt;
    std::optional<std::string> project = std::nullopt;
};

// Puts the whole filter, tool and window included, into the matcher and leaves scope.tool unset.
// The matcher holds references to data and w, which is fine because the scope does not outlive
// this call.
Overview compute(const Data& data, const Window& w) {
    OverviewScope scope;
    scope.matches = [&](const Row& row) {
        if (w.tool && row.tool != *w.tool) return false;
        // A row stands for the 15 minutes from its start, so it counts as soon as that stretch
        // overlaps the window. For a window from 00:05, a row at 23:55 reaches 00:10 and is in,
        // while one at 23:50 ends exactly at 00:05 and is out.
        if (!(w.from < row.t + kBucketMs && row.t < w.to)) return false;
        if (!w.project) return true;
        // A session without a project key never matches a project filter; the key is tested before
        // it is read.
        const auto key = data.project_key(row.tool, row.session_id);
        return key && *key == *w.project;
    };
    scope.from = w.from;
    scope.to = w.to;
    prices::Pricer pricer(card());
    return overview(data, scope, pricer, UtcCalendar{});
}

std::vector<int64_t> starts(const Overview& o) {
    std::vector<int64_t> s;
    for (const auto& b : o.buckets) s.push_back(b.start);
    return s;
}

// The result points into o.tools and is valid only as long as o is. It is null when the tool has
// no line, so callers check it first.
const OverviewTool* tool_line(const Overview& o, std::string_view tool) {
    for (const auto& t : o.tools)
        if (t.tool == tool) return &t;
    return nullptr;
}

// Hours whose starts are not whole UTC hours (a zone 15 or 45 minutes off).
class OffsetCalendar final : public LocalCalendar {
public:
    explicit OffsetCalendar(int64_t offset) : offset_(offset) {}
    // Shifts into the zone, rounds down and shifts back. With an offset of 15 minutes, 00:10
    // becomes 23:55 of the day before, rounds to 23:00 and comes back as 23:15, while 00:15 starts
    // an hour of its own.
    int64_t hour_start(int64_t ms) const override { return floor_to(ms - offset_, kHour) + offset_; }
    int64_t day_start(int64_t ms) const override { return floor_to(ms - offset_, kDay) + offset_; }
    int64_t next_day(int64_t start) const override { return start + kDay; }

private:
    int64_t offset_;
};

// Active hours are the distinct local hours of the rows counted, whether the
// rows' times lie on the 15-minute grid or off it, inside the window or in a
// bucket that only reaches into it.
TEST(InsightsOverview, ActiveHoursAreTheDistinctLocalHoursOfTheRows) {
    Store store;
    const std::vector<const char*> times{"2024-04-30T23:50:00Z", "2024-05-01T00:00:00Z", "2024-05-01T00:10:00Z",
                                         "2024-05-01T00:15:00Z", "2024-05-01T00:44:59Z", "2024-05-01T00:45:00Z",
                                         "2024-05-01T01:07:00Z", "2024-05-01T01:14:00Z", "2024-05-02T13:30:00Z",
                                         "2024-05-02T13:31:00Z", "2024-05-02T23:59:00Z", "2024-05-09T10:00:00Z"};
    // The index spreads the rows over two tools (odd and even) and two session ids (multiples of
    // three and the rest), so neighbouring times often differ in tool or session while sharing an
    // hour.
    for (size_t i = 0; i < times.size(); ++i)
        store.row(i % 2 ? "codex" : "claude_code", i % 3 ? "a" : "b", times[i], "gpt-5", 10);
    const Data data = store.load();
    const int64_t from = at("2024-05-01T00:00:00Z"), to = at("2024-05-03T00:00:00Z");
    for (const int64_t offset : std::vector<int64_t>{0, 15 * 60'000, 45 * 60'000, -15 * 60'000}) {
        SCOPED_TRACE(offset);
        const OffsetCalendar calendar(offset);
        // The expected counts are worked out the plain way, by putting every hour start into a
        // set. The keys of by_tool are views of the rows' text and not copies, so data has to
        // outlive the map.
        std::set<int64_t> all;
        std::map<std::string_view, std::set<int64_t>> by_tool;
        data.rows.for_each([&](const Row& row) {
            if (!(from < row.t + kBucketMs && row.t < to)) return;
            all.insert(calendar.hour_start(row.t));
            by_tool[row.tool].insert(calendar.hour_start(row.t));
        });
        // Keeps the comparison from passing on next to nothing. With offset 0 the eleven rows in
        // the window fall into five hours, and with each of the other offsets into four.
        ASSERT_GE(all.size(), 4u);
        OverviewScope scope;
        scope.matches = [&](const Row& row) { return from < row.t + kBucketMs && row.t < to; };
        scope.from = from;
        scope.to = to;
        prices::Pricer pricer(card());
        const Overview o = overview(data, scope, pricer, calendar);
        EXPECT_EQ(o.active_hours, all.size());
        ASSERT_EQ(o.tools.size(), by_tool.size());
        for (const OverviewTool& t : o.tools) EXPECT_EQ(t.active_hours, by_tool[t.tool].size()) << t.tool;
    }
}

TEST(InsightsOverview, SessionsCountUnderTheirRootAndHoursOnce) {
    Store store;
    store.session("claude_code", "root");
    store.session("claude_code", "sub1", "root");
    store.session("claude_code", "sub2", "root");
    // The parent is named before its own session row is written, and quiet-root never gets a usage
    // row. The orphan's usage must still count under quiet-root, which makes it the second
    // claude_code session.
    store.session("claude_code", "orphan", "quiet-root");
    store.session("claude_code", "quiet-root");
    for (const char* q :
         {"2024-05-01T10:00:00Z", "2024-05-01T10:15:00Z", "2024-05-01T10:30:00Z", "2024-05-01T10:45:00Z"})
        store.row("claude_code", "root", q, "claude-sonnet-4-5", 1000);
    // The two sub-agents share the hour from 11:00, so together they add one active hour and no
    // session of their own.
    store.row("claude_code", "sub1", "2024-05-01T11:00:00Z", "claude-sonnet-4-5", 1000);
    store.row("claude_code", "sub2", "2024-05-01T11:15:00Z", "claude-sonnet-4-5", 1000);
    store.row("claude_code", "orphan", "2024-05-01T12:00:00Z", "claude-sonnet-4-5", 1000);
    // The same hour in another tool: once in the totals, once in each tool.
    store.row("codex", "c1", "2024-05-01T10:30:00Z", "gpt-5", 500, 0, 0, 3);
    const Data data = store.load();

    const Overview o = compute(data, {at("2024-05-01T00:00:00Z"), at("2024-05-02T00:00:00Z")});
    EXPECT_EQ(o.sessions, 3u);  // (claude, root), (claude, quiet-root), (codex, c1)
    // Hours 10, 11 and 12. Adding up the tools' own counts would give 4, because codex is also
    // active in the hour from 10:00.
    EXPECT_EQ(o.active_hours, 3u);
    EXPECT_EQ(o.requests, 10);
    ASSERT_EQ(o.tools.size(), 2u);
    EXPECT_EQ(o.tools[0].tool, "claude_code");
    EXPECT_EQ(o.tools[0].sessions, 2u);
    EXPECT_EQ(o.tools[0].active_hours, 3u);
    EXPECT_EQ(o.tools[0].tokens, 7000);
    EXPECT_EQ(o.tools[1].tool, "codex");
    EXPECT_EQ(o.tools[1].sessions, 1u);
    EXPECT_EQ(o.tools[1].active_hours, 1u);
    EXPECT_EQ(o.tools[1].requests, 3);
    EXPECT_TRUE(o.hourly);
    ASSERT_EQ(o.buckets.size(), 24u);
    const auto& ten = o.buckets[10];
    // Four root rows of 1000 tokens and the codex row of 500; the requests are likewise 4 * 1 + 3
    // = 7.
    EXPECT_EQ(ten.tokens, 4500);
    EXPECT_EQ(ten.requests, 7);
    // Buckets split by tool hold dollars and not tokens: 4000 input tokens at 1 dollar per million
    // make 0.004, and 500 at 4 dollars make 0.002.
    EXPECT_DOUBLE_EQ(ten.by_tool.at("claude_code"), 0.004);
    EXPECT_DOUBLE_EQ(ten.by_tool.at("codex"), 0.002);
}

// Many sessions whose rows take turns (each root with a sub-agent, both
// met again later) count once each under their root, per tool and in all:
// the roots are met far more often than there are roots.
TEST(InsightsOverview, InterleavedSessionsCountOnceUnderTheirRoots) {
    Store store;
    constexpr int kRoots = 1500;
    // A recursive query that yields the numbers 0 to kRoots - 1. It is put in front of each
    // insert, so one statement writes a row for every root.
    const std::string n =
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " + std::to_string(kRoots) + ") ";
    store.exec("BEGIN");
    store.exec(n + "INSERT INTO sessions(tool,session_id) SELECT 'claude_code', 'r' || i FROM n");
    store.exec(
        n + "INSERT INTO sessions(tool,session_id,parent_session_id) SELECT 'claude_code', 's' || i, 'r' || i FROM n");
    // Two rounds, each a row of every root then of its sub-agent, and codex
    // rows of a session per ten roots in between.
    for (const char* q : {"2024-05-01T10:00:00Z", "2024-05-01T11:00:00Z"}) {
        const std::string when = "'" + std::string(q) + "'";
        // ORDER BY i, k is what makes the sessions take turns: the rows go in as r0, s0, c0, r1,
        // s1, c0 and so on. Without it the three parts of the union could be inserted one after
        // another. The integer division i / 10 gives roots 0 to 9 the same codex session c0.
        store.exec(
            n + "INSERT INTO usage_q(tool,session_id,q,model,requests,input) SELECT tool, id, " + when +
            ", 'gpt-5', 1, 10 FROM (SELECT i, 0 AS k, 'claude_code' AS tool, 'r' || i AS id FROM n UNION ALL "
            "SELECT i, 1, 'claude_code', 's' || i FROM n UNION ALL SELECT i, 2, 'codex', 'c' || (i / 10) FROM n) "
            "ORDER BY i, k");
    }
    store.exec("COMMIT");
    const Data data = store.load();
    const Overview o = compute(data, {at("2024-05-01T00:00:00Z"), at("2024-05-02T00:00:00Z")});
    ASSERT_EQ(o.tools.size(), 2u);
    EXPECT_EQ(o.tools[0].sessions, static_cast<uint64_t>(kRoots));
    EXPECT_EQ(o.tools[1].sessions, static_cast<uint64_t>(kRoots / 10));
    // Codex sessions have no row in the sessions table and count as themselves, so 1500 roots and
    // 150 codex sessions make 1650. The 1500 sub-agents add nothing.
    EXPECT_EQ(o.sessions, static_cast<uint64_t>(kRoots + kRoots / 10));
    // Two rounds of three rows per root (root, sub-agent, codex) with one request each: 9000.
    EXPECT_EQ(o.requests, 6 * kRoots);
}

// A scope's tool and window count the rows a matcher of the same tool and
// window would, and a matcher only narrows them: one that takes every row
// still counts the window's only.
TEST(InsightsOverview, TheScopesToolAndWindowCountAsAMatcherWould) {
    Store store;
    store.session("claude_code", "a", nullptr, "alpha");
    store.session("codex", "c", nullptr, "beta");
    // The times sit on the edges of the first window. The row at 23:45 on 30 April ends exactly at
    // its start and the one at 00:00 on 3 May begins exactly at its end, so both are out and three
    // rows per tool remain.
    for (const char* q : {"2024-04-30T23:45:00Z", "2024-05-01T00:00:00Z", "2024-05-01T13:30:00Z",
                          "2024-05-02T23:45:00Z", "2024-05-03T00:00:00Z", "2024-05-09T10:00:00Z"}) {
        store.row("claude_code", "a", q, "claude-sonnet-4-5", 100, 10, 5);
        store.row("codex", "c", q, "gpt-5", 200, 20, 0, 2);
    }
    const Data data = store.load();
    struct Case {
        const char* from;
        const char* to;
        std::optional<std::string> tool;
        std::optional<std::string> project;
    };
    // The second window cuts into buckets at both ends, yet counts the same three rows per tool as
    // the first. The gemini_cli case has no rows at all, and the last one asks for a project that
    // belongs to the other tool, so nothing matches there either.
    const std::vector<Case> cases{
        {"2024-05-01T00:00:00Z", "2024-05-03T00:00:00Z", std::nullopt, std::nullopt},
        {"2024-05-01T00:10:00Z", "2024-05-02T23:50:00Z", std::nullopt, std::nullopt},
        {"2024-05-01T00:00:00Z", "2024-05-10T00:00:00Z", "codex", std::nullopt},
        {"2024-04-01T00:00:00Z", "2024-06-01T00:00:00Z", "gemini_cli", std::nullopt},
        {"2024-04-01T00:00:00Z", "2024-06-01T00:00:00Z", std::nullopt, "alpha"},
        {"2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z", "codex", "alpha"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " " + c.to + " " + c.tool.value_or("-") + " " + c.project.value_or("-"));
        const Window w{at(c.from), at(c.to), c.tool, c.project};
        // The reference answer has its filter entirely in the matcher. Comparing the JSON text
        // checks totals, buckets and tool lines in one go.
        const std::string by_matcher = overview_json(compute(data, w), data.tools);
        // The same filter again, now with the tool and the window in the scope's own fields. A
        // matcher is set only for a project; otherwise it stays empty, which must mean that no row
        // is turned away by it.
        OverviewScope scope;
        if (c.tool) scope.tool = *c.tool;
        if (c.project)
            scope.matches = [&](const Row& row) {
                const auto key = data.project_key(row.tool, row.session_id);
                return key && *key == *c.project;
            };
        scope.from = w.from;
        scope.to = w.to;
        prices::Pricer pricer(card());
        EXPECT_EQ(overview_json(overview(data, scope, pricer, UtcCalendar{}), data.tools), by_matcher);
        // The matcher set next takes every row and would replace the project filter, so the
        // comparison no longer holds for those cases.
        if (c.project) continue;
        scope.matches = [](const Row&) { return true; };
        EXPECT_EQ(overview_json(overview(data, scope, pricer, UtcCalendar{}), data.tools), by_matcher);
    }
}

TEST(InsightsOverview, UnpricedRowsShowAsNullAndZero) {
    Store store;
    store.row("claude_code", "a", "2024-05-01T10:00:00Z", "claude-sonnet-4-5", 1'000'000, 500'000);
    store.row("gemini_cli", "g", "2024-05-01T10:00:00Z", "mystery", 300);
    store.row("gemini_cli", "g", "2024-05-01T11:00:00Z", "mystery", 200, 100);
    // Only cache reads and no price: no cost and no unpriced tokens.
    store.row("gemini_cli", "g", "2024-05-01T12:00:00Z", "mystery", 0, 0, 999);
    const Data data = store.load();

    const Overview o = compute(data, {at("2024-05-01T10:00:00Z"), at("2024-05-01T13:00:00Z")});
    // One million input tokens at 1 dollar and half a million output tokens at 2 dollars give
    // exactly 2.0. The unpriced tokens are 300 from the first mystery row and 200 + 100 from the
    // second.
    EXPECT_EQ(o.money.cost_usd(), 2.0);
    EXPECT_EQ(o.money.unpriced_tokens, 600);
    const auto* gemini = tool_line(o, "gemini_cli");
    ASSERT_NE(gemini, nullptr);
    EXPECT_EQ(gemini->money.cost_usd(), std::nullopt);
    EXPECT_EQ(gemini->cache_read, 999);
    ASSERT_EQ(o.buckets.size(), 3u);
    EXPECT_EQ(o.buckets[0].money.cost_usd(), 2.0);
    // The map of costs by tool has no null: a tool with only unpriced rows still gets an entry,
    // with 0. Its own line above says null, so the two have to be read together.
    EXPECT_EQ(o.buckets[0].by_tool.at("gemini_cli"), 0.0);
    EXPECT_EQ(o.buckets[1].money.cost_usd(), std::nullopt);  // only unpriced rows
    EXPECT_EQ(o.buckets[1].by_tool.at("gemini_cli"), 0.0);
    EXPECT_EQ(o.buckets[2].money.cost_usd(), 0.0);  // cache reads alone
    EXPECT_EQ(o.buckets[2].money.unpriced_tokens, 0);
}

TEST(InsightsOverview, BucketRules) {
    Store store;
    // Every time below is counted in days from this midnight, which keeps the expected bucket
    // starts simple sums.
    const int64_t day0 = at("2020-01-01T00:00:00Z");
    const std::string day50 = utc::format_ms(day0 + 50 * kDay).value();
    const std::string day2100 = utc::format_ms(day0 + 2100 * kDay + 5 * kHour).value();
    const std::string day2400 = utc::format_ms(day0 + 2400 * kDay).value();
    store.row("codex", "s", day50.c_str(), "gpt-5", 1);
    store.row("codex", "s", day2100.c_str(), "gpt-5", 1);
    store.row("codex", "s", day2400.c_str(), "gpt-5", 1);
    // A bucket written off the quarter-hour grid that overlaps a window from 00:05.
    store.row("codex", "late", "2019-12-31T23:55:00Z", "gpt-5", 7);
    const Data data = store.load();
    // The Store is a temporary and is gone after this line, so the Data has to stand on its own
    // without the connection it was read from.
    const Data empty = Store().load();

    struct Case {
        const char* name;
        // A reference, so data and empty must both outlive the list of cases.
        const Data& data;
        Window window;
        bool hourly;
        size_t count;
        std::optional<int64_t> first, last;
    };
    const int64_t d400 = 400 * kDay;
    // Up to 48 hours long, a window gets hourly buckets; one millisecond more switches to days.
    // Both ends count by the bucket they touch: 400 days from 01:00 on day 0 run to 01:00 on day
    // 400, which makes 401 days. Past 400 days the line starts at the first row inside the window,
    // so days 50 to 410 give 361 buckets.
    const std::vector<Case> cases = {
        {"exactly two days gives hours", empty, {day0, day0 + 2 * kDay}, true, 48, day0, day0 + 47 * kHour},
        {"one ms more gives days", empty, {day0, day0 + 2 * kDay + 1}, false, 3, day0, day0 + 2 * kDay},
        {"an hour window mid-hour starts before from",
         empty,
         {day0 + 90'000, day0 + kHour + 1},
         true,
         2,
         day0,
         day0 + kHour},
        {"400 days start at the day of from",
         data,
         {day0 + kHour, day0 + kHour + d400},
         false,
         401,
         day0,
         day0 + 400 * kDay},
        {"400 days and 1 ms start at the first data",
         data,
         {day0 + 10 * kDay, day0 + 10 * kDay + d400 + 1},
         false,
         361,
         day0 + 50 * kDay,
         day0 + 410 * kDay},
        {"the same over no data: the day of to",
         empty,
         {day0 + 10 * kDay, day0 + 10 * kDay + d400 + 1},
         false,
         1,
         day0 + 410 * kDay,
         day0 + 410 * kDay},
        {"none when to is a midnight",
         empty,
         {day0 + 10 * kDay - 1, day0 + 410 * kDay},
         false,
         0,
         std::nullopt,
         std::nullopt},
        {"2000 premade days, then only days with rows",
         data,
         {day0 + 50 * kDay, day0 + 2550 * kDay},
         false,
         2002,
         day0 + 50 * kDay,
         day0 + 2400 * kDay},
        {"a row before the first bucket is raised to it",
         data,
         {day0 + 5 * 60'000, day0 + 3 * kDay},
         false,
         3,
         day0,
         day0 + 2 * kDay},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Overview o = compute(c.data, c.window);
        EXPECT_EQ(o.hourly, c.hourly);
        const auto s = starts(o);
        // Fatal on purpose: with a wrong count, front() and back() below could be called on an
        // empty list. The case that expects no buckets leaves first and last unset for the same
        // reason.
        ASSERT_EQ(s.size(), c.count);
        if (c.first) { EXPECT_EQ(s.front(), *c.first); }
        if (c.last) { EXPECT_EQ(s.back(), *c.last); }
        EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
    }
    // The raised row lands in the first day's bucket.
    const Overview raised = compute(data, {day0 + 5 * 60'000, day0 + 3 * kDay});
    // The row at 23:55 belongs to the last day of 2019, which has no bucket in this window. Its 7
    // tokens, a number no other row has, show that it was counted in the first bucket and not
    // dropped.
    EXPECT_EQ(raised.buckets[0].tokens, 7);
    // Beyond the premade 2000 days, only the two days with rows.
    const Overview capped = compute(data, {day0 + 50 * kDay, day0 + 2550 * kDay});
    // The last premade day is 50 + 1999 = 2049. The next bucket jumps to day 2100 and starts at
    // its midnight although the row is from 05:00.
    EXPECT_EQ(capped.buckets[1999].start, day0 + 2049 * kDay);
    EXPECT_EQ(capped.buckets[2000].start, day0 + 2100 * kDay);
    EXPECT_EQ(capped.buckets[2000].tokens, 1);
}

TEST(InsightsOverview, NoMatchingRowsStillNamesTheTools) {
    Store store;
    store.session("codex", "c1", nullptr, nullptr, "2024-06-01T08:00:00.000Z");
    store.row("codex", "c1", "2024-05-01T10:00:00Z", "gpt-5", 10);
    store.row("claude_code", "a", "2024-05-02T10:00:00Z", "claude-sonnet-4-5", 10);
    const Data data = store.load();
    const int64_t from = at("2024-01-01T00:00:00Z");
    Overview o = compute(data, {from, from + 3 * kHour});
    // overview() is followed by a separate call for the latest activity, which has to be stored in
    // the result before the JSON is written. Codex shows its session's time on 1 June, later than
    // its only row on 1 May.
    o.last_active = last_active(store.db(), data, std::nullopt, std::nullopt).value();
    // The whole text is compared, so the order of the keys counts as well. The window holds no
    // rows, hence three empty hours and an empty by_tool, and the cost is 0 and not null because
    // nothing unpriced was used.
    EXPECT_EQ(overview_json(o, data.tools),
              "{\"cost_usd\":0,\"unpriced_tokens\":0,\"tokens\":{\"input\":0,\"output\":0,\"cache_read\":0,"
              "\"cache_write\":0,\"reasoning\":0},\"sessions\":0,\"requests\":0,\"active_hours\":0,\"bucket\":\"hour\","
              "\"buckets\":[{\"start\":1704067200000,\"cost_usd\":0,\"tokens\":0,\"requests\":0,\"by_tool\":{}},"
              "{\"start\":1704070800000,\"cost_usd\":0,\"tokens\":0,\"requests\":0,\"by_tool\":{}},"
              "{\"start\":1704074400000,\"cost_usd\":0,\"tokens\":0,\"requests\":0,\"by_tool\":{}}],"
              "\"by_tool\":[],\"tools_detected\":[\"claude_code\",\"codex\"],"
              "\"tools_last_active\":{\"claude_code\":1714644000000,\"codex\":1717228800000}}");
}

// The latest activity of the sessions, found through the indexes by tool and
// time, is that of every session read: a time written with an offset whose
// text sorts a day early, a last activity that is not a time (the start
// counts), a session with a column of another type (left out), a tool whose
// sessions have no times. The same without the indexes (a store before them).
TEST(InsightsOverview, LatestSessionActivityAsEverySessionGivesIt) {
    Store store;
    // w2 is 22:00 UTC on 1 May, later than w1 although its text sorts first. a3 works the other
    // way round: its text sorts last, but it is 23:10 UTC and loses to the 23:30 of a2. The
    // September times belong to sessions that are left out and would win if they were not.
    store.exec(
        "INSERT INTO sessions(tool,session_id,started_at,last_activity_at,name) VALUES"
        "('codex','w1','2024-05-01T09:00:00Z','2024-05-01T10:00:00Z',NULL),"
        "('codex','w2',NULL,'2024-04-30T23:00:00-23:00',NULL),"
        "('codex','w3','2024-04-01T00:00:00Z','2024-04-29T00:00:00Z',NULL),"
        "('claude_code','a1','2024-05-01T09:00:00Z','2024-05-01T10:00:00Z',NULL),"
        "('claude_code','a2','2024-05-01T23:30:00Z','not a time',NULL),"
        "('claude_code','a3','2024-05-02T00:10:00+01:00',NULL,NULL),"
        "('claude_code','a4','2024-05-01T00:00:00Z','2024-09-01T00:00:00Z',X'00'),"
        "('claude_code','a5','2024-05-01T00:00:00Z',X'32303234',NULL),"
        "('gemini_cli','g1',NULL,NULL,'x'),"
        "('cline','b1',X'37','2024-09-01T00:00:00Z',NULL)");
    const std::map<std::string_view, int64_t> want = {{"claude_code", at("2024-05-01T23:30:00Z")},
                                                      {"codex", at("2024-05-01T22:00:00Z")}};
    // The order matters: the indexes are dropped in the second round and not made again, so the
    // indexed round has to come first.
    for (const bool indexed : {true, false}) {
        SCOPED_TRACE(indexed ? "indexed" : "no indexes");
        if (!indexed) store.exec("DROP INDEX sessions_tool_last; DROP INDEX sessions_tool_started");
        // The span is a single millisecond in 1970 and the store has no usage rows, so the times
        // can only come from the sessions in the store. gemini_cli is listed as a tool but has no
        // time, while cline, whose only session is left out, is missing from both.
        const Data data = Data::load(store.db(), Span{0, 1}, Data::SessionSet::of_rows).value();
        EXPECT_EQ(data.tools, (std::vector<std::string>{"claude_code", "codex", "gemini_cli"}));
        EXPECT_EQ(last_active(store.db(), data, std::nullopt, std::nullopt).value(), want);
        EXPECT_EQ(last_active(store.db(), data, "codex", std::nullopt).value(),
                  (std::map<std::string_view, int64_t>{{"codex", want.at("codex")}}));
        // Every session read, as before: the same answer.
        const Data every = Data::load(store.db(), Span{0, 1}).value();
        std::map<std::string_view, int64_t> walked;
        // A session counts with its last activity, or with its start when it has none. The first
        // time found for a tool is compared with itself, so the maximum starts from a real time
        // and not from 0.
        for (const auto& [key, s] : every.sessions)
            if (const auto when = s.last ? s.last : s.started)
                walked[key.tool] = std::max(walked.count(key.tool) ? walked[key.tool] : *when, *when);
        EXPECT_EQ(walked, want);
    }
}

TEST(InsightsOverview, LatestActivityIgnoresTheWindow) {
    Store store;
    store.session("codex", "c1", nullptr, "app", "2024-06-01T08:00:00.000Z");
    store.session("codex", "c2", nullptr, "other");
    store.session("codex", "c2sub", "c2");
    store.row("codex", "c1", "2024-05-01T10:00:00Z", "gpt-5", 10);
    store.row("codex", "c2sub", "2024-07-01T10:00:00Z", "gpt-5", 10);
    store.row("claude_code", "a", "2024-05-02T10:00:00Z", "claude-sonnet-4-5", 10);
    // Written with an offset: its text sorts a day before its instant.
    store.row("gemini_cli", "g", "2024-05-02T23:30:00-05:00", "gemini-2.5-pro", 10);
    store.row("gemini_cli", "g", "2024-05-03T00:15:00Z", "gemini-2.5-pro", 10);

    struct Case {
        const char* name;
        std::optional<std::string_view> tool, project;
        std::map<std::string_view, int64_t> want;
    };
    const std::vector<Case> cases = {
        {"all",
         std::nullopt,
         std::nullopt,
         {{"claude_code", at("2024-05-02T10:00:00Z")},
          {"codex", at("2024-07-01T10:00:00Z")},
          {"gemini_cli", at("2024-05-03T04:30:00Z")}}},
        {"a tool", "claude_code", std::nullopt, {{"claude_code", at("2024-05-02T10:00:00Z")}}},
        // The session's last activity wins over its earlier rows.
        {"a project", std::nullopt, "app", {{"codex", at("2024-06-01T08:00:00Z")}}},
        // A sub-agent's row counts under its root's project.
        {"a sub-agent's project", "codex", "other", {{"codex", at("2024-07-01T10:00:00Z")}}},
        {"nothing", "cline", std::nullopt, {}},
    };
    // Whichever rows the data set holds, the answer is the same: all of them,
    // a window before, between and after the rows, one holding nothing.
    const std::vector<std::optional<Span>> spans = {
        std::nullopt,
        Span{at("2024-01-01T00:00:00Z"), at("2024-02-01T00:00:00Z")},
        Span{at("2024-05-02T00:00:00Z"), at("2024-05-03T00:00:00Z")},
        Span{at("2024-05-03T00:00:00Z"), at("2024-05-04T00:00:00Z")},
        Span{at("2024-06-15T00:00:00Z"), at("2024-08-01T00:00:00Z")},
        Span{at("2025-01-01T00:00:00Z"), at("2025-01-02T00:00:00Z")},
    };
    for (const auto& span : spans) {
        SCOPED_TRACE(span ? std::to_string(span->from) : std::string("all rows"));
        const Data data = store.load(span);
        EXPECT_EQ(data.tools, (std::vector<std::string>{"claude_code", "codex", "gemini_cli"}));
        // The expected times are the same for each span, which means last_active() may not rely on
        // the loaded rows alone: with the span in 2025 there are none. An unknown tool gives an
        // empty map and not an error.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(last_active(store.db(), data, c.tool, c.project).value(), c.want);
        }
    }
    // A tool filter narrows the lines, not the tools list.
    const Data data = store.load();
    // The claude_code row of 2 May lies in this window too, so only the tool filter keeps it out
    // of the lines.
    const Overview o = compute(data, {at("2024-05-01T00:00:00Z"), at("2024-05-03T00:00:00Z"), "codex"});
    ASSERT_EQ(o.tools.size(), 1u);
    EXPECT_EQ(o.tools[0].tool, "codex");
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::insights
