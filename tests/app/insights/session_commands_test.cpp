/*
 * Runs `list_sessions` and `session_detail` against stores in temporary directories and checks
 * their JSON and errors. Rows get into a store in one of two ways: SQL typed through the fixture's
 * open connection, or a collector scan of logs written or generated under the test's directory.
 * The commands then open the same data directory by path, so rows must be committed, and log files
 * in place, before a call. Expected answers are literals in the small tests; the larger ones
 * compute them a second way, from the whole store in memory, the `usage_q` rows or a generator's
 * totals. Some tests go through the command table or the `collectorctl` program instead of the
 * functions.
 */
#include "app/insights/session_commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/generated_home.hpp"
#include "app/insights/commands.hpp"
#include "app/insights/filter.hpp"
#include "app/insights/price_slot.hpp"
#include "collector/collector.hpp"
#include "collector/insights/insights_sessions.hpp"
#include "collector/insights/transcript_trace.hpp"
#include "collector/store.hpp"
#include "common/utc.hpp"
#include "support/local.hpp"
#include "support/store_connections.hpp"
#include "support/testutil.hpp"

namespace ambrel::insights {
namespace AMBREL_TEST_LOCAL {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr int64_t kMay1 = 1714521600000;  // 2024-05-01T00:00:00Z
constexpr int64_t kDayMs = 86'400'000;

// Builds the `filter` argument as JSON text. `tool` and `project` are pasted in as they are, so a
// caller passes either the bare word null or a text with its own quotes, such as "\"codex\"".
std::string filter(int64_t from, int64_t to, const std::string& tool = "null", const std::string& project = "null") {
    return R"({"tool":)" + tool + R"(,"from":)" + std::to_string(from) + R"(,"to":)" + std::to_string(to) +
           R"(,"project":)" + project + "}";
}

// Makes one zstd frame. The buffer starts at the largest size the input could need, so the call
// cannot run out of room, and is then cut to the size that `ZSTD_compress` returns.
std::string compressed(std::string_view bytes) {
    std::string out(ZSTD_compressBound(bytes.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3));
    return out;
}

// Gives each test its own directory with a store in `data`. `db` stays open for the whole test as
// the connection for adding rows, while the commands under test are given only the path and do
// their own opening.
class SessionCommands : public ::testing::Test {
protected:
    // A failed ASSERT here makes gtest skip the test body, so no test runs with a `db` that was
    // never opened.
    void SetUp() override {
        auto opened = store::open(dir / "data");
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        db = std::move(opened).value();
    }
    // The ASSERT returns from this helper only: a bad statement fails the test, but the lines
    // after the call still run. The message carries the SQL and SQLite's own error text.
    void exec(const std::string& sql) { ASSERT_TRUE(db.exec(sql.c_str()).ok()) << sql << ": " << db.errmsg(); }
    // Records in `files` that a log belongs to a tool, as a scan would have to for the detail to
    // find it. The path goes into the SQL as a plain literal, so it must not hold a single quote.
    void file(const std::string& tool, const fs::path& path) {
        exec("INSERT OR REPLACE INTO files(path, tool) VALUES('" + path.string() + "','" + tool + "')");
    }
    // Parses the arguments and calls the command's function directly, with a title setup that
    // points at this test's `codex` directory. A name other than `list_sessions` is taken as
    // `session_detail`. Parse errors and missing arguments come back as the result, which lets the
    // failure cases tell them apart by kind.
    Result<std::string> call(const std::string& command, const std::string& arguments) {
        auto args = args::Args::parse(command, arguments);
        if (!args.ok()) return args.error();
        const TitleSetup setup{{dir / "codex"}, &titles};
        if (command == "list_sessions") return list_sessions(dir / "data", *args, setup);
        TRY_ASSIGN(tool, args->required_text("tool"));
        TRY_ASSIGN(id, args->required_text("id"));
        return session_detail(dir / "data", tool, id, setup);
    }
    // For calls expected to succeed. An error is recorded without stopping the test and a null
    // value is returned, on which a later `.at()` throws.
    Json answer(const std::string& command, const std::string& arguments) {
        auto got = call(command, arguments);
        EXPECT_TRUE(got.ok()) << got.error().message;
        return got.ok() ? Json::parse(*got) : Json();
    }

