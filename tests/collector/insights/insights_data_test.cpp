#include "collector/insights/insights.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "collector/store.hpp"
#include "common/utc.hpp"
#include "support/local.hpp"
#include "support/store_connections.hpp"
#include "support/store_test.hpp"
#include "support/testutil.hpp"

namespace ambrel::insights {
namespace AMBREL_TEST_LOCAL {

using test::TempDir;

int64_t at(const char* text) { return utc::parse_rfc3339(text).value(); }

// A store made by the engine in a temp dir, filled by SQL.
class InsightsStore : public test::StoreTest {
protected:
    Data load(std::optional<Span> span = std::nullopt) {
        sqlite::Db reader = test::store_reader(dir.path());
        auto data = Data::load(reader, span);
        EXPECT_TRUE(data.ok()) << data.error().message;
        // The connection is left outside any transaction.
        EXPECT_TRUE(sqlite3_get_autocommit(reader.handle()));
        return data.ok() ? std::move(data).value() : Data{};
    }
};

// Copies keep their bytes where they were put, through new blocks, a copy
// larger than a block, and moves of the arena; allocations keep their
// alignment.
TEST(ByteArena, CopiesStayPutAcrossBlocksAndMoves) {
    ByteArena arena;
    std::vector<std::pair<std::string_view, std::string>> kept;
    const auto put = [&](std::string text) { kept.emplace_back(arena.copy(text), std::move(text)); };
    for (int i = 0; i < 20'000; ++i) put(std::string(static_cast<size_t>(i % 700), static_cast<char>('a' + i % 26)));
    put(std::string(size_t{9} << 20, 'x'));  // more than a block
    put("after");
    put("");
    for (size_t align : {size_t{8}, size_t{64}, size_t{4096}}) {
        arena.copy("odd");
        EXPECT_EQ(reinterpret_cast<uintptr_t>(arena.allocate(24, align)) % align, 0u) << align;
    }
    ByteArena moved(std::move(arena));
    ByteArena assigned;
    assigned.copy("to be given back");
    assigned = std::move(moved);
    for (const auto& [view, text] : kept) ASSERT_EQ(view, text);
}

// A data set moved into another keeps its sessions and texts: they live in
// memory that moves with it.
TEST_F(InsightsStore, AMovedDataSetKeepsItsSessions) {
    exec(
        "INSERT INTO sessions(tool,session_id,parent_session_id,name) VALUES('codex','sub','top',NULL),"
        "('codex','top',NULL,'proj')");
    exec("INSERT INTO usage_q(tool,session_id,q,requests,input) VALUES('codex','sub','2024-05-02T10:00:00Z',1,1)");
    std::vector<Data> sets;
    for (int i = 0; i < 8; ++i) sets.push_back(load());  // moved as the vector grows
    Data data = load(Span{0, 1});
    data = std::move(sets[3]);
    sets.clear();
    EXPECT_EQ(data.sessions.size(), 2u);
    EXPECT_EQ(data.root("codex", "sub"), "top");
    EXPECT_EQ(data.project_key("codex", "sub"), std::optional<std::string_view>("proj"));
    const std::vector<Row> rows = data.rows.list();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].session_id, "sub");
    EXPECT_EQ(data.session(rows[0].tool, rows[0].session_id)->parent, std::optional<std::string_view>("top"));
}

TEST_F(InsightsStore, EmptyStoreGivesAnEmptyDataSet) {
    Data data = load();
    EXPECT_TRUE(data.rows.empty());
    EXPECT_TRUE(data.sessions.empty());
    EXPECT_TRUE(data.tools.empty());
}

TEST_F(InsightsStore, UsageRowsAreReadOrSkippedOneByOne) {
    struct Case {
        const char* label;
        const char* values;  // tool, session_id, q, model, requests, input, output, cache_read, cw5, cw1h, reasoning
        std::optional<int64_t> t;  // none: the row is skipped
        const char* model = "";
        int64_t input = 0;
    };
    const std::vector<Case> cases = {
        {"stored form", "'codex','s1','2024-05-01T10:15:00Z','gpt',1,7,2,3,4,5,6", at("2024-05-01T10:15:00Z"), "gpt",
         7},
        {"an offset", "'codex','s2','2024-05-01T12:15:00+02:00','gpt',1,8,0,0,0,0,0", at("2024-05-01T10:15:00Z"), "gpt",
         8},
        {"late in the month", "'codex','s3','2024-02-29T23:45:00Z','gpt',1,9,0,0,0,0,0", at("2024-02-29T23:45:00Z"),
         "gpt", 9},
        {"null model and counters", "'claude_code','s4','2024-05-01T00:00:00Z',NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL",
         at("2024-05-01T00:00:00Z"), "", 0},
        {"not a date", "'codex','s5','yesterday','gpt',1,1,0,0,0,0,0", std::nullopt},
        {"day 31 of April", "'codex','s5','2024-04-31T00:00:00Z','gpt',1,1,0,0,0,0,0", std::nullopt},
        {"null tool", "NULL,'s6','2024-05-01T10:15:00Z','gpt',1,1,0,0,0,0,0", std::nullopt},
        {"null q", "'codex','s7',NULL,'gpt',1,1,0,0,0,0,0", std::nullopt},
        {"real counter", "'codex','s8','2024-05-01T10:15:00Z','gpt',1,1.5,0,0,0,0,0", std::nullopt},
        {"text counter", "'codex','s9','2024-05-01T10:15:00Z','gpt',1,'many',0,0,0,0,0", std::nullopt},
        {"blob model", "'codex','s10','2024-05-01T10:15:00Z',X'41',1,1,0,0,0,0,0", std::nullopt},
    };
    for (const auto& c : cases)
        exec(std::string("INSERT INTO usage_q(tool,session_id,q,model,requests,input,output,cache_read,cw5,cw1h,"
                         "reasoning) VALUES(") +
             c.values + ")");
    Data data = load();
    const std::vector<Row> rows = data.rows.list();
    EXPECT_EQ(rows.size(), data.rows.size());
    size_t next = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (!c.t) continue;
        ASSERT_LT(next, rows.size());
        const Row& row = rows[next++];
        EXPECT_EQ(row.t, *c.t);
        EXPECT_EQ(row.model, c.model);
        EXPECT_EQ(row.input, c.input);
    }
    EXPECT_EQ(next, rows.size());
    const Row& first = rows.front();
    EXPECT_EQ(first.tool, "codex");
    EXPECT_EQ(first.session_id, "s1");
    EXPECT_EQ((std::vector<int64_t>{first.requests, first.input, first.output, first.cache_read, first.cw5, first.cw1h,
                                    first.reasoning}),
              (std::vector<int64_t>{1, 7, 2, 3, 4, 5, 6}));
    EXPECT_EQ(first.tokens(), 7 + 2 + 4 + 5);
    EXPECT_EQ(data.tools, (std::vector<std::string>{"claude_code", "codex"}));

