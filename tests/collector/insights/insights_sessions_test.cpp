/*
 * Exercises session listing, single-session lookup, lower-casing and JSON output against rows
 * written to a temporary store. Each store-backed test inserts session records and usage rows with
 * SQL, calls load() to turn them into an in-memory Data, and only then queries, so rows added
 * after load() stay unseen until it runs again. The queries combine that Data with a small fixed
 * price card, a time, tool and project filter, and a title table held by the fixture. Expected
 * values show how sub-agents fold into their root session, how ties are ordered, and how limits
 * and offsets are bounded.
 */
#include "collector/insights/insights_sessions.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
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

int64_t at(const char* text) { return utc::parse_rfc3339(text).value(); }

// The two bounds are half the int64_t range each way, so kLatest - kEarliest is 2^63 - 1, the
// largest int64_t, and computing the width of this widest window cannot overflow.
constexpr int64_t kEarliest = -(int64_t{1} << 62);
constexpr int64_t kLatest = (int64_t{1} << 62) - 1;

// Dollars per million tokens: "claude-a" input 1 and output 2, "claude-b"
// input 3; "free" costs 0.
prices::PriceCard card() {
    prices::Wire wire;
    wire.prices.push_back({"anthropic", "claude-a", prices::Rates{1.0, 2.0, {}, {}}});
    // The output rate is left empty rather than set to 0: an absent rate and a free one are
    // different things, as the cost checks below rely on.
    wire.prices.push_back({"anthropic", "claude-b", prices::Rates{3.0, {}, {}, {}}});
    wire.prices.push_back({"anthropic", "claude-free", prices::Rates{0.0, 0.0, {}, {}}});
    return prices::PriceCard::from_wire(wire);
}

// Titles from a table, by session id.
class TableTitles final : public TitleSource {
public:
    explicit TableTitles(std::map<std::string, std::string> titles) : titles_(std::move(titles)) {}
    // The tool is ignored, so two sessions with the same id under different tools would share a
    // title. An id missing from the table gives no title, not an empty one.
    std::optional<std::string> title(std::string_view, std::string_view id) const override {
        auto it = titles_.find(std::string(id));
        if (it == titles_.end()) return std::nullopt;
        return it->second;
    }

private:
    std::map<std::string, std::string> titles_;
};

// The session list's filter: tool and project at any time, and a window.
SessionScope scope(const Data& data, std::optional<std::string> tool, std::optional<std::string> project, int64_t from,
                   int64_t to) {
    // The lambda holds data by reference, so the scope must not outlive it; tool and project are
    // copied. A filter left unset accepts every row, while a row whose session has no project key
    // fails any project filter.
    return SessionScope{[&data, tool, project](const Row& row) {
                            if (tool && row.tool != *tool) return false;
                            if (!project) return true;
                            const auto key = data.project_key(row.tool, row.session_id);
                            return key && *key == *project;
                        },
                        Span{from, to}};
}

// Fixture whose helpers paste SQL value lists straight into INSERT statements, so callers quote
// the strings themselves and write NULL for an absent value, in the column order given above each
// helper.
class SessionsTest : public test::StoreTest {
protected:
    // tool, session, q, model (SQL), requests, input, output
    void usage(const std::string& values) {
        exec("INSERT INTO usage_q(tool,session_id,q,model,requests,input,output) VALUES(" + values + ")");
    }
    // tool, session, started_at, last_activity_at, cwd, parent_session_id, git_branch (SQL)
    void session(const std::string& values) {
        exec(
            "INSERT INTO sessions(tool,session_id,started_at,last_activity_at,cwd,parent_session_id,git_branch) "
            "VALUES(" +
            values + ")");
    }
    // Replaces data with a fresh snapshot of the store. The reader closes on return, so later
    // queries work from the snapshot alone. A failed load is recorded as a test failure and leaves
    // data empty instead of stopping the test.
    const Data& load() {
        sqlite::Db reader = test::store_reader(dir.path());
        auto loaded = Data::load(reader);
        EXPECT_TRUE(loaded.ok());
        data = loaded.ok() ? std::move(loaded).value() : Data{};
        return data;
    }
    // The project comes before the tool here, but scope() takes the tool first. Both are optional
    // strings, so the compiler would not notice a swap.
    SessionList list(int64_t from = kEarliest, int64_t to = kLatest, std::optional<std::string> query = std::nullopt,
                     std::string sort = "recent", uint64_t limit = 50, uint64_t offset = 0,
                     std::optional<std::string> project = std::nullopt,
                     std::optional<std::string> tool = std::nullopt) {
        // The title source and the query text live only until this call returns, so the returned
        // list must not keep views into either.
        const TableTitles titles(titles_);
        std::optional<std::string_view> q;
        if (query) q = *query;
        return list_sessions(data, prices_, scope(data, tool, project, from, to), q, sort, limit, offset, titles);
    }
    Data data;
    prices::PriceCard prices_ = card();
    std::map<std::string, std::string> titles_;
};