    // Members are destroyed in reverse order, so `db` closes its connection before `dir` goes.
    // Keep `dir` declared first; `SetUp` also needs it to exist before the store is opened.
    test::TempDir dir;
    sqlite::Db db;
    Titles titles;
};

TEST_F(SessionCommands, EmptyStoreAndFailures) {
    // The range from 0 to 1 is one millisecond long but not empty, so the zero total comes from
    // the store having no rows and not from the range being refused.
    EXPECT_EQ(call("list_sessions", R"({"filter":)" + filter(0, 1) + "}").value(), R"({"total":0,"items":[]})");
    struct Case {
        const char* label;
        std::string command, arguments;
        ErrorKind kind;
        std::string message;  // empty: any
    };
    // Two sorts of bad input are kept apart. Arguments that are missing or of the wrong type or
    // sign give Invalid, while a well-formed range with equal ends, 5 to 5, is understood and then
    // Refused.
    const std::vector<Case> cases = {
        {"empty range", "list_sessions", R"({"filter":)" + filter(5, 5) + "}", ErrorKind::Refused,
         "The date range is empty."},
        {"no filter", "list_sessions", "{}", ErrorKind::Invalid, ""},
        {"negative limit", "list_sessions", R"({"filter":)" + filter(0, 1) + R"(,"limit":-1})", ErrorKind::Invalid, ""},
        {"sort of another type", "list_sessions", R"({"filter":)" + filter(0, 1) + R"(,"sort":1})", ErrorKind::Invalid,
         ""},
        {"no id", "session_detail", R"({"tool":"codex"})", ErrorKind::Invalid, ""},
        {"unknown session", "session_detail", R"({"tool":"codex","id":"x"})", ErrorKind::NotFound,
         "That session isn't on this computer."},
    };
    for (const Case& c : cases) {
        auto got = call(c.command, c.arguments);
        ASSERT_FALSE(got.ok()) << c.label;
        EXPECT_EQ(got.error().kind, c.kind) << c.label << ": " << got.error().message;
        if (!c.message.empty()) { EXPECT_EQ(got.error().message, c.message) << c.label; }
    }
    // No store at all.
    const TitleSetup setup{{}, &titles};
    auto args = args::Args::parse("list_sessions", R"({"filter":)" + filter(0, 1) + "}");
    // The directory was never created, and both commands must report that as an error. An empty
    // list here would look the same as a store without sessions.
    auto missing = list_sessions(dir / "nowhere", *args, setup);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "Ambrel's local data couldn't be opened.");
    EXPECT_EQ(session_detail(dir / "nowhere", "codex", "x", setup).error().message,
              "Ambrel's local data couldn't be opened.");
}

TEST_F(SessionCommands, ACodexSessionWithoutTokenCountsOpensWithZeroTokens) {
    // A Codex 0.125 log with a prompt and a tool call but no token count: the
    // collector stores the session without usage rows; the detail opens it.
    const std::string id = "0199aaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
    // One log line with a fixed time. The payload is pasted in as raw JSON, and the closing
    // newline is what separates the events once they are joined.
    auto event = [](const std::string& type, const std::string& payload) {
        return R"({"timestamp":"2024-05-01T10:00:00Z","type":")" + type + R"(","payload":)" + payload + "}\n";
    };
    // The log lies under the same `codex` directory that `call` passes as title setup, so the
    // collector and the detail both work from this one file. Its name ends in the session id that
    // `session_meta` repeats.
    test::write_file(dir / ("codex/sessions/2024/05/01/rollout-2024-05-01T10-00-00-" + id + ".jsonl"),
                     event("session_meta", R"({"id":")" + id + R"(","cwd":"/w","cli_version":"0.125.0"})") +
                         event("turn_context", R"({"model":"gpt-5-codex"})") +
                         event("event_msg", R"({"type":"user_message","message":"list the files"})") +
                         event("response_item", R"({"type":"function_call","name":"shell","call_id":"c1",)"
                                                R"("arguments":"{\"command\":[\"ls\"]}"})"));
    CollectorOptions options;
    options.data_dir = dir / "data";
    // Starts from a default value and fills in only the Codex home, so that the test names the
    // directory to scan itself.
    options.homes = ToolHomes{};
    options.homes->codex = {dir / "codex"};
    // About 273 years, so that a log dated 2024 stays inside the lookback whatever day the test
    // runs.
    options.lookback_days = 100000;
    {
        // The inner scope destroys the collector before the detail is asked for, so the answer has
        // to come from what the scan left on disk.
        auto collector = Collector::open(std::move(options));
        ASSERT_TRUE(collector.ok()) << collector.error().message;
        ASSERT_TRUE(collector->scan().ok());
    }
    const Json got = answer("session_detail", R"({"tool":"codex","id":")" + id + R"("})");
    EXPECT_EQ(got["session"]["tokens"], 0);
    EXPECT_EQ(got["session"]["cost_usd"], 0);
    EXPECT_EQ(got["session"]["title"], "list the files");
    // Four events give two turns: the `session_meta` and `turn_context` lines supply data about
    // the session but no turn of their own. The call's text is taken out of its arguments, so
    // {"command":["ls"]} reads as `ls`.
    ASSERT_EQ(got["turns"].size(), 2u);
    EXPECT_EQ(got["turns"][0]["kind"], "user");
    EXPECT_EQ(got["turns"][1]["kind"], "tool_call");
    EXPECT_EQ(got["turns"][1]["text"], "ls");
}

// Reaches the commands by name, as a caller of the table would. A table entry is run with only the
// data directory and the arguments, so no title setup can be passed in here as `call` does. The
// names are asserted first because the next step dereferences the entry.
TEST_F(SessionCommands, BothCommandsAreInTheCommandTable) {
    for (const char* name : {"list_sessions", "session_detail"}) ASSERT_NE(commands::find(name), nullptr) << name;
    auto args = args::Args::parse("list_sessions", R"({"filter":)" + filter(0, 1) + "}");
    EXPECT_EQ(commands::find("list_sessions")->run(dir / "data", *args).value(), R"({"total":0,"items":[]})");
}

// Runs the real program, so argument passing, exit status and the two output streams are covered
// too. The cases fix the statuses: 0 for an answer, 1 when the command itself fails, and 2 when an
// argument is of the wrong type.
TEST_F(SessionCommands, CollectorctlCallsBoth) {
    exec(
        "INSERT INTO sessions(tool,session_id,started_at,last_activity_at) VALUES"
        "('claude_code','a','2024-05-01T10:00:00Z','2024-05-01T10:10:00Z')");
    exec(
        "INSERT INTO usage_q(tool,session_id,q,model,requests,input) VALUES"
        "('claude_code','a','2024-05-01T10:00:00Z','claude-sonnet-4-5',1,1000)");
    struct Case {
        // The command name, its JSON arguments and then the options, in the order they go on the
        // command line. Index 1 is the JSON, which the status check prints on failure.
        std::vector<std::string> arguments;
        int status;
        std::string out_part, err_part;
    };
    const std::string d = (dir / "data").string();
    // The listed session has a null title and the detail no turns because the store has rows for
    // `a` but no log is registered for it.
    const std::vector<Case> cases = {
        {{"list_sessions", R"({"filter":)" + filter(kMay1, kMay1 + kDayMs) + "}", "--data-dir", d},
         0,
         R"({"total":1,"items":[{"id":"a","tool":"claude_code","title":null,)",
         ""},
        {{"session_detail", R"({"tool":"claude_code","id":"a"})", "--data-dir", d},
         0,
         R"(,"turns":[],"truncated":false,"turns_left_out":false})",
         ""},
        {{"session_detail", R"({"tool":"claude_code","id":"b"})", "--data-dir", d},
         1,
         "",
         "That session isn't on this computer."},
        {{"list_sessions", R"({"filter":)" + filter(1, 1) + "}", "--data-dir", d}, 1, "", "The date range is empty."},
        {{"list_sessions", R"({"filter":)" + filter(0, 1) + R"(,"offset":"x"})", "--data-dir", d},
         2,
         "",
         "argument `offset` of command `list_sessions`"},
    };
    const std::string ctl = test::shell_quote(test::program("collectorctl").string());
    for (const Case& c : cases) {
        std::string command = ctl + " call";
        // The JSON holds double quotes and braces, so each argument is quoted to reach the program
        // as one word, unchanged by the shell.
        for (const auto& a : c.arguments) command += " " + test::shell_quote(a);
        const fs::path out = dir / "out", err = dir / "err";
        command += " >" + test::shell_quote(out.string()) + " 2>" + test::shell_quote(err.string());
        EXPECT_EQ(test::run(command), c.status) << c.arguments[1];
        // Looks for a part of the output only. An empty part is found at position 0 of any text,
        // so the cases that leave one blank say nothing about that stream.
        EXPECT_NE(test::read_file(out).find(c.out_part), std::string::npos) << test::read_file(out);
        EXPECT_NE(test::read_file(err).find(c.err_part), std::string::npos) << test::read_file(err);
    }
}

// A store of a few hundred sessions over ten days: roots with sub-agents at
// several depths, parents the store has no record of, sessions without
// times, several tools, models and projects, usage times written with an
// offset, and a log per root so that titles come from files.
void fill_random_store(sqlite::Db& db, const fs::path& logs, unsigned seed) {
    // The generator's sequence depends only on the seed, but several picks stand in one
    // expression, and C++ leaves the order of those calls open. Another compiler may therefore
    // build a different store from the same seed, so tests must not rely on particular rows of it.
    std::mt19937 rng(seed);
    // A number from 0 to n-1. `n` must be above 0, since it is the divisor.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const char* tools[] = {"claude_code", "codex", "gemini_cli"};
    const char* models[] = {"claude-sonnet-4-5", "gpt-5", "gemini-2.5-pro", "", "free-model"};
    // One transaction around all the inserts spares a commit per row, and other connections see
    // none of them until the COMMIT at the end.
    ASSERT_TRUE(db.exec("BEGIN").ok());
    std::vector<std::pair<std::string, std::string>> made;  // tool, id
    for (int i = 0; i < 300; ++i) {
        const std::string tool = tools[pick(3)];
        const std::string id = "s" + std::to_string(i);
        std::string parent = "NULL";
        // The first eleven sessions, s0 to s10, get no parent, which also guarantees that `made`
        // is not empty when `pick` takes its size. About a third of the later ones get one.
        if (i > 10 && pick(3) == 0) {
            const auto& other = made[static_cast<size_t>(pick(static_cast<int>(made.size())))];
            // A parent is either an earlier session of the same tool or one of five ghost ids that
            // have no row. Since only earlier sessions can be picked, chains can grow several
            // levels deep but never form a loop.
            parent = other.first == tool ? "'" + other.second + "'" : "'ghost" + std::to_string(pick(5)) + "'";
        }
        // A quarter-hour on one of ten days: 96 steps of 900,000 ms make up exactly one day, so a
        // start never spills into the next one.
        const int64_t start = kMay1 + pick(10) * kDayMs + pick(96) * 900'000;
        const int buckets = 1 + pick(8);
        // About one session in six has neither time. Of the others, one in five lacks only the
        // last activity, which is otherwise the end of the last bucket: a start at 10:00 with 3
        // buckets gives 10:45.
        const bool timed = pick(6) != 0;
        auto time_text = [](int64_t ms) { return "'" + utc::format_ms(ms).value() + "'"; };
        const std::string sql =
            "INSERT INTO sessions(tool,session_id,started_at,last_activity_at,cwd,parent_session_id,git_branch) "
            "VALUES('" +
            tool + "','" + id + "'," + (timed ? time_text(start) : "NULL") + "," +
            (timed && pick(5) ? time_text(start + buckets * 900'000) : "NULL") + ",'/w/p" + std::to_string(pick(4)) +
            "'," + parent + "," + (pick(2) ? "'main'" : "NULL") + ")";
        ASSERT_TRUE(db.exec(sql.c_str()).ok()) << db.errmsg();
        for (int b = 0; b < buckets; ++b) {
            std::string q = utc::format_seconds(start + b * 900'000).value();
            if (pick(5) == 0) {
                // The same instant written with an offset: a date a day off
                // the UTC date near midnight.
                q = utc::format_seconds(start + b * 900'000 + 19'800'000).value();
                // Puts the offset in place of the final Z. The 19,800,000 ms added above are the
                // same five and a half hours, so the instant is kept: 2024-05-01T20:00:00Z becomes
                // 2024-05-02T01:30:00+05:30, with a date one day later.
                q.replace(q.size() - 1, 1, "+05:30");
            }
            // Requests can be 0, and the input is 0 at least one time in three, so the store also
            // holds rows that add little or nothing to a total.
            const std::string row =
                "INSERT OR IGNORE INTO usage_q(tool,session_id,q,model,requests,input,output,"
                "cache_read) VALUES('" +
                tool + "','" + id + "','" + q + "','" + models[pick(5)] + "'," + std::to_string(pick(4)) + "," +
                std::to_string(pick(3) ? pick(100'000) : 0) + "," + std::to_string(pick(5000)) + "," +
                std::to_string(pick(9000)) + ")";
            ASSERT_TRUE(db.exec(row.c_str()).ok()) << db.errmsg();
        }
        // Decided by tool and a coin toss, not by whether the session has a parent, so sub-agents
        // can have a log too. The prompt holds the session's id, as in "Task s12 about X", which
        // gives the title searches something to find.
        if (tool == "claude_code" && pick(2)) {
            const fs::path log = logs / "projects" / "p" / (id + ".jsonl");
            test::write_file(log, R"({"type":"user","message":{"content":"Task )" + id +
                                      R"( about X"}})"
                                      "\n");
            const std::string f = "INSERT INTO files(path, tool) VALUES('" + log.string() + "','claude_code')";
            ASSERT_TRUE(db.exec(f.c_str()).ok());
        }
        // Added only once the session is complete, so a session can never be picked as its own
        // parent.
        made.emplace_back(tool, id);
    }
    ASSERT_TRUE(db.exec("COMMIT").ok());
}

// Compares the command's text byte for byte with that of a reference which loads the whole store
// and then filters, groups and pages in memory. A difference in order, totals, costs or titles
// shows up without any expected value being written down.
TEST_F(SessionCommands, ListAnswersAsIfEveryRowWereRead) {
    fill_random_store(db, dir / "logs", 7);
    // The reference: the whole store read, grouped and paged in memory.
    sqlite::Db reader = test::store_reader(dir / "data");
    auto whole = Data::load(reader);
    ASSERT_TRUE(whole.ok());
    // Separate from the fixture's `titles`, so the reference works its titles out itself and
    // shares no state with the calls it is compared to.
    Titles reference_titles;
    const TranscriptIndex index = transcript_index(reader, {}, reference_titles);
    const auto card = current_prices();
    struct Case {
        int64_t from, to;
        std::string tool, project, sort, query;
        uint64_t limit, offset;
    };
    // Two sorts, four windows and three offsets make 24 cases, and five more follow. The second
    // window runs from 01:07 on the fourth day to 00:01 on the fifth; the third is two minutes
    // long, 00:14 to 00:16, and straddles the bucket edge at 00:15. The last reaches from 1970
    // into 2078 and so takes in all the generated times.
    std::vector<Case> cases;
    for (const char* sort : {"recent", "cost"})
        for (const auto& [from, to] : std::vector<std::pair<int64_t, int64_t>>{
                 {kMay1, kMay1 + kDayMs},
                 // Windows that begin and end inside 15-minute buckets.
                 {kMay1 + 3 * kDayMs + 3'600'000 + 420'000, kMay1 + 4 * kDayMs + 60'000},
                 {kMay1 + 5 * kDayMs + 840'000, kMay1 + 5 * kDayMs + 960'000},
                 {0, kMay1 * 2}})
            for (uint64_t offset : {0, 7, 90}) cases.push_back({from, to, "null", "null", sort, "", 40, offset});
    // A limit of 500 is more than the 300 sessions made, so these cases compare the complete list
    // on one page.
    cases.push_back({0, kMay1 * 2, "\"claude_code\"", "null", "recent", "", 500, 0});
    cases.push_back({0, kMay1 * 2, "null", "\"p1\"", "recent", "", 500, 0});
    cases.push_back({kMay1, kMay1 + 2 * kDayMs, "\"codex\"", "\"p2\"", "recent", "", 0, 0});
    // The searches differ from the stored text in case, and this one also in leading spaces: "
    // TASK S1" has to find "Task s1 about X", and "MAIN" the branch `main`. Without such matching
    // the check on the total below would fail.
    cases.push_back({0, kMay1 * 2, "null", "null", "recent", "  TASK S1", 500, 0});
    cases.push_back({0, kMay1 * 2, "null", "null", "recent", "MAIN", 25, 5});
    for (const Case& c : cases) {
        const std::string label = std::to_string(c.from) + ".." + std::to_string(c.to) + " " + c.tool + " " +
                                  c.project + " " + c.sort + " '" + c.query + "' " + std::to_string(c.offset);
        Filter f{std::nullopt, c.from, c.to, std::nullopt};
        if (c.tool != "null") f.tool = Json::parse(c.tool).get<std::string>();
        if (c.project != "null") f.project = Json::parse(c.project).get<std::string>();
        // `wide` keeps the tool and project but opens the range to its limits. The row test thus
        // ignores time, and the window reaches the reference only as the `Span`.
        Filter wide = f;
        wide.from = kEarliestInstant;
        wide.to = kLatestInstant;
        const Data& data = *whole;
        const SessionScope scope{[&](const Row& row) { return matches(data, row, wide); }, Span{c.from, c.to}};
        std::optional<std::string_view> query;
        if (!c.query.empty()) query = c.query;
        const std::string want = list_json(list_sessions(data, *card, scope, query, c.sort, c.limit, c.offset, index));
        std::string arguments = R"({"filter":)" + filter(c.from, c.to, c.tool, c.project) + R"(,"sort":")" + c.sort +
                                R"(","limit":)" + std::to_string(c.limit) + R"(,"offset":)" + std::to_string(c.offset);
        // The query is pasted into the JSON without escaping, so a new case must not use quotes or
        // backslashes.
        if (!c.query.empty()) arguments += R"(,"query":")" + c.query + "\"";
        arguments += "}";
        const auto got = call("list_sessions", arguments);
        ASSERT_TRUE(got.ok()) << label << ": " << got.error().message;
        EXPECT_EQ(*got, want) << label;
        // Keeps a case from passing because both sides found nothing. It looks at the total, not
        // the items, because the total does not shrink with paging, while an offset of 90 may lie
        // past the last item.
        EXPECT_GT(Json::parse(want).at("total").get<int>(), 0) << label;
    }
}

std::string claude_line(const std::string& json) { return json + "\n"; }

// Five sessions whose logs are in different states: `cc1` has a plain log and a sub-agent, the
// Codex one is compressed, `g1` has a file holding only an empty object, the file of `gone` does
// not exist, and that of `bad` is a directory.
TEST_F(SessionCommands, DetailRebuildsTheTranscriptFromTheLog) {
    exec(
        "INSERT INTO sessions(tool,session_id,started_at,last_activity_at,cwd) VALUES"
        "('claude_code','cc1','2024-05-01T10:00:00Z','2024-05-01T10:20:00Z','/w/app'),"
        "('codex','0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b','2024-05-01T10:00:00Z',NULL,NULL),"
        "('gemini_cli','g1','2024-05-01T10:00:00Z',NULL,NULL),"
        "('claude_code','gone','2024-05-01T10:00:00Z',NULL,NULL),"
        "('claude_code','bad','2024-05-01T10:00:00Z',NULL,NULL)");
    // The sub-agent's id is the parent's id, a colon and the stem of its log file, here
    // agent-a.jsonl in the `subagents` folder of `cc1`.
    exec("INSERT INTO sessions(tool,session_id,parent_session_id) VALUES('claude_code','cc1:agent-a','cc1')");
    // The record behind cc1's row, which its step shows.
    exec(
        "INSERT INTO recs(tool,key,session_id,ts,hour,model,tier,route,input,output,cache_read,cw5,cw1h,reasoning) "
        "VALUES('claude_code','m1:','cc1','2024-05-01T10:00:05.000Z','2024-05-01T10:00:00Z','claude-sonnet-4-5',"
        "'standard','anthropic',100,10,0,0,0,0)");
    exec(
        "INSERT INTO usage_q(tool,session_id,q,model,requests,input,output) VALUES"
        "('claude_code','cc1','2024-05-01T10:00:00Z','claude-sonnet-4-5',1,100,10),"
        "('claude_code','cc1:agent-a','2024-05-01T10:00:00Z','claude-sonnet-4-5',1,50,5),"
        "('codex','0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b','2024-05-01T10:00:00Z','gpt-5',1,1,1),"
        "('gemini_cli','g1','2024-05-01T10:00:00Z','gemini-2.5-pro',1,1,1),"
        "('claude_code','gone','2024-05-01T10:00:00Z','claude-sonnet-4-5',1,1,1),"
        "('claude_code','bad','2024-05-01T10:00:00Z','claude-sonnet-4-5',1,1,1)");
    const fs::path projects = dir / "claude" / "projects" / "-w-app";
    // The assistant line has message id `m1`, with which the key of the `recs` row above begins,
    // and the same counts as that row, 100 in and 10 out.
    test::write_file(
        projects / "cc1.jsonl",
        claude_line(R"({"type":"user","timestamp":"2024-05-01T10:00:00Z","message":{"content":"Add a test"}})") +
            claude_line(
                R"({"type":"assistant","timestamp":"2024-05-01T10:00:05Z","message":{"id":"m1","model":"claude-sonnet-4-5","content":[{"type":"text","text":"Sure."},{"type":"tool_use","id":"t1","name":"Write","input":{"file_path":"/w/app/a_test.cpp"}}],"usage":{"input_tokens":100,"output_tokens":10}}})") +
            claude_line(
                R"({"type":"user","timestamp":"2024-05-01T10:00:09Z","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"written"}]}})"));
    test::write_file(projects / "cc1" / "subagents" / "agent-a.jsonl",
                     claude_line(R"({"type":"user","message":{"content":"sub task"}})"));
    file("claude_code", projects / "cc1.jsonl");
    file("claude_code", projects / "cc1" / "subagents" / "agent-a.jsonl");
    const fs::path rollout =
        dir / "codex" / "sessions" / "rollout-2024-05-01T10-00-00-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl.zst";
    test::write_file(rollout, compressed(R"({"type":"event_msg","payload":{"type":"user_message","message":"zip"}})"
                                         "\n"));
    file("codex", rollout);
    // The session now has two candidate titles, this name and its prompt "zip". The check below
    // expects the name from the index.
    test::write_file(dir / "codex" / "session_index.jsonl",
                     R"({"id":"0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","thread_name":"Named thread"})"
                     "\n");
    test::write_file(dir / "gemini" / "g1.json", "{}");
    file("gemini_cli", dir / "gemini" / "g1.json");
    file("claude_code", projects / "gone.jsonl");  // never written: deleted since
    // A directory in the log's place is there but cannot be read as a file, which sets this case
    // apart from a log that is missing.
    fs::create_directories(projects / "bad.jsonl");
    file("claude_code", projects / "bad.jsonl");

    const Json cc1 = answer("session_detail", R"({"tool":"claude_code","id":"cc1"})");
    EXPECT_EQ(cc1.at("session").at("title"), "Add a test");
    // The session's own 110 tokens plus the 55 of its sub-agent. Asked for by its own id further
    // down, the sub-agent shows just its 55.
    EXPECT_EQ(cc1.at("session").at("tokens"), 165);
    EXPECT_EQ(cc1.at("session").at("subagents").at(0).at("title"), "sub task");
    // Three log lines give four turns, because the assistant line holds both a text and a tool
    // call.
    ASSERT_EQ(cc1.at("turns").size(), 4u);
    // The time is 10:00:05 on 1 May, 36,005,000 ms after `kMay1`. The cost equals 100 input tokens
    // at 3 dollars a million plus 10 output tokens at 15: 0.0003 + 0.00015.
    EXPECT_EQ(cc1.at("turns").at(1).dump(),
              R"({"at":1714557605000,"kind":"assistant","text":"Sure.","model":"claude-sonnet-4-5","tool_name":null,)"
              R"("tokens":{"input":100,"output":10,"cache_read":0,"cache_write":0},"cost_usd":0.00045})");
    EXPECT_EQ(cc1.at("turns").at(2).at("text"), "/w/app/a_test.cpp");
    // The logged result carries only the call's id, `t1`, so the name has to come from the earlier
    // call with that id.
    EXPECT_EQ(cc1.at("turns").at(3).at("tool_name"), "Write");
    EXPECT_EQ(cc1.at("truncated"), false);
    // `ordered_json` keeps the keys in the order they were parsed, so this pins the order of the
    // fields in the answer as well as their names.
    std::vector<std::string> keys;
    for (const auto& [key, value] : cc1.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"session", "turns", "truncated", "turns_left_out"}));
    EXPECT_EQ(cc1.at("turns_left_out"), false);

    const Json agent = answer("session_detail", R"({"tool":"claude_code","id":"cc1:agent-a"})");
    EXPECT_EQ(agent.at("session").at("tokens"), 55);
    EXPECT_EQ(agent.at("session").at("subagents"), Json::array());
    EXPECT_EQ(agent.at("turns").size(), 1u);

    const Json codex = answer("session_detail", R"({"tool":"codex","id":"0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"})");
    EXPECT_EQ(codex.at("session").at("title"), "Named thread");
    ASSERT_EQ(codex.at("turns").size(), 1u);
    EXPECT_EQ(codex.at("turns").at(0).at("text"), "zip");

    // A log that is gone or holds no turns is not an error: the session still opens from its rows,
    // with an empty transcript that is not marked as truncated.
    for (const char* id : {"g1", "gone"}) {
        const std::string tool = std::string(id) == "g1" ? "gemini_cli" : "claude_code";
        const Json empty = answer("session_detail", R"({"tool":")" + tool + R"(","id":")" + id + "\"}");
        EXPECT_EQ(empty.at("turns"), Json::array()) << id;
        EXPECT_EQ(empty.at("truncated"), false) << id;
        EXPECT_EQ(empty.at("session").at("id"), id);
    }
    auto bad = call("session_detail", R"({"tool":"claude_code","id":"bad"})");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "This session's file couldn't be read.");
}