    // Moving the data set keeps every text its rows point to.
    Data moved = std::move(data);
    const std::vector<Row> moved_rows = moved.rows.list();
    EXPECT_EQ(moved_rows[0].model, "gpt");
    EXPECT_EQ(moved_rows[3].tool, "claude_code");
}

TEST_F(InsightsStore, RowsOfOneBucketStayApart) {
    exec(
        "INSERT INTO usage_q(tool,session_id,q,model,tier,route,requests,input) VALUES"
        "('codex','s','2024-05-01T10:15:00Z','m','a','x',1,10),('codex','s','2024-05-01T10:15:00Z','m','b','x',1,20)");
    Data data = load();
    const std::vector<Row> rows = data.rows.list();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].input + rows[1].input, 30);
}

TEST(InsightsProject, FromNameOrCwd) {
    struct Case {
        std::optional<std::string_view> name, cwd;
        std::optional<std::string> project;
    };
    const std::vector<Case> cases = {
        {"Billing", "/Users/me/code/app", "Billing"},
        {"", "/Users/me/code/app/", "app"},
        {std::nullopt, "/Users/me/code/app", "app"},
        {std::nullopt, "/a/b/.", "b"},
        {std::nullopt, "/a/b/./", "b"},
        {std::nullopt, "/a/b//", "b"},
        {std::nullopt, "relative", "relative"},
        {std::nullopt, "/a/..", std::nullopt},
        {std::nullopt, "..", std::nullopt},
        {std::nullopt, "/", std::nullopt},
        {std::nullopt, ".", std::nullopt},
        {std::nullopt, "", std::nullopt},
        {std::nullopt, "/a/\xff\xfe", std::nullopt},
        {std::nullopt, "/a/caf\xc3\xa9", "caf\xc3\xa9"},
        // Windows working directories: either slash, a drive or a share.
        {std::nullopt, "c:\\Users\\me\\proj", "proj"},
        {std::nullopt, "C:/Users/me/proj", "proj"},
        {std::nullopt, "C:\\Users/me\\proj", "proj"},
        {std::nullopt, "c:\\Users\\me\\proj\\", "proj"},
        {std::nullopt, "c:\\Users\\me\\proj\\.\\", "proj"},
        {std::nullopt, "\\\\server\\share\\proj", "proj"},
        {std::nullopt, "\\\\server\\share", "share"},
        {std::nullopt, "\\\\?\\C:\\Users\\me\\proj", "proj"},
        {std::nullopt, "D:proj", "proj"},
        {std::nullopt, "c:\\Users\\me\\caf\xc3\xa9", "caf\xc3\xa9"},
        {std::nullopt, "c:\\", std::nullopt},
        {std::nullopt, "C:", std::nullopt},
        {std::nullopt, "C:/", std::nullopt},
        {std::nullopt, "c:\\Users\\..", std::nullopt},
        {std::nullopt, "\\\\server", std::nullopt},
        {std::nullopt, "\\\\server\\", std::nullopt},
        {std::nullopt, "\\\\", std::nullopt},
        // A POSIX path keeps a backslash in its names.
        {std::nullopt, "/home/me/a\\b", "a\\b"},
        {std::nullopt, "/home/me/c:\\x", "c:\\x"},
        {std::nullopt, "1:\\x\\proj", "1:\\x\\proj"},
        {"", std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name.value_or("<none>")) + " | " + std::string(c.cwd.value_or("<none>")));
        EXPECT_EQ(project_from(c.name, c.cwd), c.project);
    }
}