// Keeps the list's order, so comparing the result checks sorting as well as membership.
std::vector<std::string> ids(const SessionList& list) {
    std::vector<std::string> out;
    for (const auto& item : list.items) out.push_back(item.id);
    return out;
}

std::vector<std::string> sub_ids(const SessionItem& item) {
    std::vector<std::string> out;
    for (const auto& sub : item.subagents) out.push_back(sub.id);
    return out;
}

TEST_F(SessionsTest, EmptyStore) {
    load();
    EXPECT_EQ(list_json(list()), R"({"total":0,"items":[]})");
}

// A window decides which groups are listed, not what is counted in them: a group with any usage
// inside it shows the totals of its whole history.
TEST_F(SessionsTest, GroupsWithWholeHistoryTotals) {
    // root: active last month and today; sub: its sub-agent, active only
    // last month; deep: a sub-agent of sub; lone: only last month.
    session("'claude_code','root','2024-04-01T10:00:00Z','2024-05-20T11:00:00Z','/w/app',NULL,'main'");
    session("'claude_code','sub','2024-04-01T10:05:00Z','2024-04-01T10:20:00Z','/w/other','root',NULL");
    session("'claude_code','deep','2024-04-01T10:06:00Z',NULL,NULL,'sub',NULL");
    session("'claude_code','lone','2024-04-02T10:00:00Z','2024-04-02T10:30:00Z','/w/app',NULL,NULL");
    usage("'claude_code','root','2024-04-01T10:00:00Z','claude-a',1,1000000,0");
    usage("'claude_code','root','2024-05-20T10:45:00Z','claude-a',2,1000000,500000");
    usage("'claude_code','sub','2024-04-01T10:00:00Z','claude-b',3,100,0");
    usage("'claude_code','deep','2024-04-01T10:15:00Z',NULL,4,7,0");
    usage("'claude_code','lone','2024-04-02T10:00:00Z','claude-a',1,5,0");
    load();
    // Only root's row of 20 May falls in this window. Its total still adds the older rows and both
    // sub-agents: 1,000,000 + 1,500,000 + 100 + 7 = 2,500,107 tokens, and 1 + 2 + 3 + 4 = 10
    // requests.
    const SessionList today = list(at("2024-05-20T00:00:00Z"), at("2024-05-21T00:00:00Z"));
    ASSERT_EQ(ids(today), (std::vector<std::string>{"root"}));
    EXPECT_EQ(today.total, 1u);
    const SessionItem& root = today.items[0];
    EXPECT_EQ(root.tokens, 2'500'107);
    EXPECT_EQ(root.requests, 10);
    // 2,000,000 input and 500,000 output of claude-a, 100 input of claude-b;
    // the row without a model has no price.
    ASSERT_TRUE(root.cost_usd.has_value());
    // Two million input tokens at 1 dollar per million make 2, half a million output at 2 make 1,
    // and 100 input at 3 make 0.0003.
    EXPECT_DOUBLE_EQ(*root.cost_usd, 3.0003);
    EXPECT_EQ(root.model, "claude-a");
    EXPECT_EQ(root.started, at("2024-04-01T10:00:00Z"));
    EXPECT_EQ(root.ended, at("2024-05-20T11:00:00Z"));
    EXPECT_EQ(root.project, "app");
    EXPECT_EQ(root.git_branch, "main");
    // Sub-agents are listed flat, in order of their start: sub at 10:05, then deep at 10:06,
    // although deep's direct parent is sub and not root.
    EXPECT_EQ(sub_ids(root), (std::vector<std::string>{"sub", "deep"}));
    const SubItem& deep = root.subagents[1];
    EXPECT_EQ(deep.project, "app") << "counted under its root's project";
    EXPECT_EQ(deep.model, std::nullopt);
    EXPECT_EQ(deep.cost_usd, std::nullopt);
    // A usage row covers a quarter of an hour from its q, so deep's row at 10:15 ends at 10:30.
    EXPECT_EQ(deep.ended, at("2024-04-01T10:30:00Z")) << "no last activity: its last row's end";

    // Only the sub-agent is active in this window: its root is listed.
    const SessionList april = list(at("2024-04-01T10:00:00Z"), at("2024-04-01T10:01:00Z"), std::nullopt, "recent", 50,
                                   0, std::nullopt, std::nullopt);
    EXPECT_EQ(ids(april), (std::vector<std::string>{"root"}));
    // The window starts after deep's row does, at 10:20 against 10:15, but lies within that row's
    // quarter hour. Overlap is enough to count as activity.
    const SessionList deep_only = list(at("2024-04-01T10:20:00Z"), at("2024-04-01T10:25:00Z"));
    EXPECT_EQ(ids(deep_only), (std::vector<std::string>{"root"}));
    EXPECT_EQ(deep_only.items[0].tokens, 2'500'107);

    // A project filter keeps the sub-agents under their root's project.
    EXPECT_EQ(ids(list(kEarliest, kLatest, std::nullopt, "recent", 50, 0, "app")),
              (std::vector<std::string>{"root", "lone"}));
    // The directory of sub is /w/other, yet this project lists nothing, because its usage counts
    // under root's project.
    EXPECT_TRUE(list(kEarliest, kLatest, std::nullopt, "recent", 50, 0, "other").items.empty());
    EXPECT_TRUE(list(kEarliest, kLatest, std::nullopt, "recent", 50, 0, std::nullopt, "codex").items.empty());
}