// Scans the Claude Code and Codex logs under `home` into `data_dir`, to the end.
void scan_home(const fs::path& home, const fs::path& data_dir) {
    CollectorOptions options;
    options.data_dir = data_dir;
    // The lookup has no value for any name it is asked, so `home` alone decides where the logs
    // are, whatever is set on the machine running the test.
    options.homes = ToolHomes::detect([](std::string_view) { return std::optional<std::string>(); }, home);
    options.lookback_days = 100000;
    auto collector = Collector::open(std::move(options));
    ASSERT_TRUE(collector.ok()) << collector.error().message;
    // One scan may stop with work left and say so in `more`. The limit of 1000 passes turns a scan
    // that never finishes into a failure instead of a hang.
    for (int pass = 0; pass < 1000; ++pass) {
        auto report = collector->scan();
        ASSERT_TRUE(report.ok()) << report.error().message;
        if (!report->more) return;
    }
    FAIL() << "the scan did not finish";
}

// The usage of a session's steps, and of its own usage rows.
struct Usage {
    int64_t steps = 0;  // steps with usage; of the rows: their requests
    int64_t input = 0, output = 0, cache_read = 0, cache_write = 0;
    double cost = 0;  // of the steps and rows with a price
    // Leaves out `cost`: sums of doubles depend on the order and grouping of the additions, so
    // callers compare it separately with a tolerance.
    bool operator==(const Usage& o) const {
        return steps == o.steps && input == o.input && output == o.output && cache_read == o.cache_read &&
               cache_write == o.cache_write;
    }
};