TEST_F(InsightsStore, SessionsKeepTheirDerivedFields) {
    exec(
        "INSERT INTO sessions(tool,session_id,started_at,last_activity_at,name,cwd,git_branch,branch,"
        "parent_session_id) VALUES"
        "('codex','a','2024-05-01T10:15:00.250Z','2024-05-01T12:00:00+02:00','','/w/app/.',NULL,'feat',''),"
        "('codex','b','garbage',NULL,NULL,CAST(X'2F772FFF' AS TEXT),'main','feat','a'),"
        "('codex','c',NULL,NULL,'Billing','/w/other','',NULL,'c'),"
        "('gemini_cli','d',NULL,NULL,X'41','/w/x',NULL,NULL,NULL),"
        "(NULL,'e',NULL,NULL,NULL,'/w/x',NULL,NULL,NULL)");
    Data data = load();
    ASSERT_EQ(data.sessions.size(), 3u);
    const Sess* a = data.session("codex", "a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->started, at("2024-05-01T10:15:00.250Z"));
    EXPECT_EQ(a->last, at("2024-05-01T10:00:00Z"));
    EXPECT_EQ(a->project, "app");
    EXPECT_EQ(a->branch, "feat");
    EXPECT_EQ(a->parent, std::nullopt);
    const Sess* b = data.session("codex", "b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->started, std::nullopt);
    EXPECT_EQ(b->project, std::nullopt);
    EXPECT_EQ(b->branch, "main");
    EXPECT_EQ(b->parent, "a");
    const Sess* c = data.session("codex", "c");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->project, "Billing");
    EXPECT_EQ(c->branch, std::nullopt);
    EXPECT_EQ(data.root("codex", "c"), "c");
    // A session whose name is a blob, and one without a tool, are skipped.
    EXPECT_EQ(data.session("gemini_cli", "d"), nullptr);
    EXPECT_EQ(data.tools, (std::vector<std::string>{"codex"}));
    // Lookups never cross tools.
    EXPECT_EQ(data.session("claude_code", "a"), nullptr);
}

TEST_F(InsightsStore, RootsFollowAtMostEightLinks) {
    // s10 -> s9 -> ... -> s0, and a two-session cycle A <-> B.
    for (int i = 0; i <= 10; ++i) {
        const std::string parent = i == 0 ? "NULL" : "'s" + std::to_string(i - 1) + "'";
        exec("INSERT INTO sessions(tool,session_id,parent_session_id,cwd) VALUES('claude_code','s" + std::to_string(i) +
             "'," + parent + ",'/w/s" + std::to_string(i) + "')");
    }
    exec(
        "INSERT INTO sessions(tool,session_id,parent_session_id) VALUES('claude_code','A','B'),"
        "('claude_code','B','A'),('claude_code','sub','root'),('codex','root',NULL)");
    exec(
        "INSERT INTO sessions(tool,session_id,name,parent_session_id) VALUES('claude_code','root','Main',NULL),"
        "('claude_code','lone',NULL,'gone')");
    Data data = load();
    struct Case {
        const char* session;
        const char* root;
        std::optional<std::string_view> project_key;
    };
    const std::vector<Case> cases = {
        {"s10", "s2", "s2"},
        {"s8", "s0", "s0"},
        {"s9", "s1", "s1"},
        {"s0", "s0", "s0"},
        {"A", "A", std::nullopt},
        {"B", "B", std::nullopt},
        // A sub-agent counts under its root's project; a lost parent ends the walk.
        {"sub", "root", "Main"},
        {"lone", "gone", std::nullopt},
        {"unknown", "unknown", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.session);
        EXPECT_EQ(data.root("claude_code", c.session), c.root);
        EXPECT_EQ(data.project_key("claude_code", c.session), c.project_key);
    }
    EXPECT_EQ(data.project_of("claude_code", "sub"), std::nullopt);
    EXPECT_EQ(data.project_of("claude_code", "s3"), "s3");
}

TEST_F(InsightsStore, BothTablesComeFromOneCommit) {
    exec("INSERT INTO sessions(tool,session_id) VALUES('codex','old')");
    exec("INSERT INTO usage_q(tool,session_id,q,requests) VALUES('codex','old','2024-05-01T10:15:00Z',1)");
    sqlite::Db reader = test::store_reader(dir.path());
    // When the sessions query starts, another connection commits a new
    // session with its usage, as a scan pass would between the two queries.
    struct Writer {
        sqlite::Db* db;
        bool done = false;
    } writer{&db};
    sqlite3_trace_v2(
        reader.handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* context, void* stmt, void*) -> int {
            auto* w = static_cast<Writer*>(context);
            const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
            if (!w->done && sql && std::string_view(sql).ends_with("FROM sessions")) {
                w->done = true;
                EXPECT_TRUE(w->db
                                ->exec("INSERT INTO sessions(tool,session_id) VALUES('codex','new');"
                                       "INSERT INTO usage_q(tool,session_id,q,requests) "
                                       "VALUES('codex','new','2024-05-01T10:30:00Z',1)")
                                .ok());
            }
            return 0;
        },
        &writer);
    auto data = Data::load(reader);
    ASSERT_TRUE(data.ok());
    EXPECT_TRUE(writer.done);
    EXPECT_EQ(data->rows.size(), 1u);
    EXPECT_EQ(data->sessions.size(), 1u);
    EXPECT_EQ(data->session("codex", "new"), nullptr);
    sqlite3_trace_v2(reader.handle(), 0, nullptr, nullptr);
    // The next load sees the new commit whole.
    auto again = Data::load(reader);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->rows.size(), 2u);
    EXPECT_NE(again->session("codex", "new"), nullptr);
}

