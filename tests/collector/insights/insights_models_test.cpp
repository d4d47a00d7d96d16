#include "collector/insights/insights_models.hpp"

#include <gtest/gtest.h>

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

// Dollars per million: "claude-a" (anthropic) input 1, output 2, cache reads
// 0.5, cache writes 1; "gpt-x" (openai) input and output 10, nothing else.
prices::PriceCard card() {
    prices::Wire wire;
    wire.prices.push_back({"anthropic", "claude-a", prices::Rates{1.0, 2.0, 0.5, 1.0}});
    wire.prices.push_back({"openai", "gpt-x", prices::Rates{10.0, 10.0, {}, {}}});
    return prices::PriceCard::from_wire(wire);
}

// A store made by the engine in a temp dir, filled by SQL, read back whole.
class InsightsModels : public test::StoreTest {
protected:
    // tool, session, q, model (SQL), requests, input, output, cache_read
    void usage(const std::string& values) {
        exec("INSERT INTO usage_q(tool,session_id,q,model,requests,input,output,cache_read) VALUES(" + values + ")");
    }
    // tool, session, name, cwd, last_activity_at, parent_session_id (SQL)
    void session(const std::string& values) {
        exec("INSERT INTO sessions(tool,session_id,name,cwd,last_activity_at,parent_session_id) VALUES(" + values +
             ")");
    }
    Data load() {
        sqlite::Db reader = test::store_reader(dir.path());
        auto data = Data::load(reader);
        EXPECT_TRUE(data.ok()) << data.error().message;
        return data.ok() ? std::move(data).value() : Data{};
    }
};

RowMatch all() {
    return [](const Row&) { return true; };
}
RowMatch of_tool(std::string tool) {
    return [tool](const Row& row) { return row.tool == tool; };
}

std::string show(const std::optional<double>& v) { return v ? std::to_string(*v) : "null"; }

std::string show(const ModelRow& r) {
    return r.model + "|" + r.tool + "|" + show(r.cost_usd) + "|" + std::to_string(r.tokens) + "|" +
           std::to_string(r.requests) + "|" + std::to_string(r.share);
}

std::string show(const ProjectRow& r) {
    std::string tools;
    for (const auto& t : r.tools) tools += t + ",";
    return r.project + "|" + tools + "|" + show(r.cost_usd) + "|" + std::to_string(r.sessions) + "|" +
           std::to_string(r.requests) + "|" + std::to_string(r.tokens) + "|" + std::to_string(r.last_active);
}

template <class Line>
std::vector<std::string> shown(const std::vector<Line>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(show(l));
    return out;
}

TEST_F(InsightsModels, EmptyDataSetGivesNoLines) {
    Data data = load();
    EXPECT_TRUE(models(data, card(), all()).empty());
    EXPECT_TRUE(projects(data, card(), all(), 1).empty());
}