// Lets gtest print both sides in readable form when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Usage& u) {
    return out << u.steps << " steps " << u.input << "/" << u.output << "/" << u.cache_read << "/" << u.cache_write
               << " $" << u.cost;
}

// Adds up the turns that carry usage. Those with null tokens, such as prompts, are skipped, and a
// step without a price still counts its tokens but adds no cost.
Usage of_steps(const Json& turns) {
    Usage u;
    for (const Json& turn : turns) {
        if (turn.at("tokens").is_null()) continue;
        const Json& tokens = turn.at("tokens");
        ++u.steps;
        u.input += tokens.at("input").get<int64_t>();
        u.output += tokens.at("output").get<int64_t>();
        u.cache_read += tokens.at("cache_read").get<int64_t>();
        u.cache_write += tokens.at("cache_write").get<int64_t>();
        if (!turn.at("cost_usd").is_null()) u.cost += turn.at("cost_usd").get<double>();
    }
    return u;
}

// Reads the rows stored under exactly this id, so a sub-agent's usage, kept under its own id,
// stays out. Rows without a price add tokens but no cost, as in `of_steps`, which keeps the two
// sums comparable.
Usage of_rows(sqlite::Db& reader, const std::string& tool, const std::string& id, const prices::PriceCard& card) {
    Usage u;
    auto st = reader.prepare(
        "SELECT IFNULL(model, ''), requests, input, output, cache_read, cw5, cw1h FROM usage_q "
        "WHERE tool=?1 AND session_id=?2");
    EXPECT_TRUE(st.ok());
    st->bind_all(tool, id);
    while (st->step().value()) {
        // Filled by position, so the SELECT's columns must stay in the order of these fields. The
        // two cache writes stay apart here for pricing and are merged only in the total, because a
        // step shows a single `cache_write` number.
        const prices::Usage counts{st->int64(2), st->int64(3), st->int64(4), st->int64(5), st->int64(6)};
        u.steps += st->int64(1);
        u.input += counts.input;
        u.output += counts.output;
        u.cache_read += counts.cache_read;
        u.cache_write += counts.cw5 + counts.cw1h;
        if (const auto cost = card.cost(tool, st->text(0), counts)) u.cost += *cost;
    }
    return u;
}

