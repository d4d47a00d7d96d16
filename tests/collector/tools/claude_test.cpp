/*
 * Checks how session log lines become records, working up from small functions to whole files. The
 * first tests call the path, word and text helpers directly; the later ones pass lines to
 * parse_line, which adds its findings to a records::Sink and keeps unanswered tool calls and held
 * links in a State. run_cases compares everything at once by having `dump` turn sink and state
 * into text, against lines built by `session`, `rec`, `content` and `ai`. The lines of a file must
 * be parsed in order with the same State, since a tool result is understood only through the call
 * before it; the last tests store that State as JSON and resume from it.
 */
#include "collector/tools/claude.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/sha256.hpp"
#include "support/local.hpp"

namespace ambrel::claude {
namespace AMBREL_TEST_LOCAL {

namespace fs = std::filesystem;

// Both times go to Sink::make. A line dated before kCutoff adds nothing, pr-link lines excepted,
// so the test lines are mostly dated March 2025, after both.
constexpr const char* kCutoff = "2025-01-01T00:00:00.000Z";
constexpr const char* kInstalled = "2024-06-01T00:00:00.000Z";

// ---------------------------------------------------------------------------
// Session files

TEST(ClaudeSessionFor, PathsGiveSessionsAndParents) {
    struct Case {
        const char* path;
        // An empty optional means that the path is no session file. SessionRef holds the session
        // id, the parent's id if the path names one, and a flag that tells the caller to look for
        // the parent in the lines.
        std::optional<SessionRef> want;
    };
    // The search goes from the file upwards to the nearest "projects" or "subagents". Under
    // "projects" the stem is the id; under "subagents" the folder above it is the parent, and the
    // rest of the path joins the id after a colon, so 0f1e/subagents/x/y.jsonl gives 0f1e:x/y. The
    // flag is set only for agent-<something> directly inside a project folder, hence not in
    // notes/, not right under projects/ and not for a bare "agent-". Dot components and bytes that
    // are no UTF-8 refuse the path, even in a folder that is not part of the id.
    const Case cases[] = {
        {"/h/.claude/projects/p1/0f1e.jsonl", SessionRef{"0f1e", std::nullopt}},
        {"projects/p1/0f1e.jsonl", SessionRef{"0f1e", std::nullopt}},
        {"/h/.claude/projects/p1/0f1e/subagents/agent-7.jsonl", SessionRef{"0f1e:agent-7", "0f1e"}},
        {"/h/.claude/projects/p/0f1e/subagents/x/y.jsonl", SessionRef{"0f1e:x/y", "0f1e"}},
        {"/h/.claude/projects/p/0f1e/subagents/x/y.z.jsonl", SessionRef{"0f1e:x/y.z", "0f1e"}},
        {"/h/.claude/projects/p/0f1e/subagents/a\\b.jsonl", SessionRef{"0f1e:a/b", "0f1e"}},
        // The nearest deciding folder wins: a "projects" below "subagents".
        {"/h/x/subagents/projects/p/s.jsonl", SessionRef{"s", std::nullopt}},
        {"/h/.claude/projects/p/notes/log.jsonl", SessionRef{"log", std::nullopt}},
        // An older sub-agent log beside its session's: its parent is in its lines.
        {"/h/.claude/projects/p/agent-a1b2.jsonl", SessionRef{"agent-a1b2", std::nullopt, true}},
        {"/h/.claude/projects/p/notes/agent-a1b2.jsonl", SessionRef{"agent-a1b2", std::nullopt}},
        {"/h/.claude/projects/p/agent-.jsonl", SessionRef{"agent-", std::nullopt}},
        {"/tmp/a.jsonl", std::nullopt},
        {"a.jsonl", std::nullopt},
        {"/h/.claude/projects/p/a.json", std::nullopt},
        {"/h/.claude/projects/p/a.JSONL", std::nullopt},
        {"/h/.claude/projects/p/.jsonl", std::nullopt},
        {"/h/.claude/projects/p/../a.jsonl", std::nullopt},
        {"subagents/a.jsonl", std::nullopt},
        {"/subagents/a.jsonl", std::nullopt},
        {"/h/.claude/projects/p/\xff.jsonl", std::nullopt},
        {"/h/.claude/projects/\xff/s.jsonl", std::nullopt},
        {"/h/.claude/projects/p/\xff/subagents/a.jsonl", std::nullopt},
        // Separators repeated or at the end, as the standard library splits paths.
        {"//h//.claude/projects//p1//0f1e.jsonl", SessionRef{"0f1e", std::nullopt}},
        {"/h/projects/p/0f1e//subagents///x//y.jsonl", SessionRef{"0f1e:x/y", "0f1e"}},
        {"/h/.claude/projects/p/0f1e.jsonl/", std::nullopt},
        {"projects/a.jsonl", SessionRef{"a", std::nullopt}},
        {"projects/agent-a1.jsonl", SessionRef{"agent-a1", std::nullopt}},
        {"/projects/p/subagents/a.jsonl", SessionRef{"p:a", "p"}},
        {"//subagents/a.jsonl", std::nullopt},
        {"/h/.claude/projects/p/./a.jsonl", std::nullopt},
    };
    for (const auto& c : cases) {
        // The path version and the text version must agree on every case. The text version
        // therefore has to treat doubled separators and a trailing slash as fs::path does: after
        // "0f1e.jsonl/" the file name is empty, so there is no session.
        EXPECT_EQ(session_for(fs::path(c.path)), c.want) << c.path;
        EXPECT_EQ(session_for_text(c.path), c.want) << c.path;
    }
}

// ---------------------------------------------------------------------------
// Words

TEST(ClaudeWords, EntrypointTierRoute) {
    // The values are case sensitive, so "CLI" is unknown, and a familiar word in the wrong place
    // does not help: "sdk-cli" is sdk, but "cli-sdk" is unknown.
    const std::pair<const char*, const char*> entries[] = {
        {"cli", "cli"},         {"sdk-cli", "sdk"}, {"editor-vscode", "vscode"}, {"cursor", "vscode"},
        {"CLI", "unknown"},     {"sdk", "sdk"},     {"intellij-x", "jetbrains"}, {"claude-desktop", "desktop"},
        {"cli-sdk", "unknown"}, {"", "unknown"},
    };
    for (auto [value, word] : entries) EXPECT_EQ(entrypoint(value), word) << value;

    // Sets just the two fields that decide the tier and leaves the rest of Usage at its defaults.
    auto tier = [](std::optional<std::string_view> service_tier, std::optional<std::string_view> speed) {
        Usage u;
        u.service_tier = service_tier;
        u.speed = speed;
        return tier_of(u);
    };
    // A speed of "fast" wins over any service tier given here; another speed, such as "normal",
    // leaves the decision to the service tier. Tier names are case sensitive, and one that is not
    // recognised becomes "unknown" instead of being passed through.
    EXPECT_EQ(tier("priority", "fast"), "fast");
    EXPECT_EQ(tier(std::nullopt, "fast"), "fast");
    EXPECT_EQ(tier(std::nullopt, std::nullopt), "unknown");
    EXPECT_EQ(tier("standard", "normal"), "standard");
    EXPECT_EQ(tier("Standard", std::nullopt), "unknown");
    EXPECT_EQ(tier("batch", std::nullopt), "batch");
    EXPECT_EQ(tier("flex", std::nullopt), "unknown");

    // The message id is looked at before the model, so msg_vrtx_ gives vertex even for a model
    // that would otherwise be bedrock. The id's prefix is case sensitive, unlike the model's
    // words. Some words count anywhere in the model (vertex, bedrock, azure, foundry), "arn:" only
    // at the start, and "anthropic." only at the start or after a dot, which is why
    // "xanthropic.model" stays with the default route.
    const std::tuple<const char*, const char*, const char*> routes[] = {
        {"model-x", "msg_vrtx_01", "vertex"},
        {"us.anthropic.model-x", "msg_vrtx_01", "vertex"},
        {"claude-sonnet-4@20250514", "m1", "vertex"},
        {"Vertex-model", "m1", "vertex"},
        {"model-x", "msg_bdrk_01", "bedrock"},
        {"us.anthropic.model-x", "m1", "bedrock"},
        {"Anthropic.Model-X", "m1", "bedrock"},
        {"arn:aws:bedrock:x", "m1", "bedrock"},
        {"model-on-azure", "m1", "foundry"},
        {"FOUNDRY-x", "m1", "foundry"},
        {"model-x", "m1", "anthropic"},
        {"model-x", "msg_VRTX_01", "anthropic"},
        // Letters compared without case, at the start or anywhere as each rule says.
        {"ARN:aws:x", "m1", "bedrock"},
        {"x-arn:aws", "m1", "anthropic"},
        {"xanthropic.model", "m1", "anthropic"},
        {"eu.ANTHROPIC.m", "m1", "bedrock"},
        {"my-BedRock-m", "m1", "bedrock"},
        {"azur", "m1", "anthropic"},
        {"", "m1", "anthropic"},
    };
    for (auto [model, id, word] : routes) EXPECT_EQ(route(model, id), word) << model << " " << id;
    // Long model names are compared the same way.
    for (size_t n : {size_t{120}, size_t{128}, size_t{300}}) {
        // The deciding word stands at the far end here, so the whole name has to be searched. The
        // lengths are 127, 135 and 307 characters, while the next check puts the word at the start
        // of a name just as long.
        EXPECT_EQ(route(std::string(n, 'm') + "-VERTEX", "m1"), "vertex") << n;
        EXPECT_EQ(route("ARN:" + std::string(n, 'm'), "m1"), "bedrock") << n;
        // A long name without any of the words must still reach the default and not match by
        // accident.
        EXPECT_EQ(route(std::string(n, 'M'), "m1"), "anthropic") << n;
    }
}

TEST(ClaudeWords, ResultAndEditText) {
    // Text blocks are joined by one newline and other blocks leave no gap: the image between x and
    // y adds no empty line.
    EXPECT_EQ(result_text(R"([{"type":"text","text":"x"},{"type":"image"},{"type":"text","text":"y"}])"), "x\ny");
    EXPECT_EQ(result_text(R"("plain\ntext")"), "plain\ntext");
    // A block needs a string "text" but no "type"; the number and the loose string are skipped one
    // by one without spoiling the block that follows them.
    EXPECT_EQ(result_text(R"([{"text":1},"s",{"text":"only"}])"), "only");
    EXPECT_EQ(result_text("42"), "");
    // A value that is neither a string nor an array, one that cannot be parsed and one that is
    // absent all give an empty text, so a caller has no error case to handle.
    EXPECT_EQ(result_text(R"({"text":"x"})"), "");
    EXPECT_EQ(result_text("[1,"), "");
    EXPECT_EQ(result_text(std::nullopt), "");

    EXPECT_EQ(edit_text("Edit", R"({"new_string":"a\nb","old_string":"x"})"), "a\nb");
    EXPECT_EQ(edit_text("Write", R"({"content":"file"})"), "file");
    // The new strings of all edits are joined by newlines in order, and an edit without one is
    // skipped.
    EXPECT_EQ(edit_text("MultiEdit", R"({"edits":[{"new_string":"a"},{"old_string":"x"},{"new_string":"b\nc"}]})"),
              "a\nb\nc");
    // An empty text and no text are different answers. An "edits" array without usable entries is
    // still an edit that adds nothing; "edits" of another type, a new_string that is no string, or
    // a tool that does not edit files gives nullopt.
    EXPECT_EQ(edit_text("MultiEdit", R"({"edits":[1,{"new_string":2}]})"), "");
    EXPECT_EQ(edit_text("MultiEdit", R"({"edits":{}})"), std::nullopt);
    EXPECT_EQ(edit_text("Edit", R"({"new_string":5})"), std::nullopt);
    EXPECT_EQ(edit_text("Edit", R"(["new_string"])"), std::nullopt);
    EXPECT_EQ(edit_text("Bash", R"({"new_string":"a"})"), std::nullopt);
    // A repeated key in a tool's input is read as JSON values are: the last wins.
    EXPECT_EQ(edit_text("Edit", R"({"new_string":"a","new_string":"b"})"), "b");
}

// ---------------------------------------------------------------------------
// Lines in, records out. Every case is run through a real sink; its whole
// content is written as text lines and compared in one piece.

std::string opt(const std::optional<std::string>& s) { return s ? *s : "-"; }

// The order is fixed: sessions, records, contents, pull requests, AI line hashes, the skipped
// count, pending calls. Expected lists must follow it, whatever order the input lines had. Within
// a group the sink's own order is kept, so records appear as they were added. A missing optional
// is written as "-". Held links are not written, so the test about them looks at the state itself.
std::vector<std::string> dump(const records::Sink& sink, const State& state) {
    std::vector<std::string> out;
    for (const auto& [id, s] : sink.sessions)
        out.push_back("session " + id + " " + s.started_at + ".." + s.last_activity_at +
                      " version=" + opt(s.tool_version) + " cwd=" + opt(s.cwd) + " branch=" + opt(s.branch) +
                      " entry=" + opt(s.entrypoint));
    for (const auto& r : sink.recs)
        out.push_back("rec " + r.key + " " + r.session_id + " " + r.ts + " " + r.hour + " " + r.model + " " + r.tier +
                      " " + r.route + " " + std::to_string(r.input) + " " + std::to_string(r.output) + " " +
                      std::to_string(r.cache_read) + " " + std::to_string(r.cw5) + " " + std::to_string(r.cw1h) + " " +
                      std::to_string(r.reasoning));
    for (const auto& c : sink.contents)
        out.push_back("content " + c.kind + " " + c.item_id + " " + opt(c.tool_name) + " " + c.ts + " " + c.text);
    for (const auto& p : sink.prs)
        out.push_back("pr " + p.session_id + " " + p.host + " " + std::to_string(p.number) + " " + p.evidence + " " +
                      p.url);
    // The sink groups hashes by session; they are flattened here to one line per hash so that a
    // missing or extra one shows up by itself.
    for (const auto& session : sink.ai_lines)
        for (const auto& hash : session.hashes)
            out.push_back("ai " + session.session_id + " " + std::string(hash.text()));
    // The count appears only when it is not zero, so a case that expects no such line also proves
    // that nothing was skipped.
    if (sink.skipped_lines() > 0) out.push_back("skipped " + std::to_string(sink.skipped_lines()));
    std::vector<std::string> pending;
    for (const auto& [id, p] : state.pending) pending.push_back("pending " + id + " " + p.tool + (p.pr ? " pr" : ""));
    // Sorted by id, so that expected lists do not depend on how the container orders its calls.
    std::sort(pending.begin(), pending.end());
    out.insert(out.end(), pending.begin(), pending.end());
    return out;
}

// Expected lines, written the way `dump` writes them.
std::string session(const char* start, const char* last, const char* version = "-", const char* cwd = "-",
                    const char* branch = "-", const char* entry = "-") {
    // The id is fixed to S, the session that run_cases passes to parse_line.
    return std::string("session S ") + start + ".." + last + " version=" + version + " cwd=" + cwd +
           " branch=" + branch + " entry=" + entry;
}
// `item_key` is the readable key, such as "u1#0" or "t1#result". The sink stores its SHA-256 in
// hex, so the hash is taken here and the cases can show the key in clear.
std::string content(const char* kind, const std::string& item_key, const char* tool, const char* ts,
                    const std::string& text) {
    return std::string("content ") + kind + " " + sha256_hex(item_key) + " " + tool + " " + ts + " " + text;
}
// line_hash may have no result for a line, and it is dereferenced unchecked here, so `line` must
// be one that has a hash.
std::string ai(const char* line) { return "ai S " + *records::line_hash(line); }

// The lines are stamped 10:00:00Z without a fraction; T is that instant in the sink's form, with
// milliseconds, and H is the start of its hour.
constexpr const char* T = "2025-03-01T10:00:00.000Z";
constexpr const char* H = "2025-03-01T10:00:00Z";
// `counters` is one string of five numbers in the order of `dump`: input, output, cache read,
// five-minute and one-hour cache writes. The 0 added at the end is the reasoning count, which none
// of these lines sets.
std::string rec(const std::string& key, const char* model, const char* tier, const char* route, const char* counters,
                const char* ts = T, const char* hour = H) {
    return "rec " + key + " S " + ts + " " + hour + " " + model + " " + tier + " " + route + " " + counters + " 0";
}
// The session line that remains when a case's lines are all stamped T and carry no facts: both
// ends of the span are equal and every fact is "-".
const std::string kSession = session(T, T);

// An assistant line at T with the given message JSON.
std::string assistant(const std::string& message, const std::string& extra = R"("requestId":"r1",)") {
    // `extra` is pasted between two members, so it must be complete members that end in a comma.
    // Passing another value replaces the default requestId, and with it the "r1" in the record's
    // key. The uuid u1 is what text items are keyed by.
    return R"({"type":"assistant","timestamp":"2025-03-01T10:00:00Z","uuid":"u1",)" + extra + R"("message":)" +
           message + "}";
}
// Four different counts, so that a mix-up would show. Without a split by lifetime the total of 4
// counts as five-minute writes, which makes the expected counters "1 2 3 4 0".
constexpr const char* kUsage =
    R"("usage":{"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":3,"cache_creation_input_tokens":4,"service_tier":"standard"})";
std::string user(const std::string& content, const std::string& extra = "") {
    return R"({"type":"user","timestamp":"2025-03-01T10:00:00Z","uuid":"u1",)" + extra +
           R"("message":{"role":"user","content":)" + content + "}}";
}

// `want` is the complete dump after all lines were parsed, not just the part a case is about, so
// an item nobody asked for fails the case as well.
struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> want;
    bool capture = true;
    std::string state = "";  // the stored state the file resumes with
};

void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        // Each case gets its own sink and state, while its lines share both: that lets a result in
        // a later line find the call in an earlier one.
        records::Sink sink = records::Sink::make(kCutoff, kInstalled, c.capture);
        State state = State::from_json(c.state);
        for (const auto& line : c.lines) parse_line(line, "S", state, sink);
        EXPECT_EQ(dump(sink, state), c.want) << c.name;
    }
}