TEST_F(InsightsStore, AWindowReadsTheRowsThatMayFallInItInTheStoresOrder) {
    // Written out of time order, as sessions are rebuilt one by one.
    const std::vector<std::string> qs = {
        "2024-05-03T10:00:00Z",       // in the window
        "2024-05-01T23:45:00Z",       // its bucket ends as the window begins
        "2024-05-02T00:00:00Z",       // in the window
        "2024-05-02T21:00:00-05:00",  // written a day early, in the window
        "2024-05-04T12:00:00+14:00",  // written a day late, in the window
        "2024-04-30T10:00:00Z",       // well before
        "2024-05-06T00:00:00Z",       // well after
        "2024-05-04T00:00:00Z",       // at the window's end
    };
    int n = 0;
    for (const auto& q : qs)
        exec("INSERT INTO usage_q(tool,session_id,q,requests,input) VALUES('codex','s','" + q + "',1," +
             std::to_string(++n) + ")");
    exec("INSERT INTO usage_q(tool,session_id,q,requests) VALUES('gemini_cli','old','2020-01-01T00:00:00Z',1)");
    const Span window{at("2024-05-02T00:00:00Z"), at("2024-05-04T00:00:00Z")};
    const Data data = load(window);
    // Every row whose bucket overlaps the window, in the order written (the
    // day's margin may bring others: the filter drops those).
    std::vector<int64_t> inside;
    for (const Row& row : data.rows.list())
        if (window.from < row.t + kBucketMs && row.t < window.to) inside.push_back(row.input);
    EXPECT_EQ(inside, (std::vector<int64_t>{1, 3, 4, 5}));
    std::vector<int64_t> order;
    for (const Row& row : data.rows.list()) order.push_back(row.input);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_LT(data.rows.size(), qs.size());
    // The tools of all history, not only of the window.
    EXPECT_EQ(data.tools, (std::vector<std::string>{"codex", "gemini_cli"}));
    // Windows at the ends of time read as unbounded.
    const Data everything = load(Span{int64_t{-1} << 62, int64_t{1} << 62});
    EXPECT_EQ(everything.rows.size(), qs.size() + 1);
}