TEST_F(SessionCommands, StepsShowTheStoresRecordsEachOnceInTheSessionThatOwnsThem) {
    // A session whose responses are logged a line per content block, the
    // usage growing, then shrinking; a response of thinking alone; and a
    // side-question agent that repeats two of its responses (one with more
    // output) before its own question.
    auto assistant = [](const std::string& time, const std::string& id, const std::string& block, int output) {
        // The one `id` gives both the request id and the message id, so lines written with the
        // same `id` are blocks of a single response, each repeating the usage with its own output
        // count.
        return R"({"type":"assistant","timestamp":"2024-05-01T10:)" + time + R"(Z","requestId":"r)" + id +
               R"(","sessionId":"P","message":{"id":"m)" + id + R"(","model":"claude-sonnet-4-5","content":[)" + block +
               R"(],"usage":{"input_tokens":3,"cache_read_input_tokens":1000,"output_tokens":)" +
               std::to_string(output) + "}}}\n";
    };
    auto user = [](const std::string& time, const std::string& text) {
        return R"({"type":"user","timestamp":"2024-05-01T10:)" + time +
               R"(Z","sessionId":"P","message":{"role":"user","content":")" + text + "\"}}\n";
    };
    const std::string text = R"({"type":"text","text":"Reading it."})";
    const std::string read = R"({"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"/w/a.cpp"}})";
    const std::string grep = R"({"type":"tool_use","id":"t2","name":"Grep","input":{"pattern":"TODO"}})";
    const std::string thought = R"({"type":"thinking","thinking":"hm","signature":"s"})";
    const std::string done = R"({"type":"text","text":"Done."})";
    const fs::path folder = dir / "home" / ".claude" / "projects" / "-w-app";
    // Response 1 is spread over three lines with outputs 5, 12 and 9. The expected 12 is the
    // largest of them, neither the last nor the sum.
    test::write_file(folder / "P.jsonl", user("00:00", "fix it") + assistant("00:01", "1", text, 5) +
                                             assistant("00:02", "1", read, 12) + assistant("00:03", "1", grep, 9) +
                                             assistant("00:04", "2", thought, 30) + assistant("00:05", "3", done, 7));
    // The agent's copy of response 1 claims 40 output tokens. The response still belongs to `P`,
    // whose step stays at 12, and the copy in the agent's transcript shows no usage.
    test::write_file(folder / "P" / "subagents" / "agent-aside_question-1.jsonl",
                     assistant("00:01", "1", text, 40) + assistant("00:05", "3", done, 7) +
                         user("01:00", "what about b?") +
                         assistant("01:01", "4", R"({"type":"text","text":"b is fine."})", 2));
    scan_home(dir / "home", dir / "data");

    struct Case {
        std::string id;
        std::vector<std::string> turns;  // kind, text and output of each turn
    };
    // Usage stands on the first turn of a response only, so the two tool calls have a dash. The
    // thinking turn has an empty text, hence the two spaces before 30. `P` comes to three steps
    // with 12 + 30 + 7 = 49 output tokens, and the agent to one step with 2.
    const std::vector<Case> cases = {
        {"P",
         {"user fix it -", "assistant Reading it. 12", "tool_call /w/a.cpp -", "tool_call TODO -", "thinking  30",
          "assistant Done. 7"}},
        {"P:agent-aside_question-1",
         {"assistant Reading it. -", "assistant Done. -", "user what about b? -", "assistant b is fine. 2"}},
    };
    sqlite::Db reader = test::store_reader(dir / "data");
    const auto card = current_prices();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const Json got = answer("session_detail", R"({"tool":"claude_code","id":")" + c.id + R"("})");
        std::vector<std::string> turns;
        for (const Json& turn : got.at("turns"))
            turns.push_back(turn.at("kind").get<std::string>() + " " + turn.at("text").get<std::string>() + " " +
                            (turn.at("tokens").is_null() ? "-" : turn.at("tokens").at("output").dump()));
        EXPECT_EQ(turns, c.turns);
        const Usage steps = of_steps(got.at("turns")), rows = of_rows(reader, "claude_code", c.id, *card);
        EXPECT_EQ(steps, rows);
        EXPECT_NEAR(steps.cost, rows.cost, 1e-12);
        // Two zero costs would also agree, so this makes sure that the model was priced at all.
        EXPECT_GT(steps.cost, 0);
    }
}