// A group's head needs no usage of its own, and not even a session record: parent has only a
// record, and ghost is known only as the parent id of c.
TEST_F(SessionsTest, RootWithoutUsageHeadsItsSubAgents) {
    session("'claude_code','parent','2024-04-01T09:00:00Z','2024-04-01T12:00:00Z','/w/app',NULL,'feature'");
    session("'claude_code','a','2024-04-01T10:30:00Z',NULL,NULL,'parent','ignored'");
    session("'claude_code','b','2024-04-01T10:00:00Z',NULL,NULL,'parent',NULL");
    session("'claude_code','c','2024-04-01T10:00:00Z',NULL,NULL,'ghost',NULL");
    usage("'claude_code','a','2024-04-01T10:30:00Z','claude-a',1,10,0");
    usage("'claude_code','b','2024-04-01T10:00:00Z','claude-a',1,20,0");
    usage("'claude_code','c','2024-04-01T10:00:00Z','claude-a',1,30,0");
    load();
    const SessionList all = list();
    ASSERT_EQ(ids(all), (std::vector<std::string>{"parent", "ghost"}));
    const SessionItem& parent = all.items[0];
    EXPECT_EQ(parent.started, at("2024-04-01T09:00:00Z"));
    EXPECT_EQ(parent.ended, at("2024-04-01T12:00:00Z"));
    // The branch comes from the root's own record; the one on sub-agent a does not replace it.
    EXPECT_EQ(parent.git_branch, "feature");
    EXPECT_EQ(parent.tokens, 30);
    EXPECT_EQ(sub_ids(parent), (std::vector<std::string>{"b", "a"}));
    // A root the store has no record of: times from its members' rows, no branch.
    const SessionItem& ghost = all.items[1];
    EXPECT_EQ(ghost.started, at("2024-04-01T10:00:00Z"));
    // With no activity time recorded for c, the end is that of its 10:00 row, a quarter of an hour
    // later.
    EXPECT_EQ(ghost.ended, at("2024-04-01T10:15:00Z"));
    EXPECT_EQ(ghost.git_branch, std::nullopt);
    EXPECT_EQ(ghost.project, std::nullopt);
}