// Rowids anywhere in their range (negative ones, ones past 2^32 and 2^56,
// ones that differ in a middle byte only): a window read through the index
// gives its rows back in rowid order all the same.
TEST_F(InsightsStore, AWindowsRowsComeBackInRowidOrderWhateverTheRowids) {
    const std::vector<std::string> rowids = {
        "72057594037927936",    "-5", "4294967296", "-4294967296", "65536", "0", "256", "9223372036854775807",
        "-9223372036854775808", "1",  "65792"};
    // Each written at a later time than the one before, so that the index by
    // time gives them in this (unsorted) order.
    for (size_t i = 0; i < rowids.size(); ++i) {
        const std::string q = "2024-05-02T" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ":00:00Z";
        exec("INSERT INTO usage_q(rowid,tool,session_id,q,requests,input) VALUES(" + rowids[i] + ",'codex','s" +
             std::to_string(i) + "','" + q + "',1," + rowids[i] + ")");
    }
    // Rows well outside the window, so that it is read through the index.
    exec("INSERT INTO usage_q(rowid,tool,session_id,q,requests) VALUES(2,'codex','old','2020-01-01T00:00:00Z',1)");
    exec("INSERT INTO usage_q(rowid,tool,session_id,q,requests) VALUES(3,'codex','new','2030-01-01T00:00:00Z',1)");
    const Data data = load(Span{at("2024-05-02T00:00:00Z"), at("2024-05-03T00:00:00Z")});
    std::vector<int64_t> got;
    for (const Row& row : data.rows.list()) got.push_back(row.input);
    std::vector<int64_t> want;
    for (const auto& rowid : rowids) want.push_back(std::stoll(rowid));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

// A window that holds a large share of the rows is read by one pass over
// the table, a small one through the index on time: both give the window's
// rows in the store's order, the same rows either way.
TEST_F(InsightsStore, LargeAndSmallWindowsReadTheSameRows) {
    // 4,000 rows over 40 days, written session by session (out of time order).
    exec("BEGIN");
    for (int i = 0; i < 4000; ++i) {
        const int day = (i * 7919) % 40;
        char q[32];
        std::snprintf(q, sizeof q, "2024-03-%02dT%02d:%02d:00Z", 1 + day % 28, (i / 4) % 24, (i % 4) * 15);
        const std::string month = day < 28 ? "03" : "04";
        std::string text = q;
        text.replace(5, 2, month);
        exec("INSERT INTO usage_q(tool,session_id,q,model,tier,route,requests,input) VALUES('codex','s" +
             std::to_string(i / 10) + "','" + text + "','m" + std::to_string(i % 3) + "','','',1," + std::to_string(i) +
             ")");
    }
    exec("COMMIT");
    const Data all = load();
    ASSERT_EQ(all.rows.size(), 4000u);
    const std::vector<Span> windows = {
        {at("2024-03-01T00:00:00Z"), at("2024-05-01T00:00:00Z")},  // every row: the table
        {at("2024-03-03T00:00:00Z"), at("2024-04-20T00:00:00Z")},  // most rows
        {at("2024-03-10T06:00:00Z"), at("2024-03-12T00:00:00Z")},  // a small share: the index
        {at("2024-06-01T00:00:00Z"), at("2024-06-02T00:00:00Z")},  // none
    };
    for (const Span& window : windows) {
        SCOPED_TRACE(window.from);
        const Data data = load(window);
        auto inside = [&](const Row& row) { return window.from < row.t + kBucketMs && row.t < window.to; };
        std::vector<int64_t> want, got, order;
        for (const Row& row : all.rows.list())
            if (inside(row)) want.push_back(row.input);
        for (const Row& row : data.rows.list()) {
            order.push_back(row.input);
            if (inside(row)) got.push_back(row.input);
        }
        EXPECT_EQ(got, want);
        // Exactly the rows whose q lies within the bounds, in the store's
        // order, whichever way they were read.
        const int64_t lo = bucket_start(data.rows_from_q + "T00:00:00Z").value();
        const int64_t hi = bucket_start(data.rows_to_q + "T00:00:00Z").value();
        std::vector<int64_t> bounded;
        for (const Row& row : all.rows.list())
            if (row.t >= lo && row.t < hi) bounded.push_back(row.input);
        EXPECT_EQ(order, bounded);
    }
}

// Reading only the rows' sessions and their parents gives every row the
// same session, root and project as reading every session, and the same
// tools: chains longer than the eight links a root follows, a cycle, rows
// without a session, a tool with sessions only and one whose only session
// cannot be read.
TEST_F(InsightsStore, TheRowsSessionsAnswerAsEverySessionDoes) {
    exec("BEGIN");
    for (int i = 0; i < 12; ++i)
        exec("INSERT INTO sessions(tool,session_id,parent_session_id,name,last_activity_at) VALUES('codex','c" +
             std::to_string(i) + "'," + (i ? "'c" + std::to_string(i - 1) + "'" : std::string("NULL")) + "," +
             (i % 4 == 3 ? "'p" + std::to_string(i) + "'" : std::string("NULL")) + ",'2024-05-0" +
             std::to_string(1 + i % 9) + "T10:00:00Z')");
    exec(
        "INSERT INTO sessions(tool,session_id,parent_session_id,cwd) VALUES('codex','x','y','/a/px'),"
        "('codex','y','x','/a/py'),('codex','self','self','/a/self'),('gemini_cli','g','codex-none','/g')");
    exec("INSERT INTO sessions(tool,session_id,started_at) VALUES('cline','bad',X'35')");
    for (int i = 0; i < 300; ++i)
        exec("INSERT INTO sessions(tool,session_id,name) VALUES('claude_code','other" + std::to_string(i) + "','o')");
    for (const char* session : {"c11", "x", "self", "orphan"})
        exec(std::string("INSERT INTO usage_q(tool,session_id,q,requests,input) VALUES('codex','") + session +
             "','2024-05-02T10:00:00Z',1,1)");
    exec("COMMIT");
    sqlite::Db reader = test::store_reader(dir.path());
    const Span window{at("2024-05-02T00:00:00Z"), at("2024-05-03T00:00:00Z")};
    const Data all = Data::load(reader, window, Data::SessionSet::all).value();
    const Data some = Data::load(reader, window, Data::SessionSet::of_rows).value();
    EXPECT_LT(some.sessions.size(), 40u);
    EXPECT_EQ(some.tools, all.tools);
    EXPECT_EQ(all.tools, (std::vector<std::string>{"claude_code", "codex", "gemini_cli"}));
    const std::vector<Row> rows = some.rows.list();
    ASSERT_EQ(rows.size(), 4u);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.session_id);
        EXPECT_EQ(some.root(row.tool, row.session_id), all.root(row.tool, row.session_id));
        EXPECT_EQ(some.project_key(row.tool, row.session_id), all.project_key(row.tool, row.session_id));
        const Sess* a = all.session(row.tool, row.session_id);
        const Sess* b = some.session(row.tool, row.session_id);
        ASSERT_EQ(a == nullptr, b == nullptr);
        if (a) { EXPECT_EQ(a->last, b->last); }
    }
    // The chain from c11 is longer than the eight links followed: its root
    // is c3, whose project it counts under.
    EXPECT_EQ(all.root("codex", "c11"), "c3");
    EXPECT_EQ(some.project_key("codex", "c11"), std::optional<std::string_view>("p3"));
}

