// A log cut at any byte and scanned, then completed and scanned again, must
// end with exactly what one scan of the whole log stores: a cut never invents
// usage, and resuming after it neither doubles nor loses any. One small
// realistic log per line-based tool, each in a fresh home and store per cut.
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <vector>

#include "collector/collector.hpp"
#include "support/claude_lines.hpp"
#include "support/local.hpp"
#include "support/store_connections.hpp"
#include "support/testutil.hpp"

namespace ambrel {
namespace AMBREL_TEST_LOCAL {

namespace fs = std::filesystem;
using test::TempDir;

// The line-based logs are described by the *_log functions below, and the test turns each one into
// a file. To add a tool, write another such function and list it in the suite at the end.
struct Log {
    // Also becomes the test's name suffix, so it must be unique and hold only letters, digits and
    // underscores, as GoogleTest requires.
    const char* name;
    std::string relative_path;  // below the home
    // Must end with a newline, which the test asserts before it cuts anything.
    std::string bytes;
};

// ---------------------------------------------------------------------------
// The logs. Their working folders lie under /mnt, where git never runs: the
// git step would otherwise start git for the sessions of every cut.

// The shared line builders write "/work/project" as the working folder.
std::string git_free(std::string log) {
    // The search position need not advance: after "/work" (5 bytes) becomes "/mnt", the text at
    // that place no longer matches, so the next find moves on. Each hit shortens the log by one
    // byte, so cut lengths have to be taken from the finished log.
    for (size_t at = 0; (at = log.find("/work/project", at)) != std::string::npos;) log.replace(at, 5, "/mnt");
    return log;
}

Log claude_log() {
    // In these raw strings \n stays as two characters, a JSON escape. A real newline there would
    // split the record over two lines. The id t1 ties this call to the tool_result below, whose
    // content is the pull request's URL, so some cuts fall between the call and its answer.
    const std::string pr_call =
        R"([{"type":"text","text":"Opening it."},{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"gh pr create --fill"}}])";
    const std::string write_call =
        R"([{"type":"tool_use","id":"t2","name":"Write","input":{"file_path":"/mnt/project/a.py","content":"print(1)\nx = 2\n"}}])";
    std::string log = test::user_line("2025-06-01T10:00:00Z", "u1", "open a pull request");
    log += test::assistant_line("2025-06-01T10:00:01Z", "m1", "r1", 120, 30, 400, 50, "claude-sonnet-4", pr_call);
    // The next block of the same response repeats its usage.
    log += test::assistant_line("2025-06-01T10:00:02Z", "m1", "r1", 120, 30, 400, 50);
    log +=
        R"({"type":"user","timestamp":"2025-06-01T10:00:05Z","uuid":"u2","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"https://github.com/o/r/pull/12\n"}]}})"
        "\n";
    log += test::assistant_line("2025-06-01T10:16:00Z", "m2", "r2", 7, 90, 1000, 0, "claude-opus-4", write_call);
    log +=
        R"({"type":"system","timestamp":"2025-06-01T10:16:30Z","uuid":"s1","cwd":"/mnt/project","gitBranch":"feature"})"
        "\n";
    // This reply falls in the 11 o'clock hour while the earlier ones are at 10, so the log's usage
    // spans more than one hour, and usage_hourly is compared by hour.
    log += test::assistant_line("2025-06-01T11:02:00Z", "m3", "r3", 3, 4);
    log += R"({"type":"pr-link","timestamp":"2025-06-01T11:03:00Z","prUrl":"https://github.com/o/r/pull/13"})"
           "\n";
    return {"claude", ".claude/projects/-mnt-project/0b6c1f7e-0000-4a3b-9c2d-000000000001.jsonl",
            git_free(std::move(log))};
}

// The payload is pasted in unescaped, so it must already be valid JSON without a raw newline. The
// closing newline makes each event exactly one line.
std::string codex_event(const std::string& ts, const std::string& type, const std::string& payload) {
    return "{\"timestamp\":\"" + ts + "\",\"type\":\"" + type + "\",\"payload\":" + payload + "}\n";
}

