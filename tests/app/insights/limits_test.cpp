// Usage limits over a real store and real files: which tools get a row and
// in which order, the Claude Code row from the status-line readings, the
// Codex row from the newer of its two readings, the plans, the page's JSON
// and the heartbeat's summary.
#include "app/insights/limits.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/insights/claude_hook.hpp"
#include "collector/store.hpp"
#include "common/utc.hpp"
#include "support/local.hpp"
#include "support/testutil.hpp"

namespace ambrel::limits {
namespace AMBREL_TEST_LOCAL {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr int64_t kNow = 1'760'000'000'000;
// Milliseconds, like the times it is added to.
constexpr int64_t kHour = 3'600'000;

class LimitsTest : public ::testing::Test {
protected:
    // Opening the store here gives the tests tables to insert into. The checks are EXPECT because
    // gtest's ASSERT macros return from the function, which a constructor doesn't allow.
    LimitsTest() {
        auto db = store::open(data());
        EXPECT_TRUE(db.ok());
        if (db.ok()) db_.emplace(std::move(db).value());
        sources_.now_ms = kNow;
        // Reads `served_` at each call, so a test can change the app-server's answer between two
        // reads.
        sources_.app_server = [this](int64_t) { return served_; };
    }
    fs::path data() const { return dir_ / "data"; }
    // A failed ASSERT leaves only this helper; the test itself goes on, with the failure recorded.
    void exec(const std::string& sql) { ASSERT_TRUE(db_->exec(sql.c_str()).ok()) << sql; }

    // Needs both the directory on disk and its entry in the homes; a listed home that isn't there
    // gives no row.
    void detect_claude() {
        fs::create_directories(dir_ / "claude" / "projects");
        sources_.homes.claude = {dir_ / "claude"};
    }
    // Installs the hook through the real installer, so the check for it is tested against the
    // settings it writes.
    void hook_on() {
        detect_claude();
        ASSERT_TRUE(claude_hook::install(dir_ / "claude" / "settings.json", data(), "/x/ambrel-statusline").ok());
    }
    void detect_codex() {
        fs::create_directories(dir_ / "codex");
        sources_.homes.codex = {dir_ / "codex"};
    }
    void detect_cursor() {
        fs::create_directories(dir_ / "cursor");
        sources_.homes.cursor = {dir_ / "cursor"};
    }
    // Writes the file in the data directory from which the Claude Code row is made, replacing any
    // earlier reading.
    void reading(const std::string& json) { test::write_file(data() / "claude-rate-limits.json", json); }

    // Reads everything anew on each call. A failed read is recorded and gives no rows, so the test
    // can go on.
    std::vector<Limit> rows() {
        auto read = read_limits(data(), sources_);
        EXPECT_TRUE(read.ok()) << (read.ok() ? "" : read.error().message);
        return read.ok() ? *read : std::vector<Limit>{};
    }
    std::vector<std::string> tools() {
        std::vector<std::string> out;
        for (const Limit& row : rows()) out.push_back(row.tool);
        return out;
    }
    Limit row_of(std::string_view tool) {
        for (const Limit& row : rows())
            if (row.tool == tool) return row;
        // Reached only when no row matched; the default row returned next keeps the caller's
        // comparison from touching anything invalid.
        ADD_FAILURE() << "no row " << tool;
        return {};
    }