TEST_F(SessionsTest, OrderTopModelAndPaging) {
    // Recency: by end, then start, then tool and id.
    session("'codex','r1','2024-04-01T10:00:00Z','2024-04-03T00:00:00Z',NULL,NULL,NULL");
    session("'claude_code','r2','2024-04-02T10:00:00Z','2024-04-03T00:00:00Z',NULL,NULL,NULL");
    session("'claude_code','r3','2024-04-01T10:00:00Z','2024-04-03T00:00:00Z',NULL,NULL,NULL");
    session("'claude_code','r4','2024-04-01T10:00:00Z','2024-04-04T00:00:00Z',NULL,NULL,NULL");
    // Two models with equal tokens: the first name; an empty top name is null.
    usage("'codex','r1','2024-04-01T10:00:00Z','zeta',1,10,0");
    usage("'codex','r1','2024-04-01T10:00:00Z','alpha',1,10,0");
    // The empty model name has 10 tokens against 9 for claude-a, so it wins the top place and is
    // then reported as null; the runner-up does not step in.
    usage("'claude_code','r2','2024-04-02T10:00:00Z','',1,10,0");
    usage("'claude_code','r2','2024-04-02T10:15:00Z','claude-a',1,9,0");
    usage("'claude_code','r3','2024-04-01T10:00:00Z','claude-free',1,1,0");
    usage("'claude_code','r4','2024-04-01T10:00:00Z','claude-free',1,1,0");
    load();
    const SessionList recent = list();
    // r4 ends last. The other three end together, so r2 leads by its later start, and r3 precedes
    // r1 because claude_code sorts before codex.
    EXPECT_EQ(ids(recent), (std::vector<std::string>{"r4", "r2", "r3", "r1"}));
    EXPECT_EQ(recent.items[3].model, "alpha");
    EXPECT_EQ(recent.items[1].model, std::nullopt);
    EXPECT_EQ(ids(list(kEarliest, kLatest, std::nullopt, "Cost")), ids(recent)) << "only \"cost\" sorts by cost";

    // By cost: r2 (priced part), then the free ones (cost 0, equal tokens: by
    // tool and id), then r1 without a price (null below 0).
    const SessionList by_cost = list(kEarliest, kLatest, std::nullopt, "cost");
    // The cost of r2 is 9 tokens of claude-a, 0.000009 dollars, with its unnamed model adding
    // nothing. Recency does not break ties here: r3 precedes r4 although r4 ended later.
    EXPECT_EQ(ids(by_cost), (std::vector<std::string>{"r2", "r3", "r4", "r1"}));
    EXPECT_EQ(by_cost.items[3].cost_usd, std::nullopt);
    EXPECT_EQ(by_cost.items[1].cost_usd, 0.0);

    struct Page {
        uint64_t limit, offset;
        std::vector<std::string> ids;
    };
    // A limit of 0 still yields one item, and an offset at or past the end yields an empty page.
    // The total stays 4 on each page, as it counts the matches before paging.
    const std::vector<Page> pages = {
        {0, 0, {"r2"}}, {1, 1, {"r3"}}, {2, 2, {"r4", "r1"}}, {5, 3, {"r1"}}, {5, 4, {}}, {5, 400, {}},
    };
    for (const Page& p : pages) {
        const SessionList page = list(kEarliest, kLatest, std::nullopt, "cost", p.limit, p.offset);
        EXPECT_EQ(ids(page), p.ids) << p.limit << "/" << p.offset;
        EXPECT_EQ(page.total, 4u);
    }
}

// The sessions are equal in times, tokens and cost, so only the id can separate them. Without that
// last tie-break, separate calls could order them differently and pages would overlap or skip.
TEST_F(SessionsTest, ManyEqualSessionsPageWithoutRepeatsOrGaps) {
    for (int i = 0; i < 620; ++i) {
        const std::string id = "'s" + std::to_string(i) + "'";
        session("'claude_code'," + id + ",'2024-04-01T10:00:00Z','2024-04-01T11:00:00Z',NULL,NULL,NULL");
        usage("'claude_code'," + id + ",'2024-04-01T10:00:00Z','claude-free',1,1,0");
    }
    load();
    for (const char* sort : {"cost", "recent"}) {
        std::set<std::string> seen;
        // A limit of 1000 is cut to 500, below the 620 sessions stored.
        EXPECT_EQ(list(kEarliest, kLatest, std::nullopt, sort, 1000).items.size(), 500u);
        // The offsets run from 0 to 592, and the last page holds the remaining 28. A failed insert
        // reveals a repeat, and the final set size reveals a gap.
        for (uint64_t offset = 0; offset < 620; offset += 37)
            for (const std::string& id : ids(list(kEarliest, kLatest, std::nullopt, sort, 37, offset)))
                EXPECT_TRUE(seen.insert(id).second) << id << " twice, sort " << sort;
        EXPECT_EQ(seen.size(), 620u) << sort;
    }
}