// The caller supplies the running total, which must grow by input + output with each new event.
// Cached and reasoning tokens are not added: 1000 + 80 gives 1080, then 300 + 40 gives 1420, then
// 50 + 5 gives 1475.
std::string codex_tokens(const std::string& ts, int64_t input, int64_t cached, int64_t output, int64_t reasoning,
                         int64_t total) {
    const std::string last =
        "{\"input_tokens\":" + std::to_string(input) + ",\"cached_input_tokens\":" + std::to_string(cached) +
        ",\"output_tokens\":" + std::to_string(output) + ",\"reasoning_output_tokens\":" + std::to_string(reasoning) +
        ",\"total_tokens\":" + std::to_string(input + output) + "}";
    // The running total is written as input_tokens too, with no split into output, so only
    // last_token_usage tells the kinds of token apart.
    const std::string cumulative =
        "{\"input_tokens\":" + std::to_string(total) + ",\"total_tokens\":" + std::to_string(total) + "}";
    return codex_event(ts, "event_msg",
                       "{\"type\":\"token_count\",\"info\":{\"last_token_usage\":" + last +
                           ",\"total_token_usage\":" + cumulative + "}}");
}

Log codex_log() {
    std::string log = codex_event(
        "2025-06-01T10:00:00.000Z", "session_meta",
        R"({"id":"0197a0b1-0000-7000-8000-000000000001","cwd":"/mnt/project","cli_version":"0.30.0","originator":"codex_cli_rs","model_provider":"openai","git":{"branch":"main"}})");
    // This is the only line that names the model; the token_count events carry none. A scan
    // resumed after a cut further down meets usage whose model was stated in the part already
    // read.
    log += codex_event("2025-06-01T10:00:01.000Z", "turn_context", R"({"model":"gpt-5","cwd":"/mnt/project"})");
    log += codex_event("2025-06-01T10:00:02.000Z", "event_msg", R"({"type":"user_message","message":"ship it"})");
    log += codex_tokens("2025-06-01T10:00:05.000Z", 1000, 600, 80, 20, 1080);
    // The same cumulative total again: one event logged twice.
    log += codex_tokens("2025-06-01T10:00:06.000Z", 1000, 600, 80, 20, 1080);
    log += codex_event(
        "2025-06-01T10:00:07.000Z", "response_item",
        R"({"type":"function_call","name":"shell","call_id":"c1","arguments":"{\"command\":[\"gh\",\"pr\",\"create\",\"--fill\"]}"})");
    // The output field is a string that itself holds JSON, so the newline after the URL is escaped
    // twice and appears here as \\n.
    log += codex_event(
        "2025-06-01T10:00:09.000Z", "response_item",
        R"({"type":"function_call_output","call_id":"c1","output":"{\"output\":\"https://github.com/o/r/pull/7\\n\",\"metadata\":{\"exit_code\":0}}"})");
    // Stands between token counts on purpose of order: the two events after it do not repeat the
    // tier, so a cut in between separates the setting from the usage that follows it.
    log += codex_event("2025-06-01T10:00:10.000Z", "event_msg",
                       R"({"type":"thread_settings_applied","thread_settings":{"service_tier":"priority"}})");
    log += codex_tokens("2025-06-01T10:31:00.000Z", 300, 0, 40, 0, 1420);
    log += codex_tokens("2025-06-01T11:05:00.000Z", 50, 10, 5, 5, 1475);
    return {"codex",
            ".codex/sessions/2025/06/01/rollout-2025-06-01T10-00-00-0197a0b1-0000-7000-8000-000000000001.jsonl", log};
}

Log gemini_log() {
    // Both records are kept in variables because the $set line below repeats them word for word,
    // ids included. That gives the log a second copy of g1's usage, which may be counted only once
    // wherever the cut falls.
    const std::string user = R"({"id":"u1","timestamp":"2025-06-01T10:00:01Z","type":"user","content":"hi"})";
    const std::string reply =
        R"({"id":"g1","timestamp":"2025-06-01T10:00:03Z","type":"gemini","model":"gemini-2.5-pro","tokens":{"input":100,"output":20,"cached":40,"thoughts":5,"tool":10,"total":135}})";
    std::string log =
        R"({"sessionId":"5f1c2d3e-0000-4000-8000-000000000001","projectHash":"ab12","startTime":"2025-06-01T10:00:00Z","kind":"main"})"
        "\n";
    log += user + "\n" + reply + "\n";
    log += R"({"$set":{"messages":[)" + user + "," + reply + "]}}\n";
    // Here cached (50) is larger than input (30), so plainly subtracting one from the other would
    // give -20. The record also has no thoughts, tool or total field.
    log +=
        R"({"id":"g2","timestamp":"2025-06-01T10:20:00Z","type":"gemini","model":"gemini-2.5-flash","tokens":{"input":30,"output":2,"cached":50}})"
        "\n";
    log += R"({"$patch":{"lastUpdated":"2025-06-01T10:20:01Z"}})"
           "\n";
    return {"gemini", ".gemini/tmp/ab12/chats/session-2025-06-01T10-00-5f1c2d3e.jsonl", log};
}

