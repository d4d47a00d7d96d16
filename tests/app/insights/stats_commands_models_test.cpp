/*
 * Runs the stats_models and stats_projects commands against real stores in temporary directories
 * and compares their JSON answers with hand-computed ones. The StatsCommands fixture writes a few
 * rows before each test; its tests then go through argument parsing, command lookup and run, or
 * through the collectorctl program in a shell, so both routes are held to the same expected
 * strings. A last test scans a generated home instead and recomputes each model's cost from a rate
 * table. Commands get only a directory path and parsed arguments, so a store must be on disk
 * before they run.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/generated_home.hpp"
#include "app/insights/commands.hpp"
#include "app/insights/stats_commands.hpp"
#include "app/base/args.hpp"
#include "collector/store.hpp"
#include "support/local.hpp"
#include "support/testutil.hpp"

namespace ambrel::insights {
namespace AMBREL_TEST_LOCAL {

// 1 May 2024, 00:00 UTC, and the day after.
constexpr const char* kDay = R"({"filter":{"tool":null,"from":1714521600000,"to":1714608000000,"project":null}})";

// A hand-made store, priced with the built-in card: "shop" is a root session
// (active until 10:05) with a sub-agent whose cwd names another directory;
// "api" is a codex session named by its cwd; a cursor session has no
// sessions row and no model; one codex row lies a month before the day.
class StatsCommands : public ::testing::Test {
protected:
    // The database handle is local to this function, so tests reach the rows only through the
    // directory path. A failed ASSERT here is fatal and gtest then skips the test body.
    void SetUp() override {
        auto opened = store::open(dir.path());
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        sqlite::Db db = std::move(opened).value();
        // The insert relies on store::open having created both tables in the empty directory. Each
        // usage_q row covers the quarter hour starting at q: the 10:30 row counts as activity
        // until 10:45. The 9,000,000-token row in April would swamp the codex totals if the range
        // filter let it through.
        const char* sql = R"(
INSERT INTO sessions(tool,session_id,name,cwd,last_activity_at,parent_session_id) VALUES
  ('claude_code','a1','shop',NULL,'2024-05-01T10:05:00.000Z',NULL),
  ('claude_code','a2',NULL,'/w/elsewhere',NULL,'a1'),
  ('codex','c1',NULL,'/home/me/api/',NULL,NULL);
INSERT INTO usage_q(tool,session_id,q,model,requests,input,output,cache_read,cw5,cw1h) VALUES
  ('claude_code','a1','2024-05-01T10:00:00Z','claude-sonnet-4-5-20250929',2,1000,200,0,0,0),
  ('claude_code','a2','2024-05-01T10:30:00Z','claude-sonnet-4-5',1,2000,0,0,0,1000),
  ('codex','c1','2024-05-01T09:00:00Z','gpt-5',1,4000,100,0,0,0),
  ('codex','c1','2024-04-01T09:00:00Z','gpt-5',1,9000000,0,0,0,0),
  ('cursor','x1','2024-05-01T09:00:00Z',NULL,1,700,0,0,0,0);)";
        ASSERT_TRUE(db.exec(sql).ok()) << db.errmsg();
    }

    // gtest builds a new fixture object for each test, so each one starts with its own directory
    // and rows.
    test::TempDir dir;
};

// Costs add up to 0.024, so 0.012 gives a share of 0.5 and 0.006 gives 0.25. The first line is
// 2000 input tokens at $3 per million plus 1000 one-hour cache writes at $6, or 0.006 + 0.006. The
// dated and undated model spellings stay separate lines. Lines run from highest cost down, and a
// model without a price has a null cost and a zero share.
const std::string kModelsDay =
    R"([{"model":"claude-sonnet-4-5","tool":"claude_code","cost_usd":0.012,"tokens":3000,"requests":1,"share":0.5},)"
    R"({"model":"gpt-5","tool":"codex","cost_usd":0.006,"tokens":4100,"requests":1,"share":0.25},)"
    R"({"model":"claude-sonnet-4-5-20250929","tool":"claude_code","cost_usd":0.006,"tokens":1200,"requests":2,)"
    R"("share":0.25},)"
    R"({"model":"unknown","tool":"cursor","cost_usd":null,"tokens":700,"requests":1,"share":0}])";
// The sub-agent's usage goes to its root session's project: shop has 0.006 + 0.012 = 0.018, 2 + 1
// requests and one session, and /w/elsewhere doesn't appear. Its last_active is 10:45, the end of
// the sub-agent's quarter, which is later than the root's 10:05. The api and cursor lines end at
// 09:15 in the same way. The j delimiter is needed because the text contains a parenthesis
// followed by a quote, which would otherwise end the raw string.
const std::string kProjectsDay =
    R"([{"project":"shop","tools":["claude_code"],"cost_usd":0.018,"sessions":1,"requests":3,"tokens":4200,)"
    R"("last_active":1714560300000},)"
    R"({"project":"api","tools":["codex"],"cost_usd":0.006,"sessions":1,"requests":1,"tokens":4100,)"
    R"("last_active":1714554900000},)"
    R"j({"project":"(no project)","tools":["cursor"],"cost_usd":null,"sessions":1,"requests":1,"tokens":700,)j"
    R"("last_active":1714554900000}])";

TEST_F(StatsCommands, GoldenAnswers) {
    struct Case {
        const char* command;
        std::string arguments;
        std::string answer;
    };
    // The codex filter leaves one model, whose share becomes 1 because shares are taken over the
    // filtered rows. The filter given as an array carries tool, from, to and project in that
    // order; its end is 10:40, so last_active is cut from 10:45 to 10:40 while the 10:30 row still
    // counts in full. A range without rows answers an empty list, not an error.
    const std::vector<Case> cases = {
        {"stats_models", kDay, kModelsDay},
        {"stats_projects", kDay, kProjectsDay},
        {"stats_models", R"({"filter":{"tool":"codex","from":1714521600000,"to":1714608000000,"project":null}})",
         R"([{"model":"gpt-5","tool":"codex","cost_usd":0.006,"tokens":4100,"requests":1,"share":1}])"},
        {"stats_projects", R"({"filter":["claude_code",1714521600000,1714560000000,"shop"]})",
         R"([{"project":"shop","tools":["claude_code"],"cost_usd":0.018,"sessions":1,"requests":3,"tokens":4200,)"
         R"("last_active":1714560000000}])"},
        {"stats_models", R"({"filter":{"tool":null,"from":0,"to":1000,"project":null}})", "[]"},
        {"stats_projects", R"({"filter":{"tool":null,"from":0,"to":1000,"project":null}})", "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.arguments);
        const auto* command = commands::find(c.command);
        ASSERT_NE(command, nullptr);
        auto args = args::Args::parse(c.command, c.arguments);
        ASSERT_TRUE(args.ok()) << args.error().message;
        auto answer = command->run(dir.path(), *args);
        ASSERT_TRUE(answer.ok()) << answer.error().message;
        // Answers are compared as text, so key order and number formatting are part of what is
        // checked, not just the values.
        EXPECT_EQ(*answer, c.answer);
    }
}

// Both commands must fail alike for each case. Parsing succeeds even for a missing or fractional
// filter; the error comes from run, which decodes the filter.
TEST_F(StatsCommands, Failures) {
    test::TempDir empty;
    struct Case {
        const char* label;
        std::filesystem::path data_dir;
        std::string arguments;
        std::optional<ErrorKind> kind;  // none: whatever the store's open gave
        std::string message;            // empty: the decoder's own text
    };
    // Equal bounds count as an empty range, just like reversed ones. The second case also leaves
    // out tool and project and still reaches the range check, so those two may be absent.
    const std::vector<Case> cases = {
        {"empty range", dir.path(), R"({"filter":{"tool":null,"from":5,"to":5,"project":null}})", ErrorKind::Refused,
         "The date range is empty."},
        // The range is checked before the store is opened.
        {"empty range, no store", empty.path(), R"({"filter":{"from":6,"to":5}})", ErrorKind::Refused,
         "The date range is empty."},
        {"no store", empty.path(), kDay, std::nullopt, "Ambrel's local data couldn't be opened."},
        {"fraction", dir.path(), R"({"filter":{"from":1.5,"to":5}})", ErrorKind::Invalid, ""},
        {"no filter", dir.path(), "{}", ErrorKind::Invalid, ""},
    };
    for (const char* name : {"stats_models", "stats_projects"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(name) + ": " + c.label);
            auto args = args::Args::parse(name, c.arguments);
            ASSERT_TRUE(args.ok());
            auto answer = commands::find(name)->run(c.data_dir, *args);
            ASSERT_FALSE(answer.ok());
            if (c.kind) { EXPECT_EQ(answer.error().kind, *c.kind); }
            if (!c.message.empty()) { EXPECT_EQ(answer.error().message, c.message); }
        }
    }
}

// A store that exists but holds no rows is a success with an empty list, unlike a directory
// without a store, which is an error. Opening the store once creates it. The same parsed arguments
// serve both commands.
TEST_F(StatsCommands, EmptyStoreAnswersNothing) {
    test::TempDir fresh;
    ASSERT_TRUE(store::open(fresh.path()).ok());
    auto args = args::Args::parse("stats_models", kDay);
    ASSERT_TRUE(args.ok());
    for (const char* name : {"stats_models", "stats_projects"}) {
        SCOPED_TRACE(name);
        const commands::Command* command = commands::find(name);
        ASSERT_NE(command, nullptr);
        auto answer = command->run(fresh.path(), *args);
        ASSERT_TRUE(answer.ok()) << answer.error().message;
        EXPECT_EQ(*answer, "[]");
    }
}

// collectorctl call: the answer on standard output, exit 0; the command's
// error exits 1 and a refused argument or an unknown command exits 2, each
// with its text on standard error.
TEST_F(StatsCommands, CollectorctlCall) {
    struct Case {
        const char* label;
        std::vector<std::string> arguments;
        int status;
        std::string out;       // exact standard output
        std::string err_part;  // a part of standard error
    };
    const std::string d = dir.path().string();
    test::TempDir empty;
    // The --data-dir option is accepted before or after the command name and its arguments. The
    // fraction and missing-filter cases exit 2 here, as refused arguments, while an empty range
    // gets as far as the command and exits 1.
    const std::vector<Case> cases = {
        {"models", {"stats_models", kDay, "--data-dir", d}, 0, kModelsDay + "\n", ""},
        {"projects", {"--data-dir", d, "stats_projects", kDay}, 0, kProjectsDay + "\n", ""},
        {"empty range",
         {"stats_models", R"({"filter":{"tool":null,"from":5,"to":5,"project":null}})", "--data-dir", d},
         1,
         "",
         "The date range is empty."},
        {"no store",
         {"stats_projects", kDay, "--data-dir", empty.path().string()},
         1,
         "",
         "Ambrel's local data couldn't be opened."},
        {"fraction",
         {"stats_models", R"({"filter":{"from":1.5,"to":5}})", "--data-dir", d},
         2,
         "",
         "argument `filter` of command `stats_models`"},
        {"no arguments",
         {"stats_projects", "--data-dir", d},
         2,
         "",
         "missing argument `filter` of command `stats_projects`"},
        {"not an object", {"stats_models", "[1]", "--data-dir", d}, 2, "", "are not a JSON object"},
        {"unknown command", {"stats_nothing", "{}", "--data-dir", d}, 2, "", "unknown command"},
        {"no command", {"--data-dir", d}, 2, "", "usage"},
    };
    // The program path and each argument are quoted because the line goes through a shell, where
    // the JSON's quotes and braces would otherwise be interpreted.
    const std::string ctl = test::shell_quote(test::program("collectorctl").string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string command = ctl + " call";
        for (const auto& a : c.arguments) command += " " + test::shell_quote(a);
        // Both streams go to files that each case's redirection truncates, so no output carries
        // over from the case before.
        const auto out = dir.path() / "out", err = dir.path() / "err";
        command += " >" + test::shell_quote(out.string()) + " 2>" + test::shell_quote(err.string());
        EXPECT_EQ(test::run(command), c.status);
        EXPECT_EQ(test::read_file(out), c.out);
        const std::string error = test::read_file(err);
        EXPECT_NE(error.find(c.err_part), std::string::npos) << error;
        // An empty err_part is found in any text, so the check above proves nothing for successful
        // cases; this one requires their standard error to be empty.
        if (c.status == 0) { EXPECT_EQ(error, ""); }
    }
}

// A generated Claude Code home, scanned: each model's line carries the
// tokens the generator wrote for it, priced at the list rates (US$ per
// million: input, output, cache read, 5-minute cache write; a 1-hour cache
// write costs twice the input rate).
TEST(StatsModelsScan, GeneratedClaudeHomeGivesEachModelItsTokensAndListCost) {
    test::TempDir dir;
    // Seed 8 writes four models, one of them under the Vertex AI spelling.
    const nlohmann::json generated = test::scan_generated_claude_home(dir.path(), 8);
    ASSERT_FALSE(generated.is_null());
    struct Rates {
        double input, output, cache_read, cache_write;
    };
    // A model's one-hour cache write has no column, as it follows from the input rate: for Sonnet,
    // 2 × 3 = $6 per million.
    const std::map<std::string, Rates> list = {
        {"claude-haiku-4-5-20251001", {1, 5, 0.1, 1.25}},
        {"claude-opus-4-1-20250805", {15, 75, 1.5, 18.75}},
        {"claude-sonnet-4-5-20250929", {3, 15, 0.3, 3.75}},
        {"claude-sonnet-4@20250514", {3, 15, 0.3, 3.75}},
    };
    // The range runs from the epoch into 2030 so that the generated usage falls inside it whatever
    // its dates.
    auto args =
        args::Args::parse("stats_models", R"({"filter":{"tool":null,"from":0,"to":1900000000000,"project":null}})");
    ASSERT_TRUE(args.ok());
    auto answer = stats_models(dir.path() / "data", *args);
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    const auto lines = nlohmann::json::parse(*answer);
    const auto& by_model = generated.at("by_model");
    // Equal counts together with the lookup of each line's model below catch both missing and
    // unexpected models.
    ASSERT_EQ(lines.size(), by_model.size());
    for (const auto& line : lines) {
        const std::string model = line.at("model");
        SCOPED_TRACE(model);
        ASSERT_TRUE(by_model.contains(model));
        ASSERT_TRUE(list.contains(model));
        const auto& want = by_model.at(model);
        const auto n = [&](const char* key) { return want.at(key).get<int64_t>(); };
        EXPECT_EQ(line.at("tool"), "claude_code");
        // Cache reads are left out of the token count although they are part of the cost below.
        EXPECT_EQ(line.at("tokens"), n("input") + n("output") + n("cw5") + n("cw1h"));
        EXPECT_EQ(line.at("requests"), n("requests"));
        const Rates& r = list.at(model);
        const double cost = (n("input") * r.input + n("output") * r.output + n("cache_read") * r.cache_read +
                             n("cw5") * r.cache_write + n("cw1h") * 2 * r.input) /
                            1e6;
        // A zero cost would let the comparison below pass without testing the prices.
        ASSERT_GT(cost, 0);
        // Answers give whole millionths of a dollar.
        EXPECT_NEAR(line.at("cost_usd").get<double>(), cost, 0.5e-6 + 1e-12);
    }
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::insights
