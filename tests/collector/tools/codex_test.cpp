/*
 * Feeds hand-built JSON lines to the rollout parser and checks what comes out. Small builders
 * assemble header, turn-context, token-count, call and result lines, and a fixture passes them in
 * order to parse_line with one State and one Sink. The State carries what later lines depend on,
 * such as session, model, last totals, ordinal and pending calls, while the Sink collects records,
 * session facts, pull requests, line hashes and contents. Order matters: a header must come first,
 * a model must be set before usage yields a record, and a call must precede its result.
 */
#include "collector/tools/codex.hpp"

#include "common/counters.hpp"
#include "common/sha256.hpp"

#include <gtest/gtest.h>

#include "support/local.hpp"
#include "support/sink_checks.hpp"

#include <string>
#include <vector>

namespace ambrel::codex {
namespace AMBREL_TEST_LOCAL {

// The default event time. Tests about cutoffs, hours or activity pass their own timestamp, so
// elsewhere several lines share this one and only their order tells them apart.
constexpr const char* kT = "2025-06-01T10:00:00Z";
constexpr const char* kSession = "S";

// Inserts the payload as raw JSON and escapes nothing, which lets tests supply payloads of the
// wrong type such as 7, [] or null. Text that needs quoting must go through jstr first.
std::string ev(const std::string& type, const std::string& payload, const std::string& ts = kT) {
    return "{\"timestamp\":\"" + ts + "\",\"type\":\"" + type + "\",\"payload\":" + payload + "}";
}

// A non-empty extra is spliced in after the id, so it must begin with a comma: ",\"cwd\":\"/w\""
// gives {"id":"S","cwd":"/w"}. The other builders with an extra or rest argument follow the same
// rule.
std::string meta(const std::string& extra = "", const std::string& id = kSession) {
    return ev("session_meta", "{\"id\":\"" + id + "\"" + extra + "}");
}

std::string turn(const std::string& model, const std::string& extra = "") {
    return ev("turn_context", "{\"model\":\"" + model + "\"" + extra + "}");
}

// A token-count event; `last` and `total` are JSON values or empty for none.
std::string tokens(const std::string& last, const std::string& total = "", const std::string& ts = kT) {
    // Built by hand so that either usage can be left out completely, which the parser treats
    // differently from one that is present but malformed. With both empty the info object is {}.
    std::string info = "{";
    if (!last.empty()) info += "\"last_token_usage\":" + last;
    // The separating comma depends on last being present; without that check a total on its own
    // would give invalid JSON, and the line would be skipped for the wrong reason.
    if (!total.empty()) info += std::string(last.empty() ? "" : ",") + "\"total_token_usage\":" + total;
    info += "}";
    return ev("event_msg", "{\"type\":\"token_count\",\"info\":" + info + "}", ts);
}

// The total is input plus output, since cached and reasoning counts are parts of those two:
// usage(10, 0, 1, 0) has a total of 11. The saturating sum keeps the INT64_MAX case in the clamp
// test from overflowing a signed integer, which would be undefined behaviour.
std::string usage(int64_t input, int64_t cached, int64_t output, int64_t reasoning) {
    return "{\"input_tokens\":" + std::to_string(input) + ",\"cached_input_tokens\":" + std::to_string(cached) +
           ",\"output_tokens\":" + std::to_string(output) +
           ",\"reasoning_output_tokens\":" + std::to_string(reasoning) +
           ",\"total_tokens\":" + std::to_string(sat_add(input, output)) + "}";
}

// The id links a call to its later result. The remaining fields differ by call type (arguments,
// input or action), so the caller writes them as raw JSON with a leading comma.
std::string call(const std::string& id, const std::string& type, const std::string& rest) {
    return ev("response_item", "{\"type\":\"" + type + "\",\"call_id\":\"" + id + "\"" + rest + "}");
}

// The output is raw JSON, because the parser meets both strings and objects here. A plain text
// output must be wrapped with jstr, and a string that itself holds JSON is wrapped the same way.
std::string result(const std::string& id, const std::string& output, const std::string& type = "function_call_output") {
    return ev("response_item", "{\"type\":\"" + type + "\",\"call_id\":\"" + id + "\",\"output\":" + output + "}");
}

// A JSON string literal of a text.
std::string jstr(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        // Quote and backslash keep their own character behind a backslash, which makes nested use
        // work: JSON passed through jstr becomes a string that decodes back to that JSON. Control
        // characters other than newline and carriage return pass through unescaped, so callers
        // must not use them.
        if (c == '"' || c == '\\') out += '\\', out += c;
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out + "\"";
}

// One parsing pass over one file. Sink and state live together and are public, so a test can read
// both, preset the ordinal, or install a state restored from an earlier pass.
struct Parse {
    explicit Parse(bool capture = false, const char* cutoff = "2025-01-01T00:00:00.000Z")
        : sink(records::Sink::make(cutoff, "2025-01-01T00:00:00.000Z", capture)) {}
    // Returns the fixture itself so that lines can be chained as p(a)(b)(c), which parses them
    // from left to right against the same state.
    Parse& operator()(const std::string& line) {
        parse_line(line, state, sink);
        return *this;
    }
    records::Sink sink;
    State state;
};

// Keeps the order in which the records were emitted, so comparisons check sequence as well as
// content.
std::vector<std::string> keys(const records::Sink& s) {
    std::vector<std::string> out;
    for (const auto& r : s.recs) out.push_back(r.key);
    return out;
}

// The prefix and suffix are both case-sensitive and must match exactly, but nothing is required
// between them: "rollout-.jsonl" is accepted. Only the plain and .zst endings count, so a
// temporary "rollout-x.jsonl.zst.tmp" is not picked up, and neither is a name holding the byte
// 0xff.
TEST(CodexRollout, RecognisesFileNames) {
    struct Case {
        const char* name;
        FileKind want;
    } cases[] = {
        {"rollout-2025-06-01T10-00-00-abc.jsonl", FileKind::Lines},
        {"rollout-2025-06-01T10-00-00-abc.jsonl.zst", FileKind::ZstdLines},
        {"rollout-.jsonl", FileKind::Lines},
        {"rollout-x.jsonl.gz", FileKind::None},
        {"Rollout-x.jsonl", FileKind::None},
        {"session-x.jsonl", FileKind::None},
        {"rollout-x.json", FileKind::None},
        {"rollout-x.jsonl.zst.tmp", FileKind::None},
        {"rollout-\xff.jsonl", FileKind::None},
        {"", FileKind::None},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rollout_kind(std::filesystem::path("/h/.codex/sessions") / c.name), c.want) << c.name;
    // A path with a trailing slash has an empty filename, so a directory given this way must not
    // be taken for a rollout.
    EXPECT_EQ(rollout_kind("/h/.codex/sessions/"), FileKind::None);
}

TEST(CodexHeader, FirstReadableLineDecidesTheFile) {
    // Lines that are not JSON before the header are skipped, not fatal; a
    // blank line is not even counted as skipped.
    Parse ok;
    // The empty line adds nothing to the skipped count, while "not json" and the cut-off object
    // add one each, giving 2. The header after them is still accepted as the first readable line.
    ok("")("not json")("{\"type\":")(meta())(turn("gpt-5"))(tokens(usage(10, 0, 5, 0)));
    EXPECT_FALSE(ok.state.rejected);
    EXPECT_EQ(ok.state.session, kSession);
    EXPECT_EQ(ok.sink.recs.size(), 1u);
    EXPECT_EQ(ok.sink.skipped_lines(), 2u);

    // The first line that is JSON decides, whatever JSON it is: anything but
    // a header with an id rejects the file, and nothing after it counts.
    const struct {
        // Each entry stands where the header should be. Objects that fail as a header reject the
        // file with a skipped count of 0, including the one with a duplicate "type" key; other
        // JSON values reject it and also count as one skipped line.
        std::string line;
        uint64_t skipped;  // the first line is JSON but no object
    } first_lines[] = {
        {turn("gpt-5"), 0},
        {ev("session_meta", "{\"id\":\"\"}"), 0},
        {ev("session_meta", "{\"id\":7}"), 0},
        {ev("session_meta", "[]"), 0},
        {"{\"type\":\"session_meta\",\"payload\":{\"id\":\"S\"},\"type\":\"x\"}", 0},
        {"[]", 1},
        {"[1,2]", 1},
        {"5", 1},
        {"\"x\"", 1},
        {"null", 1},
        {" true ", 1},
    };
    for (const auto& [first, skipped] : first_lines) {
        Parse p;
        // A valid header, model and usage follow on purpose: they must not revive the file. The
        // final unreadable line would raise the skipped count by one if a rejected file were still
        // being counted.
        p(first)(meta())(turn("gpt-5"))(tokens(usage(10, 0, 5, 0)))("not json");
        EXPECT_TRUE(p.state.rejected) << first;
        EXPECT_FALSE(p.state.session) << first;
        EXPECT_TRUE(p.sink.recs.empty()) << first;
        EXPECT_TRUE(p.sink.reset.empty()) << first;
        EXPECT_TRUE(p.sink.sessions.empty()) << first;
        EXPECT_EQ(p.sink.skipped_lines(), skipped) << first;
        // The state as stored keeps the file rejected in the next pass.
        EXPECT_TRUE(State::from_json(p.state.to_json()).rejected) << first;
    }

    // Inside a session a line that is JSON but no object is skipped and
    // counted; it rejects nothing.
    Parse inside;
    // The same "[]" and "5" that reject a file in first place are harmless after the header, so
    // the usage behind them still becomes a record.
    inside(meta())("[]")("5")(turn("gpt-5"))(tokens(usage(10, 0, 5, 0)));
    EXPECT_FALSE(inside.state.rejected);
    EXPECT_EQ(inside.sink.recs.size(), 1u);
    EXPECT_EQ(inside.sink.skipped_lines(), 2u);
}

TEST(CodexHeader, SetsSessionFacts) {
    Parse p;
    // The sub-agent source is null here, yet the session must still be flagged: the presence of
    // the key decides, not its value.
    p(meta(
        ",\"cwd\":\"/w/app\",\"cli_version\":\"0.40.0\",\"originator\":\"codex_cli_rs\",\"model_provider\":\"openai\","
        "\"git\":{\"branch\":\"main\"},\"forked_from_id\":\"P\",\"source\":{\"subagent\":null}"));
    // The reset list names sessions whose file has been started from its header. It is expected
    // even for sessions that end up without facts, as the next test shows.
    EXPECT_EQ(p.sink.reset, std::vector<std::string>{kSession});
    EXPECT_EQ(p.state.tier, "standard");
    EXPECT_EQ(p.state.route, "openai");
    const auto& s = p.sink.sessions.at(kSession);
    EXPECT_EQ(s.started_at, "2025-06-01T10:00:00.000Z");
    EXPECT_EQ(s.cwd, "/w/app");
    EXPECT_EQ(s.tool_version, "0.40.0");
    EXPECT_EQ(s.entrypoint, "cli");
    EXPECT_EQ(s.branch, "main");
    EXPECT_EQ(s.parent_session_id, "P");
    EXPECT_TRUE(s.is_subagent);

    // Empty texts are no facts; the parent may come from a spawned sub-agent.
    Parse q;
    // Tries the weaker sources in turn. The two direct parent ids are empty and must not block the
    // nested one, so "Q" wins; a numeric cli_version is dropped like an empty text.
    q(
        meta(",\"cwd\":\"\",\"cli_version\":5,\"forked_from_id\":\"\",\"parent_thread_id\":\"\","
             "\"source\":{\"subagent\":{\"thread_spawn\":{\"parent_thread_id\":\"Q\"}}}"));
    const auto& t = q.sink.sessions.at(kSession);
    EXPECT_FALSE(t.cwd);
    EXPECT_FALSE(t.tool_version);
    EXPECT_FALSE(t.branch);
    EXPECT_EQ(t.entrypoint, "unknown");
    EXPECT_EQ(t.parent_session_id, "Q");
    EXPECT_TRUE(t.is_subagent);
    EXPECT_EQ(q.state.route, "unknown");
}

TEST(CodexHeader, TimeFromPayloadOrNone) {
    Parse p;
    // The line has no outer timestamp, so the payload's own is used. It is normalised to UTC with
    // milliseconds: 09:00 at offset +01:00 becomes 08:00:00.000Z.
    p("{\"type\":\"session_meta\",\"payload\":{\"id\":\"S\",\"timestamp\":\"2025-06-01T09:00:00+01:00\",\"cwd\":\"/"
      "w\"}}");
    EXPECT_EQ(p.sink.sessions.at(kSession).started_at, "2025-06-01T08:00:00.000Z");

    // Without any time the session is known (and reset) but has no facts.
    Parse q;
    q("{\"type\":\"session_meta\",\"payload\":{\"id\":\"S\",\"cwd\":\"/w\"}}");
    EXPECT_EQ(q.state.session, kSession);
    EXPECT_EQ(q.sink.reset.size(), 1u);
    EXPECT_TRUE(q.sink.sessions.empty());

    // Before the look-back limit: no facts either.
    Parse r(false, "2025-07-01T00:00:00.000Z");
    // The header's time of 1 June lies before the cutoff of 1 July. The session id is still kept
    // in the state, because later lines of the same file can be recent enough to count.
    r(meta(",\"cwd\":\"/w\""));
    EXPECT_EQ(r.state.session, kSession);
    EXPECT_TRUE(r.sink.sessions.empty());

    // A second header is ignored.
    Parse s;
    // The second header has another id and a provider that would give the route "azure". Route
    // "unknown" and a single reset show that none of it was applied.
    s(meta())(meta(",\"model_provider\":\"azure\"", "S2"));
    EXPECT_EQ(s.state.session, kSession);
    EXPECT_EQ(s.state.route, "unknown");
    EXPECT_EQ(s.sink.reset.size(), 1u);
}

TEST(CodexUsage, RecordFields) {
    Parse p;
    p(meta(",\"model_provider\":\"openai\""))(turn("gpt-5", ",\"service_tier\":\"priority\""));
    // The time tests normalisation: 10:59:59.5+00:00 becomes 10:59:59.500Z, and the hour is cut
    // down to 10:00, not rounded up to 11:00. Net input is 1200 - 200 = 1000.
    p(tokens(usage(1200, 200, 300, 100), usage(1200, 200, 300, 100), "2025-06-01T10:59:59.5+00:00"));
    ASSERT_EQ(p.sink.recs.size(), 1u);
    // Input is net of the cached part; the fingerprint keeps the raw counts.
    EXPECT_EQ(p.sink.recs[0], (records::Rec{.key = "S:000000001",
                                            .session_id = kSession,
                                            .ts = "2025-06-01T10:59:59.500Z",
                                            .hour = "2025-06-01T10:00:00Z",
                                            .model = "gpt-5",
                                            .tier = "priority",
                                            .route = "openai",
                                            .input = 1000,
                                            .output = 300,
                                            .cache_read = 200,
                                            .reasoning = 100,
                                            .ordinal = 1,
                                            .fp = "1200:200:300:100"}));
    // The usage event moves the last activity forward from the header's 10:00:00.
    EXPECT_EQ(p.sink.sessions.at(kSession).last_activity_at, "2025-06-01T10:59:59.500Z");
}

// Cached input is limited to between 0 and the input, reasoning to between 0 and the output, and
// negative counts become 0. With input 100 and cached 120, cache_read is 100 and net input 0. The
// fingerprint takes the limited cached value but the other three as given, hence "100:100:50:80"
// although reasoning is stored as 50.
TEST(CodexUsage, Clamps) {
    struct Case {
        // Usage may also be an array in the order input, cached, output, reasoning, total. Missing
        // trailing entries count as 0, so "[7,2]" means input 7 and cached 2, with a net input of
        // 5.
        std::string last;
        int64_t input, cache_read, output, reasoning;
        const char* fp;
    } cases[] = {
        {usage(100, 120, 50, 80), 0, 100, 50, 50, "100:100:50:80"},
        {usage(-5, 3, 10, 0), 0, 0, 10, 0, "-5:0:10:0"},
        {usage(10, -4, -7, 5), 10, 0, 0, 0, "10:0:-7:5"},
        {usage(0, 0, 0, 0), 0, 0, 0, 0, "0:0:0:0"},
        {usage(INT64_MAX, INT64_MAX, INT64_MAX, -1), 0, INT64_MAX, INT64_MAX, 0,
         "9223372036854775807:9223372036854775807:9223372036854775807:-1"},
        {"[7,2,3,1,10]", 5, 2, 3, 1, "7:2:3:1"},
        {"[7,2]", 5, 2, 0, 0, "7:2:0:0"},
        {"{\"output_tokens\":4}", 0, 0, 4, 0, "0:0:4:0"},
    };
    for (const auto& c : cases) {
        Parse p;
        // The model has to be set first: without one the event would take an ordinal but give no
        // record, and the size check below would fail.
        p(meta())(turn("m"))(tokens(c.last));
        ASSERT_EQ(p.sink.recs.size(), 1u) << c.last;
        const auto& r = p.sink.recs[0];
        EXPECT_EQ(r.input, c.input) << c.last;
        EXPECT_EQ(r.cache_read, c.cache_read) << c.last;
        EXPECT_EQ(r.output, c.output) << c.last;
        EXPECT_EQ(r.reasoning, c.reasoning) << c.last;
        EXPECT_EQ(r.fp, c.fp) << c.last;
    }
}

// One bad value spoils the whole usage object: a duplicate known key, a fraction, a string, null,
// or a number past INT64_MAX. An array may hold at most five integers.
TEST(CodexUsage, MalformedUsageIsAbsent) {
    const std::string bad[] = {
        "{\"input_tokens\":1,\"input_tokens\":2}",
        "{\"input_tokens\":1.5}",
        "{\"input_tokens\":\"3\"}",
        "{\"input_tokens\":null}",
        "{\"input_tokens\":9223372036854775808}",
        "{\"input_tokens\":123456789012345678901234567890}",
        "[1,2,3,4,5,6]",
        "[1,\"2\"]",
        "5",
        "null",
    };
    for (const auto& last : bad) {
        Parse p;
        // The total is valid and differs for a reason: with last unusable, the event must leave
        // both the ordinal and the stored total untouched, so that the bad event cannot affect
        // later duplicate checks.
        p(meta())(turn("m"))(tokens(last, usage(1, 0, 1, 0)));
        EXPECT_TRUE(p.sink.recs.empty()) << last;
        EXPECT_EQ(p.state.ordinal, 0) << last;
        EXPECT_FALSE(p.state.last_total) << last;
    }
    // Unknown keys are ignored and a malformed total only means "no total";
    // a number beyond 64 bits spoils that value, not the whole line.
    Parse p;
    p(meta())(turn("m"));
    // The duplicate "extra" key is harmless because duplicates matter only for the known keys. The
    // oversized total leaves last_total empty while the usage itself is still recorded.
    p(tokens("{\"input_tokens\":3,\"extra\":1,\"extra\":[1e5]}", "{\"total_tokens\":123456789012345678901234567890}"));
    ASSERT_EQ(p.sink.recs.size(), 1u);
    EXPECT_EQ(p.sink.recs[0].input, 3);
    EXPECT_FALSE(p.state.last_total);
}

TEST(CodexUsage, RepeatedTotalsAndOrdinals) {
    Parse p;
    p(meta())(turn("gpt-5"));
    // Takes ordinal 1 and stores the totals that the next line repeats. Repetition is judged by
    // the totals, not by the last usage, since two real requests may well have equal counts.
    p(tokens(usage(10, 0, 1, 0), usage(10, 0, 1, 0)));
    p(tokens(usage(10, 0, 1, 0), usage(10, 0, 1, 0)));  // the same totals again: nothing
    EXPECT_EQ(p.state.ordinal, 1);
    p(tokens("", usage(99, 0, 1, 0)));  // a total without last: nothing, total included
    // Still the totals of the first event. Had 99 been stored, a later event carrying that total
    // along with a last usage would have been dropped as a repeat.
    EXPECT_EQ(p.state.last_total, (std::array<int64_t, 5>{10, 0, 1, 0, 11}));
    // Without a total there is nothing to compare, so these two identical events take ordinals 2
    // and 3 and both give records.
    p(tokens(usage(5, 0, 1, 0)));  // no total: always counted
    p(tokens(usage(5, 0, 1, 0)));
    // This usage takes ordinal 4 and the one under the empty model takes 5, but neither gives a
    // record. The next real record is therefore number 6, and the gap in the keys is intended.
    p(turn("<synthetic>"))(tokens(usage(1, 0, 1, 0), usage(20, 0, 3, 0)));
    p(turn(""))(tokens(usage(1, 0, 1, 0), usage(21, 0, 4, 0)));
    p(turn("gpt-5"))(tokens(usage(2, 0, 1, 0), usage(23, 0, 5, 0)));
    EXPECT_EQ(keys(p.sink), (std::vector<std::string>{"S:000000001", "S:000000002", "S:000000003", "S:000000006"}));
    EXPECT_EQ(p.state.ordinal, 6);

    // A line without a readable time changes nothing, not even the model.
    p("{\"type\":\"turn_context\",\"payload\":{\"model\":\"other\"}}");
    // The timestamp "yesterday" cannot be read, so the event must not even use up an ordinal,
    // unlike one that is merely too old.
    p(tokens(usage(2, 0, 1, 0), "", "yesterday"));
    EXPECT_EQ(p.state.model, "gpt-5");
    EXPECT_EQ(p.state.ordinal, 6);
}

// Numbers come from the position in the file, not from what passes the cutoff. Otherwise a later
// run with another cutoff would give the same event a different key.
TEST(CodexUsage, OldEventsKeepTheirNumbers) {
    Parse p(false, "2025-06-01T10:00:00.000Z");
    p(meta())(turn("m"));
    // One millisecond before the cutoff: it takes ordinal 1 without a record. The next event lies
    // exactly on the cutoff and is kept as number 2, so the limit is inclusive.
    p(tokens(usage(1, 0, 1, 0), usage(1, 0, 1, 0), "2025-06-01T09:59:59.999Z"));
    p(tokens(usage(1, 0, 1, 0), usage(2, 0, 2, 0), "2025-06-01T10:00:00Z"));
    EXPECT_EQ(keys(p.sink), std::vector<std::string>{"S:000000002"});
    EXPECT_EQ(p.state.last_total, (std::array<int64_t, 5>{2, 0, 2, 0, 4}));
}

// Keys pad the ordinal with zeros to nine digits but never cut it. At INT64_MAX the counter stays
// where it is instead of wrapping to a negative number.
TEST(CodexUsage, OrdinalWidthIsAMinimumAndSaturates) {
    Parse p;
    p(meta())(turn("m"));
    // Set directly because reaching this value through events is not practical. The next usage
    // adds one and needs a tenth digit.
    p.state.ordinal = 999999999;
    p(tokens(usage(1, 0, 1, 0)));
    p.state.ordinal = INT64_MAX;
    p(tokens(usage(1, 0, 1, 0)));
    EXPECT_EQ(keys(p.sink), (std::vector<std::string>{"S:1000000000", "S:9223372036854775807"}));
    EXPECT_EQ(p.state.ordinal, INT64_MAX);
}

TEST(CodexContext, TiersAndRoutes) {
    // Tier names match without regard to case but are not trimmed, so " fast" is "unknown". An
    // empty text, "AUTO", null or a non-string means "standard", whereas a text that is not
    // recognised, such as "flex", means "unknown".
    struct Case {
        std::string line;  // after a header and a turn context
        const char* tier;
    } cases[] = {
        {turn("m", ",\"service_tier\":\"Fast\""), "fast"},
        {turn("m", ",\"service_tier\":\"flex\""), "unknown"},
        {turn("m", ",\"service_tier\":\"\""), "standard"},
        {turn("m", ",\"service_tier\":\"AUTO\""), "standard"},
        {turn("m", ",\"service_tier\":\"Batch\""), "batch"},
        {turn("m", ",\"service_tier\":\" fast\""), "unknown"},
        {turn("m", ",\"service_tier\":null"), "standard"},
        {ev("event_msg", "{\"type\":\"thread_settings_applied\",\"thread_settings\":{\"service_tier\":\"priority\"}}"),
         "priority"},
        {ev("event_msg", "{\"type\":\"thread_settings_applied\",\"thread_settings\":{\"service_tier\":1}}"),
         "standard"},
    };
    for (const auto& c : cases) {
        Parse p;
        // The tier is read off the record that follows the change, which shows that it is kept in
        // the state and applies to later usage.
        p(meta())(turn("m"))(c.line)(tokens(usage(1, 0, 1, 0)));
        ASSERT_EQ(p.sink.recs.size(), 1u) << c.line;
        EXPECT_EQ(p.sink.recs[0].tier, c.tier) << c.line;
    }

    // A missing or non-string provider is "unknown"; any text, even an empty one, has at least the
    // route "other". "openai" must match exactly, while "Azure-East" shows that azure matches as
    // part of the name and in another case.
    struct Provider {
        const char* extra;
        const char* route;
    } providers[] = {
        {",\"model_provider\":\"openai\"", "openai"},
        {",\"model_provider\":\"Azure-East\"", "azure"},
        {",\"model_provider\":\"OpenAI\"", "other"},
        {",\"model_provider\":\"ollama\"", "other"},
        {",\"model_provider\":\"\"", "other"},
        {",\"model_provider\":3", "unknown"},
        {"", "unknown"},
    };
    for (const auto& c : providers) {
        Parse p;
        p(meta(c.extra))(turn("m"))(tokens(usage(1, 0, 1, 0)));
        ASSERT_EQ(p.sink.recs.size(), 1u) << c.extra;
        EXPECT_EQ(p.sink.recs[0].route, c.route) << c.extra;
    }
}

TEST(CodexContext, Originators) {
    struct Case {
        const char* originator;
        const char* want;
    } cases[] = {
        {"codex_vscode", "vscode"},
        {"codex_exec", "cli"},
        {"Codex Desktop", "desktop"},
        {"codex_sdk_ts", "sdk"},
        {"codex_cli_rs", "cli"},
        {"CLI", "unknown"},
        {"", "unknown"},
        {"vscode_sdk", "vscode"},
        {"desktop-exec", "desktop"},
    };
    // When several words occur the order of the checks decides: "vscode_sdk" is "vscode" and
    // "desktop-exec" is "desktop", not "sdk" or "cli".
    for (const auto& c : cases) EXPECT_EQ(entrypoint_of(c.originator), c.want) << c.originator;
    Parse p;
    // An originator of the wrong type is not searched for a name inside it, even though this array
    // holds one that would match.
    p(meta(",\"originator\":[\"codex_vscode\"]"));
    EXPECT_EQ(p.sink.sessions.at(kSession).entrypoint, "unknown");
}

TEST(CodexContext, TurnContextCwdAndModel) {
    Parse p(false, "2025-06-01T00:00:00.000Z");
    // A newer working directory from a turn context replaces the one the header set.
    p(meta(",\"cwd\":\"/a\""))(turn("gpt-5", ",\"cwd\":\"/b\""));
    EXPECT_EQ(p.sink.sessions.at(kSession).cwd, "/b");
    // One day before the cutoff. The model must still be taken over, because recent usage later in
    // the file would otherwise be booked to the wrong model.
    p(ev("turn_context", "{\"model\":\"gpt-5-codex\",\"cwd\":\"/c\"}", "2025-05-31T00:00:00Z"));
    EXPECT_EQ(p.sink.sessions.at(kSession).cwd, "/b");  // too old to set facts...
    EXPECT_EQ(p.state.model, "gpt-5-codex");            // ...but the context still counts
    p(ev("turn_context", "{\"model\":7}"));
    EXPECT_EQ(p.state.model, "gpt-5-codex");
}

// Builds the nested form of a shell call: the arguments are a JSON string that contains JSON, and
// the command is the last element of its argument list. The command text is therefore escaped
// twice.
std::string shell_call(const std::string& id, const std::string& command) {
    const std::string args = "{\"command\":[\"bash\",\"-lc\"," + jstr(command) + "]}";
    return call(id, "function_call", ",\"name\":\"shell\",\"arguments\":" + jstr(args));
}

TEST(CodexPullRequests, ExactLinkOnlyForSuccessfulCreateCommands) {
    const std::string url = "https://github.com/acme/app/pull/42";
    // The output is a JSON string wrapping an object with the command's text and its exit code.
    // The parser has to decode it a second time to find the link and to tell success from failure.
    const std::string shell_ok =
        jstr("{\"output\":\"Creating pull request\\n" + url + "\\n\",\"metadata\":{\"exit_code\":0}}");
    const std::string shell_failed = jstr("{\"output\":\"" + url + "\",\"metadata\":{\"exit_code\":1}}");
    struct Case {
        // The table pairs a call with its output. Two different links in one output are ambiguous
        // and give none, and a link outside the "output" field is ignored. Only a clear failure
        // blocks a link: a nonzero exit code or a boolean false for success. The string "false" or
        // an exit code too large to read does not.
        std::string call;
        std::string output;
        size_t links;
    } cases[] = {
        {shell_call("c1", "gh pr create --fill"), shell_ok, 1},
        {shell_call("c1", "gh pr create --fill"), shell_failed, 0},
        {shell_call("c1", "gh pr create --fill"), jstr("plain text " + url), 1},
        {shell_call("c1", "gh pr create --fill"), jstr(url + " and https://github.com/acme/app/pull/43"), 0},
        {shell_call("c1", "gh pr view 42"), shell_ok, 0},
        {shell_call("c1", "glab  mr create"), jstr("https://gitlab.com/a/b/-/merge_requests/7"), 1},
        {call("c1", "function_call", ",\"name\":\"shell\",\"arguments\":{\"cmd\":\"gh pr create\"}"), shell_ok, 1},
        {call("c1", "local_shell_call", ",\"action\":{\"type\":\"exec\",\"command\":[\"gh\",\"pr\",\"create\"]}"),
         shell_ok, 1},
        {call("c1", "function_call", ",\"name\":\"github__create_pull_request\",\"arguments\":\"{}\""),
         "{\"content\":[{\"type\":\"text\",\"text\":\"done\"},{\"type\":\"text\",\"text\":\"" + url + "\"}]}", 1},
        {call("c1", "function_call", ",\"name\":\"github__create_pull_request\",\"arguments\":\"{}\""),
         "{\"content\":\"" + url + "\",\"success\":false}", 0},
        {call("c1", "function_call", ",\"name\":\"github__create_pull_request\",\"arguments\":\"{}\""),
         "{\"content\":\"" + url + "\",\"success\":\"false\"}", 1},
        {shell_call("c1", "gh pr create --fill"), jstr("{\"output\":\"no link\",\"note\":\"" + url + "\"}"), 0},
        {shell_call("c1", "gh pr create --fill"),
         jstr("{\"output\":\"" + url + "\",\"metadata\":{\"exit_code\":99999999999999999999}}"), 1},
    };
    for (const auto& c : cases) {
        Parse p;  // capture off
        p(meta())(c.call);
        // The result uses up the pending call, so the map is empty afterwards whether or not a
        // link was found.
        p(result("c1", c.output));
        ASSERT_EQ(p.sink.prs.size(), c.links) << c.call << " -> " << c.output;
        EXPECT_TRUE(p.state.pending.empty());
        if (c.links) {
            EXPECT_EQ(p.sink.prs[0].evidence, "exact");
            EXPECT_EQ(p.sink.prs[0].session_id, kSession);
        }
        EXPECT_TRUE(p.sink.contents.empty());
    }

    // With capture off an ordinary call is not kept, and its output is ignored.
    Parse p;
    // With capture off a call is worth keeping only if it may create a pull request; "ls" does
    // not, so nothing waits for its result.
    p(meta())(shell_call("c2", "ls"));
    EXPECT_TRUE(p.state.pending.empty());
    EXPECT_EQ(p.sink.sessions.at(kSession).last_activity_at, "2025-06-01T10:00:00.000Z");
    // An output whose call was never seen does nothing.
    p(result("c9", jstr(url)));
    EXPECT_TRUE(p.sink.prs.empty());
}

TEST(CodexPatches, AddedLinesInsideMarkersOnly) {
    // Mixes CRLF and LF, and has a removed line, a context line and an added line after the end
    // marker, none of which may appear in the result.
    const std::string patch =
        "*** Begin Patch\r\n*** Update File: a.c\n@@\n-old();\n+first();\r\n+++i;\n context\n*** End Patch\n"
        "+outside();\n";
    // Only the first plus sign is the patch marker, so "+++i;" gives "++i;" and is not mistaken
    // for a file header. The carriage return before a newline is removed.
    EXPECT_EQ(patch_added(patch), "first();\n++i;\n");
    EXPECT_EQ(patch_added("+no markers\n"), "");
    // Text after the end marker's words still ends the block. A block left open at the end of the
    // input counts, and its last line gains a newline.
    EXPECT_EQ(patch_added("*** Begin Patch\n+a\n*** End Patch trailing\n+b\n*** Begin Patch\n+c"), "a\nc\n");
    // An added blank line is kept as an empty line. A carriage return at the very end has no
    // newline after it and so stays part of the text.
    EXPECT_EQ(patch_added("*** Begin Patch\n+\n+x\r"), "\nx\r\n");

    // Through a custom tool call (raw text input) and a shell heredoc.
    Parse p;
    // Capture is off in this fixture: added lines are hashed regardless, since only hashes and no
    // text reach the sink.
    p(meta())(call("p1", "custom_tool_call", ",\"name\":\"apply_patch\",\"input\":" + jstr(patch)));
    const std::string heredoc =
        "apply_patch <<'EOF'\n*** Begin Patch\n*** Add File: b.py\n+print(1)\n*** End Patch\nEOF";
    p(shell_call("p2", heredoc));
    // Here the patch sits in an "input" field inside the JSON arguments string, so it is escaped
    // once as text and again with its wrapper.
    p(call("p3", "function_call",
           ",\"name\":\"apply_patch\",\"arguments\":" +
               jstr("{\"input\":" + jstr("*** Begin Patch\n+z = 1\n*** End Patch") + "}")));
    std::vector<std::string> want;
    // Hashes are made with the same function the rest of the collector uses, so the test depends
    // on the extracted text and its order, not on the hash format.
    for (const char* line : {"first();", "++i;", "print(1)", "z = 1"}) want.push_back(*records::line_hash(line));
    std::vector<std::string> got;
    for (const auto& session : p.sink.ai_lines) {
        EXPECT_EQ(session.session_id, kSession);
        for (const auto& hash : session.hashes) got.emplace_back(hash.text());
    }
    EXPECT_EQ(got, want);
}

TEST(CodexPending, FullMapIsEmptiedBeforeTheNextCall) {
    Parse p(true);
    p(meta());
    // Capture must be on for this loop, because otherwise plain "ls" calls would not be kept and
    // the map would never fill.
    for (int i = 1; i <= 2000; ++i) {
        std::string id = "c";
        id += std::to_string(i);
        p(shell_call(id, "ls"));
    }
    EXPECT_EQ(p.state.pending.size(), 2000u);
    // The map holds at most 2000 calls. Call 2001 clears it and is then stored alone, which bounds
    // the saved state at the cost of ignoring results for the dropped calls.
    p(shell_call("c2001", "ls"));
    ASSERT_EQ(p.state.pending.size(), 1u);
    EXPECT_EQ(p.state.pending.begin()->first, "c2001");
    // A repeated id replaces its entry.
    p(shell_call("c2001", "gh pr create"));
    ASSERT_EQ(p.state.pending.size(), 1u);
    EXPECT_TRUE(p.state.pending.begin()->second.creates_pr);
    // Calls without an id are never kept.
    p(call("", "function_call", ",\"name\":\"shell\",\"arguments\":\"{}\""));
    EXPECT_EQ(p.state.pending.size(), 1u);
}

TEST(CodexContent, CapturedOnlyWhenOn) {
    // Used twice, with capture off and then on, so the two outcomes differ only by that setting.
    // The calls cover three types, and each has a result.
    const std::string lines[] = {
        meta(),
        ev("event_msg", "{\"type\":\"user_message\",\"message\":\"fix the bug\"}"),
        ev("event_msg", "{\"type\":\"agent_message\",\"message\":\"done\"}", "2025-06-01T10:00:01Z"),
        call("k1", "function_call", ",\"name\":\"shell\",\"arguments\":" + jstr("{\"command\":[\"ls\"]}")),
        call("k2", "custom_tool_call", ",\"name\":\"apply_patch\",\"input\":\"not json\""),
        call("k3", "local_shell_call", ",\"action\":{\"command\":[\"pwd\"]}"),
        result("k1", jstr("{\"output\":\"a.txt\\n\",\"metadata\":{\"exit_code\":0}}")),
        result("k2", "{\"content\":[{\"text\":\"ok\"},5,{\"text\":\"fine\"}]}", "custom_tool_call_output"),
        result("k3", "42"),
    };
    Parse off;
    for (const auto& l : lines) off(l);
    EXPECT_TRUE(off.sink.contents.empty());
    // Messages move the last activity even when their text is not stored. The lines after the
    // agent message carry the earlier time and must not move it back.
    EXPECT_EQ(off.sink.sessions.at(kSession).last_activity_at, "2025-06-01T10:00:01.000Z");

    Parse on(true);
    for (const auto& l : lines) on(l);
    // Seven entries come from eight lines after the header: the result "42" for k3 is neither text
    // nor an object with content, so it stores nothing. For k2 the texts are joined with a newline
    // and the stray 5 is passed over.
    struct Want {
        const char* kind;
        std::optional<std::string> tool;
        std::string text;
        std::string key;
    } want[] = {
        {"user_prompt", std::nullopt, "fix the bug", "S:2025-06-01T10:00:00.000Z:user"},
        {"assistant_text", std::nullopt, "done", "S:2025-06-01T10:00:01.000Z:agent"},
        {"tool_call", "shell", "{\"command\":[\"ls\"]}", "S:k1:call"},
        {"tool_call", "apply_patch", "not json", "S:k2:call"},
        {"tool_call", "shell", "{\"command\":[\"pwd\"]}", "S:k3:call"},
        {"tool_result", "shell", "a.txt\n", "S:k1:result"},
        {"tool_result", "apply_patch", "ok\nfine", "S:k2:result"},
    };
    ASSERT_EQ(on.sink.contents.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        const auto& c = on.sink.contents[i];
        EXPECT_EQ(c.kind, want[i].kind) << i;
        EXPECT_EQ(c.tool_name, want[i].tool) << i;
        EXPECT_EQ(c.text, want[i].text) << i;
        // The id is a hash of session, call id or time, and role. It does not depend on the text
        // or on a counter, so parsing the same line again gives the same id.
        EXPECT_EQ(c.item_id, hex(sha256(want[i].key))) << i;
        EXPECT_EQ(c.session_id, kSession);
    }
    // The k3 result stored no content but still has to clear its call, or unusable results would
    // pile up in the map.
    EXPECT_TRUE(on.state.pending.empty());
}

TEST(CodexState, RoundTripsByteForByte) {
    // Pins the exact stored form of the initial state, field order included. Saved states are read
    // back by from_json, so changing a name here breaks them.
    EXPECT_EQ(State{}.to_json(),
              "{\"session\":null,\"rejected\":false,\"model\":\"\",\"tier\":\"\",\"route\":\"\",\"last_total\":null,"
              "\"ordinal\":0,\"pending\":{}}");
    State s;
    // Quote, backslash, newline, a control byte and a non-ASCII letter each need correct escaping
    // or must pass through unchanged.
    s.session = "019a\"\\\n\x01-é";
    s.model = "gpt-5 \t<x>";
    s.tier = "priority";
    s.route = "azure";
    // Both ends of the 64-bit range: reading these through a double would lose precision and fail
    // the comparison.
    s.last_total = std::array<int64_t, 5>{INT64_MIN, -1, 0, 7, INT64_MAX};
    s.ordinal = 1234567890123;
    // Inserted in reverse order, so the byte comparison also requires that the order of entries is
    // stable across a round trip.
    s.pending["call_b"] = {"shell", false};
    s.pending["call_a"] = {"github__create_pull_request", true};
    s.pending["\x7f\x1f"] = {"", false};
    const std::string text = s.to_json();
    const State back = State::from_json(text);
    EXPECT_EQ(back, s);
    EXPECT_EQ(back.to_json(), text);

    // A parsed file's state survives the trip too.
    Parse p(true);
    p(meta(",\"model_provider\":\"openai\""))(turn("gpt-5"))(shell_call("c1", "ls"))(
        tokens(usage(3, 1, 2, 0), usage(3, 1, 2, 0)));
    EXPECT_EQ(State::from_json(p.state.to_json()), p.state);
    EXPECT_EQ(State::from_json(p.state.to_json()).to_json(), p.state.to_json());
}

TEST(CodexState, UndecodableTextGivesTheInitialState) {
    const char* bad[] = {
        "",
        "null",
        "[]",
        "{\"session\":\"S\"",
        "{\"session\":\"S\",\"model\":\"m\",\"tier\":\"t\",\"route\":\"r\",\"ordinal\":1}",       // no "rejected"
        "{\"session\":\"S\",\"rejected\":false,\"tier\":\"t\",\"route\":\"r\",\"ordinal\":1}",    // no "model"
        "{\"session\":\"S\",\"rejected\":false,\"model\":\"m\",\"tier\":\"t\",\"route\":\"r\"}",  // no "ordinal"
        "{\"session\":1,\"rejected\":false,\"model\":\"m\",\"tier\":\"t\",\"route\":\"r\",\"ordinal\":1}",
        "{\"session\":\"S\",\"rejected\":0,\"model\":\"m\",\"tier\":\"t\",\"route\":\"r\",\"ordinal\":1}",
        "{\"session\":\"S\",\"rejected\":false,\"model\":\"m\",\"tier\":\"t\",\"route\":\"r\",\"ordinal\":1.0}",
        "{\"session\":\"S\",\"rejected\":false,\"model\":\"m\",\"tier\":\"t\",\"route\":\"r\",\"ordinal\":-1}",
        "{\"session\":\"S\",\"rejected\":false,\"model\":\"m\",\"tier\":\"t\",\"route\":\"r\",\"ordinal\":1,"
        "\"last_total\":[1,2,3,4]}",
        "{\"session\":\"S\",\"rejected\":false,\"model\":\"m\",\"tier\":\"t\",\"route\":\"r\",\"ordinal\":1,"
        "\"pending\":{\"c\":[\"shell\"]}}",
        "{\"session\":\"S\",\"rejected\":false,\"model\":\"m\",\"tier\":\"t\",\"route\":\"r\",\"ordinal\":1} x",
    };
    // Decoding is all or nothing: a single missing, mistyped or negative field, or text after the
    // object, gives the initial state and not a half-filled one. An ordinal of 1.0 is refused as
    // well, since it must be written as an integer.
    for (const char* text : bad) EXPECT_EQ(State::from_json(text), State{}) << text;

    // "session", "last_total" and "pending" may be missing; unknown keys are ignored.
    const State s = State::from_json(
        "{\"rejected\":true,\"model\":\"m\",\"tier\":\"fast\",\"route\":\"other\",\"ordinal\":9,\"extra\":[1]}");
    EXPECT_FALSE(s.session);
    EXPECT_TRUE(s.rejected);
    EXPECT_EQ(s.model, "m");
    EXPECT_EQ(s.ordinal, 9);
    EXPECT_FALSE(s.last_total);
    EXPECT_TRUE(s.pending.empty());
}

// A small but complete rollout: every kind of line the parser reads.
std::vector<std::string> sample_rollout() {
    // The last two token lines carry the same totals, so only two records result from three
    // events. Calls and results are interleaved so that two calls are pending at once.
    return {
        meta(",\"cwd\":\"/"
             "w\",\"originator\":\"codex_cli_rs\",\"model_provider\":\"openai\",\"git\":{\"branch\":\"dev\"}"),
        turn("gpt-5", ",\"service_tier\":\"fast\",\"cwd\":\"/w\""),
        ev("event_msg", "{\"type\":\"user_message\",\"message\":\"open a PR\"}"),
        ev("response_item", "{\"type\":\"reasoning\",\"summary\":[],\"encrypted_content\":\"QUJD\"}"),
        tokens(usage(100, 20, 30, 10), usage(100, 20, 30, 10), "2025-06-01T10:00:01Z"),
        shell_call("c1", "gh pr create --fill"),
        call("p1", "custom_tool_call",
             ",\"name\":\"apply_patch\",\"input\":" + jstr("*** Begin Patch\n+x\n+++y\n*** End Patch")),
        result("c1", jstr("{\"output\":\"https://github.com/a/b/pull/1\",\"metadata\":{\"exit_code\":0}}")),
        result("p1", jstr("Done!"), "custom_tool_call_output"),
        tokens(usage(200, 120, 40, 0), usage(300, 140, 70, 10), "2025-06-01T11:30:00Z"),
        tokens(usage(200, 120, 40, 0), usage(300, 140, 70, 10), "2025-06-01T11:30:01Z"),
        ev("event_msg", "{\"type\":\"agent_message\",\"message\":\"opened\"}", "2025-06-01T11:30:02Z"),
    };
}

// The parts of a sink that can be joined across passes: lists are appended and counts are added.
// Contents are represented by their ids, which already identify them.
struct Summary {
    std::vector<std::string> keys, fps, contents;
    size_t prs = 0, ai = 0;
    std::string started, last;
    bool operator==(const Summary&) const = default;
};

Summary summarise(const records::Sink& s) {
    Summary out;
    for (const auto& r : s.recs) out.keys.push_back(r.key), out.fps.push_back(r.fp);
    for (const auto& c : s.contents) out.contents.push_back(c.item_id);
    out.prs = s.prs.size();
    for (const auto& session : s.ai_lines) out.ai += session.hashes.size();
    // The lookup allows for a sink without this session, as happens when the header was cut or no
    // lines were parsed; the two times then stay empty.
    if (auto it = s.sessions.find(kSession); it != s.sessions.end())
        out.started = it->second.started_at, out.last = it->second.last_activity_at;
    return out;
}

TEST(CodexResume, StateCarriesAcrossPassesAtEveryLine) {
    const auto lines = sample_rollout();
    Parse whole(true);
    for (const auto& l : lines) whole(l);
    ASSERT_EQ(whole.sink.recs.size(), 2u);
    ASSERT_EQ(whole.sink.prs.size(), 1u);

    // Runs from 0 to the line count inclusive, so the first or the second pass may be empty. Some
    // splits fall between a call and its result or between repeated totals, where a missing
    // pending entry or last_total would change the outcome.
    for (size_t split = 0; split <= lines.size(); ++split) {
        Parse first(true), second(true);
        for (size_t i = 0; i < split; ++i) first(lines[i]);
        // The state goes through its JSON form, not a plain copy, so a field that is not saved
        // would show up here. The second sink starts empty, as it does in a new pass.
        second.state = State::from_json(first.state.to_json());
        for (size_t i = split; i < lines.size(); ++i) second(lines[i]);
        Summary joined = summarise(first.sink);
        const Summary rest = summarise(second.sink);
        // First-pass results go in front, which must reproduce the order of the uninterrupted run.
        // Keys match only if the ordinal carried over.
        joined.keys.insert(joined.keys.end(), rest.keys.begin(), rest.keys.end());
        joined.fps.insert(joined.fps.end(), rest.fps.begin(), rest.fps.end());
        joined.contents.insert(joined.contents.end(), rest.contents.begin(), rest.contents.end());
        joined.prs += rest.prs;
        joined.ai += rest.ai;
        const Summary all = summarise(whole.sink);
        EXPECT_EQ(joined.keys, all.keys) << split;
        EXPECT_EQ(joined.fps, all.fps) << split;
        EXPECT_EQ(joined.contents, all.contents) << split;
        EXPECT_EQ(joined.prs, all.prs) << split;
        EXPECT_EQ(joined.ai, all.ai) << split;
    }
}

TEST(CodexHostile, TruncatedLinesNeverInventData) {
    const auto lines = sample_rollout();
    Parse whole(true);
    for (const auto& l : lines) whole(l);
    const Summary all = summarise(whole.sink);
    // Cut each line at every byte length in turn; the rest of the file follows
    // intact. Nothing may crash, and no record may appear that the intact
    // file does not have.
    for (size_t k = 0; k < lines.size(); ++k) {
        // The cut stops short of the full length, so the closing brace is always missing and the
        // line can never be valid JSON. A cut of 0 gives a blank line.
        for (size_t cut = 0; cut < lines[k].size(); ++cut) {
            Parse p(true);
            for (size_t i = 0; i < lines.size(); ++i) p(i == k ? lines[i].substr(0, cut) : lines[i]);
            const Summary s = summarise(p.sink);
            // Compares fingerprints and not keys: losing the first usage line shifts the ordinals,
            // so the second record would rightly get key number 1.
            for (const auto& fp : s.fps) EXPECT_NE(std::find(all.fps.begin(), all.fps.end(), fp), all.fps.end());
            // Fewer results are fine. A cut header, for example, leaves the turn context as the
            // first readable line, which rejects the whole file.
            EXPECT_LE(s.keys.size(), all.keys.size());
            EXPECT_LE(s.prs, all.prs);
        }
    }
}

TEST(CodexHostile, WrongTypesEverywhere) {
    const std::string lines[] = {
        meta(),
        "{\"timestamp\":5,\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\"}}",
        ev("event_msg", "7"),
        ev("event_msg", "{\"type\":[\"token_count\"]}"),
        ev("event_msg", "{\"type\":\"token_count\",\"info\":\"x\"}"),
        ev("event_msg", "{\"type\":\"token_count\",\"info\":{\"last_token_usage\":[]}}"),
        ev("event_msg", "{\"type\":\"user_message\",\"message\":{}}"),
        ev("response_item", "{\"type\":\"function_call\",\"call_id\":5,\"name\":[],\"arguments\":{\"command\":{}}}"),
        ev("response_item", "{\"type\":\"function_call\",\"call_id\":\"x\",\"arguments\":\"[1,2\"}"),
        ev("response_item", "{\"type\":\"function_call_output\",\"call_id\":\"x\",\"output\":[1]}"),
        ev("response_item", "{\"type\":\"function_call_output\",\"call_id\":\"x\"}"),
        ev("turn_context", "null"),
        "{\"timestamp\":\"" + std::string(kT) + "\",\"type\":7,\"payload\":{\"type\":\"token_count\"}}",
    };
    // Capture is on so that the content paths also meet the wrong types, not just the paths for
    // usage and pull requests.
    Parse p(true);
    for (const auto& l : lines) p(l);
    EXPECT_TRUE(p.sink.recs.empty());
    EXPECT_EQ(p.state.ordinal, 1);  // the empty array is a usage of zeros, but the model is unset
    // Whatever was kept for call "x" must be gone, although its result is an array that yields no
    // text.
    EXPECT_TRUE(p.state.pending.empty());
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::codex