// Over generated Claude Code and Codex homes, scanned: the steps of every
// session's transcript add up to the session's own usage rows (without its
// sub-agents), record for record, and their costs to the rows' costs.
TEST(SessionsScan, EverySessionsStepsAddUpToItsOwnUsageRows) {
    const fs::path bench = test::source_dir() / "bench";
    const auto card = current_prices();
    Titles titles;
    const TitleSetup setup{{}, &titles};
    size_t checked = 0, full = 0, asides = 0, counts_first = 0;
    std::map<std::string, size_t> thinking;  // by tool
    for (int seed : {1, 2, 3}) {
        SCOPED_TRACE(seed);
        test::TempDir dir;
        const fs::path home = dir / "home";
        // Small sessions, with responses of thinking alone, side-question
        // agents and Codex counts written before their items.
        for (const auto& [gen, shapes] :
             {std::pair{"gen_claude_home.py", " --thinking-rate 0.05 --aside-rate 0.2"},
              std::pair{"gen_codex_home.py", " --thinking-rate 0.05 --count-first-rate 0.3"}})
            ASSERT_EQ(test::run("python3 " + test::shell_quote((bench / gen).string()) + " --out " +
                                test::shell_quote(home.string()) + " --size-mb 2 --session-kb 40" + shapes +
                                " --seed " + std::to_string(seed) + " --now 2025-06-01T00:00:00Z >/dev/null"),
                      0);
        scan_home(home, dir / "data");
        sqlite::Db reader = test::store_reader(dir / "data");
        std::vector<std::array<std::string, 3>> sessions;  // tool, id, version
        {
            auto st = reader.prepare(
                "SELECT tool, session_id, IFNULL(tool_version, '') FROM sessions WHERE tool IN ('claude_code', "
                "'codex')");
            while (st->step().value())
                sessions.push_back({std::string(st->text(0)), std::string(st->text(1)), std::string(st->text(2))});
        }
        for (const auto& [tool, id, version] : sessions) {
            auto detail = session_detail(dir / "data", tool, id, setup);
            ASSERT_TRUE(detail.ok()) << id << ": " << detail.error().message;
            const Json turns = Json::parse(*detail).at("turns");
            // A transcript at the limit may have lost turns, and its sum could then fall short of
            // the rows. Such sessions are set aside here and their number is bounded at the end.
            if (turns.size() == transcript::kMaxTurns) {
                ++full;  // cut short: the rest of its usage is not shown
                continue;
            }
            ++checked;
            const Usage steps = of_steps(turns), rows = of_rows(reader, tool, id, *card);
            EXPECT_EQ(steps, rows) << tool << " " << id;
            // The tolerance is relative above one dollar and fixed below it: 1e-9 for a session
            // costing 0.02, 5e-8 for one costing 50.
            EXPECT_NEAR(steps.cost, rows.cost, 1e-9 * std::max(1.0, rows.cost)) << tool << " " << id;
            // A missing tool starts at 0 in the map, and the comparison adds 1 for each thinking
            // turn and 0 for others.
            for (const Json& turn : turns) thinking[tool] += turn.at("kind") == "thinking";
            asides += id.find(":agent-aside_question-") != std::string::npos;
            counts_first += version == "0.63.0";
        }
    }
    // The shapes the homes hold were all met.
    EXPECT_GE(checked, 90u);
    // Keeps the skipped sessions from hollowing out the test. The division is of whole numbers, so
    // with 90 sessions checked at most 4 may have been left out.
    EXPECT_LE(full, checked / 20);
    // These counters guard the input: were the generators to stop producing one of these shapes,
    // the sums could still agree without that shape having been tried.
    EXPECT_GT(thinking["claude_code"], 0u);
    EXPECT_GT(thinking["codex"], 0u);
    EXPECT_GT(asides, 0u);
    EXPECT_GT(counts_first, 0u);
}