Log qwen_log() {
    std::string log =
        R"({"uuid":"q0","parentUuid":null,"sessionId":"9d8e7f60-0000-4000-8000-000000000001","timestamp":"2025-06-01T10:00:00Z","type":"user","cwd":"/mnt/project","version":"0.0.14","gitBranch":"main","message":{"role":"user","parts":[{"text":"hi"}]}})"
        "\n";
    log +=
        R"({"uuid":"q1","parentUuid":"q0","sessionId":"9d8e7f60-0000-4000-8000-000000000001","timestamp":"2025-06-01T10:00:04Z","type":"assistant","cwd":"/mnt/project","version":"0.0.14","model":"qwen3-coder-plus","usageMetadata":{"promptTokenCount":100,"candidatesTokenCount":30,"thoughtsTokenCount":10,"totalTokenCount":150,"cachedContentTokenCount":20}})"
        "\n";
    // Unlike q1, this record has no cwd, version or gitBranch, and no thought, cached or total
    // counts. The session facts compared at the end include folder, version and branch, so
    // resuming just before this line must not blank them.
    log +=
        R"({"uuid":"q2","parentUuid":"q1","sessionId":"9d8e7f60-0000-4000-8000-000000000001","timestamp":"2025-06-01T10:40:00Z","type":"assistant","model":"qwen3-coder-plus","usageMetadata":{"promptTokenCount":400,"candidatesTokenCount":12}})"
        "\n";
    return {"qwen", ".qwen/projects/-mnt-project/chats/9d8e7f60-0000-4000-8000-000000000001.jsonl", log};
}

Log copilot_log() {
    std::string log =
        R"({"type":"session.start","id":"e0","timestamp":"2025-06-01T10:00:00.000Z","data":{"sessionId":"c0ffee00-0000-4000-8000-000000000001","context":{"cwd":"/mnt/project"}}})"
        "\n";
    log += R"({"type":"user.message","id":"e1","timestamp":"2025-06-01T10:00:01.000Z","data":{"content":"hi"}})"
           "\n";
    log +=
        R"({"type":"session.usage_record","id":"e2","timestamp":"2025-06-01T10:00:05.000Z","data":{"usage":{"model":"gpt-5","inputTokens":1000,"outputTokens":40,"cacheReadTokens":600,"cacheWriteTokens":100,"reasoningTokens":12,"accounting":{"sourceSessionId":"c0ffee00-0000-4000-8000-000000000001","sequence":1}}}})"
        "\n";
    // The offset puts this record at 10:10 UTC, ten minutes after the previous one and in the same
    // UTC hour; read without the offset it would land in hour 12. It also lacks the accounting
    // block and the cache and reasoning counts.
    log +=
        R"({"type":"session.usage_record","id":"e3","timestamp":"2025-06-01T12:10:00.000+02:00","data":{"usage":{"model":"claude-sonnet-4","inputTokens":50,"outputTokens":5}}})"
        "\n";
    return {"copilot", ".copilot/session-state/c0ffee00-0000-4000-8000-000000000001/events.jsonl", log};
}

// ---------------------------------------------------------------------------
// Scanning and reading the store back

using Rows = std::vector<std::vector<std::string>>;

// Returns every value as text so that whole tables compare with ==. A failed prepare or step marks
// the test as failed but does not stop it; the caller then gets the rows read so far, possibly
// none.
Rows rows(sqlite::Db& db, const std::string& sql) {
    Rows out;
    auto st = db.prepare(sql);
    EXPECT_TRUE(st.ok()) << sql;
    if (!st.ok()) return out;
    for (;;) {
        auto more = st->step();
        EXPECT_TRUE(more.ok()) << sql;
        if (!more.ok() || !more.value()) break;
        std::vector<std::string> row;
        const int columns = sqlite3_column_count(st->handle());
        // NULL gets its own marker so that it differs from an empty string. The text is copied
        // because SQLite keeps a column's text only until the next step.
        for (int c = 0; c < columns; ++c) row.push_back(st->is_null(c) ? "<null>" : std::string(st->text(c)));
        out.push_back(std::move(row));
    }
    return out;
}

// The order of the counters is shared by Totals, the names below and the sums selected in
// stored(); change all three together. Index 0 must stay the request count, which the test reads
// directly.
constexpr size_t kCounters = 7;
using Totals = std::array<int64_t, kCounters>;
constexpr const char* kCounterNames[kCounters] = {"requests", "input", "output",   "cache_read",
                                                  "cw5",      "cw1h",  "reasoning"};