// A damaged page part-way through a table fails the load; the rows before it
// are not taken for the whole table.
TEST(InsightsLoad, ADamagedPageInsideATableFailsTheLoad) {
    for (const char* table : {"usage_q", "sessions"}) {
        SCOPED_TRACE(table);
        TempDir own;
        {
            auto opened = store::open(own.path());
            ASSERT_TRUE(opened.ok());
            sqlite::Db writer = std::move(opened).value();
            const std::string marker(40, 'M');
            for (int i = 0; i < 2000; ++i) {
                const std::string n = std::to_string(i);
                const std::string sql =
                    std::string(table) == "usage_q"
                        ? "INSERT INTO usage_q(tool,session_id,q,model,tier,route,requests) VALUES('codex','s" + n +
                              "','2024-05-01T10:00:00Z','" + marker + n + "','','',1)"
                        : "INSERT INTO sessions(tool,session_id,name) VALUES('codex','s" + n + "','" + marker + n +
                              "')";
                ASSERT_TRUE(writer.exec(sql.c_str()).ok());
            }
        }  // closing the last connection moves the log into the file
        const std::filesystem::path file = own.path() / "collector.sqlite";
        std::string bytes = test::read_file(file);
        const size_t page = (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
        ASSERT_GE(page, 512u);
        // The table's leaf page (type 13, not an index page) that holds a row
        // from the middle.
        const std::string middle = std::string(40, 'M') + "1000";
        size_t at = 0;
        for (size_t found = bytes.find(middle); found != std::string::npos; found = bytes.find(middle, found + 1)) {
            if (found >= page && bytes[found / page * page] == 13) {
                at = found / page * page;
                break;
            }
        }
        ASSERT_GT(at, 0u);
        bytes[at] = 0;  // no page type at all
        test::write_file(file, bytes);

        sqlite::Db reader = test::store_reader(own.path());
        auto data = Data::load(reader);
        ASSERT_FALSE(data.ok()) << "read " << data->rows.size() << " rows and " << data->sessions.size() << " sessions";
        EXPECT_EQ(data.error().kind, ErrorKind::Corrupt);
        EXPECT_EQ(data.error().message, "Ambrel's local data couldn't be read.");
    }
}

TEST(InsightsLoad, AStoreWithoutATableCannotBeRead) {
    TempDir dir;
    {
        auto db =
            sqlite::Db::open((dir.path() / "collector.sqlite").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(db->exec("CREATE TABLE usage_q (tool TEXT, session_id TEXT, q TEXT)").ok());
    }
    sqlite::Db reader = test::store_reader(dir.path());
    auto data = Data::load(reader);
    ASSERT_FALSE(data.ok());
    EXPECT_EQ(data.error().message, "Ambrel's local data couldn't be read.");
    EXPECT_TRUE(sqlite3_get_autocommit(reader.handle()));
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::insights