    test::TempDir dir_;
    std::optional<sqlite::Db> db_;
    Sources sources_;
    // Empty means that the app-server gave no reading, which is how each test starts.
    std::optional<CodexLimits> served_;
};

TEST_F(LimitsTest, WhichToolsGetARowAndInWhichOrder) {
    // Nothing is detected and nothing stored, so even the unavailable rows are missing.
    EXPECT_EQ(to_json(rows()), "[]");
    detect_codex();
    EXPECT_EQ(tools(), (std::vector<std::string>{"codex"}));

    exec("INSERT INTO usage_q(tool,session_id,q,requests) VALUES('gemini_cli','s','2025-01-01T00:00:00Z',1)");
    exec("INSERT INTO sessions(tool,session_id) VALUES('codex','t')");
    detect_claude();
    detect_cursor();
    // codex and gemini_cli, which now have rows in the store, come before claude_code and cursor,
    // which are only detected. codex is both and still gets one row.
    EXPECT_EQ(tools(), (std::vector<std::string>{"codex", "gemini_cli", "claude_code", "cursor"}));
    EXPECT_EQ(row_of("gemini_cli"), unavailable_limit("gemini_cli", std::nullopt, kOtherToolNote));
    EXPECT_EQ(row_of("cursor"), unavailable_limit("cursor", std::nullopt, kCursorNote));

    // A detected home that is no directory (any more) does not count.
    sources_.homes.cursor = {dir_ / "gone"};
    EXPECT_EQ(tools(), (std::vector<std::string>{"codex", "gemini_cli", "claude_code"}));
}

TEST_F(LimitsTest, PlansComeFromTheAccounts) {
    detect_cursor();
    exec(
        "INSERT INTO accounts(tool,account_ref,plan) VALUES('cursor','a','pro'),('claude_code','b',''),"
        "('claude_code','c',NULL),('amp','d','free')");
    exec("INSERT INTO sessions(tool,session_id) VALUES('amp','s')");
    EXPECT_EQ(row_of("cursor").plan, "pro");
    EXPECT_EQ(row_of("amp").plan, "free");
    detect_claude();
    // Neither an empty plan nor NULL counts, so claude_code has no plan despite its two accounts.
    EXPECT_EQ(row_of("claude_code").plan, std::nullopt);
}

TEST_F(LimitsTest, ClaudeCodeWithoutTheHookOrAReading) {
    detect_claude();
    Limit off = unavailable_limit("claude_code", std::nullopt, kTurnOnHook);
    // `hook` is set on Claude Code's row, off or on; the expected rows of the other tools leave it
    // empty.
    off.hook = false;
    EXPECT_EQ(row_of("claude_code"), off);

    hook_on();
    Limit waiting = unavailable_limit("claude_code", std::nullopt, kNoReadingYet);
    waiting.hook = true;
    EXPECT_EQ(row_of("claude_code"), waiting);
    // JSON that breaks off is treated like a missing file: the row keeps waiting instead of
    // failing the whole read.
    reading("{\"five_hour\":");
    EXPECT_EQ(row_of("claude_code"), waiting);
}

TEST_F(LimitsTest, ClaudeCodeReadings) {
    hook_on();
    // `file` is the reading as written to disk and the rest is the row expected from it; `ok`
    // false stands for a row without plan limits.
    struct Case {
        const char* name;
        std::string file;
        bool ok;
        std::vector<Window> windows;
        std::optional<std::string> note;
        std::optional<int64_t> as_of;
    };
    const std::string at = std::to_string(kNow - kHour);
    const std::string future = std::to_string(kNow + kHour);
    // A reset time equal to now has passed, as has 1, so both windows drop to 0. Six hours,
    // 21'600'000 ms, is not yet an older reading; one millisecond more is. Unlike Codex's, a
    // percentage of 120 stays as it is. A fractional "at" gives no time and therefore no remark on
    // age. With the earliest 64-bit time, now minus "at" doesn't fit 64 bits, yet the reading must
    // come out as older.
    const Case cases[] = {
        {"both windows",
         R"({"five_hour":{"used_percentage":12.0,"resets_at":)" + future +
             R"(},"seven_day":{"used_percentage":40.5,"resets_at":null},"model":"Opus","at":)" + at + "}",
         true,
         {{"5h", 12, kNow + kHour}, {"Week", 40.5, std::nullopt}},
         std::nullopt,
         kNow - kHour},
        {"both reset",
         R"({"five_hour":{"used_percentage":90,"resets_at":)" + std::to_string(kNow) +
             R"(},"seven_day":{"used_percentage":50,"resets_at":1},"at":)" + at + "}",
         true,
         {{"5h", 0, std::nullopt}, {"Week", 0, std::nullopt}},
         "The 5-hour and weekly windows reset since last reading.",
         kNow - kHour},
        {"the weekly one reset, an old reading",
         R"({"five_hour":{"used_percentage":120,"resets_at":)" + future +
             R"(},"seven_day":{"used_percentage":50,"resets_at":1},"at":)" + std::to_string(kNow - 21'600'001) + "}",
         true,
         {{"5h", 120, kNow + kHour}, {"Week", 0, std::nullopt}},
         "The weekly window reset since last reading. Older reading. It updates on your next Claude Code message.",
         kNow - 21'600'001},
        {"six hours exactly",
         R"({"seven_day":{"used_percentage":1},"at":)" + std::to_string(kNow - 21'600'000) + "}",
         true,
         {{"Week", 1, std::nullopt}},
         std::nullopt,
         kNow - 21'600'000},
        {"only the time", R"({"at":)" + at + "}", false, {}, std::string(kNoPlanLimits), kNow - kHour},
        {"no object", "[1,2]", false, {}, std::string(kNoPlanLimits), std::nullopt},
        {"members of other types",
         R"({"five_hour":{"used_percentage":"9"},"seven_day":{"used_percentage":9,"resets_at":5.5},"at":1.5})",
         true,
         {{"Week", 9, std::nullopt}},
         std::nullopt,
         std::nullopt},
        {"the earliest time",
         R"({"seven_day":{"used_percentage":1},"at":-9223372036854775808})",
         true,
         {{"Week", 1, std::nullopt}},
         std::string(kOlderReading),
         std::numeric_limits<int64_t>::min()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reading(c.file);
        const Limit row = row_of("claude_code");
        EXPECT_EQ(row.ok, c.ok);
        EXPECT_EQ(row.windows, c.windows);
        EXPECT_EQ(row.note, c.note);
        EXPECT_EQ(row.as_of, c.as_of);
        // The hook stays on in every case, including those whose reading holds no limits.
        EXPECT_EQ(row.hook, true);
    }
}

TEST_F(LimitsTest, CodexShowsTheNewerReading) {
    detect_codex();
    exec("INSERT INTO accounts(tool,account_ref,plan) VALUES('codex','a','team')");
    // With neither a log nor an app-server reading, the row still carries the account's plan.
    EXPECT_EQ(row_of("codex"), unavailable_limit("codex", "team", kNoCodexReading));

    const int64_t ten = *utc::parse_rfc3339("2025-10-09T10:00:00Z");
    test::write_file(dir_ / "codex" / "sessions" / "2025" / "10" / "09" / "rollout-a.jsonl",
                     R"({"timestamp":"2025-10-09T10:00:00Z","payload":{"rate_limits":{"primary":{"used_percent":30}}}})"
                     "\n");
    // The logged window has no length, so its label is the primary slot's "5h".
    const Limit logged = row_of("codex");
    EXPECT_TRUE(logged.ok);
    EXPECT_EQ(logged.windows, (std::vector<Window>{{"5h", 30, std::nullopt}}));
    EXPECT_EQ(logged.plan, "team");  // the reading has none
    EXPECT_EQ(logged.as_of, ten);
    EXPECT_EQ(logged.note, std::nullopt);
    EXPECT_EQ(logged.hook, std::nullopt);

    // Five minutes newer than the log, so its windows and its plan replace the logged ones, and
    // "plus" goes before the account's "team".
    served_ = CodexLimits{"plus", {{"Week", 5, std::nullopt}}, ten + 300'000, {}};
    EXPECT_EQ(row_of("codex").windows, served_->windows);
    EXPECT_EQ(row_of("codex").plan, "plus");
    served_->as_of = ten;  // equal times: the app-server's
    EXPECT_EQ(row_of("codex").windows, served_->windows);
    // One millisecond older than the log is enough for the logged reading to win again.
    served_->as_of = ten - 1;
    EXPECT_EQ(row_of("codex").windows, logged.windows);
}

// A reading taken before its windows reset (Codex last used months ago) says
// so in its note; one that is still current has none.
TEST_F(LimitsTest, ACodexReadingFromBeforeAResetSaysSo) {
    detect_codex();
    const int64_t day = 86'400'000;
    struct Case {
        const char* name;
        int64_t read_days_ago;
        std::optional<std::string> note;
    };
    // Each reading is an hour older than its days say. After 1 hour, 4 of the 5 hours remain.
    // After 49 hours the 5-hour window has reset, but the week of 168 hours has 119 left. After
    // 107 days both are over.
    const Case cases[] = {
        {"an hour ago", 0, std::nullopt},
        {"two days ago: the 5-hour window reset", 2, "The 5-hour window reset since last reading."},
        {"107 days ago: both reset", 107, "The 5-hour and weekly windows reset since last reading."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t at = kNow - c.read_days_ago * day - 3'600'000;
        json::Parser parser;
        const std::string rate_limits =
            R"({"primary":{"used_percent":40,"window_minutes":300,"resets_in_seconds":18000},)"
            R"("secondary":{"used_percent":60,"window_minutes":10080,"resets_in_seconds":604800}})";
        // Uses the real rules instead of a hand-made CodexLimits, so the list of reset windows
        // that the note is built from is the one they produce.
        served_ = codex_limits::parse_rate_limits(*parser.parse(rate_limits), at, kNow);
        const Limit row = row_of("codex");
        EXPECT_TRUE(row.ok);
        EXPECT_EQ(row.as_of, at);
        EXPECT_EQ(row.note, c.note);
    }
}

TEST_F(LimitsTest, ThePagesJson) {
    std::vector<Limit> rows;
    Limit claude = unavailable_limit("claude_code", "max", kNoReadingYet);
    claude.hook = true;
    rows.push_back(claude);
    // NaN is used for a percentage that JSON can't express; it has to come out as null.
    rows.push_back(Limit{"codex",
                         std::nullopt,
                         true,
                         {{"5h", 42, 1'770'000'000'000}, {"Week", std::nan(""), std::nullopt}},
                         std::nullopt,
                         7,
                         std::nullopt});
    // Missing values are written as null, but an absent `hook` leaves its member out altogether:
    // the codex object ends with "as_of". The percentage 42 is written as 42.0 because it is a
    // floating-point number.
    EXPECT_EQ(
        to_json(rows),
        R"([{"tool":"claude_code","plan":"max","status":"unavailable","windows":[],)"
        R"("note":"Appears after your next Claude Code message.","as_of":null,"hook":true},)"
        R"({"tool":"codex","plan":null,"status":"ok","windows":[{"label":"5h","used_pct":42.0,"resets_at":1770000000000},)"
        R"({"label":"Week","used_pct":null,"resets_at":null}],"note":null,"as_of":7}])");
}

TEST_F(LimitsTest, TheHeartbeatsSummary) {
    const int64_t reset = *utc::parse_rfc3339("2025-10-10T05:00:00Z");
    std::vector<Limit> rows;
    // An unavailable row is not reported, even with a plan.
    rows.push_back(unavailable_limit("cursor", "pro", kCursorNote));
    rows.push_back(
        Limit{"claude_code", "max", true, {{"5h", 10, reset}}, std::nullopt, std::nullopt, true});  // no time
    // Of the four windows two remain. 150 is capped to 100, "1d" has no kind in the summary, and
    // the first "Week" has no reset time. The second one does, so it stays, with its NaN as null.
    // The time of the reading loses its 750 milliseconds.
    rows.push_back(
        Limit{"codex",
              std::nullopt,
              true,
              {{"5h", 150, reset}, {"1d", 5, reset}, {"Week", 0, std::nullopt}, {"Week", std::nan(""), reset}},
              std::nullopt,
              *utc::parse_rfc3339("2025-10-09T10:00:00.750Z"),
              std::nullopt});
    // Has a time, but its only window has no reset time; with no window left the entry goes too.
    rows.push_back(Limit{"amp", std::nullopt, true, {{"Week", 0, std::nullopt}}, std::nullopt, 1, std::nullopt});
    const auto summary = for_heartbeat(rows);
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].dump(), R"({"tool":"codex","plan":null,"as_of":"2025-10-09T10:00:00Z","windows":[)"
                                 R"({"kind":"five_hour","used_pct":100.0,"resets_at":"2025-10-10T05:00:00Z"},)"
                                 R"({"kind":"seven_day","used_pct":null,"resets_at":"2025-10-10T05:00:00Z"}]})");

    // At most 10 entries of at most 4 windows.
    const Limit many{"codex",      "plus", true,        std::vector<Window>(6, Window{"5h", 1, reset}),
                     std::nullopt, reset,  std::nullopt};
    // Twelve equal rows of six windows each exceed both limits, so 10 entries of 4 windows must
    // remain.
    const auto capped = for_heartbeat(std::vector<Limit>(12, many));
    EXPECT_EQ(capped.size(), 10u);
    for (const auto& entry : capped) EXPECT_EQ(entry["windows"].size(), 4u);
}

TEST_F(LimitsTest, AStoreThatCantBeOpenedOrReadFails) {
    // The failure to open is reported as an error and not as an empty list, which would look like
    // having no tools.
    auto none = read_limits(dir_ / "elsewhere", sources_);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message, "Ambrel's local data couldn't be opened.");

    // The store still opens after this but a query on it fails, which gives the other message.
    exec("DROP TABLE sessions");
    auto broken = read_limits(data(), sources_);
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().message, "Ambrel's local data couldn't be read.");

    // The outer call with empty arguments must pass the failure on as well.
    auto refused = usage_limits(dir_ / "elsewhere", *args::Args::parse("usage_limits", ""));
    EXPECT_FALSE(refused.ok());
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::limits