// What a scan stored that a cut must never exceed and a completed log must
// give exactly.
struct Stored {
    // Compared with <= for a cut log and with == for a completed one. The row lists below are
    // compared only after completion, since a cut session may rightly hold an earlier last
    // activity or lack later facts.
    Totals totals{};
    Rows usage;     // usage_hourly, one row per session, hour, model, tier, route
    Rows sessions;  // the facts of each session
    Rows prs;
    Rows ai_lines;
};

Stored stored(sqlite::Db& db) {
    Stored s;
    // TOTAL gives 0.0 over an empty table where SUM would give NULL, and std::stoll would throw on
    // the "<null>" marker. It returns a floating-point value, so stoll reads "127.0" up to the
    // point; the small counts of these logs are printed without an exponent.
    const Rows sums = rows(db,
                           "SELECT TOTAL(requests), TOTAL(input), TOTAL(output), TOTAL(cache_read), TOTAL(cw5), "
                           "TOTAL(cw1h), TOTAL(reasoning) FROM usage_hourly");
    for (size_t i = 0; i < kCounters && !sums.empty(); ++i) s.totals[i] = std::stoll(sums[0][i]);
    // Rows without requests are left out here, though the totals above still include whatever they
    // hold. The ordering by the six key columns makes the lists comparable whatever order the rows
    // were stored in.
    s.usage = rows(db,
                   "SELECT tool, session_id, hour, model, tier, route, requests, input, output, cache_read, cw5, cw1h, "
                   "reasoning FROM usage_hourly WHERE requests > 0 ORDER BY 1, 2, 3, 4, 5, 6");
    s.sessions = rows(db,
                      "SELECT tool, session_id, started_at, last_activity_at, tool_version, cwd, branch, entrypoint, "
                      "is_subagent, parent_session_id FROM sessions ORDER BY 1, 2");
    s.prs = rows(db, "SELECT tool, session_id, url, host, number, evidence FROM pr_links ORDER BY 1, 2, 3");
    s.ai_lines = rows(db, "SELECT tool, session_id, h FROM ai_lines ORDER BY 1, 2, 3");
    return s;
}

// A fresh home below `dir` holding the log's first `length` bytes, with its
// own store; removed with everything in it at the end.
class Home {
public:
    // Keeps a reference to the log for append_rest, so the log must outlive this object. The
    // directory must not exist yet, or an earlier store could hide a fault. A length of 0 writes
    // an empty file.
    Home(const fs::path& dir, const Log& log, size_t length)
        : log_(log), dir_(dir), path_(dir / "home" / log.relative_path) {
        EXPECT_FALSE(fs::exists(dir_));
        test::write_file(path_, std::string_view(log.bytes).substr(0, length));
        CollectorOptions options;
        options.data_dir = dir_ / "data";
        // The lookup answers every name with nothing, so no setting reaches detection through it
        // and the temporary home is what the test supplies.
        options.homes = ToolHomes::detect([](std::string_view) { return std::optional<std::string>(); }, dir_ / "home");
        // The logs carry fixed dates in 2025. About ten years of lookback keeps them within the
        // window; with a short one the test would start to fail merely as time passes.
        options.lookback_days = 3650;
        auto opened = Collector::open(std::move(options));
        EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().message);
        if (opened.ok()) collector_.emplace(std::move(opened).value());
    }

    // One pass that must succeed, read the log without a per-file failure
    // and leave nothing for a later pass.
    Stored scan(const std::string& context) {
        // Opening failed and was already reported by the constructor, so an empty result is enough
        // here.
        if (!collector_) return {};
        auto report = collector_->scan();
        EXPECT_TRUE(report.ok()) << context << ": " << (report.ok() ? "" : report.error().message);
        if (report.ok()) {
            // Holds for each pass, including one over an empty file and one where append_rest
            // added nothing, so the count must cover files found and not only those that changed.
            EXPECT_EQ(report->files_seen, 1u) << context;
            EXPECT_EQ(report->files_failed, 0u) << context;
            EXPECT_FALSE(report->more) << context;
        }
        sqlite::Db db = test::store_reader(dir_ / "data");
        return stored(db);
    }

    ~Home() {
        // Members are destroyed only after this body has run, so the collector is closed by hand
        // before its store is deleted; some platforms refuse to remove open files. The error_code
        // overload keeps a failed removal from throwing out of the destructor.
        collector_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    // A copy would share the directory, and whichever object went first would delete it under the
    // other.
    Home(const Home&) = delete;
    Home& operator=(const Home&) = delete;

    // Takes the same length as the constructor: a smaller one would repeat bytes and a larger one
    // would skip some. At the full size it appends nothing; beyond it substr throws.
    void append_rest(size_t length) { test::append_file(path_, std::string_view(log_.bytes).substr(length)); }

private:
    const Log& log_;
    fs::path dir_;
    fs::path path_;
    std::optional<Collector> collector_;
};