// A line that is not JSON, or not an object of the log's shape, adds nothing
// but a count of skipped lines; a blank line or one of no interest is not
// counted.
TEST(ClaudeParseLine, UnreadableLinesAddNothingButTheirCount) {
    // Several cases build on this line with good.substr(1), which drops the opening brace so that
    // another member can be put in front. The sanity case shows that the line gives a record when
    // left alone, so a failure comes from the added member.
    const std::string good = assistant(std::string(R"({"id":"m1","model":"mx",)") + kUsage + "}");
    // Keys that the parser reads must have the right type and occur once; even a repeat with the
    // same value, or one hidden behind an escape, spoils the line. The "not JSON" case has seven
    // lines and counts five, as the empty and the blank one do not count. A counter must be a
    // plain integer that fits 64 signed bits, so 9223372036854775808 is one too many. Lines with a
    // missing or unusable time, another type or a time before the cutoff are valid but of no
    // interest, and leave no count and no session.
    run_cases({
        {"sanity: the base line is readable",
         {good},
         {kSession, rec("m1:r1", "mx", "standard", "anthropic", "1 2 3 4 0")}},
        {"not JSON", {"not json", "", "   ", "[1,2]", "\"text\"", "{", good.substr(0, good.size() - 1)}, {"skipped 5"}},
        {"isMeta as text", {R"({"isMeta":"false",)" + good.substr(1)}, {"skipped 1"}},
        {"type repeated", {R"({"type":"assistant",)" + good.substr(1)}, {"skipped 1"}},
        {"type repeated through an escape", {R"({"typ\u0065":"assistant",)" + good.substr(1)}, {"skipped 1"}},
        {"type null", {R"({"type":null,"timestamp":"2025-03-01T10:00:00Z"})"}, {"skipped 1"}},
        {"cwd a number", {R"({"cwd":5,)" + good.substr(1)}, {"skipped 1"}},
        {"message a text", {R"({"type":"system","timestamp":"2025-03-01T10:00:00Z","message":"hi"})"}, {"skipped 1"}},
        {"message id a number", {assistant(std::string(R"({"id":7,"model":"mx",)") + kUsage + "}")}, {"skipped 1"}},
        {"model repeated",
         {assistant(std::string(R"({"id":"m1","model":"mx","model":"mx",)") + kUsage + "}")},
         {"skipped 1"}},
        {"a counter repeated",
         {assistant(R"({"id":"m1","model":"mx","usage":{"input_tokens":1,"input_tokens":1}})")},
         {"skipped 1"}},
        {"a fraction for a counter",
         {assistant(R"({"id":"m1","model":"mx","usage":{"output_tokens":1.0}})")},
         {"skipped 1"}},
        {"an exponent for a counter",
         {assistant(R"({"id":"m1","model":"mx","usage":{"output_tokens":1e3}})")},
         {"skipped 1"}},
        {"a counter beyond signed 64 bits",
         {assistant(R"({"id":"m1","model":"mx","usage":{"output_tokens":9223372036854775808}})")},
         {"skipped 1"}},
        {"a counter beyond 64 bits",
         {assistant(R"({"id":"m1","model":"mx","usage":{"output_tokens":123456789012345678901234567890}})")},
         {"skipped 1"}},
        {"a counter null", {assistant(R"({"id":"m1","model":"mx","usage":{"output_tokens":null}})")}, {"skipped 1"}},
        {"a counter as text", {assistant(R"({"id":"m1","model":"mx","usage":{"output_tokens":"5"}})")}, {"skipped 1"}},
        {"cache split with a text",
         {assistant(R"({"id":"m1","model":"mx","usage":{"cache_creation":{"ephemeral_5m_input_tokens":"1"}}})")},
         {"skipped 1"}},
        {"cache split repeated",
         {assistant(
             R"({"id":"m1","model":"mx","usage":{"cache_creation":{"ephemeral_1h_input_tokens":1,"ephemeral_1h_input_tokens":1}}})")},
         {"skipped 1"}},
        {"service tier a number", {assistant(R"({"id":"m1","model":"mx","usage":{"service_tier":1}})")}, {"skipped 1"}},
        {"no timestamp", {R"({"type":"assistant","uuid":"u1","message":{"id":"m1","model":"mx","usage":{}}})"}, {}},
        {"timestamp null", {R"({"type":"system","timestamp":null})"}, {}},
        {"timestamp not a time", {R"({"type":"system","timestamp":"yesterday"})"}, {}},
        {"other types",
         {R"({"type":"summary","timestamp":"2025-03-01T10:00:00Z","summary":"x"})",
          R"({"type":"Assistant","timestamp":"2025-03-01T10:00:00Z"})",
          R"({"timestamp":"2025-03-01T10:00:00Z","cwd":"/x"})"},
         {}},
        {"older than the cutoff",
         {R"({"type":"assistant","timestamp":"2024-12-31T23:59:59.999Z","uuid":"u1","requestId":"r1","message":{"id":"m1","model":"mx","usage":{"output_tokens":5},"content":"x"}})"},
         {}},
    });
}