TEST_F(SessionsTest, QueryLowerCasesAndSearchesTheRootsOnly) {
    session("'claude_code','s-1','2024-04-01T10:00:00Z','2024-04-01T11:00:00Z','/w/ÉCOLE',NULL,'Fix-Bug'");
    session("'claude_code','s-2','2024-04-01T10:00:00Z','2024-04-01T12:00:00Z','/w/api',NULL,NULL");
    session("'claude_code','s-2:agent','2024-04-01T10:00:00Z','2024-04-01T12:00:00Z','/w/api','s-2',NULL");
    usage("'claude_code','s-1','2024-04-01T10:00:00Z','claude-a',1,1,0");
    usage("'claude_code','s-2','2024-04-01T10:00:00Z','claude-b',1,1,0");
    usage("'claude_code','s-2:agent','2024-04-01T10:00:00Z','claude-b',1,1,0");
    titles_ = {{"s-1", "Refactor the ΣΊΣΥΦΟΣ module"}, {"s-2:agent", "Needle in a sub-agent"}};
    load();
    struct Case {
        std::string query;
        std::vector<std::string> ids;
    };
    // Queries are trimmed and lower-cased, and a blank one matches everything. The cases reach the
    // id, title, project, branch and top model of a root. "needle" finds nothing because only a
    // sub-agent's title has it. A query ending in a plain small sigma misses the title, whose last
    // capital became a final sigma.
    const std::vector<Case> cases = {
        {"   ", {"s-2", "s-1"}},     {"", {"s-2", "s-1"}}, {"  FIX-BUG ", {"s-1"}},
        {"école", {"s-1"}},          {"ÉCOLE", {"s-1"}},   {"σίσυφος", {"s-1"}},
        {"ΣΊΣΥΦΟΣ MODULE", {"s-1"}}, {"σίσυφοσ", {}},      {"CLAUDE-B", {"s-2"}},
        {"S-", {"s-2", "s-1"}},      {"needle", {}},       {"API", {"s-2"}},
    };
    for (const Case& c : cases) {
        const SessionList found = list(kEarliest, kLatest, c.query);
        EXPECT_EQ(ids(found), c.ids) << c.query;
        EXPECT_EQ(found.total, c.ids.size()) << c.query;
    }
    // The page carries titles, sub-agents' included.
    const SessionList page = list(kEarliest, kLatest, "s-2");
    ASSERT_EQ(page.items.size(), 1u);
    EXPECT_EQ(page.items[0].subagents.at(0).title, "Needle in a sub-agent");
    EXPECT_EQ(list().items.at(1).title, "Refactor the ΣΊΣΥΦΟΣ module");
}

TEST_F(SessionsTest, LowerCase) {
    // A capital sigma at the end of a word becomes the final sigma.
    EXPECT_EQ(lower_case("ABC École ΣΊΣΥΦΟΣ"), "abc école σίσυφος");
    // A full stop also ends a word, but a sigma standing alone has no letter before it and stays a
    // plain one.
    EXPECT_EQ(lower_case("ΟΔΟΣ. Σ ΑΣ"), "οδος. σ ας");
    EXPECT_EQ(lower_case("İ"), "i\xCC\x87");
    // An invalid UTF-8 byte becomes the replacement character U+FFFD, and the letters after it are
    // still lowered. The literals are split because B and b are hex digits and would otherwise be
    // read as part of the escape before them.
    EXPECT_EQ(lower_case("a\xff"
                         "B"),
              "a\xEF\xBF\xBD"
              "b");
}

