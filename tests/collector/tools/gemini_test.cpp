/*
 * Checks how Gemini CLI and Qwen Code session logs become usage records and session facts in a
 * Sink, from recognising a file name to parsing its text. Gemini text comes as one whole JSON
 * document or line by line; the line form passes one State through its calls, because the session
 * id is settled early and applies to later lines, while a Qwen line needs only itself and the
 * path. Table-driven parsing cases take a new Sink each, since a Sink gathers records and sessions
 * across calls. The later tests split logs over passes, cut them at each byte and run generated
 * home directories through routing and reading.
 */
#include "collector/tools/gemini.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <map>
#include <set>

#include "common/utc.hpp"
#include "support/fixtures_gemini.hpp"
#include "support/local.hpp"
#include "support/routed.hpp"
#include "support/sink_checks.hpp"
#include "support/testutil.hpp"

namespace ambrel::gemini {
namespace AMBREL_TEST_LOCAL {

using test::by_key;
using test::expect_within;
using test::for_each_line;

namespace fs = std::filesystem;
using records::Rec;
using records::SessInfo;
using records::Sink;

// The 2025-06-01 times in the cases lie after this point, so the two 2024 times in the tests are
// what exercises the cutoff. Moving it past June 2025 would drop the records that the tables
// expect.
constexpr const char* kCutoff = "2025-01-01T00:00:00.000Z";

// The Sink starts empty, which lets a case compare exact record and session counts without
// subtracting what an earlier case left behind.
Sink fresh(const char* cutoff = kCutoff) { return Sink::make(cutoff, "2025-01-01T00:00:00.000Z", false); }

// The caller owns the State, so a test can inspect the chosen session afterwards or hand a
// restored State to a second call. With partial_too set, a last line without its newline is fed as
// well, as when a log is read while still being written.
void feed_gemini(std::string_view log, const fs::path& path, State& state, Sink& sink, bool partial_too = false) {
    for_each_line(log, partial_too, [&](std::string_view line) { parse_gemini_line(line, path, state, sink); });
}

// Takes no State: each Qwen line names its session itself or falls back to the stem of the path,
// so lines can be fed in separate calls without carrying anything over.
void feed_qwen(std::string_view log, const fs::path& path, Sink& sink, bool partial_too = false) {
    for_each_line(log, partial_too, [&](std::string_view line) { parse_qwen_line(line, path, sink); });
}

TEST(GeminiFiles, SessionFileNames) {
    // Each path is put to both predicates, as the rules differ. Gemini wants a "session-" name
    // directly inside a directory spelled exactly "chats", and the extension picks the form: .json
    // is a whole document, .jsonl is lines. Qwen wants .jsonl with "chats" as parent or
    // grandparent, so chats/sub/s.jsonl passes and chats/a/b/s.jsonl does not. A bare ".jsonl"
    // fails because a leading-dot name has no extension in std::filesystem.
    struct Case {
        const char* path;
        // A path such as chats/session-abc.jsonl satisfies both tools, so the name alone does not
        // settle which parser applies; the directory being scanned has to.
        FileKind gemini;
        bool qwen;
    } cases[] = {
        {"/h/.gemini/tmp/p/chats/session-abc.json", FileKind::WholeJson, false},
        {"/h/.gemini/tmp/p/chats/session-abc.jsonl", FileKind::Lines, true},
        {"/h/.gemini/tmp/p/chats/session-abc.txt", FileKind::None, false},
        {"/h/.gemini/tmp/p/chats/log-abc.json", FileKind::None, false},
        {"/h/.gemini/tmp/p/chat/session-abc.json", FileKind::None, false},
        {"/h/.gemini/tmp/p/Chats/session-abc.json", FileKind::None, false},
        {"/h/.gemini/tmp/p/chats/session-abc.JSON", FileKind::None, false},
        {"/h/.gemini/tmp/p/chats/session-\xff.json", FileKind::None, false},
        {"/h/.gemini/tmp/chats/p/session-abc.json", FileKind::None, false},
        {"/q/projects/p/chats/s.jsonl", FileKind::None, true},
        {"/q/projects/p/chats/sub/s.jsonl", FileKind::None, true},
        {"/q/projects/p/chats/a/b/s.jsonl", FileKind::None, false},
        {"/q/projects/p/chats/s.json", FileKind::None, false},
        {"/q/projects/p/chats/s.jsonl.bak", FileKind::None, false},
        {"/q/projects/p/chats/.jsonl", FileKind::None, false},
        {"/q/projects/p/notes.jsonl", FileKind::None, false},
        {"chats/s.jsonl", FileKind::None, true},
        {"s.jsonl", FileKind::None, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(session_kind(c.path), c.gemini) << c.path;
        EXPECT_EQ(is_qwen_session(c.path), c.qwen) << c.path;
    }
}

// One table for the token arithmetic of a Gemini CLI message, run through all
// three places a message can stand: the whole document, its own JSON line and
// a snapshot line.
TEST(GeminiMessages, TokenArithmeticInEveryForm) {
    // Input is the count less the cached part plus the tool count, and output includes the
    // thoughts: 100 - 40 + 10 = 70 and 20 + 5 = 25. The cached part is held between 0 and input,
    // so 50 cached of 30 gives cache_read 30 and input 0. A negative input still enters the sum
    // before the floor at zero: -30 + 10 = -20 gives 0, not 10. A count that is not a signed
    // 64-bit integer reads as 0.
    struct Case {
        const char* name;
        const char* tokens;
        // False means that no record may appear, and the four numbers after it are then not
        // compared. In the most negative case, output 3 plus a hugely negative thoughts count
        // falls below zero and is floored, so all counts are 0 and there is nothing to record.
        bool recorded;
        // The order of steps matters at the upper limit. With input, cached and tool all at
        // INT64_MAX, taking the cache off first gives 0 and then INT64_MAX; adding the tool count
        // first would saturate, and the subtraction would then leave 0.
        int64_t input, output, cache_read, reasoning;
    } cases[] = {
        {"documented", R"({"input":100,"cached":40,"tool":10,"output":20,"thoughts":5})", true, 70, 25, 40, 5},
        {"cached above input", R"({"input":30,"cached":50,"output":1})", true, 0, 1, 30, 0},
        {"cached above input plus tool", R"({"input":30,"cached":50,"tool":7,"output":1})", true, 7, 1, 30, 0},
        {"negative cached", R"({"input":30,"cached":-5,"output":1})", true, 30, 1, 0, 0},
        {"negative input", R"({"input":-30,"cached":5,"tool":10,"output":1})", true, 0, 1, 0, 0},
        {"float count", R"({"input":100.0,"output":20})", true, 0, 20, 0, 0},
        {"string count", R"({"input":"100","output":20})", true, 0, 20, 0, 0},
        {"unsigned beyond signed", R"({"input":18446744073709551615,"output":20})", true, 0, 20, 0, 0},
        {"beyond 64 bits", R"({"input":123456789012345678901234567890,"cached":-99999999999999999999,"output":20})",
         true, 0, 20, 0, 0},
        {"duplicate key, last wins", R"({"input":1,"input":50,"output":2})", true, 50, 2, 0, 0},
        {"saturating sums",
         R"({"input":9223372036854775807,"tool":9223372036854775807,"output":9223372036854775807,"thoughts":9223372036854775807})",
         true, INT64_MAX, INT64_MAX, 0, INT64_MAX},
        {"cache taken off before the tool count",
         R"({"input":9223372036854775807,"cached":9223372036854775807,"tool":9223372036854775807,"output":1})", true,
         INT64_MAX, 1, INT64_MAX, 0},
        {"most negative counts",
         R"({"input":-9223372036854775808,"tool":-9223372036854775808,"output":3,"thoughts":-9223372036854775808})",
         false, 0, 0, 0, 0},
        {"reasoning only", R"({"thoughts":50})", true, 0, 50, 0, 50},
        {"nothing", R"({})", false, 0, 0, 0, 0},
        {"tokens not an object", R"([100,20])", false, 0, 0, 0, 0},
        {"tokens null", "null", false, 0, 0, 0, 0},
    };
    // The stem "session-file" differs from the session "s" used below, so a parser that wrongly
    // fell back to the file name would show up in the record key.
    const fs::path path = "/h/.gemini/tmp/p/chats/session-file.jsonl";
    for (const auto& c : cases) {
        // The spaces around the model name are deliberate: the expected record holds the trimmed
        // name. The time has no milliseconds, while the record's ts gains ".000".
        const std::string message =
            std::string(R"({"id":"g1","timestamp":"2025-06-01T10:00:00Z","type":"gemini","tokens":)") + c.tokens +
            R"(,"model":" gemini-2.5-pro "})";
        // Three Sinks keep the forms apart. In a shared one the same key would arrive three times,
        // and it would be unclear which form had produced which record.
        Sink whole = fresh(), line = fresh(), snapshot = fresh();
        parse_gemini_json("/x/chats/session-file.json", R"({"sessionId":"s","messages":[)" + message + "]}", whole);
        // Presetting the session stands in for an earlier header line. Without it this message
        // would be the first line read and would fix the session to the file stem.
        State named{"s"};
        parse_gemini_line(message, path, named, line);
        // A second State is used so that nothing the plain line did to the first one can influence
        // the snapshot.
        State preset{"s"};
        parse_gemini_line(R"({"$set":{"messages":[)" + message + "]}}", path, preset, snapshot);
        for (Sink* sink : {&whole, &line, &snapshot}) {
            const std::string session = "s";
            // A fatal check, because recs[0] is read further down and would be out of bounds on an
            // empty list.
            ASSERT_EQ(sink->recs.size(), c.recorded ? 1u : 0u) << c.name;
            // This is checked before the skip below, so it also covers the messages whose tokens
            // are missing or unusable.
            ASSERT_EQ(sink->sessions.count(session), 1u) << c.name << ": a timed message widens the session";
            EXPECT_EQ(sink->sessions.at(session).started_at, "2025-06-01T10:00:00.000Z") << c.name;
            if (!c.recorded) continue;
            // The extra parentheses around the Rec are needed: the preprocessor does not treat
            // braces as grouping, so the commas of the initialiser would otherwise split it into
            // several macro arguments.
            EXPECT_EQ(sink->recs[0], (Rec{.key = "s:g1",
                                          .session_id = "s",
                                          .ts = "2025-06-01T10:00:00.000Z",
                                          .hour = "2025-06-01T10:00:00Z",
                                          .model = "gemini-2.5-pro",
                                          .route = "other",
                                          .input = c.input,
                                          .output = c.output,
                                          .cache_read = c.cache_read,
                                          .reasoning = c.reasoning,
                                          .fp = ""}))
                << c.name;
        }
    }
}

TEST(GeminiMessages, QwenTokenArithmetic) {
    // Here output is the total less the prompt when the total is the larger: 150 - 100 = 50, even
    // though candidates and thoughts add up to 40. Otherwise it is that sum, so a total of 90
    // gives 30 + 10 = 40. A fractional total does not count as a number, so 20.5 falls back to the
    // 3 candidates. Cached tokens are limited to the prompt: with 60 cached of 40, cache_read is
    // 40 and input 0.
    struct Case {
        const char* name;
        const char* usage;
        bool recorded;
        // Reasoning is a part of output and may not exceed it. With prompt 10, total 12 and 9
        // thoughts, output is 2 and reasoning is cut to 2. A negative prompt is subtracted as it
        // stands, so 10 - (-5) gives output 15, while the recorded input is floored at 0.
        int64_t input, output, cache_read, reasoning;
    } cases[] = {
        {"documented",
         R"({"promptTokenCount":100,"totalTokenCount":150,"candidatesTokenCount":30,"thoughtsTokenCount":10,"cachedContentTokenCount":20})",
         true, 80, 50, 20, 10},
        {"total not above prompt",
         R"({"promptTokenCount":100,"totalTokenCount":90,"candidatesTokenCount":30,"thoughtsTokenCount":10,"cachedContentTokenCount":20})",
         true, 80, 40, 20, 10},
        {"no total", R"({"promptTokenCount":100,"candidatesTokenCount":30})", true, 100, 30, 0, 0},
        {"cached above prompt", R"({"promptTokenCount":40,"totalTokenCount":48,"cachedContentTokenCount":60})", true, 0,
         8, 40, 0},
        {"negative prompt", R"({"promptTokenCount":-5,"totalTokenCount":10,"cachedContentTokenCount":3})", true, 0, 15,
         0, 0},
        {"float total", R"({"promptTokenCount":10,"totalTokenCount":20.5,"candidatesTokenCount":3})", true, 10, 3, 0,
         0},
        {"saturating difference", R"({"promptTokenCount":-9223372036854775808,"totalTokenCount":9223372036854775807})",
         true, 0, INT64_MAX, 0, 0},
        {"saturating sum", R"({"candidatesTokenCount":9223372036854775807,"thoughtsTokenCount":9223372036854775807})",
         true, 0, INT64_MAX, 0, INT64_MAX},
        {"beyond 64 bits", R"({"promptTokenCount":99999999999999999999,"totalTokenCount":50})", true, 0, 50, 0, 0},
        {"reasoning above output", R"({"promptTokenCount":10,"totalTokenCount":12,"thoughtsTokenCount":9})", true, 10,
         2, 0, 2},
        {"metadata not an object", "5", false, 0, 0, 0, 0},
        {"reasoning only", R"({"thoughtsTokenCount":9,"totalTokenCount":-1})", true, 0, 9, 0, 9},
    };
    for (const auto& c : cases) {
        // The line names session "q" while the path stem is "file", so the expected key "q:u1"
        // also proves that the id in the line wins.
        Sink sink = fresh();
        parse_qwen_line(
            std::string(
                R"({"uuid":"u1","sessionId":"q","timestamp":"2025-06-01T10:00:00Z","type":"assistant","model":"qwen3-coder-plus","usageMetadata":)") +
                c.usage + "}",
            "/q/chats/file.jsonl", sink);
        // Stops the test on a wrong count, which protects the recs[0] access below.
        ASSERT_EQ(sink.recs.size(), c.recorded ? 1u : 0u) << c.name;
        if (!c.recorded) continue;
        EXPECT_EQ(sink.recs[0], (Rec{.key = "q:u1",
                                     .session_id = "q",
                                     .ts = "2025-06-01T10:00:00.000Z",
                                     .hour = "2025-06-01T10:00:00Z",
                                     .model = "qwen3-coder-plus",
                                     .route = "other",
                                     .input = c.input,
                                     .output = c.output,
                                     .cache_read = c.cache_read,
                                     .reasoning = c.reasoning,
                                     .fp = ""}))
            << c.name;
    }
}

TEST(GeminiMessages, QwenLinesAndFacts) {
    // One Sink serves the whole test on purpose: the facts of a session build up over lines, and
    // what is checked is what later lines keep, replace or leave alone.
    Sink sink = fresh();
    const fs::path path = "/q/projects/p/chats/stem-id.jsonl";
    // A user line sets the facts and no record.
    parse_qwen_line(
        R"({"uuid":"u1","sessionId":"q","timestamp":"2025-06-01T10:00:00Z","type":"user","cwd":"/w","gitBranch":"main","version":"0.1","usageMetadata":{"promptTokenCount":5,"totalTokenCount":9}})",
        path, sink);
    // The line carries usage metadata, so it is the "user" type alone that keeps it from becoming
    // a record.
    EXPECT_TRUE(sink.recs.empty());
    ASSERT_EQ(sink.sessions.count("q"), 1u);
    // A later line without facts keeps them; one with a branch replaces it.
    parse_qwen_line(
        R"({"uuid":"a1","sessionId":"q","timestamp":"2025-06-01T10:05:00Z","type":"assistant","gitBranch":"dev","cwd":7,"model":"m","usageMetadata":{"promptTokenCount":5,"totalTokenCount":9}})",
        path, sink);
    // Lines that give no usage: before the cutoff (and then no facts either),
    // no readable time, no uuid, a type other than exactly "assistant".
    parse_qwen_line(
        R"({"uuid":"a0","sessionId":"q","timestamp":"2024-12-31T23:59:59Z","type":"assistant","version":"old","model":"m","usageMetadata":{"promptTokenCount":5}})",
        path, sink);
    // An unreadable time leaves the line without a place in the session, so it must not move the
    // start or the last activity either.
    parse_qwen_line(
        R"({"uuid":"a2","sessionId":"q","timestamp":"yesterday","type":"assistant","model":"m","usageMetadata":{"promptTokenCount":5}})",
        path, sink);
    parse_qwen_line(
        R"({"uuid":7,"sessionId":"q","timestamp":"2025-06-01T10:06:00Z","type":"assistant","model":"m","usageMetadata":{"promptTokenCount":5}})",
        path, sink);
    parse_qwen_line(
        R"({"uuid":"a3","sessionId":"q","timestamp":"2025-06-01T10:07:00Z","type":"Assistant","model":"m","usageMetadata":{"promptTokenCount":5}})",
        path, sink);
    // A model of blanks only is trimmed to nothing and gives no record, but the line has a
    // readable time after the cutoff and still extends the session. It is the latest of the "q"
    // lines, which makes it the source of the 10:08 last activity below.
    parse_qwen_line(
        R"({"uuid":"a4","sessionId":"q","timestamp":"2025-06-01T10:08:00Z","type":"assistant","model":"  ","usageMetadata":{"promptTokenCount":5}})",
        path, sink);
    // Only a1 remains: its prompt of 5 and total of 9 are valid, and its type, uuid, time and
    // model are all usable.
    ASSERT_EQ(sink.recs.size(), 1u);
    EXPECT_EQ(sink.recs[0].key, "q:a1");
    const SessInfo& q = sink.sessions.at("q");
    // The a1 line carried the number 7 as cwd. A fact of the wrong type counts as absent, so the
    // earlier directory survives.
    EXPECT_EQ(q.cwd, "/w");
    EXPECT_EQ(q.branch, "dev");
    // Still the version from the user line. If the line before the cutoff had been allowed to set
    // facts, this would read "old", since it was fed later.
    EXPECT_EQ(q.tool_version, "0.1");
    EXPECT_EQ(q.entrypoint, "cli");
    // The line from 2024 would have pulled the start back by five months had it widened the
    // session.
    EXPECT_EQ(q.started_at, "2025-06-01T10:00:00.000Z");
    EXPECT_EQ(q.last_activity_at, "2025-06-01T10:08:00.000Z");

    // The session id: a string (even empty) or the file stem.
    parse_qwen_line(
        R"({"uuid":"b1","timestamp":"2025-06-01T11:00:00Z","type":"assistant","model":"m","usageMetadata":{"promptTokenCount":1}})",
        path, sink);
    parse_qwen_line(
        R"({"uuid":"b2","sessionId":5,"timestamp":"2025-06-01T11:00:00Z","type":"assistant","model":"m","usageMetadata":{"promptTokenCount":1}})",
        path, sink);
    parse_qwen_line(
        R"({"uuid":"b3","sessionId":"","timestamp":"2025-06-01T11:00:00Z","type":"assistant","model":"m","usageMetadata":{"promptTokenCount":1}})",
        path, sink);
    // Keys join session and message id with a colon, so an empty session id leaves a key that
    // begins with the colon. That keeps b3 apart from b1 and b2, which both land in the stem's
    // session.
    const auto recs = by_key(sink);
    EXPECT_TRUE(recs.count("stem-id:b1"));
    EXPECT_TRUE(recs.count("stem-id:b2"));
    EXPECT_TRUE(recs.count(":b3"));
    // Not objects and not JSON: nothing.
    for (const char* junk : {"", "[]", "\"x\"", "{", "null", "{\"timestamp\":\"2025-06-01T11:00:00Z\"", "\xff"})
        parse_qwen_line(junk, path, sink);
    // The four are a1, b1, b2 and b3. The junk includes an object with a readable time but no
    // closing brace, which has to be dropped whole and not read as far as it goes.
    EXPECT_EQ(sink.recs.size(), 4u);
}

TEST(GeminiSessions, WholeDocument) {
    // The header and the messages widen the session independently. A start time before the cutoff
    // discards the header together with its kind: the case that says "subagent" expects false, and
    // the session then starts at its message's 10:00. A message lacking tokens, a model or a
    // string id still widens the session, but one without a readable time does nothing.
    struct Case {
        const char* name;
        const char* doc;
        const char* session;  // null: no session at all
        const char* started;
        bool subagent;
        size_t records;
    } cases[] = {
        {"named session, header and messages",
         R"({"sessionId":"abc","startTime":"2025-06-01T09:00:00Z","kind":"subagent","messages":[{"id":"m1","timestamp":"2025-06-01T10:00:00Z","tokens":{"input":1},"model":"g"}]})",
         "abc", "2025-06-01T09:00:00.000Z", true, 1},
        {"session id not a string: file stem",
         R"({"sessionId":7,"startTime":"2025-06-01T09:00:00Z","kind":"main","messages":[]})", "session-stem",
         "2025-06-01T09:00:00.000Z", false, 0},
        {"empty session id is kept", R"({"sessionId":"","startTime":"2025-06-01T09:00:00Z"})", "",
         "2025-06-01T09:00:00.000Z", false, 0},
        {"start before the cutoff: messages still count",
         R"({"sessionId":"abc","startTime":"2024-06-01T09:00:00Z","kind":"subagent","messages":[{"id":"m1","timestamp":"2025-06-01T10:00:00Z","tokens":{"output":1},"model":"g"}]})",
         "abc", "2025-06-01T10:00:00.000Z", false, 1},
        {"message without tokens widens, no record",
         R"({"sessionId":"abc","messages":[{"id":"m1","timestamp":"2025-06-01T10:00:00Z","model":"g"}]})", "abc",
         "2025-06-01T10:00:00.000Z", false, 0},
        {"message without a model widens, no record",
         R"({"sessionId":"abc","messages":[{"id":"m1","timestamp":"2025-06-01T10:00:00Z","tokens":{"input":5}}]})",
         "abc", "2025-06-01T10:00:00.000Z", false, 0},
        {"message id not a string widens, no record",
         R"({"sessionId":"abc","messages":[{"id":1,"timestamp":"2025-06-01T10:00:00Z","tokens":{"input":5},"model":"g"}]})",
         "abc", "2025-06-01T10:00:00.000Z", false, 0},
        {"untimed messages and odd elements are skipped",
         R"({"sessionId":"abc","messages":[{"id":"m1","tokens":{"input":5},"model":"g"},{"id":"m2","timestamp":"10:00","tokens":{"input":5},"model":"g"},3,null,[]]})",
         nullptr, nullptr, false, 0},
        {"messages not an array", R"({"sessionId":"abc","messages":{"id":"m1","timestamp":"2025-06-01T10:00:00Z"}})",
         nullptr, nullptr, false, 0},
        {"not an object", R"([{"id":"m1","timestamp":"2025-06-01T10:00:00Z","tokens":{"input":5},"model":"g"}])",
         nullptr, nullptr, false, 0},
        {"not JSON", R"({"sessionId":"abc","startTime":"2025-06-01T09:00:00Z")", nullptr, nullptr, false, 0},
    };
    for (const auto& c : cases) {
        Sink sink = fresh();
        // The stem "session-stem" is what the session falls back to when sessionId is not a
        // string.
        parse_gemini_json("/g/chats/session-stem.json", c.doc, sink);
        EXPECT_EQ(sink.recs.size(), c.records) << c.name;
        // This tests the pointer and not the text, because an empty session id is a real session
        // in one case and must not be taken for "no session".
        if (!c.session) {
            EXPECT_TRUE(sink.sessions.empty()) << c.name;
            continue;
        }
        // Exactly one session may exist, so a parser that filed the header under the id and the
        // messages under the stem would be caught.
        ASSERT_EQ(sink.sessions.size(), 1u) << c.name;
        ASSERT_EQ(sink.sessions.count(c.session), 1u) << c.name;
        const SessInfo& s = sink.sessions.at(c.session);
        EXPECT_EQ(s.started_at, c.started) << c.name;
        EXPECT_EQ(s.is_subagent, c.subagent) << c.name;
        // Cuts the key at its first colon to get the session part. This works because the ids used
        // in the cases with records contain no colon themselves.
        for (const Rec& r : sink.recs) EXPECT_EQ(r.key.substr(0, r.key.find(':')), c.session) << c.name;
    }
}

// The session of a JSON-lines file is fixed at its first readable line and
// holds for every later record, whatever ids later lines carry.
TEST(GeminiSessions, JsonLinesSessionChoice) {
    // Fed after each first line. The header tries to rename the session and starts at 08:00,
    // earlier than any time in the first lines, so its effect on the start is visible in every
    // case; m9 then shows which session receives a new record.
    const std::string later = R"({"sessionId":"later","startTime":"2025-06-01T08:00:00Z"})"
                              "\n"
                              R"({"id":"m9","timestamp":"2025-06-01T10:09:00Z","tokens":{"input":3},"model":"g"})"
                              "\n";
    // Any line that parses as JSON makes the choice, even an array, which has no id and so selects
    // the stem. An empty or broken line leaves it open, and the header that follows then decides.
    // A snapshot or patch may name the session too, while a numeric id counts as none.
    struct Case {
        const char* name;
        const char* first;
        const char* session;
    } cases[] = {
        {"message first: file stem",
         R"({"id":"m1","timestamp":"2025-06-01T10:00:00Z","tokens":{"input":1},"model":"g"})", "session-stem"},
        {"header first", R"({"sessionId":"head","startTime":"2025-06-01T09:00:00Z"})", "head"},
        {"header with a number id", R"({"sessionId":5,"startTime":"2025-06-01T09:00:00Z"})", "session-stem"},
        {"not an object", "[1,2]", "session-stem"},
        {"snapshot with an id", R"({"$set":{"messages":[]},"sessionId":"snap"})", "snap"},
        {"patch with ids", R"({"$patch":{},"id":"x","sessionId":"patched"})", "patched"},
        {"unreadable, then the next line decides", "{\"sessionId\":\"broken\"", "later"},
        {"empty line, then the next line decides", "", "later"},
    };
    for (const auto& c : cases) {
        Sink sink = fresh();
        // Declared inside the loop because a choice, once made, stays: a State shared between
        // cases would keep the first case's session for all of them.
        State state;
        feed_gemini(std::string(c.first) + "\n" + later, "/g/chats/session-stem.jsonl", state, sink);
        // Compared after all lines were fed, so this also shows that the later header left the
        // choice as it was.
        EXPECT_EQ(state.session, c.session) << c.name;
        for (const Rec& r : sink.recs) EXPECT_EQ(r.session_id, c.session) << c.name;
        // m9 follows a header carrying a different id, which makes it the record most likely to
        // end up under the wrong session.
        EXPECT_TRUE(by_key(sink).count(std::string(c.session) + ":m9")) << c.name;
        // The later header widens the chosen session (08:00), not its own id.
        EXPECT_EQ(sink.sessions.count("later"), std::string_view(c.session) == "later" ? 1u : 0u) << c.name;
        EXPECT_EQ(sink.sessions.at(c.session).started_at, "2025-06-01T08:00:00.000Z") << c.name;
    }
}

TEST(GeminiSessions, SnapshotsRepeatKeysThatTheStoreKeepsOnce) {
    // The two messages are kept as strings so that the plain lines and the snapshots hold
    // identical text; the records they give must then be equal in every field.
    const std::string m1 =
        R"({"id":"m1","timestamp":"2025-06-01T10:00:00Z","tokens":{"input":10,"output":2},"model":"g"})";
    const std::string m2 =
        R"({"id":"m2","timestamp":"2025-06-01T10:01:00Z","tokens":{"input":20,"output":4},"model":"g"})";
    const std::string log = m1 + "\n" + m2 + "\n" + R"({"$set":{"messages":[)" + m1 + "," + m2 + "]}}\n" +
                            R"({"$set":{"messages":[)" + m1 + "," + m2 + "]},\"sessionId\":\"x\"}\n" +
                            R"({"$patch":{"messages":[)" + m1 + "]}}\n" + R"({"$set":{"messages":5}})" + "\n" +
                            R"({"$set":[1]})" + "\n";
    Sink sink = fresh();
    State state;
    feed_gemini(log, "/g/chats/session-s.jsonl", state, sink);
    // Two come from the plain lines and two from each of the two snapshots with a message array.
    // The patch, the snapshot whose messages is a number and the one that is itself an array add
    // none. The Sink does not remove repeats; that is left to whatever stores records by key.
    EXPECT_EQ(sink.recs.size(), 6u);
    const auto kept = by_key(sink);
    ASSERT_EQ(kept.size(), 2u);
    // Each repeat must equal the kept record, so it makes no difference which copy a store by key
    // ends up holding.
    for (const Rec& r : sink.recs) EXPECT_EQ(r, kept.at(r.key));
    // The input stays 20. Adding up the three copies of m2 would give 60. The prefix "session-s"
    // shows that the "x" in the second snapshot came too late to rename the session.
    EXPECT_EQ(kept.at("session-s:m2").input, 20);
}

TEST(GeminiState, JsonRoundTripAndDecoding) {
    EXPECT_EQ(State{}.to_json(), R"({"session":null})");
    // A quote, a backslash and a newline each need escaping, or the stored state would not be
    // readable JSON on the next pass.
    EXPECT_EQ(State{"a\"b\\c\n"}.to_json(), R"({"session":"a\"b\\c\n"})");
    // An unset session and an empty one must stay distinct through the round trip, since unset
    // means that the next readable line still chooses.
    for (const State& s : {State{}, State{"abc"}, State{""}, State{"\xC3\xA9\"x"}})
        EXPECT_EQ(State::from_json(s.to_json()), s);
    // Anything other than an object with a single string session decodes to an unset State and not
    // to an error. A repeated key is refused here, unlike in a message's tokens, where the last
    // value wins; unknown extra keys are ignored.
    struct Case {
        const char* text;
        std::optional<std::string> session;
    } cases[] = {
        {"", std::nullopt},
        {"{}", std::nullopt},
        {R"({"session":null})", std::nullopt},
        {R"({"session":"abc"})", "abc"},
        {R"({"session":"abc","other":[1,2]})", "abc"},
        {R"({"session":5})", std::nullopt},
        {R"({"session":"a","session":"b"})", std::nullopt},
        {R"({"session":"abc")", std::nullopt},
        {R"(["abc"])", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(State::from_json(c.text).session, c.session) << c.text;
}

// A file read in two passes, with the state stored as JSON between them, gives
// what one pass gives.
TEST(GeminiState, ResumeAcrossPasses) {
    // The first pass sees only this message, which fixes the session to the stem "session-r".
    const std::string head = R"({"id":"m1","timestamp":"2025-06-01T10:00:00Z","tokens":{"input":1},"model":"g"})"
                             "\n";
    // If the State were lost between the passes, this header would be the first readable line, and
    // m2 would be filed under "other".
    const std::string tail = R"({"sessionId":"other","startTime":"2025-06-01T09:00:00Z"})"
                             "\n"
                             R"({"id":"m2","timestamp":"2025-06-01T10:01:00Z","tokens":{"input":2},"model":"g"})"
                             "\n";
    const fs::path path = "/g/chats/session-r.jsonl";
    // The single pass is the reference; it has its own State and Sink so that the two-pass run
    // cannot affect it.
    Sink once = fresh();
    State one;
    feed_gemini(head + tail, path, one, once);

    // The second pass gets an empty Sink, so the State is the only thing carried over from the
    // first.
    Sink first = fresh(), second = fresh();
    State state;
    feed_gemini(head, path, state, first);
    // Goes through the JSON text instead of copying the struct, so a field missing from the stored
    // form would show up as a difference.
    State resumed = State::from_json(state.to_json());
    feed_gemini(tail, path, resumed, second);
    EXPECT_EQ(resumed, one);
    auto both = by_key(first);
    // Merges by key with the second pass winning, as a store would when a record arrives again.
    for (auto& [k, r] : by_key(second)) both[k] = r;
    const auto all = by_key(once);
    // Equal sizes plus the lookup of each reference key below mean that the two sets match
    // exactly, with no extra record from the split.
    ASSERT_EQ(both.size(), all.size());
    for (const auto& [k, r] : all) EXPECT_EQ(both.at(k), r);
    // The header in the tail belongs to the session chosen in the first pass, so its 09:00 start
    // must appear under "session-r".
    EXPECT_EQ(second.sessions.at("session-r").started_at, "2025-06-01T09:00:00.000Z");
}

// Feeding every prefix of a log (its unfinished last line included) never
// crashes and never gives a record or session the whole log does not give.
TEST(GeminiRobustness, EveryPrefixOfEachFormat) {
    // The log mixes a header, a plain message, a snapshot that repeats m1 and adds m2, and one
    // line ending in CR LF. The offset time 10:00:00.5+02:00 is 08:00:00.500 in UTC. The long
    // count 123456789 gives cuts in the middle of a number: the object is then unclosed, and no
    // record with a shortened count may come out.
    const std::string gemini_lines =
        R"({"sessionId":"s1","startTime":"2025-06-01T09:00:00Z","kind":"subagent"})"
        "\n"
        R"({"id":"m1","timestamp":"2025-06-01T10:00:00.5+02:00","tokens":{"input":100,"output":20,"cached":40,"thoughts":5,"tool":10},"model":"g"})"
        "\r\n"
        R"({"$set":{"messages":[{"id":"m1","timestamp":"2025-06-01T10:00:00.5+02:00","tokens":{"input":100,"output":20,"cached":40,"thoughts":5,"tool":10},"model":"g"},{"id":"m2","timestamp":"2025-06-01T10:02:00Z","tokens":{"output":7},"model":"h"}]}})"
        "\n"
        R"({"id":"m3","timestamp":"2025-06-01T10:03:00Z","tokens":{"input":123456789},"model":"g"})"
        "\n";
    // The user line comes first and holds the facts, so prefixes also end inside the directory,
    // branch and version strings.
    const std::string qwen =
        R"({"uuid":"u1","sessionId":"q","timestamp":"2025-06-01T10:00:00Z","type":"user","cwd":"/w","gitBranch":"main","version":"1"})"
        "\n"
        R"({"uuid":"a1","sessionId":"q","timestamp":"2025-06-01T10:01:00Z","type":"assistant","model":"m","usageMetadata":{"promptTokenCount":100,"totalTokenCount":150,"cachedContentTokenCount":20}})"
        "\n"
        R"({"uuid":"a2","sessionId":"q","timestamp":"2025-06-01T10:02:00Z","type":"assistant","model":"m","usageMetadata":{"promptTokenCount":12345,"candidatesTokenCount":5}})"
        "\n";
    // Only the full text closes the outer object, so a shorter prefix is not valid JSON even when
    // its first message is complete.
    const std::string whole =
        R"({"sessionId":"w","startTime":"2025-06-01T09:00:00Z","messages":[{"id":"m1","timestamp":"2025-06-01T10:00:00Z","tokens":{"input":10},"model":"g"},{"id":"m2","timestamp":"2025-06-01T10:01:00Z","tokens":{"output":1000},"model":"g"}]})";

    const fs::path gpath = "/g/chats/session-p.jsonl", qpath = "/q/chats/p.jsonl", wpath = "/g/chats/session-w.json";
    Sink gemini_all = fresh(), qwen_all = fresh(), whole_all = fresh();
    State gstate;
    feed_gemini(gemini_lines, gpath, gstate, gemini_all);
    feed_qwen(qwen, qpath, qwen_all);
    parse_gemini_json(wpath, whole, whole_all);
    // Makes sure that the references are not empty before they are used for comparison. The
    // snapshot's copy of m1 shares its key with the plain line, which leaves m1, m2 and m3.
    ASSERT_EQ(by_key(gemini_all).size(), 3u);
    ASSERT_EQ(by_key(qwen_all).size(), 2u);
    ASSERT_EQ(whole_all.recs.size(), 2u);

    // Runs from the empty prefix to the full text, both included. Each added byte means one more
    // read from the start, so the work grows with the square of the length; keep these logs short.
    for (size_t n = 0; n <= gemini_lines.size(); ++n) {
        Sink part = fresh();
        // A new State for each prefix, because a session chosen by one prefix must not be known to
        // the next.
        State state;
        // The last argument passes the cut-off line to the parser. Without it, cuts inside a line
        // would test no more than the preceding newline does.
        feed_gemini(std::string_view(gemini_lines).substr(0, n), gpath, state, part, true);
        expect_within(part, gemini_all, "gemini prefix " + std::to_string(n));
    }
    for (size_t n = 0; n <= qwen.size(); ++n) {
        Sink part = fresh();
        feed_qwen(std::string_view(qwen).substr(0, n), qpath, part, true);
        expect_within(part, qwen_all, "qwen prefix " + std::to_string(n));
    }
    // There are no lines to split here: the truncated document goes to the parser in one piece.
    for (size_t n = 0; n <= whole.size(); ++n) {
        Sink part = fresh();
        parse_gemini_json(wpath, std::string_view(whole).substr(0, n), part);
        expect_within(part, whole_all, "whole prefix " + std::to_string(n));
    }
}

TEST(GeminiRobustness, HugeLineAndHostileValues) {
    const fs::path path = "/g/chats/session-h.jsonl";
    Sink sink = fresh();
    State state;
    // A line of several MiB (a long reply) is read like any other, and the
    // lines after it still are.
    const std::string big = R"({"id":"big","timestamp":"2025-06-01T10:00:00Z","content":")" +
                            std::string(3 << 20, 'x') + R"(","tokens":{"input":7},"model":"g"})";
    parse_gemini_line(big, path, state, sink);
    parse_gemini_line(R"({"id":"next","timestamp":"2025-06-01T10:01:00Z","tokens":{"output":1},"model":"g"})", path,
                      state, sink);
    // Big integers inside strings stay as written; deep nesting is an
    // unreadable line, not a failure; a byte that is no UTF-8 inside a text
    // reads as U+FFFD.
    parse_gemini_line(
        R"({"id":"99999999999999999999","timestamp":"2025-06-01T10:02:00Z","tokens":{"input":2,"x":-123456789012345678901234567890},"model":"g 1e400"})",
        path, state, sink);
    // This line leaves no record and no exception, and the lines after it must still be read into
    // the same session.
    parse_gemini_line(std::string(5000, '[') + std::string(5000, ']'), path, state, sink);
    parse_gemini_line(
        "{\"id\":\"bad\",\"timestamp\":\"2025-06-01T10:03:00Z\",\"tokens\":{\"input\":1},\"model\":\"\xff\"}", path,
        state, sink);
    // The value -1e400 is beyond the range of a double. It reads as an input of 0, and the valid
    // output beside it still makes a record.
    parse_gemini_line(
        R"({"id":"float-big","timestamp":"2025-06-01T10:04:00Z","tokens":{"input":-1e400,"output":4},"model":"g"})",
        path, state, sink);
    const auto recs = by_key(sink);
    // Five of the six lines give a record; the nested brackets give none.
    ASSERT_EQ(recs.size(), 5u);
    EXPECT_EQ(recs.at("session-h:bad").model, "\xEF\xBF\xBD");
    EXPECT_EQ(recs.at("session-h:float-big").input, 0);
    EXPECT_EQ(recs.at("session-h:float-big").output, 4);
    EXPECT_EQ(recs.at("session-h:big").input, 7);
    EXPECT_EQ(recs.at("session-h:next").output, 1);
    EXPECT_EQ(recs.at("session-h:99999999999999999999").model, "g 1e400");
    // The oversized integer under "x" belongs to no known count and must not make the rest of the
    // tokens unreadable.
    EXPECT_EQ(recs.at("session-h:99999999999999999999").input, 2);
}

TEST(GeminiFixtures, HomesParseFileByFileIntoTheExpectedRecords) {
    test::TempDir home;
    const int64_t base = test::fixture_base_ms();
    // This writes the homes of three tools. Copilot's files are outside this parser, so its
    // entries are skipped wherever the expected files, records and sessions are gathered below.
    const test::GeminiQwenCopilotFixtures fx = test::write_gemini_qwen_copilot_fixtures_at(home.path(), base);
    // A one-day look-back, as the scan computes it.
    const std::string cutoff = *utc::format_ms(utc::now_ms() - 86400000);

    // Paths go into sets because the order in which a directory is walked is not fixed.
    std::set<fs::path> expected_files, routed;
    for (const auto& f : fx.files)
        if (f.tool != "copilot") expected_files.insert(f.path);

    std::map<std::string, std::map<std::string, Rec>> records;  // tool -> key -> record
    std::map<std::string, std::map<std::string, SessInfo>> sessions;
    // Gathers results per tool, since keys and session ids need only be unique within one tool. A
    // later record replaces one with the same key, so repeats from snapshots count once; session
    // facts are likewise replaced and not merged.
    auto take = [&](const std::string& tool, const Sink& sink) {
        for (const Rec& r : sink.recs) records[tool][r.key] = r;
        for (const auto& [id, info] : sink.sessions) sessions[tool][id] = info;
    };
    // The homes as the scan routes and reads them.
    std::map<fs::path, FileKind> kinds;
    for (const auto& [tool, root] : {std::pair<Tool, fs::path>{Tool::GeminiCli, home / ".gemini/tmp"},
                                     std::pair<Tool, fs::path>{Tool::QwenCode, home / ".qwen/projects"}}) {
        for (const auto& [p, kind] : test::routed(tool, root)) {
            routed.insert(p);
            kinds[p] = kind;
            // A new Sink per file, so the results of one file cannot hide a failure to read
            // another.
            Sink sink = Sink::make(cutoff, cutoff, false);
            ASSERT_TRUE(test::read_routed(tool, p, kind, test::read_file(p), sink).ok()) << p;
            take(std::string(tool.key()), sink);
        }
    }
    // Comparing whole sets catches a session file that was missed as well as one that should not
    // have been picked up.
    EXPECT_EQ(routed, expected_files);
    for (const auto& f : fx.files) {
        // The kind chosen from the name has to agree with how the fixture was written: a document
        // read as lines, or the reverse, would not parse as intended.
        if (f.tool != "copilot") { EXPECT_EQ(f.lines, kinds[f.path] == FileKind::Lines) << f.path; }
    }
    for (const fs::path& p : fx.ignored) EXPECT_FALSE(routed.count(p)) << p;

    // Counted by hand, as the fixture list includes Copilot records and its size would be too
    // large.
    size_t expected_records = 0;
    for (const auto& want : fx.records) {
        if (want.tool == "copilot") continue;
        ++expected_records;
        // Tested before the lookup below, because operator[] would insert a default record and add
        // to the totals compared at the end.
        ASSERT_TRUE(records[want.tool].count(want.key)) << want.key;
        EXPECT_EQ(records[want.tool][want.key], test::as_rec(want));
    }
    // The loop above proves that each expected record is present; this total then rules out
    // additional ones.
    EXPECT_EQ(records["gemini_cli"].size() + records["qwen_code"].size(), expected_records);

    size_t expected_sessions = 0;
    for (const auto& want : fx.sessions) {
        if (want.tool == "copilot") continue;
        ++expected_sessions;
        ASSERT_TRUE(sessions[want.tool].count(want.id)) << want.id;
        EXPECT_EQ(sessions[want.tool][want.id], test::as_sess_info(want)) << want.id;
    }
    // The same closing check for sessions, which would reveal one filed under a wrong id beside
    // the expected ones.
    EXPECT_EQ(sessions["gemini_cli"].size() + sessions["qwen_code"].size(), expected_sessions);
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::gemini