// Facts are merged over all lines of the session. The span grows in both directions, so a line
// that arrives late with an earlier time moves the start back; the other facts follow the order of
// the lines and not their timestamps.
TEST(ClaudeParseLine, SessionFacts) {
    // In the second case the span becomes 09:30 to 11:00 although 09:30 comes last. The cwd moves
    // on to /b, the branch stays dev because HEAD names no branch, and "CLI" replaces cli with
    // unknown because it is a value, if not a known one. A pr-link line from 2020 still gives its
    // link, rated "strong", but one without a time or without a recognised URL gives none. No
    // session line is expected there, as links do not touch the session.
    run_cases({
        {"a system line without message sets facts only",
         {R"({"type":"system","timestamp":"2025-03-01T10:00:00+01:00","cwd":"/w","gitBranch":"main","version":"2.0.1","entrypoint":"sdk-cli"})"},
         {session("2025-03-01T09:00:00.000Z", "2025-03-01T09:00:00.000Z", "2.0.1", "/w", "main", "sdk")}},
        {"the last non-empty value wins; HEAD and empty values leave the fact",
         {R"({"type":"user","timestamp":"2025-03-01T10:00:00Z","cwd":"/a","gitBranch":"dev","version":"1.0","entrypoint":"cli"})",
          R"({"type":"assistant","timestamp":"2025-03-01T11:00:00Z","cwd":"/b","gitBranch":"HEAD","version":"","entrypoint":"CLI"})",
          R"({"type":"system","timestamp":"2025-03-01T09:30:00Z","cwd":null,"gitBranch":"","version":null,"entrypoint":""})"},
         {session("2025-03-01T09:30:00.000Z", "2025-03-01T11:00:00.000Z", "1.0", "/b", "dev", "unknown")}},
        {"unlisted keys are ignored at every level, repeated or of any type",
         {R"({"x":1,"x":[{}],"type":"system","timestamp":"2025-03-01T10:00:00Z","isSidechain":"yes","message":{"role":5,"role":6,"usage":null}})"},
         {kSession}},
        {"a huge number under an unlisted key does not spoil the line",
         {assistant(
             std::string(
                 R"({"id":"m1","model":"mx","costMicros":123456789012345678901234567890,"n":-99999999999999999999,)") +
             kUsage + "}")},
         {kSession, rec("m1:r1", "mx", "standard", "anthropic", "1 2 3 4 0")}},
        {"pr-link lines neither touch nor wait for the cutoff; the first URL is taken",
         {R"({"type":"pr-link","timestamp":"2020-01-01T00:00:00Z","prUrl":"see https://github.com/o/r/pull/12 and https://gitlab.com/o/r/-/merge_requests/7"})",
          R"({"type":"pr-link","timestamp":"2025-03-01T10:00:00Z","prUrl":"https://example.com/nothing"})",
          R"({"type":"pr-link","timestamp":"2025-03-01T10:00:00Z"})",
          R"({"type":"pr-link","prUrl":"https://github.com/o/r/pull/13"})"},
         {"pr S github 12 strong https://github.com/o/r/pull/12"}},
    });
}

// A record needs an assistant line with a message id, a usage object and a real model name; its
// key is message id, colon, request id. Counters that are missing or negative become 0, so an
// empty usage object still gives a record. Repeated keys are not merged at this stage: each line
// adds its own record.
TEST(ClaudeParseLine, UsageRecords) {
    // Everything but the rest of the message is fixed, so these cases share the key m1:r1 and
    // differ only in their usage.
    auto msg = [](const std::string& rest) { return assistant(R"({"id":"m1","model":"mx",)" + rest + "}"); };
    // Times are cut to milliseconds, not rounded: 10:59:59.9999+01:00 becomes 09:59:59.999Z, where
    // rounding would move the record into the next hour. A cache split is used only if its raw sum
    // is positive: -5 and 5 give 0 and fall back to the total, -5 and 8 give 3, so the split is
    // taken and stored as 0 and 8. That sum must not overflow: two maximal values still count as
    // positive, and the minimum plus -1 as negative, which leaves the total of 4. A broken content
    // array costs neither the record nor the facts.
    run_cases({
        {"time with an offset",
         {R"({"type":"assistant","timestamp":"2025-03-01T10:59:59.9999+01:00","requestId":"r1","message":{"id":"m1","model":"mx","usage":{}}})"},
         {session("2025-03-01T09:59:59.999Z", "2025-03-01T09:59:59.999Z"),
          rec("m1:r1", "mx", "unknown", "anthropic", "0 0 0 0 0", "2025-03-01T09:59:59.999Z", "2025-03-01T09:00:00Z")}},
        {"no requestId gives a key ending in a colon",
         {assistant(std::string(R"({"id":"m1","model":"mx",)") + kUsage + "}", ""),
          assistant(std::string(R"({"id":"m1","model":"mx",)") + kUsage + "}", R"("requestId":null,)")},
         {kSession, rec("m1:", "mx", "standard", "anthropic", "1 2 3 4 0"),
          rec("m1:", "mx", "standard", "anthropic", "1 2 3 4 0")}},
        {"a split with both lifetimes 0 falls back to the total",
         {msg(
             R"("usage":{"cache_creation_input_tokens":300,"cache_creation":{"ephemeral_5m_input_tokens":0,"ephemeral_1h_input_tokens":0}})")},
         {kSession, rec("m1:r1", "mx", "unknown", "anthropic", "0 0 0 300 0")}},
        {"a split with writes is taken over the total",
         {msg(
             R"("usage":{"cache_creation_input_tokens":999,"cache_creation":{"ephemeral_5m_input_tokens":100,"ephemeral_1h_input_tokens":50}})")},
         {kSession, rec("m1:r1", "mx", "unknown", "anthropic", "0 0 0 100 50")}},
        {"a null split counts as none",
         {msg(R"("usage":{"cache_creation_input_tokens":7,"cache_creation":null})")},
         {kSession, rec("m1:r1", "mx", "unknown", "anthropic", "0 0 0 7 0")}},
        {"negative counters are 0; a split whose sum is not positive falls back",
         {msg(R"("usage":{"input_tokens":-3,"output_tokens":-1,"cache_read_input_tokens":-9,"cache_creation_input_tokens":-2,"cache_creation":{"ephemeral_5m_input_tokens":-5,"ephemeral_1h_input_tokens":5}})"),
          msg(R"("usage":{"cache_creation":{"ephemeral_5m_input_tokens":-5,"ephemeral_1h_input_tokens":8}})")},
         {kSession, rec("m1:r1", "mx", "unknown", "anthropic", "0 0 0 0 0"),
          rec("m1:r1", "mx", "unknown", "anthropic", "0 0 0 0 8")}},
        {"absurd counters never wrap",
         {msg(R"("usage":{"input_tokens":9223372036854775807,"cache_creation":{"ephemeral_5m_input_tokens":9223372036854775807,"ephemeral_1h_input_tokens":9223372036854775807}})"),
          msg(R"("usage":{"cache_creation_input_tokens":4,"cache_creation":{"ephemeral_5m_input_tokens":-9223372036854775808,"ephemeral_1h_input_tokens":-1}})")},
         {kSession,
          rec("m1:r1", "mx", "unknown", "anthropic", "9223372036854775807 0 0 9223372036854775807 9223372036854775807"),
          rec("m1:r1", "mx", "unknown", "anthropic", "0 0 0 4 0")}},
        {"tiers",
         {msg(R"("usage":{"speed":"fast","service_tier":"priority"})"), msg(R"("usage":{"service_tier":"Standard"})"),
          msg(R"("usage":{"service_tier":"batch","speed":null})")},
         {kSession, rec("m1:r1", "mx", "fast", "anthropic", "0 0 0 0 0"),
          rec("m1:r1", "mx", "unknown", "anthropic", "0 0 0 0 0"),
          rec("m1:r1", "mx", "batch", "anthropic", "0 0 0 0 0")}},
        {"the model is kept as written and gives the route",
         {assistant(R"({"id":"msg_vrtx_1","model":" us.anthropic.x ","usage":{}})"),
          assistant(R"({"id":"m2","model":"Anthropic.Model-X","usage":{}})")},
         {kSession, rec("msg_vrtx_1:r1", " us.anthropic.x ", "unknown", "vertex", "0 0 0 0 0"),
          rec("m2:r1", "Anthropic.Model-X", "unknown", "bedrock", "0 0 0 0 0")}},
        {"no record without id, usage or a model; synthetic responses still give their text",
         {assistant(R"({"model":"mx","usage":{}})"), assistant(R"({"id":"m1","usage":{}})"),
          assistant(R"({"id":"m1","model":"","usage":{}})"), assistant(R"({"id":null,"model":"mx","usage":{}})"),
          assistant(R"({"id":"m1","model":"mx","usage":null})"),
          assistant(
              R"({"id":"m1","model":"<synthetic>","usage":{},"content":[{"type":"text","text":"No response requested."}]})")},
         {kSession, content("assistant_text", "u1#0", "-", T, "No response requested.")}},
        {"only assistant lines give records",
         {R"({"type":"user","timestamp":"2025-03-01T10:00:00Z","requestId":"r","message":{"id":"m1","model":"mx","usage":{"input_tokens":5}}})",
          R"({"type":"system","timestamp":"2025-03-01T10:00:00Z","requestId":"r","message":{"id":"m1","model":"mx","usage":{"input_tokens":5}}})"},
         {kSession}},
        {"an unreadable content array keeps the record and the facts",
         {assistant(
             R"({"id":"m1","model":"mx","usage":{"output_tokens":4},"content":[{"type":"text","text":"fine"},{"type":"text","text":5}]})",
             R"("requestId":"r1","cwd":"/w",)")},
         {session(T, T, "-", "/w"), rec("m1:r1", "mx", "unknown", "anthropic", "0 4 0 0 0")}},
    });
}

// Item keys come from the log: the line's uuid for a plain prompt, uuid#index for a text block,
// the call's id for a tool call and that id with #result for its output. The index counts blocks
// of any kind, so a text after a tool call is u1#2 and not u1#1. Adding or skipping a block kind
// in that count would change the keys of items stored earlier.
TEST(ClaudeParseLine, Content) {
    // A call is remembered under its id until a result takes it: the second result for t1 finds
    // nothing, and a call without id or name is not remembered at all. The remembered name decides
    // the kind, with Read giving file_content and the others here tool_result. The input is copied
    // as raw bytes, spaces and escapes included. One bad block loses the whole array but not the
    // session, and is not counted as a skipped line. Literals with a NUL pass their length, since
    // the constructor would otherwise stop at that byte.
    run_cases({
        {"a prompt with bytes that are no UTF-8 is kept with U+FFFD in their place",
         {user("\"caf\xe9 \xff ok\"")},
         {kSession, content("user_prompt", "u1", "-", T, "caf\xEF\xBF\xBD \xEF\xBF\xBD ok")}},
        {"a prompt with a raw NUL and other control characters keeps them",
         {user(std::string("\"a\0b\x01\tc\"", 8))},
         {kSession, content("user_prompt", "u1", "-", T, std::string("a\0b\x01\tc", 6))}},
        {"such a reply keeps its usage record and its text",
         {assistant(
             std::string(R"({"id":"m1","model":"mx","usage":{"output_tokens":4},"content":[{"type":"text","text":"r)") +
             std::string("\xff\0\"}]}", 6))},
         {kSession, rec("m1:r1", "mx", "unknown", "anthropic", "0 4 0 0 0"),
          content("assistant_text", "u1#0", "-", T, std::string("r\xEF\xBF\xBD\0", 5))}},
        {"a typed prompt is keyed by the line's uuid",
         {user(R"("fix the bug")"), user(R"("hidden")", R"("isMeta":true,)")},
         {kSession, content("user_prompt", "u1", "-", T, "fix the bug")}},
        {"a meta line still sets the session's facts",
         {user(R"("hidden")", R"("isMeta":true,"cwd":"/w",)")},
         {session(T, T, "-", "/w")}},
        {"text blocks are keyed by their position among all blocks",
         {assistant(
              R"({"id":"m1","model":"<synthetic>","content":[{"type":"text","text":"a"},{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}},{"type":"text","text":"b"}]})"),
          user(R"([{"type":"image"},{"type":"text","text":"typed"}])")},
         {kSession, content("assistant_text", "u1#0", "-", T, "a"),
          content("tool_call", "t1", "Bash", T, R"({"command":"ls"})"), content("assistant_text", "u1#2", "-", T, "b"),
          content("user_prompt", "u1#1", "-", T, "typed"), "pending t1 Bash"}},
        {"system lines give no text items; blank texts are dropped",
         {R"({"type":"system","timestamp":"2025-03-01T10:00:00Z","uuid":"u1","message":{"content":[{"type":"text","text":"sys"}]}})",
          user(R"([{"type":"text","text":"  \n "},{"type":"text"},{"type":"text","text":null}])"),
          user(R"([{"type":"text","text":"meta"}])", R"("isMeta":true,)")},
         {kSession}},
        {"a tool call's input is kept as written; a Read result is file content",
         {assistant(
              R"({"id":"m1","model":"mx","content":[{"type":"tool_use","id":"t1","name":"Read","input" : { "file_path" : "/a\u00e9" } }]})"),
          user(
              R"([{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"x"},{"type":"image"},{"type":"text","text":"y"}]}])")},
         {kSession, content("tool_call", "t1", "Read", T, R"({ "file_path" : "/a\u00e9" })"),
          content("file_content", "t1#result", "Read", T, "x\ny")}},
        {"an escaped key still finds the input; a call without input has an empty text",
         {assistant(
              R"({"id":"m1","model":"mx","content":[{"type":"tool_use","id":"t1","name":"Grep","inp\u0075t":[1, 2]},{"type":"tool_use","id":"t2","name":"Glob","input":null}]})"),
          user(
              R"([{"type":"tool_result","tool_use_id":"t1","content":"found","is_error":true},{"type":"tool_result","tool_use_id":"t2"}])")},
         {kSession, content("tool_call", "t1", "Grep", T, "[1, 2]"),
          content("tool_result", "t1#result", "Grep", T, "found")}},
        {"results are matched only through pending calls",
         {user(R"([{"type":"tool_result","tool_use_id":"nope","content":"x"}])"),
          assistant(
              R"({"id":"m1","model":"mx","content":[{"type":"tool_use","id":"t1","name":"Bash"},{"type":"tool_use","name":"Bash","input":{}},{"type":"tool_use","id":"t3","input":{}}]})"),
          user(
              R"([{"type":"tool_result","tool_use_id":"t1","content":"once"},{"type":"tool_result","tool_use_id":"t1","content":"twice"},{"type":"tool_result","content":"x"}])")},
         {kSession, content("tool_result", "t1#result", "Bash", T, "once")}},
        {"a result from an earlier pass is matched through the stored state",
         {user(R"([{"type":"tool_result","tool_use_id":"c1","content":"old file"}])")},
         {kSession, content("file_content", "c1#result", "Read", T, "old file")},
         true,
         R"({"pending":{"c1":["Read",false]}})"},
        {"a lone surrogate escape (a cut emoji) does not spoil the line",
         {user(R"([{"type":"tool_result","tool_use_id":"c1","content":"cut \ud83d"}])"),
          user(R"([{"type":"tool_result","tool_use_id":"c2","content":"\udfff\ud83d\ude00"}])")},
         {kSession, content("tool_result", "c1#result", "Bash", T, "cut \xEF\xBF\xBD"),
          content("tool_result", "c2#result", "Bash", T, "\xEF\xBF\xBD\xF0\x9F\x98\x80")},
         true,
         R"({"pending":{"c1":["Bash",false],"c2":["Bash",false]}})"},
        {"an unreadable block array loses every block, tool calls included",
         {assistant(
              R"({"id":"m1","model":"<synthetic>","content":[{"type":"tool_use","id":"t1","name":"Write","input":{"content":"x"}},{"type":"text","text":"a","text":"b"}]})"),
          assistant(R"({"id":"m1","model":"<synthetic>","content":[{"type":"text","text":"a"},"loose"]})"),
          assistant(
              R"({"id":"m1","model":"<synthetic>","content":[{"type":"tool_use","id":"t1","name":"Bash","is_error":null}]})"),
          assistant(R"({"id":"m1","model":"<synthetic>","content":{"type":"text","text":"a"}})")},
         {kSession}},
    });
}

// With capture off no content is stored, but two things are still drawn from tool calls: hashes of
// the lines an edit adds, and links to pull requests that a command created. The second needs the
// call and its result together, so such a call is remembered even then.
TEST(ClaudeParseLine, EditsAndPullRequests) {
    // The creating command is only a part of the whole command line, so it has to be found inside
    // the text and not by comparing all of it.
    const std::string pr_call = assistant(
        R"({"id":"m1","model":"<synthetic>","content":[{"type":"tool_use","id":"c1","name":"Bash","input":{"command":"git push && gh pr create --fill"}}]})");
    // `extra` goes in front of the content and needs its own trailing comma. The id c1 ties the
    // result to `pr_call` or to a call in the stored state.
    auto result = [](const char* content, const char* extra = "") {
        return user(std::string(R"([{"type":"tool_result","tool_use_id":"c1",)") + extra + R"("content":)" + content +
                    "}]");
    };
    // A link is "exact" when a successful result holds one URL; with two it is unclear which was
    // created, and a failed command created none. In both cases the call is used up all the same,
    // so no pending line is expected. Only Bash with a string command counts, which rules out the
    // Shell call and the command given as an array. Edits hash the new lines alone: "  d\n\n"
    // gives the hash of "d", its blank line gives none, and the Write with "contents" has no text
    // to hash.
    run_cases({
        {"edit tools add line hashes with capture off",
         {assistant(
             R"({"id":"m1","model":"<synthetic>","content":[{"type":"tool_use","id":"e1","name":"MultiEdit","input":{"edits":[{"new_string":"a"},{"old_string":"x"},{"new_string":"b\nc"}]}},{"type":"tool_use","id":"e2","name":"Edit","input":{"new_string":"  d\n\n"}},{"type":"tool_use","id":"e3","name":"Write","input":{"content":"e"}},{"type":"tool_use","id":"e4","name":"Write","input":{"contents":"f"}}]})")},
         {kSession, ai("a"), ai("b"), ai("c"), ai("d"), ai("e")},
         false},
        {"a pull-request command stays pending with capture off; one URL in its output is exact",
         {pr_call, result(R"("Creating pull request\nhttps://github.com/o/r/pull/42\n")")},
         {kSession, "pr S github 42 exact https://github.com/o/r/pull/42"},
         false},
        {"the pending pull-request command across passes", {pr_call}, {kSession, "pending c1 Bash pr"}, false},
        {"an array output is read as text",
         {result(R"([{"type":"text","text":"https://gitlab.com/o/r/-/merge_requests/7"}])")},
         {kSession, "pr S gitlab 7 exact https://gitlab.com/o/r/-/merge_requests/7"},
         false,
         R"({"pending":{"c1":["Bash",true]}})"},
        {"a failed command or two URLs give no link",
         {pr_call, result(R"("https://github.com/o/r/pull/1")", R"("is_error":true,)"), pr_call,
          result(R"("https://github.com/o/r/pull/1 https://github.com/o/r/pull/2")")},
         {kSession},
         false},
        {"a command that creates no pull request is not kept with capture off",
         {assistant(
              R"({"id":"m1","model":"<synthetic>","content":[{"type":"tool_use","id":"c1","name":"Bash","input":{"command":"ls"}},{"type":"tool_use","id":"c2","name":"Shell","input":{"command":"gh pr create"}},{"type":"tool_use","id":"c3","name":"Bash","input":{"command":["gh pr create"]}}]})"),
          result(R"("https://github.com/o/r/pull/1")")},
         {kSession},
         false},
        {"with capture on the link and the output are both kept; a failed command's output only",
         {pr_call, result(R"("https://github.com/o/r/pull/42")"), pr_call,
          result(R"("https://github.com/o/r/pull/43")", R"("is_error":true,)")},
         {kSession, content("tool_call", "c1", "Bash", T, R"({"command":"git push && gh pr create --fill"})"),
          content("tool_result", "c1#result", "Bash", T, "https://github.com/o/r/pull/42"),
          content("tool_call", "c1", "Bash", T, R"({"command":"git push && gh pr create --fill"})"),
          content("tool_result", "c1#result", "Bash", T, "https://github.com/o/r/pull/43"),
          "pr S github 42 exact https://github.com/o/r/pull/42"}},
    });
}

TEST(ClaudeParseLine, PendingCallsAreBounded) {
    State state;
    // 2000 calls without results is the bound. The next call finds the state full, and all old
    // calls are dropped before it is added, so 2000 becomes 1 and not 2001.
    for (int i = 0; i < 2000; ++i) state.pending.emplace("old" + std::to_string(i), Pending{"Read", false});
    records::Sink sink = records::Sink::make(kCutoff, kInstalled, true);
    parse_line(
        assistant(R"({"id":"m1","model":"<synthetic>","content":[{"type":"tool_use","id":"new","name":"Grep"}]})"), "S",
        state, sink);
    ASSERT_EQ(state.pending.size(), 1u);
    // The call being added must survive the clearing, or its own result could not be matched.
    EXPECT_EQ(state.pending.begin()->first, "new");

    state.pending.clear();
    // One below the bound the old calls stay, and the new one makes it exactly 2000.
    for (int i = 0; i < 1999; ++i) state.pending.emplace("old" + std::to_string(i), Pending{"Read", false});
    parse_line(
        assistant(R"({"id":"m1","model":"<synthetic>","content":[{"type":"tool_use","id":"new","name":"Grep"}]})"), "S",
        state, sink);
    EXPECT_EQ(state.pending.size(), 2000u);
}

// The stored text has to survive any id a log may contain, and a text that cannot be read must
// lead to an empty state instead of an error, so that parsing goes on.
TEST(ClaudeState, JsonRoundTripAndBadTexts) {
    State state;
    // The quote and the newline in the id need escaping in the JSON. This call is added first but
    // written after "a", so the text does not depend on the order of adding.
    state.pending.emplace("c\"1\n", Pending{"Bash", true});
    state.pending.emplace("a", Pending{"Read", false});
    const std::string text = state.to_json();
    EXPECT_EQ(text, R"({"pending":{"a":["Read",false],"c\"1\u000a":["Bash",true]}})");
    EXPECT_EQ(State::from_json(text), state);
    // An empty state still writes its "pending" object but no "held" member.
    EXPECT_EQ(State().to_json(), R"({"pending":{}})");

    State other;
    other.pending.emplace("x", Pending{"Edit", false});
    // An unknown member is passed over and does not invalidate the calls beside it.
    EXPECT_EQ(State::from_json(R"({"pending":{"x":["Edit",false]},"later":1})"), other);
    // A call id stored twice takes the later entry, whereas "pending" itself given twice makes the
    // text bad, as the last text in the list below shows.
    EXPECT_EQ(State::from_json(R"( {"pending":{"x":["Read",true],"x":["Edit",false]}} )"), other);
    // Each entry must be exactly a string and a boolean. A text with any flaw gives no calls at
    // all, even if a good entry stands in front of the flaw, so a half-read state cannot arise.
    for (const char* bad :
         {"", "null", "{", "[]", R"({"pending":null})", R"({"pending":[]})", R"({"pending":{"x":["Edit"]}})",
          R"({"pending":{"x":["Edit",false,1]}})", R"({"pending":{"x":["Edit",0]}})", R"({"pending":{"x":[1,false]}})",
          R"({"pending":{"x":["Edit",false]},"pending":{}})"})
        EXPECT_TRUE(State::from_json(bad).pending.empty()) << bad;
    EXPECT_TRUE(State::from_json("{}").pending.empty());
}

// A link read before any line of this read touched its session is held in the
// state and given again with the first line that does, in a later pass too.
TEST(ClaudeParseLine, LinkBeforeTheSessionIsHeldUntilItIsTouched) {
    const std::string link =
        R"({"type":"pr-link","timestamp":"2025-03-01T10:00:00Z","prUrl":"https://github.com/o/r/pull/7"})";
    // This line is parsed ahead of the link but is too old to touch the session, so the link still
    // counts as coming first.
    const std::string old_line =
        R"({"type":"system","timestamp":"2024-03-01T10:00:00Z","uuid":"a"})";  // before the cutoff
    const std::string fresh = R"({"type":"system","timestamp":"2025-03-01T10:05:00Z","uuid":"b"})";
    State state;
    records::Sink first = records::Sink::make(kCutoff, kInstalled, false);
    parse_line(old_line, "S", state, first);
    parse_line(link, "S", state, first);
    // The link is given to the sink at once and held besides; holding is a second chance and does
    // not delay it.
    ASSERT_EQ(first.prs.size(), 1u);
    ASSERT_EQ(state.held.size(), 1u);
    const std::string stored = state.to_json();
    // A held link is stored as URL, host and number. The evidence is not part of it, since held
    // links come from pr-link lines and are given again as "strong".
    EXPECT_EQ(stored, R"({"pending":{},"held":[["https://github.com/o/r/pull/7","github",7]]})");

    State resumed = State::from_json(stored);
    EXPECT_EQ(resumed, state);
    // A new sink stands for a later pass: it knows nothing of the link until the first line that
    // touches the session brings it back.
    records::Sink second = records::Sink::make(kCutoff, kInstalled, false);
    parse_line(fresh, "S", resumed, second);
    ASSERT_EQ(second.prs.size(), 1u);
    EXPECT_EQ(second.prs[0].url, "https://github.com/o/r/pull/7");
    EXPECT_EQ(second.prs[0].evidence, "strong");
    // Once given again the link must leave the state, or each later pass would repeat it.
    EXPECT_TRUE(resumed.held.empty());
    EXPECT_EQ(resumed.to_json(), R"({"pending":{}})");

    // A link after the session was touched in the same read is not held.
    State plain;
    records::Sink sink = records::Sink::make(kCutoff, kInstalled, false);
    // Same two kinds of line in the other order: the session is already in this sink when the link
    // arrives, so one delivery is enough.
    parse_line(fresh, "S", plain, sink);
    parse_line(link, "S", plain, sink);
    EXPECT_TRUE(plain.held.empty());
    EXPECT_EQ(sink.prs.size(), 1u);
    // A held entry needs all three parts and a whole number, and the list must be an array;
    // otherwise no link is restored.
    for (const char* bad : {R"({"pending":{},"held":[["u","github"]]})",
                            R"({"pending":{},"held":[["u","github",1.5]]})", R"({"pending":{},"held":{}})"})
        EXPECT_TRUE(State::from_json(bad).held.empty()) << bad;
}

// Every proper prefix of a valid line is not JSON: nothing may come of it,
// whatever byte it stops at.
TEST(ClaudeParseLine, TruncatedLinesNeverYieldAnything) {
    // Holds one of everything: facts, usage with a split, text with escapes, an edit call and a
    // huge number in a member the parser does not read. The cuts below thus fall inside each kind
    // of value.
    const std::string line =
        R"({"type":"assistant","timestamp":"2025-03-01T10:00:00Z","uuid":"u1","requestId":"r1","cwd":"/w","message":{"id":"m1","model":"mx","usage":{"input_tokens":12,"output_tokens":34,"cache_creation":{"ephemeral_5m_input_tokens":5,"ephemeral_1h_input_tokens":6}},"content":[{"type":"text","text":"caf\u00e9 \ud83d\ude00"},{"type":"tool_use","id":"t1","name":"Edit","input":{"new_string":"x\ny"}}]},"toolUseResult":{"n":123456789012345678901234567890}})";
    {
        // The full line is checked first, so that the empty results below prove something. It
        // gives one record, two contents (the text and the tool call) and two hashes, for the
        // added lines x and y.
        records::Sink sink = records::Sink::make(kCutoff, kInstalled, true);
        State state;
        parse_line(line, "S", state, sink);
        ASSERT_EQ(sink.recs.size(), 1u);
        ASSERT_EQ(sink.contents.size(), 2u);
        ASSERT_EQ(sink.ai_lines.size(), 1u);
        ASSERT_EQ(sink.ai_lines.front().hashes.size(), 2u);
    }
    // Runs from the empty text up to one byte short of the line. The sink and state are new each
    // time, so leftovers of one cut cannot hide in the next.
    for (size_t n = 0; n < line.size(); ++n) {
        records::Sink sink = records::Sink::make(kCutoff, kInstalled, true);
        State state;
        parse_line(std::string_view(line).substr(0, n), "S", state, sink);
        // The skipped count is left out of this check, because an incomplete line may well raise
        // it; what matters is that no data and no pending call come from it.
        EXPECT_TRUE(sink.sessions.empty() && sink.recs.empty() && sink.contents.empty() && sink.ai_lines.empty() &&
                    state.pending.empty())
            << n;
    }
}

// A line far longer than usual is read, and the lines after it are read as
// before (the parser gives back the memory such a line took).
TEST(ClaudeParseLine, VeryLongLineThenShortOnes) {
    records::Sink sink = records::Sink::make(kCutoff, kInstalled, true);
    // The stored state supplies the call c1, so the long line can be a result on its own.
    State state = State::from_json(R"({"pending":{"c1":["Bash",false]}})");
    // 6 << 20 is 6291456 bytes, for a single line.
    const std::string big(6 << 20, 'x');
    const std::string small = assistant(std::string(R"({"id":"m1","model":"mx",)") + kUsage + "}");
    // The same short line is parsed before and after the long one; two records then show that the
    // parser works on both sides of it.
    parse_line(small, "S", state, sink);
    parse_line(user(R"([{"type":"tool_result","tool_use_id":"c1","content":")" + big + R"("}])"), "S", state, sink);
    parse_line(small, "S", state, sink);
    ASSERT_EQ(sink.recs.size(), 2u);
    ASSERT_EQ(sink.contents.size(), 1u);
    EXPECT_EQ(sink.contents[0].kind, "tool_result");
    // The stored text is cut to 2048 bytes with the mark included: 2034 letters, 3 bytes for the
    // ellipsis and 11 for "[truncated]".
    EXPECT_EQ(sink.contents[0].text, std::string(2034, 'x') + "\xE2\x80\xA6[truncated]");
    // The call counts as answered even though its output was cut.
    EXPECT_TRUE(state.pending.empty());
}

// Lines of one file read in two passes give what one pass gives.
TEST(ClaudeParseLine, ResumedStateContinuesTheFile) {
    // Both calls come before both results, so most splits leave at least one call open between the
    // passes. One call leads to a pull-request link and the other to file content, which tests
    // both parts of a stored call, its tool name and its flag.
    const std::vector<std::string> lines = {
        assistant(
            R"({"id":"m1","model":"mx","usage":{"output_tokens":1},"content":[{"type":"tool_use","id":"c1","name":"Bash","input":{"command":"gh pr create"}}]})"),
        assistant(
            R"({"id":"m1","model":"mx","usage":{"output_tokens":2},"content":[{"type":"tool_use","id":"c2","name":"Read","input":{"file_path":"/a"}}]})"),
        user(R"([{"type":"tool_result","tool_use_id":"c1","content":"https://github.com/o/r/pull/9"}])"),
        user(R"([{"type":"tool_result","tool_use_id":"c2","content":"body"}])"),
    };
    // Session spans differ per sink; everything else must add up.
    auto records_only = [](std::vector<std::string> dumped) {
        // The spans go because each sink starts its own; sorting is needed since two dumps put
        // together are grouped differently from one. All four lines are readable, which matters
        // because skipped counts of two sinks would not add up to one line.
        std::erase_if(dumped, [](const std::string& l) { return l.starts_with("session"); });
        std::sort(dumped.begin(), dumped.end());
        return dumped;
    };
    // With capture off only the pull-request call is remembered, with capture on the Read call as
    // well, so the stored state differs between the two runs.
    for (bool capture : {false, true}) {
        records::Sink whole = records::Sink::make(kCutoff, kInstalled, capture);
        State one;
        for (const auto& l : lines) parse_line(l, "S", one, whole);
        const std::vector<std::string> want = records_only(dump(whole, one));
        // Split 0 and split 4 put all lines into one pass and leave the other empty; the three
        // between them cut the file in its middle.
        for (size_t split = 0; split <= lines.size(); ++split) {
            records::Sink first = records::Sink::make(kCutoff, kInstalled, capture);
            records::Sink second = records::Sink::make(kCutoff, kInstalled, capture);
            State s1;
            for (size_t i = 0; i < split; ++i) parse_line(lines[i], "S", s1, first);
            // The state goes through its JSON form, as between two real passes, so anything
            // to_json fails to write would be missing from the second half.
            State s2 = State::from_json(s1.to_json());
            for (size_t i = split; i < lines.size(); ++i) parse_line(lines[i], "S", s2, second);
            // An empty state is passed for the first half, because its open calls were handed on
            // to s2. Writing them here too would list a call as pending that the second half has
            // already answered.
            std::vector<std::string> got = records_only(dump(first, State{}));
            for (auto& l : records_only(dump(second, s2))) got.push_back(std::move(l));
            // The joined list is two sorted runs and has to be sorted again before it can equal
            // `want`.
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, want) << "capture " << capture << " split " << split;
        }
    }
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::claude