TEST_F(SessionsTest, OneSession) {
    session("'claude_code','root','2024-04-01T10:00:00Z','2024-04-01T11:00:00Z',NULL,NULL,NULL");
    session("'claude_code','kid','2024-04-01T10:00:00Z','2024-04-01T11:00:00Z',NULL,'root',NULL");
    session("'claude_code','bare','2024-04-01T10:00:00Z','2024-04-01T11:00:00Z',NULL,NULL,NULL");
    usage("'claude_code','root','2024-04-01T10:00:00Z','claude-a',1,10,0");
    usage("'claude_code','kid','2024-04-01T10:00:00Z','claude-a',1,5,0");
    // The same id under another tool is a separate session: its 1000 tokens must not reach the
    // claude_code group, which stays at 10 + 5.
    usage("'codex','root','2024-04-01T10:00:00Z','gpt',1,1000,0");
    load();
    const NoTitles none;
    const auto root = session_item(data, prices_, "claude_code", "root", none);
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->tokens, 15);
    EXPECT_EQ(root->usage.input, 15) << "the group's counts, as its tokens";
    EXPECT_EQ(sub_ids(*root), (std::vector<std::string>{"kid"}));
    // Asked for by its own id, a sub-agent is returned as itself with its own counts, not replaced
    // by its root.
    const auto kid = session_item(data, prices_, "claude_code", "kid", none);
    ASSERT_TRUE(kid.has_value());
    EXPECT_EQ(kid->tokens, 5);
    EXPECT_TRUE(kid->subagents.empty());
    // A recorded session without usage rows opens with zero tokens; the list
    // still leaves it out, as it is built from usage rows.
    const TableTitles titled(std::map<std::string, std::string>{{"bare", "Asked"}});
    const auto bare = session_item(data, prices_, "claude_code", "bare", titled);
    ASSERT_TRUE(bare.has_value()) << "no usage rows, but recorded";
    std::string bare_json;
    write_item(bare_json, *bare);
    // Times are written as milliseconds since the Unix epoch. With no usage at all the cost is 0,
    // whereas usage of models without a price gives null.
    EXPECT_EQ(bare_json,
              R"({"id":"bare","tool":"claude_code","title":"Asked","project":null,"model":null,)"
              R"("started":1711965600000,"ended":1711969200000,"requests":0,"tokens":0,"cost_usd":0,)"
              R"("git_branch":null,"usage":{"input":0,"output":0,"cache_read":0,"cache_write":0},"subagents":[]})");
    EXPECT_EQ(ids(list()), (std::vector<std::string>{"root", "root"})) << "claude_code and codex, no bare";
    EXPECT_FALSE(session_item(data, prices_, "codex", "bare", none).has_value()) << "recorded under another tool";
    EXPECT_FALSE(session_item(data, prices_, "claude_code", "unknown", none).has_value());
    std::string out;
    write_item(out, *kid);
    EXPECT_EQ(out, R"({"id":"kid","tool":"claude_code","title":null,"project":null,"model":"claude-a",)"
                   R"("started":1711965600000,"ended":1711969200000,"requests":1,"tokens":5,"cost_usd":5e-06,)"
                   R"("git_branch":null,"usage":{"input":5,"output":0,"cache_read":0,"cache_write":0},)"
                   R"("subagents":[]})");
}

// The limit on links makes a long chain split into several groups, so a session can head one group
// and be a sub-agent in another, as s1 and s2 do here.
TEST_F(SessionsTest, ChainsAndCyclesGroupWhereTheirRootsSay) {
    // s10 -> s9 -> ... -> s0, followed at most 8 links up: the root of s10
    // is s2, of s9 s1, of s8 and below s0.
    session("'claude_code','s0',NULL,NULL,NULL,NULL,NULL");
    for (int i = 1; i <= 10; ++i)
        session("'claude_code','s" + std::to_string(i) + "',NULL,NULL,NULL,'s" + std::to_string(i - 1) + "',NULL");
    for (int i = 0; i <= 10; ++i)
        usage("'claude_code','s" + std::to_string(i) + "','2024-04-01T10:00:00Z','claude-a',1,1,0");
    load();
    const SessionList all = list();
    std::map<std::string, std::vector<std::string>> groups;
    for (const auto& item : all.items) groups[item.id] = sub_ids(item);
    EXPECT_EQ(groups.at("s0"), (std::vector<std::string>{"s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8"}));
    EXPECT_EQ(groups.at("s1"), (std::vector<std::string>{"s9"}));
    EXPECT_EQ(groups.at("s2"), (std::vector<std::string>{"s10"}));
    EXPECT_EQ(all.total, 3u);
    // The truncated chain's root alone: its own rows and those below it.
    const auto s2 = session_item(data, prices_, "claude_code", "s2", NoTitles());
    ASSERT_TRUE(s2.has_value());
    // One token of s2 itself and one of s10. Sessions s3 to s9 also descend from s2, but their
    // roots are s0 or s1, so they are not counted here.
    EXPECT_EQ(s2->tokens, 2);
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::insights