TEST_F(InsightsModels, RankingSharesAndUnknownModels) {
    const std::string q = "'2024-05-01T10:00:00Z'";
    usage("'claude_code','s1'," + q + ",'claude-a',1,1000000,0,0");
    usage("'claude_code','s1','2024-05-01T10:15:00Z','claude-a',2,0,0,0");  // requests without tokens
    // Priced alike, but a name of its own.
    usage("'claude_code','s1'," + q + ",'claude-a-20250929',1,2000000,0,0");
    // The same model in another tool; cache reads are priced but not tokens.
    usage("'copilot','s3'," + q + ",'claude-a',1,500000,0,1000000");
    usage("'codex','s2'," + q + ",'gpt-x',1,100000,0,0");
    // Cache reads without a rate leave this row unpriced: its tokens count,
    // its line's cost stays that of the priced row.
    usage("'codex','s2','2024-05-01T10:15:00Z','gpt-x',1,50000,0,10");
    // Empty model names: one "unknown" line per tool, without a price.
    usage("'cursor','s4'," + q + ",NULL,1,500,0,0");
    usage("'codex','s5'," + q + ",'',1,300,0,0");
    // Dropped by the predicate below.
    usage("'gemini_cli','s6'," + q + ",'gemini-2.5-pro',1,999999999,0,0");
    Data data = load();

    struct Case {
        const char* label;
        RowMatch match;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"shares of cost while anything has a cost",
         [](const Row& row) { return row.tool != "gemini_cli"; },
         {"claude-a-20250929|claude_code|2.000000|2000000|1|0.400000",
          "claude-a|claude_code|1.000000|1000000|3|0.200000", "claude-a|copilot|1.000000|500000|1|0.200000",
          "gpt-x|codex|1.000000|150000|2|0.200000", "unknown|cursor|null|500|1|0.000000",
          "unknown|codex|null|300|1|0.000000"}},
        {"shares of tokens when nothing has a cost",
         [](const Row& row) { return row.tool == "cursor" || row.session_id == "s5"; },
         {"unknown|cursor|null|500|1|0.625000", "unknown|codex|null|300|1|0.375000"}},
        {"zero without tokens either",
         [](const Row& row) { return row.t == at("2024-05-01T10:15:00Z") && row.tool == "claude_code"; },
         {"claude-a|claude_code|0.000000|0|2|0.000000"}},
        {"nothing matches", [](const Row&) { return false; }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(shown(models(data, card(), c.match)), c.lines);
    }
}

TEST_F(InsightsModels, ProjectsCountSubAgentsUnderTheirRoot) {
    // alpha: a root with a last activity at 10:05, its sub-agent (whose own
    // cwd names another directory, and which has no last activity), and a
    // session of another tool with the root's id.
    session("'claude_code','r1','alpha',NULL,'2024-05-01T10:05:00.000Z',NULL");
    session("'claude_code','sub1',NULL,'/x/other',NULL,'r1'");
    session("'codex','r1',NULL,'/home/me/alpha/',NULL,NULL");
    usage("'claude_code','r1','2024-05-01T10:00:00Z','claude-a',1,1000000,0,0");
    usage("'claude_code','sub1','2024-05-01T10:30:00Z','claude-a',1,1000000,0,0");
    usage("'codex','r1','2024-05-01T09:00:00Z','gpt-x',1,100000,0,0");
    // beta costs 0 (only cache reads of a model without that price)...
    session("'cline','z1','beta',NULL,NULL,NULL");
    usage("'cline','z1','2024-05-01T08:00:00Z','gpt-x',1,0,0,10");
    // ...and still sorts above a line without any price.
    usage("'cursor','n1','2024-05-01T08:00:00Z','mystery',1,500,0,0");
    Data data = load();

    struct Case {
        const char* label;
        RowMatch match;
        int64_t to;
        std::vector<std::string> lines;
    };
    const std::string alpha_to_end =
        "alpha|claude_code,codex,|3.000000|1|3|2100000|" + std::to_string(at("2024-05-01T10:45:00Z"));
    const std::vector<Case> cases = {
        {"every row",
         all(),
         at("2025-01-01T00:00:00Z"),
         {alpha_to_end, "beta|cline,|0.000000|1|1|0|" + std::to_string(at("2024-05-01T08:15:00Z")),
          "(no project)|cursor,|null|1|1|500|" + std::to_string(at("2024-05-01T08:15:00Z"))}},
        {"the window's end caps the last activity",
         of_tool("claude_code"),
         at("2024-05-01T10:40:00Z"),
         {"alpha|claude_code,|2.000000|1|2|2000000|" + std::to_string(at("2024-05-01T10:40:00Z"))}},
        {"a session's last activity before its bucket's end",
         [](const Row& row) { return row.session_id == "r1" && row.tool == "claude_code"; },
         at("2025-01-01T00:00:00Z"),
         {"alpha|claude_code,|1.000000|1|1|1000000|" + std::to_string(at("2024-05-01T10:05:00Z"))}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(shown(projects(data, card(), c.match, c.to)), c.lines);
    }
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::insights