// The cut lengths: every line boundary and two bytes on either side of it,
// both ends, and a stride through the middle of the lines.
std::vector<size_t> cut_lengths(const std::string& bytes, size_t stride) {
    // A set drops the many lengths that the boundaries and the stride both produce, and returns
    // the rest in ascending order, so the first failure reported is the shortest failing cut.
    std::set<size_t> cuts = {0, bytes.size()};
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\n') continue;
        // For a newline at index 100 this adds lengths 98 to 103: 100 keeps the line but not its
        // newline, 101 is the first to include it, and 102 starts the next line. The test on i
        // avoids unsigned wrap-around near the start, and the size caps the end.
        for (size_t around = i > 2 ? i - 2 : 0; around <= i + 3 && around <= bytes.size(); ++around)
            cuts.insert(around);
    }
    for (size_t length = 0; length <= bytes.size(); length += stride) cuts.insert(length);
    return {cuts.begin(), cuts.end()};
}

std::string describe(const Totals& t) {
    std::string out;
    for (size_t i = 0; i < kCounters; ++i)
        out += std::string(i ? " " : "") + kCounterNames[i] + "=" + std::to_string(t[i]);
    return out;
}

// The parameter is a function that builds the log, not the log itself, so each test makes its own
// copy when it runs.
class Truncation : public testing::TestWithParam<Log (*)()> {};

TEST_P(Truncation, ACutLogResumesToTheWholeLogsTotals) {
    const Log log = GetParam()();
    ASSERT_EQ(log.bytes.back(), '\n');

    const TempDir dir;
    Stored whole;
    {
        // The reference result comes from its own home, which is removed with the block before the
        // first cut is made.
        Home home(dir / "whole", log, log.bytes.size());
        whole = home.scan("whole log");
    }
    // The log is realistic only when it holds usage, sessions and the
    // repetitions a cut must not double.
    ASSERT_GT(whole.totals[0], 1) << log.name;
    ASSERT_FALSE(whole.sessions.empty()) << log.name;

    // A prime stride lands at a different place in every line; every byte
    // would take minutes for little more.
    for (size_t length : cut_lengths(log.bytes, 11)) {
        const std::string context =
            std::string(log.name) + " cut at " + std::to_string(length) + " of " + std::to_string(log.bytes.size());
        Home home(dir / ("cut-" + std::to_string(length)), log, length);
        const Stored cut = home.scan(context);
        // Checked one counter at a time because an excess in one could be hidden by a shortfall in
        // another if they were summed.
        for (size_t i = 0; i < kCounters; ++i)
            ASSERT_LE(cut.totals[i], whole.totals[i])
                << context << ": " << kCounterNames[i] << "\n cut:   " << describe(cut.totals)
                << "\n whole: " << describe(whole.totals);

        // The file now equals the whole log byte for byte. The same collector and store scan it
        // again, so this second pass starts from what the first one recorded and not from an empty
        // store.
        home.append_rest(length);
        const Stored resumed = home.scan(context + ", completed");
        // Totals go first because their message names each counter, which is easier to read than a
        // mismatch between row lists. The rows then catch usage that adds up correctly but sits
        // under the wrong hour, model or tier.
        ASSERT_EQ(resumed.totals, whole.totals)
            << context << "\n resumed: " << describe(resumed.totals) << "\n whole:   " << describe(whole.totals);
        ASSERT_EQ(resumed.usage, whole.usage) << context;
        ASSERT_EQ(resumed.sessions, whole.sessions) << context;
        ASSERT_EQ(resumed.prs, whole.prs) << context;
        ASSERT_EQ(resumed.ai_lines, whole.ai_lines) << context;
    }
}

INSTANTIATE_TEST_SUITE_P(LineLogs, Truncation,
                         testing::Values(&claude_log, &codex_log, &gemini_log, &qwen_log, &copilot_log),
                         [](const testing::TestParamInfo<Log (*)()>& info) { return std::string(info.param().name); });

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel
