/*
 * Feeds hand-written Copilot logs and chat files to the parsers and compares the records and
 * sessions left in a Sink with expected values. The two formats take separate paths: the
 * command-line event log goes line by line through parse_cli_line, with a CliState carried from
 * line to line, while a chat file goes whole through parse_file, which finds its folder in the
 * workspace.json nearby. Token counts come from the event log, and the chat files tested here give
 * sessions alone. Because CliState decides what a later shutdown adds, lines must be fed in log
 * order with one state per file. The closing tests cut the inputs at every byte and read a set of
 * fixture homes from end to end.
 */
#include "collector/tools/copilot.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "collector/tools/adapter.hpp"
#include "common/utc.hpp"
#include "support/fixtures_gemini.hpp"
#include "support/local.hpp"
#include "support/routed.hpp"
#include "support/sink_checks.hpp"
#include "support/testutil.hpp"

namespace ambrel::copilot {
namespace AMBREL_TEST_LOCAL {

using test::by_key;
using test::expect_within;
using test::for_each_line;

namespace fs = std::filesystem;
using records::Rec;
using records::SessInfo;
using records::Sink;

// Five months before kJune, so the June events pass the look-back, while those stamped 2024-12-31
// or 1700000000000 ms fall before it.
constexpr const char* kCutoff = "2025-01-01T00:00:00.000Z";
// 2025-06-01T10:00:00Z and later minutes, in epoch milliseconds.
constexpr int64_t kJune = 1748772000000LL;
// Test times are kJune plus a small number of minutes, so one index names the same instant as a
// number through ms() and as text through at().
constexpr int64_t kMinute = 60000;

// Each case gets a new Sink, so what one case leaves behind can't satisfy or spoil the checks of
// the next.
Sink fresh(const char* cutoff = kCutoff) { return Sink::make(cutoff, "2025-01-01T00:00:00.000Z", false); }

// Bare digits, to be spliced into JSON as a number: ms(1) is 1748772060000.
std::string ms(int64_t minute) { return std::to_string(kJune + minute * kMinute); }
// The text form of the instant ms() gives: at(5) is "2025-06-01T10:05:00.000Z". The result of
// format_ms is dereferenced unchecked, so the minute must stay within the range it can format.
std::string at(int64_t minute) { return *utc::format_ms(kJune + minute * kMinute); }

// One read of a whole log from its start.
void feed_cli(std::string_view log, const fs::path& path, Sink& sink, bool partial_too = false) {
    // One state serves the whole log. With a new one per line, a second shutdown would have no
    // base to subtract, and a shutdown after usage records would be counted on top of them. Tests
    // that cut a log in mid-line set partial_too.
    CliState state;
    for_each_line(log, partial_too, [&](std::string_view line) { parse_cli_line(line, path, state, sink); });
}

// One line of a log read on its own, as the first of its file.
void cli_line(std::string_view line, const fs::path& path, Sink& sink) {
    // Nothing carries over between calls, so this suits events whose result doesn't depend on
    // earlier lines. Logs with several shutdowns go through feed_cli.
    CliState state;
    parse_cli_line(line, path, state, sink);
}

// A session file sits directly in chatSessions or emptyWindowChatSessions and has a name before
// its .json or .jsonl ending. Case counts in both the folder and the ending, a subfolder is too
// deep, and ".json" alone has no name to go by.
TEST(CopilotFiles, SessionFileNames) {
    struct Case {
        const char* path;
        bool session;
    } cases[] = {
        {"/c/User/workspaceStorage/h/chatSessions/abc.json", true},
        {"/c/User/workspaceStorage/h/chatSessions/abc.jsonl", true},
        {"/c/User/globalStorage/emptyWindowChatSessions/abc.json", true},
        {"/c/User/workspaceStorage/h/chatSessions/abc.JSON", false},
        {"/c/User/workspaceStorage/h/chatSessions/abc.json.bak", false},
        {"/c/User/workspaceStorage/h/chatsessions/abc.json", false},
        {"/c/User/workspaceStorage/h/chatSessions/sub/abc.json", false},
        {"/c/User/workspaceStorage/h/workspace.json", false},
        {"/c/.copilot/session-state/s/events.jsonl", false},
        {"/c/User/workspaceStorage/h/chatSessions/.json", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_session(c.path), c.session) << c.path;
}

// The command-line log's usage events: counters, keys and the look-back.
TEST(CopilotCli, UsageRecords) {
    // The counters default to 0, so a row that expects no record can stop after its null key.
    struct Case {
        const char* name;
        const char* event;  // the event without its timestamp
        const char* key;    // null: no record
        int64_t input = 0, output = 0, cache_read = 0, cache_write = 0, reasoning = 0;
    } cases[] = {
        {"input clamped at 0",
         R"("id":"e1","data":{"usage":{"model":"gpt-5","inputTokens":1000,"cacheReadTokens":600,"cacheWriteTokens":500,"accounting":{"sourceSessionId":"src","sequence":4}}}})",
         "src:4", 0, 0, 600, 500, 0},
        {"input net of both caches",
         R"("id":"e1","data":{"usage":{"model":"gpt-5","inputTokens":1000,"outputTokens":40,"cacheReadTokens":600,"cacheWriteTokens":100,"reasoningTokens":12}}})",
         "sess-1:e1", 300, 40, 600, 100, 12},
        {"sequence 0 falls back to the event id",
         R"("id":"e7","data":{"usage":{"model":"gpt-5","inputTokens":5,"accounting":{"sourceSessionId":"src","sequence":0}}}})",
         "sess-1:e7", 5, 0, 0, 0, 0},
        {"sequence 0 without an event id falls back to the time",
         R"("data":{"usage":{"model":"gpt-5","inputTokens":5,"accounting":{"sourceSessionId":"src","sequence":0}}}})",
         "sess-1:2025-06-01T10:00:00.000Z", 5, 0, 0, 0, 0},
        {"negative sequence",
         R"("id":"e1","data":{"usage":{"model":"m","inputTokens":5,"accounting":{"sourceSessionId":"src","sequence":-2}}}})",
         "sess-1:e1", 5, 0, 0, 0, 0},
        {"float sequence",
         R"("id":"e1","data":{"usage":{"model":"m","inputTokens":5,"accounting":{"sourceSessionId":"src","sequence":3.0}}}})",
         "sess-1:e1", 5, 0, 0, 0, 0},
        {"source id not a string",
         R"("id":"e1","data":{"usage":{"model":"m","inputTokens":5,"accounting":{"sourceSessionId":9,"sequence":3}}}})",
         "sess-1:e1", 5, 0, 0, 0, 0},
        {"event id not a string", R"("id":5,"data":{"usage":{"model":"m","inputTokens":5}}})",
         "sess-1:2025-06-01T10:00:00.000Z", 5, 0, 0, 0, 0},
        {"unsigned sequence",
         R"("data":{"usage":{"model":"m","inputTokens":5,"accounting":{"sourceSessionId":"src","sequence":18446744073709551615}}}})",
         "src:18446744073709551615", 5, 0, 0, 0, 0},
        {"negative output, float reasoning",
         R"("id":"e1","data":{"usage":{"model":"m","inputTokens":5,"outputTokens":-40,"reasoningTokens":2.5,"cacheReadTokens":-3}}})",
         "sess-1:e1", 5, 0, 0, 0, 0},
        {"reasoning capped by output",
         R"("id":"e1","data":{"usage":{"model":"m","outputTokens":3,"reasoningTokens":9}}})", "sess-1:e1", 0, 3, 0, 0,
         3},
        {"huge counters saturate",
         R"("id":"e1","data":{"usage":{"model":"m","inputTokens":9223372036854775807,"outputTokens":99999999999999999999,"cacheReadTokens":9223372036854775807,"cacheWriteTokens":9223372036854775807}}})",
         "sess-1:e1", 0, 0, INT64_MAX, INT64_MAX, 0},
        {"no model", R"("id":"e1","data":{"usage":{"inputTokens":5}}})", nullptr},
        {"reasoning alone", R"("id":"e1","data":{"usage":{"model":"m","reasoningTokens":5}}})", nullptr},
        {"usage not an object", R"("id":"e1","data":{"usage":[5]}})", nullptr},
        {"no usage", R"("id":"e1","data":{"inputTokens":5,"model":"m"}})", nullptr},
        {"other event type", R"("id":"e1","type":"session.info","data":{"usage":{"model":"m","inputTokens":5}}})",
         nullptr},
    };
    // The key is "source:sequence" when the accounting has a string source and a positive integer
    // sequence, as in "src:4". Failing that it is the session folder with the event id,
    // "sess-1:e7", and without a string id the folder with the event's UTC time. A sequence of 0,
    // -2 or 3.0 therefore counts as absent, while 18446744073709551615, the largest unsigned
    // 64-bit value, is kept digit for digit.
    for (const auto& c : cases) {
        Sink sink = fresh();
        // The time is written with a +02:00 offset, so the expected 10:00:00.000Z also shows that
        // times are turned into UTC with milliseconds. Each row's fragment brings the closing
        // brace.
        std::string line = std::string(R"({"timestamp":"2025-06-01T12:00:00+02:00",)") + c.event;
        // Position 1 is just after the opening brace. A row that names its own type is left as it
        // is, which is how the "other event type" row gets through as session.info.
        if (line.find("\"type\"") == std::string::npos) line.insert(1, R"("type":"session.usage_record",)");
        cli_line(line, "/h/.copilot/session-state/sess-1/events.jsonl", sink);
        // Every timed event opens the session, records or not.
        ASSERT_EQ(sink.sessions.count("sess-1"), 1u) << c.name;
        // Checked before the key is looked at, so rows without a record must open their session as
        // a command-line one too.
        EXPECT_EQ(sink.sessions.at("sess-1").entrypoint, "cli") << c.name;
        if (!c.key) {
            EXPECT_TRUE(sink.recs.empty()) << c.name;
            continue;
        }
        // An ASSERT, since the next line reads recs[0] and would run past an empty list.
        ASSERT_EQ(sink.recs.size(), 1u) << c.name;
        const Rec& r = sink.recs[0];
        EXPECT_EQ(r.key, c.key) << c.name;
        EXPECT_EQ(r.session_id, "sess-1") << c.name;
        EXPECT_EQ(r.ts, "2025-06-01T10:00:00.000Z") << c.name;
        EXPECT_EQ(r.route, "other") << c.name;
        // Input is stored without the cached part: 1000 - 600 - 100 gives 300, and 1000 - 600 -
        // 500 stops at 0 instead of -100. Reasoning can't exceed output, so 9 against an output of
        // 3 becomes 3. Negative and fractional counters count 0, as does an output too large for
        // an integer, while cache counters of INT64_MAX are kept and must not overflow the
        // subtraction. Both ties must list the fields in the same order; cw5 takes the cache
        // write.
        EXPECT_EQ(std::tie(r.input, r.output, r.cache_read, r.cw5, r.reasoning),
                  std::tie(c.input, c.output, c.cache_read, c.cache_write, c.reasoning))
            << c.name;
    }
}

// Covers where a session's folder comes from, what the look-back drops, and which name a session
// gets from its path.
TEST(CopilotCli, SessionFactsAndCutoff) {
    const fs::path path = "/h/.copilot/session-state/s/events.jsonl";
    struct Case {
        const char* name;
        const char* data;
        // A cwd inside the context is chosen because it is there, not because it is usable: the
        // number 5 leaves the session without a folder instead of falling back to "/plain". The
        // fallback applies when the context has no cwd or isn't an object.
        std::optional<std::string> cwd;
    } cases[] = {
        {"context cwd first", R"({"context":{"cwd":"/ctx"},"cwd":"/plain"})", "/ctx"},
        {"plain cwd without a context", R"({"cwd":"/plain"})", "/plain"},
        {"context without cwd", R"({"context":{"gitRoot":"/g"},"cwd":"/plain"})", "/plain"},
        {"context cwd not a string", R"({"context":{"cwd":5},"cwd":"/plain"})", std::nullopt},
        {"context not an object", R"({"context":"x","cwd":"/plain"})", "/plain"},
        {"no data", "null", std::nullopt},
    };
    for (const auto& c : cases) {
        Sink sink = fresh();
        cli_line(std::string(R"({"type":"session.start","timestamp":"2025-06-01T10:00:00Z","data":)") + c.data + "}",
                 path, sink);
        // Even a start event whose data is null opens the session; it merely has no folder.
        ASSERT_EQ(sink.sessions.count("s"), 1u) << c.name;
        EXPECT_EQ(sink.sessions.at("s").cwd, c.cwd) << c.name;
    }

    // Before the look-back cutoff: nothing at all, neither usage nor facts.
    Sink sink = fresh();
    // This event and the next lie one second before the cutoff. They share one Sink with the junk
    // lines that follow, so the two emptiness checks after the loop cover all of them at once.
    cli_line(R"({"type":"session.start","timestamp":"2024-12-31T23:59:59Z","data":{"cwd":"/old"}})", path, sink);
    cli_line(
        R"({"type":"session.usage_record","id":"e","timestamp":"2024-12-31T23:59:59Z","data":{"usage":{"model":"m","inputTokens":5}}})",
        path, sink);
    // Lines without a readable time, or not objects, are skipped.
    for (const char* junk : {R"({"type":"session.start","data":{"cwd":"/x"}})",
                             R"({"type":"session.start","timestamp":"soon","data":{"cwd":"/x"}})", "[]", "", "{", "7"})
        cli_line(junk, path, sink);
    // No session either: an event that is too old or has no readable time must not open one,
    // unlike the timed events in the cases above.
    EXPECT_TRUE(sink.sessions.empty());
    EXPECT_TRUE(sink.recs.empty());

    // The session is the folder that holds the log, also when the record key
    // names another session.
    cli_line(
        R"({"type":"session.usage_record","timestamp":"2025-06-01T10:00:00Z","data":{"usage":{"model":"m","inputTokens":5,"accounting":{"sourceSessionId":"parent","sequence":2}}}})",
        "/h/.copilot/session-state/child/events.jsonl", sink);
    // The Sink was empty until now, so this one record comes from the "child" log.
    ASSERT_EQ(sink.recs.size(), 1u);
    EXPECT_EQ(sink.recs[0].key, "parent:2");
    EXPECT_EQ(sink.recs[0].session_id, "child");
    // A bare file name has no parent folder, so the session id is the empty string. The event is
    // still taken.
    cli_line(R"({"type":"session.start","timestamp":"2025-06-01T10:00:00Z"})", "events.jsonl", sink);
    EXPECT_EQ(sink.sessions.count(""), 1u);
}

// A line of an events.jsonl log as Copilot CLI writes it: type, data, id,
// time and the event before it.
std::string cli_event(std::string_view type, std::string_view id, std::string_view ts, std::string_view data,
                      std::string_view parent = "null") {
    // Everything is joined without escaping. Type, id and time are put in quotes here, but data
    // and parent go in as raw JSON, so a parent id must bring its own quotes and the default is
    // the literal null.
    return std::string(R"({"type":")") + std::string(type) + R"(","data":)" + std::string(data) + R"(,"id":")" +
           std::string(id) + R"(","timestamp":")" + std::string(ts) + R"(","parentId":)" + std::string(parent) + "}";
}

// One model's entry in a shutdown's "modelMetrics".
std::string model_metrics(std::string_view model, int64_t requests, int64_t input, int64_t output, int64_t cache_read,
                          int64_t cache_write, int64_t reasoning = 0) {
    // Returns a name with its object but no outer braces; callers join several with commas and
    // wrap them. The model name isn't escaped, so a quote in it must arrive as a backslash and a
    // quote, as StateTexts passes it.
    return "\"" + std::string(model) + R"(":{"requests":{"count":)" + std::to_string(requests) +
           R"(,"cost":1},"usage":{"inputTokens":)" + std::to_string(input) + R"(,"outputTokens":)" +
           std::to_string(output) + R"(,"cacheReadTokens":)" + std::to_string(cache_read) + R"(,"cacheWriteTokens":)" +
           std::to_string(cache_write) + R"(,"reasoningTokens":)" + std::to_string(reasoning) + "}}";
}

// A shutdown's data around its "modelMetrics" value (written as it stands).
std::string shutdown_data(std::string_view metrics) {
    // Everything except the metrics is the same in each shutdown built here, so two of them differ
    // only in their figures, id and time. The value is inserted raw, which lets a test put a
    // string or an empty object in its place.
    return std::string(
               R"({"shutdownType":"routine","totalPremiumRequests":2,"totalApiDurationMs":14250,"sessionStartTime":1748772000000,)"
               R"("codeChanges":{"linesAdded":12,"linesRemoved":0,"filesModified":["/work/shop/cart.test.ts"]},"modelMetrics":)") +
           std::string(metrics) + R"(,"currentModel":"claude-sonnet-4.5"})";
}

// A Copilot CLI 1.0 session in the shape of a real one: no usage records, a
// shutdown with the metrics of two models, a resume, and a second shutdown
// whose figures include the first's.
std::string resumed_session_log() {
    // Two of these events carry usage. Between the shutdowns claude-sonnet-4.5 grows from 3 to 5
    // requests and from 41000 to 52000 input tokens, gpt-5-mini repeats its figures exactly, and
    // claude-haiku-4.5 appears for the first time. The other events must yield no record. Each
    // parentId names the event before it, and the ids and times of the start and both shutdowns
    // are repeated in the tests' expectations, so they change together.
    const std::vector<std::string> lines = {
        cli_event(
            "session.start", "5e0c1a9b-0001-4d2e-8f00-000000000001", "2025-06-01T10:00:00.000Z",
            R"({"sessionId":"s-res","version":1,"producer":"copilot-agent","copilotVersion":"1.0.36","startTime":"2025-06-01T10:00:00.000Z","context":{"cwd":"/work/shop","gitRoot":"/work/shop","branch":"main"}})"),
        cli_event("session.model_change", "5e0c1a9b-0002-4d2e-8f00-000000000002", "2025-06-01T10:00:00.400Z",
                  R"({"newModel":"claude-sonnet-4.5"})", R"("5e0c1a9b-0001-4d2e-8f00-000000000001")"),
        cli_event(
            "user.message", "5e0c1a9b-0003-4d2e-8f00-000000000003", "2025-06-01T10:00:05.000Z",
            R"({"content":"add a test for the cart","transformedContent":"add a test for the cart","attachments":[],"interactionId":"i-1"})",
            R"("5e0c1a9b-0002-4d2e-8f00-000000000002")"),
        cli_event("assistant.turn_start", "5e0c1a9b-0004-4d2e-8f00-000000000004", "2025-06-01T10:00:05.100Z",
                  R"({"turnId":"0","interactionId":"i-1"})", R"("5e0c1a9b-0003-4d2e-8f00-000000000003")"),
        cli_event(
            "assistant.message", "5e0c1a9b-0005-4d2e-8f00-000000000005", "2025-06-01T10:00:09.000Z",
            R"({"messageId":"m-1","content":"Reading the cart.","toolRequests":[{"toolCallId":"toolu_01","name":"view","arguments":{"path":"/work/shop/cart.ts"},"type":"function"}],"interactionId":"i-1"})",
            R"("5e0c1a9b-0004-4d2e-8f00-000000000004")"),
        cli_event("tool.execution_start", "5e0c1a9b-0006-4d2e-8f00-000000000006", "2025-06-01T10:00:09.100Z",
                  R"({"toolCallId":"toolu_01","toolName":"view","arguments":{"path":"/work/shop/cart.ts"}})",
                  R"("5e0c1a9b-0005-4d2e-8f00-000000000005")"),
        cli_event("tool.execution_complete", "5e0c1a9b-0007-4d2e-8f00-000000000007", "2025-06-01T10:00:09.200Z",
                  R"({"toolCallId":"toolu_01","success":true,"result":{"content":"export class Cart {}"}})",
                  R"("5e0c1a9b-0006-4d2e-8f00-000000000006")"),
        cli_event("assistant.turn_end", "5e0c1a9b-0008-4d2e-8f00-000000000008", "2025-06-01T10:00:20.000Z",
                  R"({"turnId":"0"})", R"("5e0c1a9b-0007-4d2e-8f00-000000000007")"),
        cli_event("session.shutdown", "5e0c1a9b-0009-4d2e-8f00-000000000009", "2025-06-01T10:00:30.000Z",
                  shutdown_data("{" + model_metrics("claude-sonnet-4.5", 3, 41000, 900, 30000, 2000) + "," +
                                model_metrics("gpt-5-mini", 1, 1200, 80, 0, 0, 40) + "}"),
                  R"("5e0c1a9b-0008-4d2e-8f00-000000000008")"),
        cli_event("session.resume", "5e0c1a9b-000a-4d2e-8f00-00000000000a", "2025-06-01T11:00:00.000Z",
                  R"({"resumeTime":"2025-06-01T11:00:00.000Z","eventCount":9,"context":{"cwd":"/work/shop"}})",
                  R"("5e0c1a9b-0009-4d2e-8f00-000000000009")"),
        cli_event("user.message", "5e0c1a9b-000b-4d2e-8f00-00000000000b", "2025-06-01T11:00:04.000Z",
                  R"({"content":"now the checkout","attachments":[],"interactionId":"i-2"})",
                  R"("5e0c1a9b-000a-4d2e-8f00-00000000000a")"),
        cli_event("assistant.message", "5e0c1a9b-000c-4d2e-8f00-00000000000c", "2025-06-01T11:00:30.000Z",
                  R"({"messageId":"m-2","content":"Done.","toolRequests":[],"interactionId":"i-2"})",
                  R"("5e0c1a9b-000b-4d2e-8f00-00000000000b")"),
        cli_event("session.shutdown", "5e0c1a9b-000d-4d2e-8f00-00000000000d", "2025-06-01T11:10:00.000Z",
                  shutdown_data("{" + model_metrics("claude-sonnet-4.5", 5, 52000, 1400, 38000, 2500) + "," +
                                model_metrics("gpt-5-mini", 1, 1200, 80, 0, 0, 40) + "," +
                                model_metrics("claude-haiku-4.5", 2, 9000, 300, 5000, 1000, 0) + "}"),
                  R"("5e0c1a9b-000c-4d2e-8f00-00000000000c")"),
    };
    std::string log;
    // The last line gets its line feed too, so that the final shutdown is a complete line for
    // readers that leave partial_too off.
    for (const std::string& line : lines) log += line + "\n";
    return log;
}

// Builds an expected record for the "s-res" session only; tests with other sessions fill in a Rec
// themselves. The input passed in is already net of both caches.
Rec shutdown_rec(std::string key, std::string ts, std::string model, int64_t input, int64_t output, int64_t cache_read,
                 int64_t cache_write, int64_t reasoning) {
    Rec r;
    r.key = std::move(key);
    r.session_id = "s-res";
    // The first 13 characters, such as "2025-06-01T10", become "2025-06-01T10:00:00Z". This has to
    // come before ts is moved into the record on the next line, since a moved-from string has no
    // known content.
    r.hour = ts.substr(0, 13) + ":00:00Z";
    r.ts = std::move(ts);
    r.model = std::move(model);
    r.route = "other";
    r.input = input;
    r.output = output;
    r.cache_read = cache_read;
    r.cw5 = cache_write;
    r.reasoning = reasoning;
    return r;
}

// Copilot CLI 1.0 logs no usage record: each shutdown gives, per model, what
// it adds to the shutdown before it, at its own time, keyed by its event id.
TEST(CopilotCliShutdown, ARealShapedResumedSessionCountsEachTokenOnce) {
    // The session id in the expected keys is the name of this folder.
    const fs::path path = "/h/.copilot/session-state/s-res/events.jsonl";
    Sink sink = fresh();
    feed_cli(resumed_session_log(), path, sink);
    // A shutdown can give several records, so the model name is added to the session and event id
    // to keep their keys apart.
    const std::string first = "s-res:5e0c1a9b-0009-4d2e-8f00-000000000009:";
    const std::string second = "s-res:5e0c1a9b-000d-4d2e-8f00-00000000000d:";
    // Order counts: within one shutdown the records come by model name, so haiku stands before
    // sonnet although the log lists it last. Sonnet's second record is its growth, 52000 - 41000 =
    // 11000 input, less 8000 more cache read and 500 more cache write, which leaves 2500; its
    // output grew by 1400 - 900 = 500. Haiku has no earlier figures and is taken whole: 9000 -
    // 5000 - 1000 = 3000.
    const std::vector<Rec> want = {
        // Input less cache read and cache write.
        shutdown_rec(first + "claude-sonnet-4.5", "2025-06-01T10:00:30.000Z", "claude-sonnet-4.5", 9000, 900, 30000,
                     2000, 0),
        shutdown_rec(first + "gpt-5-mini", "2025-06-01T10:00:30.000Z", "gpt-5-mini", 1200, 80, 0, 0, 40),
        // The resumed run: what it added; gpt-5-mini, unchanged, adds nothing.
        shutdown_rec(second + "claude-haiku-4.5", "2025-06-01T11:10:00.000Z", "claude-haiku-4.5", 3000, 300, 5000, 1000,
                     0),
        shutdown_rec(second + "claude-sonnet-4.5", "2025-06-01T11:10:00.000Z", "claude-sonnet-4.5", 2500, 500, 8000,
                     500, 0),
    };
    // Whole records are compared in order, so an extra record, such as one for the unchanged
    // gpt-5-mini, fails here as well.
    EXPECT_EQ(std::vector<Rec>(sink.recs.begin(), sink.recs.end()), want);
    const SessInfo& s = sink.sessions.at("s-res");
    EXPECT_EQ(s.cwd, "/work/shop");
    EXPECT_EQ(s.entrypoint, "cli");
    // The span runs from the start event to the second shutdown and bridges the hour between the
    // first run and the resume.
    EXPECT_EQ(s.started_at, "2025-06-01T10:00:00.000Z");
    EXPECT_EQ(s.last_activity_at, "2025-06-01T11:10:00.000Z");
    // Per model, the records add up to the last shutdown's figures.
    int64_t sonnet_cache_read = 0, sonnet_output = 0;
    for (const Rec& r : sink.recs)
        if (r.model == "claude-sonnet-4.5") {
            sonnet_cache_read += r.cache_read;
            sonnet_output += r.output;
        }
    // 30000 + 8000. Had the second shutdown been taken whole, this would be 68000, and the output
    // 2300 instead of 1400.
    EXPECT_EQ(sonnet_cache_read, 38000);
    EXPECT_EQ(sonnet_output, 1400);
}

// Shutdown after shutdown: the figures go on from the last shutdown's, unless
// one of them fell (the run counted afresh, and is taken whole).
TEST(CopilotCliShutdown, LaterShutdownsAddTheirDifference) {
    // One expected record. Shutdown n is the event "sd" + n at minute n - 1, from which the loop
    // below works out its key and time.
    struct Want {
        size_t shutdown;  // 1-based
        const char* model;
        int64_t input, output, cache_read, cache_write, reasoning;
    };
    struct Case {
        const char* name;
        std::vector<std::string> metrics;  // each shutdown's "modelMetrics" value; "-" for none
        std::vector<Want> want;
    };
    // Makes one JSON object of the entries. Once an entry is in, the text is longer than its
    // opening brace, so commas come only between entries.
    const auto m = [](std::initializer_list<std::string> models) {
        std::string out = "{";
        for (const std::string& model : models) out += (out.size() > 1 ? "," : "") + model;
        return out + "}";
    };
    // One falling figure restarts the count for every model. Requests falling from 3 to 2 make
    // input 400 count whole, not as 100, and when "b" vanishes, "a" counts its full 200. An empty
    // object is also a run, so the 150 after it is whole, but absent metrics or the string "none"
    // leave the base alone and give 150 - 100 = 50. An "a" with the value 5 was no model, so its
    // absence later restarts nothing: "b" goes from 9 to 19 and adds 10.
    const Case cases[] = {
        {"a model grows, another is new",
         {m({model_metrics("a", 1, 100, 10, 50, 20)}),
          m({model_metrics("a", 3, 300, 30, 150, 20), model_metrics("b", 1, 10, 5, 0, 0)})},
         {{1, "a", 30, 10, 50, 20, 0}, {2, "a", 100, 20, 100, 0, 0}, {2, "b", 10, 5, 0, 0, 0}}},
        {"an unchanged model adds nothing",
         {m({model_metrics("a", 1, 100, 10, 0, 0)}),
          m({model_metrics("a", 1, 100, 10, 0, 0), model_metrics("b", 1, 7, 1, 0, 0)})},
         {{1, "a", 100, 10, 0, 0, 0}, {2, "b", 7, 1, 0, 0, 0}}},
        {"a counter fell: counted afresh",
         {m({model_metrics("a", 3, 300, 30, 150, 0)}), m({model_metrics("a", 4, 100, 40, 50, 0)})},
         {{1, "a", 150, 30, 150, 0, 0}, {2, "a", 50, 40, 50, 0, 0}}},
        {"the request count fell: counted afresh",
         {m({model_metrics("a", 3, 300, 30, 0, 0)}), m({model_metrics("a", 2, 400, 40, 0, 0)})},
         {{1, "a", 300, 30, 0, 0, 0}, {2, "a", 400, 40, 0, 0, 0}}},
        {"a model gone: counted afresh",
         {m({model_metrics("a", 1, 100, 10, 0, 0), model_metrics("b", 1, 50, 5, 0, 0)}),
          m({model_metrics("a", 2, 200, 20, 0, 0)})},
         {{1, "a", 100, 10, 0, 0, 0}, {1, "b", 50, 5, 0, 0, 0}, {2, "a", 200, 20, 0, 0, 0}}},
        {"the third goes on from the second",
         {m({model_metrics("a", 1, 100, 10, 0, 0)}), m({model_metrics("a", 1, 50, 5, 0, 0)}),
          m({model_metrics("a", 2, 80, 9, 0, 0)})},
         {{1, "a", 100, 10, 0, 0, 0}, {2, "a", 50, 5, 0, 0, 0}, {3, "a", 30, 4, 0, 0, 0}}},
        {"a shutdown without metrics changes nothing",
         {m({model_metrics("a", 1, 100, 10, 0, 0)}), "-", R"("none")", m({model_metrics("a", 2, 150, 15, 0, 0)})},
         {{1, "a", 100, 10, 0, 0, 0}, {4, "a", 50, 5, 0, 0, 0}}},
        {"empty metrics: a run that counted nothing",
         {m({model_metrics("a", 1, 100, 10, 0, 0)}), "{}", m({model_metrics("a", 2, 150, 15, 0, 0)})},
         {{1, "a", 100, 10, 0, 0, 0}, {3, "a", 150, 15, 0, 0, 0}}},
        {"reasoning alone grew: no record",
         {m({model_metrics("a", 1, 100, 10, 0, 0, 2)}), m({model_metrics("a", 1, 100, 10, 0, 0, 5)})},
         {{1, "a", 100, 10, 0, 0, 2}}},
        {"input below both caches counts 0", {m({model_metrics("a", 1, 100, 3, 80, 50)})}, {{1, "a", 0, 3, 80, 50, 0}}},
        {"a model that is not an object is none; a blank model gives no record",
         {R"({"a":5,"b":{"usage":{"inputTokens":9}}," ":{"usage":{"inputTokens":4}}})",
          m({model_metrics("b", 1, 19, 0, 0, 0), model_metrics(" ", 1, 4, 0, 0, 0)})},
         {{1, "b", 9, 0, 0, 0, 0}, {2, "b", 10, 0, 0, 0, 0}}},
        {"counters by the counter rule",
         {R"({"a":{"requests":{"count":2.5},"usage":{"inputTokens":40,"outputTokens":-3,"cacheReadTokens":"7","reasoningTokens":1.5}}})"},
         {{1, "a", 40, 0, 0, 0, 0}}},
    };
    const fs::path path = "/h/.copilot/session-state/S/events.jsonl";
    for (const Case& c : cases) {
        std::string log;
        for (size_t i = 0; i < c.metrics.size(); ++i) {
            // "-" leaves the metrics out altogether. Any other text becomes the raw value, so the
            // quoted "none" arrives as a JSON string.
            const std::string data = c.metrics[i] == "-" ? R"({"shutdownType":"error"})" : shutdown_data(c.metrics[i]);
            log +=
                cli_event("session.shutdown", "sd" + std::to_string(i + 1), at(static_cast<int64_t>(i)), data) + "\n";
        }
        Sink sink = fresh();
        // feed_cli starts a new state for each case but keeps it for all the shutdowns of that
        // case, which is what their differences are taken from.
        feed_cli(log, path, sink);
        std::vector<Rec> want;
        for (const Want& w : c.want) {
            Rec r;
            // For example "S:sd2:a" for what the second shutdown adds for model "a".
            r.key = "S:sd" + std::to_string(w.shutdown) + ":" + w.model;
            r.session_id = "S";
            // Shutdowns are counted from 1 but the first is at minute 0, hence the - 1.
            r.ts = at(static_cast<int64_t>(w.shutdown) - 1);
            r.hour = r.ts.substr(0, 13) + ":00:00Z";
            r.model = w.model;
            r.route = "other";
            // Copies five counters at once by position, so both lists must keep the same order.
            // The expected cache_write goes into cw5.
            std::tie(r.input, r.output, r.cache_read, r.cw5, r.reasoning) =
                std::tie(w.input, w.output, w.cache_read, w.cache_write, w.reasoning);
            want.push_back(r);
        }
        // The order is compared too, so a case has to list its expected records by shutdown and
        // then by model name.
        EXPECT_EQ(std::vector<Rec>(sink.recs.begin(), sink.recs.end()), want) << c.name;
    }
}

// A log with usage records takes its usage from those alone; a shutdown
// before the first of them still counts, since nothing else gave its usage.
TEST(CopilotCliShutdown, UsageRecordsAndShutdownsNeverCountTwice) {
    // Taken as a record this would be 300 input, 40 output, 600 cache read and 100 cache write,
    // beside the usage events that report their own tokens.
    const std::string metrics = "{" + model_metrics("gpt-5", 2, 1000, 40, 600, 100) + "}";
    // With ts_override set, the minute is ignored. This is how a usage record is placed before the
    // look-back.
    const auto usage = [](std::string_view id, int64_t minute, std::string_view ts_override = "") {
        return cli_event("session.usage_record", id, ts_override.empty() ? at(minute) : std::string(ts_override),
                         R"({"usage":{"model":"gpt-5","inputTokens":500,"outputTokens":20,"cacheReadTokens":300}})");
    };
    const auto shutdown = [&](std::string_view id, int64_t minute) {
        return cli_event("session.shutdown", id, at(minute), shutdown_data(metrics));
    };
    // What switches shutdowns off is a usage record whose usage is an object. One with the number
    // 7 there changes nothing, so its shutdown counts. One before the look-back gives no record
    // itself but still switches them off, which leaves that case with no keys at all. Without an
    // id, the shutdown's time takes its place, as in "S:2025-06-01T10:04:00.000Z:gpt-5".
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::vector<std::string> keys;
    } cases[] = {
        {"usage records, then a shutdown", {usage("u1", 1), usage("u2", 2), shutdown("sd", 3)}, {"S:u1", "S:u2"}},
        {"a shutdown, usage records, a shutdown",
         {shutdown("sd1", 1), usage("u1", 2), shutdown("sd2", 3)},
         {"S:sd1:gpt-5", "S:u1"}},
        {"a usage record before the look-back still decides",
         {usage("u0", 0, "2024-12-31T23:00:00Z"), shutdown("sd", 3)},
         {}},
        {"a usage record event without usage decides nothing",
         {cli_event("session.usage_record", "u0", at(0), R"({"usage":7})"), shutdown("sd", 3)},
         {"S:sd:gpt-5"}},
        {"a shutdown without an id is keyed by its time",
         {R"({"type":"session.shutdown","timestamp":")" + at(4) + R"(","data":)" + shutdown_data(metrics) + "}"},
         {"S:" + at(4) + ":gpt-5"}},
    };
    const fs::path path = "/h/.copilot/session-state/S/events.jsonl";
    for (const Case& c : cases) {
        std::string log;
        for (const std::string& line : c.lines) log += line + "\n";
        Sink sink = fresh();
        // All lines of a case share one state, which has to remember across lines that a usage
        // record was seen.
        feed_cli(log, path, sink);
        std::vector<std::string> keys;
        for (const Rec& r : sink.recs) keys.push_back(r.key);
        // The keys tell which events were counted, and comparing the whole list also catches one
        // too many.
        EXPECT_EQ(keys, c.keys) << c.name;
    }
}

// A shutdown before the look-back gives no record and no session, but the
// next shutdown still adds only what it adds to it.
TEST(CopilotCliShutdown, AShutdownBeforeTheLookBackIsStillTheBase) {
    // The old shutdown is an hour before the cutoff, the new one at kJune. Its figures must enter
    // the state although nothing from it may enter the Sink.
    const std::string log =
        cli_event("session.shutdown", "old", "2024-12-31T23:00:00.000Z",
                  shutdown_data("{" + model_metrics("a", 4, 4000, 400, 0, 0) + "}")) +
        "\n" +
        cli_event("session.shutdown", "new", at(0), shutdown_data("{" + model_metrics("a", 5, 4500, 420, 0, 0) + "}")) +
        "\n";
    Sink sink = fresh();
    feed_cli(log, "/h/.copilot/session-state/S/events.jsonl", sink);
    ASSERT_EQ(sink.recs.size(), 1u);
    EXPECT_EQ(sink.recs[0].key, "S:new:a");
    // 4500 - 4000 and 420 - 400. If old shutdowns were skipped before reaching the state, the
    // record would claim the full 4500 and 420.
    EXPECT_EQ(std::tie(sink.recs[0].input, sink.recs[0].output), std::tuple(int64_t{500}, int64_t{20}));
    // The session begins with the new shutdown; the old one doesn't widen the span.
    EXPECT_EQ(sink.sessions.at("S").started_at, at(0));
}

// Pins the exact text of a saved state. A change to the layout makes texts saved earlier
// unreadable, and those fall back to the state of an unread log.
TEST(CopilotCliShutdown, StateTexts) {
    const fs::path path = "/h/.copilot/session-state/S/events.jsonl";
    CliState state;
    // A state that has seen nothing is the empty text, which the resume test below also hands to a
    // reader that starts a log.
    EXPECT_EQ(state.to_json(), "");
    Sink sink = fresh();
    // The two names test the writing of text: one has quotes, escaped here because the name is
    // inserted raw, the other a two-byte UTF-8 letter.
    parse_cli_line(cli_event("session.shutdown", "sd", at(0),
                             shutdown_data("{" + model_metrics(R"(gpt-5 \"mini\")", 2, 1000, 40, 600, 100, 7) + "," +
                                           model_metrics("caf\xC3\xA9", 1, 5, 1, 0, 0) + "}")),
                   path, state, sink);
    const std::string text = state.to_json();
    // Each array holds requests, input, output, cache read, cache write and reasoning, as the log
    // gave them: input stays 1000, not the net 300, because the next shutdown is compared with
    // these figures. Models are in name order whatever their order in the log. The literal is
    // split because a raw string would keep \xC3\xA9 as typed characters instead of two bytes.
    EXPECT_EQ(text, R"({"shutdown":{"caf)"
                    "\xC3\xA9"
                    R"(":[1,5,1,0,0,0],"gpt-5 \"mini\"":[2,1000,40,600,100,7]}})");
    EXPECT_EQ(CliState::from_json(text), state);
    // Goes into the same state, so the following checks cover one that has read both a shutdown
    // and a usage record.
    parse_cli_line(cli_event("session.usage_record", "u", at(1), R"({"usage":{"model":"m","inputTokens":1}})"), path,
                   state, sink);
    EXPECT_TRUE(state.usage_records);
    // The round trip must also hold once usage records have been seen, or a resumed read would
    // count shutdowns again.
    EXPECT_EQ(CliState::from_json(state.to_json()), state);
    // The flag can stand alone, as for a log that has had usage records but no shutdown.
    EXPECT_TRUE(CliState::from_json(R"({"usage_records":true})").usage_records);

    // Texts this never writes give the state of a log not read yet.
    for (const char* bad :
         {"{", "[]", "null", R"({"usage_records":1})", R"({"shutdown":[]})", R"({"shutdown":{"a":[1,2,3]}})",
          R"({"shutdown":{"a":[1,2,3,4,5,6.5]}})", R"({"shutdown":{"a":[1,2,3,4,5,6,7]}})", R"({"shutdown":{"a":{}}})",
          R"({"other":1})", R"({"usage_records":true,"x":0})"})
        EXPECT_EQ(CliState::from_json(bad), CliState{}) << bad;
}

// The state travels between passes as text: a read stopped after any line
// and resumed from its state text gives what one read gives.
TEST(CopilotCliShutdown, AReadResumedAfterAnyLineGivesTheSameRecords) {
    const std::string log = resumed_session_log();
    const std::string path = "/h/.copilot/session-state/s-res/events.jsonl";
    std::vector<std::string> lines;
    // The lines are copied into strings so that they can be replayed from any point below.
    for_each_line(log, false, [&](std::string_view line) { lines.emplace_back(line); });
    // Goes through the adapter for Copilot instead of calling parse_cli_line, so the saving and
    // loading of the state text is tested along with the parser.
    const adapter::Adapter& a = *adapter::of(Tool::Copilot);
    Sink whole = fresh();
    {
        // An empty state text means that the log is read from its start.
        auto one = a.lines(path, "", whole);
        for (const std::string& line : lines) one->line(line);
    }
    // Makes sure the reference holds the records of both shutdowns; comparing with an empty one
    // would prove nothing.
    ASSERT_EQ(whole.recs.size(), 4u);
    // Includes both ends: at n = 0 the second reader gets the whole log, and at n = lines.size()
    // it gets no line.
    for (size_t n = 0; n <= lines.size(); ++n) {
        Sink first = fresh(), later = fresh();
        auto before = a.lines(path, "", first);
        for (size_t i = 0; i < n; ++i) before->line(lines[i]);
        // The text is all that passes from the first reader to the second. A stop between the two
        // shutdowns is the telling one: without the first one's figures, the second would count
        // sonnet's 52000 input tokens in full.
        auto after = a.lines(path, before->state_text(), later);
        for (size_t i = n; i < lines.size(); ++i) after->line(lines[i]);
        std::vector<Rec> both(first.recs.begin(), first.recs.end());
        both.insert(both.end(), later.recs.begin(), later.recs.end());
        // The first reader's records followed by the second's must match in order as well.
        // Sessions aren't compared here, since each pass sees only its part of the span.
        EXPECT_EQ(both, std::vector<Rec>(whole.recs.begin(), whole.recs.end())) << "resumed after line " << n;
    }
}

// Gives each chat test its own storage folder with a workspace.json, and a parse() that writes a
// file there and reads it into a new Sink.
class CopilotChat : public ::testing::Test {
protected:
    // Must stay above storage: members are initialised in the order they are declared, and storage
    // is built from dir.
    test::TempDir dir;
    fs::path storage = dir / "Code/User/workspaceStorage/abc123";

    void SetUp() override {
        // The folder is found by way of this file, beside chatSessions. The %20 makes the expected
        // "/Users/me/My Project" depend on decoding too.
        test::write_file(storage / "workspace.json", R"({"folder":"file:///Users/me/My%20Project"})");
    }

    // The parser gets the bytes as an argument and uses the path for the file's stem and its
    // workspace, so both must describe the same file.
    Sink parse(const fs::path& file, const std::string& bytes, const char* cutoff = kCutoff) {
        test::write_file(file, bytes);
        Sink sink = fresh(cutoff);
        parse_file(file, bytes, sink);
        return sink;
    }
};

TEST_F(CopilotChat, SnapshotGivesSpanEntryPointAndFolder) {
    // The valid request times, minutes 20 and 5, are out of order on purpose. A time that is text,
    // a request without one and a bare 7 are passed over without losing the others.
    Sink sink = parse(storage / "chatSessions/abc.json",
                      R"({"version":3,"sessionId":"xyz","creationDate":)" + ms(30) + R"(,"requests":[{"timestamp":)" +
                          ms(20) + R"(},{"timestamp":)" + ms(5) + R"(},{"timestamp":"soon"},{"message":"x"},7]})");
    // One session only: "xyz" from the content takes the place of the file's stem "abc".
    ASSERT_EQ(sink.sessions.size(), 1u);
    const SessInfo& s = sink.sessions.at("xyz");
    // The creation date counts once a request made the session: here it is
    // later than the first request and only widens the span.
    EXPECT_EQ(s.started_at, at(5));
    // Minute 30 is the creation date, which lies after both requests.
    EXPECT_EQ(s.last_activity_at, at(30));
    EXPECT_EQ(s.entrypoint, "vscode");
    EXPECT_EQ(s.cwd, "/Users/me/My Project");
    // A chat file gives a session but no usage record.
    EXPECT_TRUE(sink.recs.empty());
}

TEST_F(CopilotChat, OldRequestsLeaveNothing) {
    // Every request before the cutoff: no session, however recent the
    // creation date.
    Sink old = parse(storage / "chatSessions/old.json",
                     R"({"sessionId":"old","creationDate":)" + ms(0) + R"(,"requests":[{"timestamp":1700000000000}]})");
    // The one request dates from November 2023. The creation date at kJune is inside the
    // look-back, but it can't open a session by itself.
    EXPECT_TRUE(old.sessions.empty());
    // No requests at all: nothing either.
    Sink none = parse(storage / "chatSessions/none.json", R"({"sessionId":"none","creationDate":)" + ms(0) + "}");
    EXPECT_TRUE(none.sessions.empty());
    // A creation date before the cutoff does not widen a live session.
    Sink live = parse(storage / "chatSessions/live.json",
                      R"({"creationDate":1700000000000,"requests":[{"timestamp":)" + ms(1) + "}]}");
    // The file has no sessionId, so its stem "live" becomes the id.
    ASSERT_EQ(live.sessions.count("live"), 1u);
    EXPECT_EQ(live.sessions.at("live").started_at, at(1));
}

// Two kinds of line matter: kind 0 holds a snapshot of the session, and kind 2 replaces the value
// at path k. Requests are taken from a kind 2 line only if its path is exactly ["requests"], and
// the kind must be an integer, so "2" and 2.0 are ignored.
TEST_F(CopilotChat, ChangeLogOnlyTheWholeRequestListCounts) {
    // In the "late" row the second snapshot moves the creation date from minute 1 to minute 2, and
    // the session starts at 2. The date therefore can't be applied as soon as it is read, or
    // minute 1 would already have widened the span.
    struct Case {
        const char* name;
        std::string lines;
        const char* session;  // null: none
        std::string started, last;
    } cases[] = {
        {"requests replaced: two touches",
         R"({"kind":0,"v":{"sessionId":"cl","requests":[]}})"
         "\n"
         R"({"kind":2,"k":["requests"],"v":[{"timestamp":)" +
             ms(3) + R"(},{"timestamp":)" + ms(4) + "}]}",
         "cl", at(3), at(4)},
        {"a path deeper than requests adds nothing",
         R"({"kind":0,"v":{"sessionId":"cl","requests":[]}})"
         "\n"
         R"({"kind":2,"k":["requests",0,"response"],"v":[{"timestamp":)" +
             ms(3) + "}]}",
         nullptr, "", ""},
        {"a path with a second element adds nothing",
         R"({"kind":2,"k":["requests","x"],"v":[{"timestamp":)" + ms(3) + "}]}", nullptr, "", ""},
        {"a path that is a string adds nothing", R"({"kind":2,"k":"requests","v":[{"timestamp":)" + ms(3) + "}]}",
         nullptr, "", ""},
        {"kind 1 and odd kinds are ignored",
         R"({"kind":1,"k":["requests"],"v":[{"timestamp":)" + ms(3) +
             R"(}]})"
             "\n"
             R"({"kind":"2","k":["requests"],"v":[{"timestamp":)" +
             ms(3) +
             R"(}]})"
             "\n"
             R"({"kind":2.0,"k":["requests"],"v":[{"timestamp":)" +
             ms(3) + "}]}",
         nullptr, "", ""},
        {"snapshot later in the log, creation date replaced",
         R"({"kind":2,"k":["requests"],"v":[{"timestamp":)" + ms(6) +
             R"(}]})"
             "\n"
             R"({"kind":0,"v":{"sessionId":"late","creationDate":)" +
             ms(1) + R"(,"requests":[{"timestamp":)" + ms(7) +
             R"(}]}})"
             "\n"
             R"({"kind":0,"v":{"creationDate":)" +
             ms(2) + "}}",
         "late", at(2), at(7)},
        {"no line feed at the end, blank and broken lines between",
         "\n{\"kind\":0,\"v\":{\"sessionId\":\"t\"}}\r\n{broken\n\n[1]\n{\"kind\":2,\"k\":[\"requests\"],\"v\":[{"
         "\"timestamp\":" +
             ms(9) + "}]}",
         "t", at(9), at(9)},
    };
    for (const auto& c : cases) {
        // Every row rewrites the same file, so a session without a name of its own is always "cl".
        Sink sink = parse(storage / "chatSessions/cl.jsonl", c.lines);
        if (!c.session) {
            EXPECT_TRUE(sink.sessions.empty()) << c.name;
            continue;
        }
        // Looks for the named session instead of counting them, because the "late" row leaves a
        // second one under the stem.
        ASSERT_EQ(sink.sessions.count(c.session), 1u) << c.name;
        const SessInfo& s = sink.sessions.at(c.session);
        EXPECT_EQ(s.started_at, c.started) << c.name;
        EXPECT_EQ(s.last_activity_at, c.last) << c.name;
        EXPECT_EQ(s.entrypoint, "vscode") << c.name;
        EXPECT_EQ(s.cwd, "/Users/me/My Project") << c.name;
    }
    // In the "late" case the kind-2 line touched the file-stem session before
    // the snapshot named the session; that span stays with the stem.
    Sink late = parse(storage / "chatSessions/cl.jsonl", cases[5].lines);
    // The row is picked by its position, 5, so a row added above it or moved means changing that
    // index.
    EXPECT_EQ(late.sessions.count("cl"), 1u);
}

TEST(CopilotUri, FilePaths) {
    struct Case {
        const char* uri;
        std::optional<std::string> path;
    } cases[] = {
        {"file:///Users/me/My%20Project", "/Users/me/My Project"},
        {"file:///c%3A/src", "c:/src"},
        {"file:///C:/work", "C:/work"},
        {"file:///home/dev/a%2fb", "/home/dev/a/b"},
        {"file:///caf%C3%A9", "/caf\xC3\xA9"},
        {"file:///%C3%A9:/x", "\xC3\xA9:/x"},
        {"file:///c:", "/c:"},
        {"file:///100%25%", "/100%%"},
        {"file:///a%2", "/a%2"},
        {"file:///a%zz", "/a%zz"},
        {"file://server/share", "server/share"},
        {"file:///a%FF", std::nullopt},
        {"file://", std::nullopt},
        {"file:/x", std::nullopt},
        {"FILE:///x", std::nullopt},
        {"vscode-remote://ssh-remote+host/home/x", std::nullopt},
        {"", std::nullopt},
    };
    // The slash before a drive goes only if another follows the colon: "/c:/src" becomes "c:/src",
    // but "/c:" stays. The drive is one character, not one byte, so a two-byte letter counts.
    // Broken escapes such as %2 and %zz are kept as written, and decoding runs once, so "100%25%"
    // ends as "100%%". A host isn't dropped: "server/share" has no leading slash.
    for (const auto& c : cases) EXPECT_EQ(file_uri_path(c.uri), c.path) << c.uri;
}

TEST(CopilotUri, WorkspaceFile) {
    test::TempDir dir;
    // The chat file needn't exist. Its path leads two levels up to "ws", where workspace.json is
    // looked for.
    const fs::path chat = dir / "ws/chatSessions/x.json";
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: no file
        // The oversized row is valid JSON with a good folder, padded with 2097152 characters, so
        // its size alone is what rules it out.
        std::optional<std::string> folder;
    } cases[] = {
        {"folder URI", R"({"folder":"file:///home/me/p"})", "/home/me/p"},
        {"no file", std::nullopt, std::nullopt},
        {"not JSON", "{\"folder\":", std::nullopt},
        {"no folder", R"({"workspace":"file:///home/me/p.code-workspace"})", std::nullopt},
        {"folder not a string", R"({"folder":5})", std::nullopt},
        {"folder not a file URI", R"({"folder":"vscode-remote://wsl+Ubuntu/home/me"})", std::nullopt},
        {"too large to be one", R"({"folder":"file:///home/me/p","pad":")" + std::string(2 << 20, 'x') + "\"}",
         std::nullopt},
    };
    for (const auto& c : cases) {
        // Clears the file of the row before, so that a row without content really runs with none.
        // Removing a file that isn't there is no error.
        fs::remove(dir / "ws/workspace.json");
        if (c.content) test::write_file(dir / "ws/workspace.json", *c.content);
        EXPECT_EQ(workspace_folder(chat), c.folder) << c.name;
    }
    // A FIFO under the name must not stall the scan.
    fs::remove(dir / "ws/workspace.json");
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
    // plain open would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((dir / "ws/workspace.json").c_str(), 0600), 0);
    EXPECT_EQ(workspace_folder(chat), std::nullopt);
    // Nor is a link followed to a file elsewhere.
    fs::remove(dir / "ws/workspace.json");
    test::write_file(dir / "elsewhere.json", R"({"folder":"file:///home/me/p"})");
    // The target names a good folder, so an empty result can only mean that the link itself was
    // refused.
    fs::create_symlink(dir / "elsewhere.json", dir / "ws/workspace.json");
    EXPECT_EQ(workspace_folder(chat), std::nullopt);
    // Paths without two parents have no workspace.
    EXPECT_EQ(workspace_folder("x.json"), std::nullopt);
    // In std::filesystem the parent of "/x.json" is "/", and the parent of "/" is "/" again. Going
    // up twice therefore never gives an empty path, unlike with "x.json".
    EXPECT_EQ(workspace_folder("/x.json"), std::nullopt);
}

// A log may be read while it is still being written, so a cut at any byte may lose data but must
// not produce a record or session that the whole input wouldn't give.
TEST(CopilotRobustness, EveryPrefixOfEachFormat) {
    // The lines end in both line feed and carriage return with line feed, and one time has a
    // fraction, so the cuts also fall inside those.
    const std::string events =
        R"({"type":"session.start","id":"e1","timestamp":"2025-06-01T10:00:00Z","data":{"context":{"cwd":"/w"}}})"
        "\n"
        R"({"type":"session.usage_record","id":"e2","timestamp":"2025-06-01T10:01:00Z","data":{"usage":{"model":"gpt-5","inputTokens":1000,"outputTokens":40,"cacheReadTokens":600,"cacheWriteTokens":100,"accounting":{"sourceSessionId":"src","sequence":12}}}})"
        "\r\n"
        R"({"type":"session.usage_record","id":"e3","timestamp":"2025-06-01T10:02:00.250Z","data":{"usage":{"model":"gpt-5","inputTokens":123456,"outputTokens":7}}})"
        "\n";
    const fs::path log = "/h/.copilot/session-state/s1/events.jsonl";
    Sink all = fresh();
    feed_cli(events, log, all);
    // The reference must hold both usage records before the prefixes are compared with it.
    ASSERT_EQ(all.recs.size(), 2u);
    for (size_t n = 0; n <= events.size(); ++n) {
        Sink part = fresh();
        // The last argument passes the unfinished last line to the parser as well. A cut inside
        // 123456 must not be taken as an input of 123.
        feed_cli(std::string_view(events).substr(0, n), log, part, true);
        expect_within(part, all, "events prefix " + std::to_string(n));
    }
    // A log of shutdowns: a prefix gives the records of the shutdowns it holds.
    const std::string shutdowns = resumed_session_log();
    const fs::path resumed = "/h/.copilot/session-state/s-res/events.jsonl";
    Sink resumed_all = fresh();
    feed_cli(shutdowns, resumed, resumed_all);
    // Two records from each shutdown, as in the resumed-session test.
    ASSERT_EQ(resumed_all.recs.size(), 4u);
    for (size_t n = 0; n <= shutdowns.size(); ++n) {
        Sink part = fresh();
        // Each prefix is read from the start with a new state, so a cut after the first shutdown
        // must give its records unchanged.
        feed_cli(std::string_view(shutdowns).substr(0, n), resumed, part, true);
        expect_within(part, resumed_all, "shutdowns prefix " + std::to_string(n));
    }

    test::TempDir dir;
    const fs::path chat = dir / "ws/chatSessions/c.jsonl";
    test::write_file(dir / "ws/workspace.json", R"({"folder":"file:///w"})");
    // The snapshot and the change share minute 2, and only the change reaches minute 123, so the
    // session's end depends on how much of the log is present.
    const std::string changes =
        R"({"kind":0,"v":{"sessionId":"c1","creationDate":)" + ms(1) + R"(,"requests":[{"timestamp":)" + ms(2) +
        R"(}]}})"
        "\n" +
        R"({"kind":2,"k":["requests"],"v":[{"timestamp":)" + ms(2) + R"(},{"timestamp":)" + ms(123) + "}]}\n";
    Sink whole = fresh();
    // Neither chat file in this test is written to disk; parse_file works on the bytes it is
    // given. The workspace.json does exist and supplies the folder.
    parse_file(chat, changes, whole);
    ASSERT_EQ(whole.sessions.size(), 1u);
    for (size_t n = 0; n <= changes.size(); ++n) {
        Sink part = fresh();
        parse_file(chat, std::string_view(changes).substr(0, n), part);
        expect_within(part, whole, "chat prefix " + std::to_string(n));
    }
    const std::string snapshot = R"({"sessionId":"s2","requests":[{"timestamp":)" + ms(2) + "}]}";
    // Stops short of the full length, since the whole snapshot does open a session. Unlike the
    // change log, it is a single JSON value, so a part of it can't be parsed and gives nothing.
    for (size_t n = 0; n < snapshot.size(); ++n) {
        Sink part = fresh();
        parse_file(dir / "ws/chatSessions/s.json", std::string_view(snapshot).substr(0, n), part);
        EXPECT_TRUE(part.sessions.empty()) << n;
    }
}

// Runs the routing as well as the parsers: the fixture homes are searched for files, each is read
// by its routed kind, and the combined result must equal the fixtures' lists.
TEST(CopilotFixtures, HomesParseFileByFileIntoTheExpectedRecords) {
    test::TempDir home;
    const test::GeminiQwenCopilotFixtures fx =
        test::write_gemini_qwen_copilot_fixtures_at(home.path(), test::fixture_base_ms());
    // One day before the present. Unlike the other tests this one follows the real clock, so the
    // fixtures' times have to be recent too.
    const std::string cutoff = *utc::format_ms(utc::now_ms() - 86400000);

    std::set<fs::path> expected_files, routed;
    // The fixtures hold several tools' files, so the expected lists are narrowed to Copilot here
    // and in the loops below.
    for (const auto& f : fx.files)
        if (f.tool == "copilot") expected_files.insert(f.path);
    // Results of all files are gathered by key. If two files give the same key, the one read later
    // replaces the earlier, and the same goes for the sessions by id: they aren't merged.
    std::map<std::string, Rec> records;
    std::map<std::string, SessInfo> sessions;
    // The Copilot homes on Linux, routed and read as the scan does.
    const fs::path user = home / ".config/Code/User";
    for (const fs::path& root :
         {user / "workspaceStorage", user / "globalStorage/emptyWindowChatSessions", home / ".copilot/session-state"}) {
        for (const auto& [p, kind] : test::routed(Tool::Copilot, root)) {
            // A Sink for each file, so no file can lean on what another one left.
            Sink sink = Sink::make(cutoff, cutoff, false);
            ASSERT_TRUE(test::read_routed(Tool::Copilot, p, kind, test::read_file(p), sink).ok()) << p;
            routed.insert(p);
            for (const Rec& r : sink.recs) records[r.key] = r;
            for (const auto& [id, info] : sink.sessions) sessions[id] = info;
        }
    }
    // Equal sets rule out both a file that was missed and one that was taken by mistake.
    EXPECT_EQ(routed, expected_files);
    for (const fs::path& p : fx.ignored) EXPECT_FALSE(routed.count(p)) << p;

    size_t expected_records = 0, expected_sessions = 0;
    for (const auto& want : fx.records) {
        if (want.tool != "copilot") continue;
        ++expected_records;
        // Stops with the missing key as its message; the at() on the next line would throw
        // instead.
        ASSERT_TRUE(records.count(want.key)) << want.key;
        EXPECT_EQ(records.at(want.key), test::as_rec(want));
    }
    // The loop finds records that are missing or wrong, and the count finds those nobody expected.
    EXPECT_EQ(records.size(), expected_records);
    for (const auto& want : fx.sessions) {
        if (want.tool != "copilot") continue;
        ++expected_sessions;
        ASSERT_TRUE(sessions.count(want.id)) << want.id;
        EXPECT_EQ(sessions.at(want.id), test::as_sess_info(want)) << want.id;
    }
    // The same closing check for sessions: with every expected id found, equal counts leave no
    // room for an extra one.
    EXPECT_EQ(sessions.size(), expected_sessions);
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::copilot