// Over a generated Claude Code home, scanned: the pages list every root
// session once, with usage summing to the generator's totals, and a
// session's transcript comes in the order of its log.
TEST(SessionsScan, GeneratedHomeListsEveryRootOnceWithTheGeneratorsTotals) {
    test::TempDir dir;
    const nlohmann::json generated = test::scan_generated_claude_home(dir.path(), 5);
    ASSERT_FALSE(generated.is_null());
    const fs::path data_dir = dir / "data";
    Titles titles;
    const TitleSetup setup{{}, &titles};

    // The roots the store's sessions give, among those with usage.
    std::set<std::string> roots;
    {
        sqlite::Db reader = test::store_reader(data_dir);
        auto data = Data::load(reader);
        ASSERT_TRUE(data.ok());
        // The roots are copied into strings because the set outlives `data`, which ends with this
        // block.
        for (const Row& row : data->rows.list()) roots.insert(std::string(data->root(row.tool, row.session_id)));
    }
    // With fewer than three roots, the paging below would hardly be exercised.
    ASSERT_GE(roots.size(), 3u);

    std::set<std::string> listed;
    int64_t tokens = 0, requests = 0;
    std::vector<std::string> ids;
    // Walks the list one session a page until a page comes back empty, which happens at the offset
    // equal to the number of roots. The total must be the same on each page, that last one
    // included.
    for (uint64_t offset = 0;; ++offset) {
        auto args = args::Args::parse("list_sessions", R"({"filter":)" + filter(0, int64_t{1} << 50) +
                                                           R"(,"limit":1,"offset":)" + std::to_string(offset) + "}");
        auto page = list_sessions(data_dir, *args, setup);
        ASSERT_TRUE(page.ok()) << page.error().message;
        const Json list = Json::parse(*page);
        EXPECT_EQ(list.at("total").get<size_t>(), roots.size());
        if (list.at("items").empty()) break;
        for (const Json& item : list.at("items")) {
            // `second` is false when the id was already in the set, so a session that turns up on
            // two pages fails here. The comparison with `roots` afterwards catches one that was
            // skipped.
            EXPECT_TRUE(listed.insert(item.at("id").get<std::string>()).second) << item.at("id");
            tokens += item.at("tokens").get<int64_t>();
            requests += item.at("requests").get<int64_t>();
            ids.push_back(item.at("id").get<std::string>());
        }
    }
    EXPECT_EQ(listed, roots);
    const nlohmann::json& totals = generated.at("totals");
    // A session's tokens are input, output and both cache writes. Cache reads are not part of the
    // sum.
    EXPECT_EQ(tokens, totals.at("input").get<int64_t>() + totals.at("output").get<int64_t>() +
                          totals.at("cw5").get<int64_t>() + totals.at("cw1h").get<int64_t>());
    EXPECT_EQ(requests, totals.at("requests").get<int64_t>());

    // Transcripts: in the log's order.
    int checked = 0;
    for (const std::string& id : ids) {
        auto detail = session_detail(data_dir, "claude_code", id, setup);
        ASSERT_TRUE(detail.ok()) << id << ": " << detail.error().message;
        const Json answer = Json::parse(*detail);
        const Json& turns = answer.at("turns");
        if (turns.empty()) continue;
        int64_t previous = 0;
        for (const Json& turn : turns) {
            // Turns without a time are passed over and leave `previous` as it was. Equal times are
            // allowed, since several turns can come from one log line.
            if (turn.at("at").is_null()) continue;
            EXPECT_GE(turn.at("at").get<int64_t>(), previous) << id;
            previous = turn.at("at").get<int64_t>();
        }
        ++checked;
    }
    // Sessions with an empty transcript were skipped without being counted, so this equality also
    // demands that each listed session had turns.
    EXPECT_EQ(checked, static_cast<int>(roots.size()));
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::insights
