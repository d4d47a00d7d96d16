/*
 * Feeds a Sink the way a parser does and checks what it keeps, then checks the free functions that
 * normalise times, hash lines and find pull request links. Most tests build a fresh sink with
 * sink_at, call its methods and read its containers directly. Whether an item is taken shows
 * twice, in the returned flag or container size and in the session it does or does not open, so a
 * refused record must leave no session behind. Times are compared as fixed-width UTC text, whose
 * alphabetical order is also their order in time.
 */
#include "collector/records/records.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include "common/sha256.hpp"
#include "support/local.hpp"
#include "support/sink_checks.hpp"

namespace ambrel::records {
namespace AMBREL_TEST_LOCAL {

// The cutoff limits sessions and usage, while the install time limits captured content. The
// defaults keep the two more than four months apart, so a test can cross one limit without
// touching the other.
Sink sink_at(const char* cutoff = "2025-01-01T00:00:00.000Z", const char* installed = "2025-05-20T00:00:00.000Z",
             bool capture = true) {
    return Sink::make(cutoff, installed, capture);
}

// The text must be a time that norm_ts accepts, because the optional is dereferenced without a
// check.
Times at(const char* ts) { return *norm_ts(ts); }

TEST(Records, NormAndMsTimes) {
    auto t = norm_ts("2025-01-02T03:04:05.123456+02:00");
    ASSERT_TRUE(t);
    // The offset is taken off, so 03:04 at +02:00 becomes 01:04 UTC, and the microseconds are cut
    // to .123 rather than rounded. The hour is the start of that UTC hour and has no fraction.
    EXPECT_EQ(t->ts, "2025-01-02T01:04:05.123Z");
    EXPECT_EQ(t->hour, "2025-01-02T01:00:00Z");
    EXPECT_FALSE(norm_ts("yesterday"));
    EXPECT_FALSE(norm_ts(""));
    // One millisecond before the epoch has to round down to 23:00 of the previous day; plain
    // division towards zero would put it into the first hour of 1970.
    auto m = ms_ts(-1);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->ts, "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(m->hour, "1969-12-31T23:00:00Z");
    // Both ends of the integer range lie millions of years away from any four-digit year, so they
    // give no time instead of an overflowed one.
    EXPECT_FALSE(ms_ts(INT64_MAX));
    EXPECT_FALSE(ms_ts(INT64_MIN));
}

TEST(Records, TouchWidensAndRespectsCutoff) {
    Sink s = sink_at("2025-03-01T00:00:00.000Z");
    // The cutoff is inclusive: one millisecond earlier is refused and opens no session, the exact
    // instant is taken.
    EXPECT_FALSE(s.touch("a", "2025-02-28T23:59:59.999Z"));
    EXPECT_TRUE(s.sessions.empty());
    EXPECT_TRUE(s.touch("a", "2025-03-01T00:00:00.000Z"));
    // The times arrive as 10:00, 09:00 and 11:00, so the second call has to move the start back
    // and the third the end forward.
    EXPECT_TRUE(s.touch("b", "2025-03-02T10:00:00.000Z"));
    EXPECT_TRUE(s.touch("b", "2025-03-02T09:00:00.000Z"));
    EXPECT_TRUE(s.touch("b", "2025-03-02T11:00:00.000Z"));
    EXPECT_EQ(s.sessions.at("b").started_at, "2025-03-02T09:00:00.000Z");
    EXPECT_EQ(s.sessions.at("b").last_activity_at, "2025-03-02T11:00:00.000Z");
}

TEST(Records, UsageRules) {
    Sink s = sink_at();
    const Times t = at("2025-06-01T10:00:00Z");
    // Neither a model made of blanks nor a call whose only count is reasoning makes a record, and
    // neither may open a session on the way.
    EXPECT_FALSE(s.usage("a", "k1", t, "   ", "api", {.input = 1, .output = 1}));
    EXPECT_FALSE(s.usage("a", "k2", t, "m", "api", {.reasoning = 500}));
    EXPECT_TRUE(s.sessions.empty());
    EXPECT_TRUE(s.usage("a", "k3", t, "\xC2\xA0 gpt \t", "api", {.input = -5, .output = 10, .reasoning = 20}));
    ASSERT_EQ(s.recs.size(), 1u);
    // The model is trimmed of Unicode white space, a negative count is 0 and
    // reasoning never exceeds the output it is part of.
    EXPECT_EQ(s.recs[0], (Rec{.key = "k3",
                              .session_id = "a",
                              .ts = t.ts,
                              .hour = "2025-06-01T10:00:00Z",
                              .model = "gpt",
                              .route = "api",
                              .output = 10,
                              .reasoning = 10,
                              .fp = ""}));
    EXPECT_EQ(s.sessions.at("a").started_at, t.ts);
}

// A record a parser built whole is taken under the same rules as a plain
// usage record, except that the model is kept as written.
TEST(Records, BuiltRecordRules) {
    // The three cache counters are fixed at negative values, so each case that is taken also
    // proves that they are raised to 0, without a column of their own in the table.
    auto built = [](const char* ts, const char* model, int64_t input, int64_t output, int64_t reasoning) {
        Rec r;
        r.key = "k";
        r.session_id = "a";
        const Times t = at(ts);
        r.ts = t.ts;
        r.hour = t.hour;
        r.model = model;
        r.input = input;
        r.output = output;
        r.cache_read = -1;
        r.cw5 = -2;
        r.cw1h = -3;
        r.reasoning = reasoning;
        return r;
    };
    struct Case {
        const char* name;
        Rec rec;
        bool taken;
        int64_t input, output, reasoning;
    } cases[] = {
        {"plain", built("2025-06-01T10:00:00Z", "m", 5, 7, 3), true, 5, 7, 3},
        {"all zero is still a record", built("2025-06-01T10:00:00Z", "m", 0, 0, 0), true, 0, 0, 0},
        {"blank model kept as written", built("2025-06-01T10:00:00Z", " ", 1, 1, 0), true, 1, 1, 0},
        {"negative counters", built("2025-06-01T10:00:00Z", "m", -5, -7, -1), true, 0, 0, 0},
        {"reasoning capped at output", built("2025-06-01T10:00:00Z", "m", 1, 4, 9), true, 1, 4, 4},
        {"no model", built("2025-06-01T10:00:00Z", "", 1, 1, 0), false, 0, 0, 0},
        {"before the cutoff", built("2024-12-31T23:59:59.999Z", "m", 1, 1, 0), false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        Sink s = sink_at();
        EXPECT_EQ(s.add_record(c.rec), c.taken) << c.name;
        EXPECT_EQ(s.touched("a"), c.taken) << c.name;
        ASSERT_EQ(s.recs.size(), c.taken ? 1u : 0u) << c.name;
        // For a refused record the expected counters in the table are placeholders, and there is
        // no stored record to compare.
        if (!c.taken) continue;
        const Rec& r = s.recs.front();
        EXPECT_EQ(std::tie(r.input, r.output, r.reasoning), std::tie(c.input, c.output, c.reasoning)) << c.name;
        EXPECT_EQ(std::tie(r.cache_read, r.cw5, r.cw1h), std::make_tuple(0, 0, 0)) << c.name;
        EXPECT_EQ(r.model, c.rec.model) << c.name;
        EXPECT_EQ(s.sessions.at("a").started_at, r.ts) << c.name;
    }
}

TEST(Records, LinksResetsAndSkippedLines) {
    Sink s = sink_at();
    s.add_pr(Pr{"a", "https://github.com/o/r/pull/1", "github", 1, "strong"});
    // The reset comes after the link of the same session and must not remove it: the sink just
    // notes the ids to reset, in call order.
    s.reset_session("a");
    s.reset_session("b");
    ASSERT_EQ(s.prs.size(), 1u);
    EXPECT_EQ(s.prs.front().url, "https://github.com/o/r/pull/1");
    EXPECT_EQ(s.reset, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(s.touched("a"));  // neither a link nor a reset makes a session
    // Lines of ASCII white space are not counted as skipped, but the no-break space further down
    // is, although line_hash treats that character as white space.
    for (const char* line : {"", " ", "\t\r\n"}) s.unreadable_line(line);
    EXPECT_EQ(s.skipped_lines(), 0u);
    for (const char* line : {"x", " [1] ", "\xC2\xA0"}) s.unreadable_line(line);
    EXPECT_EQ(s.skipped_lines(), 3u);
}

TEST(Records, ContentWindowAndCaps) {
    // Prompts and assistant text reach back 14 days before the install time, from 2025-05-20 to
    // 2025-05-06T00:00 inclusive. The tool result one millisecond before the install time is
    // refused, while a tool call and file content at that exact instant are taken.
    struct Case {
        const char* ts;
        const char* kind;
        bool taken;
    } cases[] = {
        {"2025-05-19T23:59:59.999Z", "tool_result", false}, {"2025-05-07T00:00:00.000Z", "user_prompt", true},
        {"2025-05-05T23:59:59.999Z", "user_prompt", false}, {"2025-05-06T00:00:00.000Z", "assistant_text", true},
        {"2025-05-20T00:00:00.000Z", "tool_call", true},    {"2025-05-20T00:00:00.000Z", "file_content", true},
    };
    for (const auto& c : cases) {
        Sink s = sink_at();
        s.add_content("a", "key", c.ts, c.kind, std::nullopt, "hello");
        EXPECT_EQ(s.contents.size(), c.taken ? 1u : 0u) << c.ts << " " << c.kind;
    }
    // With capture off, even a prompt well inside the window is dropped.
    Sink off = sink_at("2025-01-01T00:00:00.000Z", "2025-05-20T00:00:00.000Z", false);
    off.add_content("a", "k", "2025-06-01T00:00:00.000Z", "user_prompt", std::nullopt, "hi");
    EXPECT_TRUE(off.contents.empty());

    Sink s = sink_at();
    const char* ts = "2025-06-01T00:00:00.000Z";
    s.add_content("a", "blank", ts, "user_prompt", std::nullopt, "  \n\n ");
    EXPECT_TRUE(s.contents.empty());
    // The limit includes the marker, which is 14 bytes long: 3 for the ellipsis and 11 for the
    // word in brackets. 70000 bytes therefore keep 65536 - 14 = 65522 bytes of text, and a text of
    // exactly 65536 bytes stays whole.
    s.add_content("a", "long", ts, "user_prompt", std::nullopt, std::string(70000, 'x'));
    s.add_content("a", "exact", ts, "user_prompt", std::nullopt, std::string(65536, 'x'));
    s.add_content("a", "call", ts, "tool_call", std::string("Bash"), std::string(3000, 'y'));
    // Tool items are limited to 2048 bytes, which leaves 2034 for text. Here the two-byte
    // character occupies bytes 2033 and 2034 counted from zero, so a cut at 2034 would split it
    // and the text has to stop at 2033.
    std::string multi = std::string(2033, 'z') + "\xC3\xA9" + std::string(965, 'z');
    s.add_content("a", "multi", ts, "tool_result", std::nullopt, multi);
    ASSERT_EQ(s.contents.size(), 4u);
    EXPECT_EQ(s.contents[0].text.size(), 65536u);
    EXPECT_EQ(s.contents[0].text.substr(65522), "\xE2\x80\xA6[truncated]");
    EXPECT_EQ(s.contents[1].text, std::string(65536, 'x'));
    EXPECT_EQ(s.contents[2].text, std::string(2034, 'y') + "\xE2\x80\xA6[truncated]");
    EXPECT_EQ(s.contents[2].tool_name, std::optional<std::string>("Bash"));
    EXPECT_EQ(s.contents[3].text, std::string(2033, 'z') + "\xE2\x80\xA6[truncated]");
    EXPECT_EQ(s.contents[0].item_id.size(), 64u);
}

TEST(Records, LineHashAndAiText) {
    // Runs of white space become one space and both ends are trimmed, so indentation and a
    // carriage return left from a CRLF ending do not change the hash.
    EXPECT_EQ(line_hash("   int  x =\t1;\r"), line_hash("int x = 1;"));
    // The literal is split because a hex escape takes in every hex digit that follows, and the
    // letter b is one.
    EXPECT_EQ(line_hash("a\xE2\x80\x83"
                        "b"),
              line_hash("a b"));  // em space
    // A line with nothing but white space has no hash at all, rather than the hash of an empty
    // text.
    EXPECT_FALSE(line_hash(" \t\r\xC2\xA0"));
    // First 12 bytes of SHA-256("abc").
    EXPECT_EQ(line_hash("abc"), std::optional<std::string>("ba7816bf8f01cfea414140de"));
    // A line already in its joined form is hashed as it is; any other white
    // space (also next to non-ASCII text) makes it be joined first.
    const std::vector<std::pair<std::string, std::string>> joined = {
        {"a b", "a b"},
        {" a b", "a b"},
        {"a b ", "a b"},
        {"a  b", "a b"},
        {"a\tb", "a b"},
        {"a\x0B\x0C b", "a b"},
        {"\xC2\xA9 \xC2\xA0x", "\xC2\xA9 x"},                                   // (c) kept, no-break space joined
        {"\xE3\x83\x86\xE3\x80\x80\xE3\x83\x86", "\xE3\x83\x86 \xE3\x83\x86"},  // ideographic space
        {"x\xE2\x80\xAFy\xE2\x81\x9F", "x y"},
        {"\xE1\x9A\x80"
         "a",
         "a"},
        {"\xE2\x80\x8B", "\xE2\x80\x8B"},  // zero-width space is no white space
    };
    // Twelve digest bytes give 24 hex digits.
    for (const auto& [line, want] : joined) EXPECT_EQ(line_hash(line), hex(sha256(want).data(), 12)) << line;
    Sink s = sink_at();
    auto texts = [](const AiLines& session) {
        std::vector<std::string> out;
        for (const LineHash& h : session.hashes) out.emplace_back(h.text());
        return out;
    };
    // The empty line between the two adds no hash, while the repeated line in the next call is
    // kept twice: the sink does not remove duplicates.
    s.add_ai_text("a", "one\n\ntwo\n");
    s.add_ai_text("a", "same\nsame");
    // Another session in between: each keeps its own hashes, in order.
    s.add_ai_text("b", "  \nother");
    // Back in session "a" after "b", the hash must join the existing entry for "a" instead of
    // starting a third one.
    s.add_ai_text("a", "last");
    ASSERT_EQ(s.ai_lines.size(), 2u);
    EXPECT_EQ(s.ai_lines[0].session_id, "a");
    EXPECT_EQ(texts(s.ai_lines[0]), (std::vector<std::string>{*line_hash("one"), *line_hash("two"), *line_hash("same"),
                                                              *line_hash("same"), *line_hash("last")}));
    EXPECT_EQ(s.ai_lines[1].session_id, "b");
    EXPECT_EQ(texts(s.ai_lines[1]), std::vector<std::string>{*line_hash("other")});
}

TEST(Records, PullRequestUrls) {
    // Seven links give five results: the repeated one counts once, and the last is dropped because
    // its 20-digit number does not fit a signed 64-bit integer.
    auto urls = pr_urls(
        "see https://github.com/o/r/pull/9 and https://github.com/o/r/pull/9 then "
        "https://gitlab.com/g/p/-/merge_requests/7, https://bitbucket.org/w/r/pull-requests/3 "
        "https://dev.azure.com/o/p/_git/r/pullrequest/5 https://git.example.com/o/r/pull/12 "
        "https://github.com/o/r/pull/12345678901234567890");
    ASSERT_EQ(urls.size(), 5u);
    EXPECT_EQ(urls[0].host, "github");
    EXPECT_EQ(urls[0].number, 9);
    EXPECT_EQ(urls[1].host, "gitlab");
    EXPECT_EQ(urls[1].number, 7);
    // The comma that follows the link in the text is not part of it.
    EXPECT_EQ(urls[1].url, "https://gitlab.com/g/p/-/merge_requests/7");
    EXPECT_EQ(urls[2].host, "bitbucket");
    EXPECT_EQ(urls[3].host, "azure");
    EXPECT_EQ(urls[4].host, "other");
    // Two different links leave it open which one was meant, so there is no result.
    EXPECT_FALSE(exact_pr("s", "https://github.com/o/r/pull/1 https://github.com/o/r/pull/2"));
    auto one = exact_pr("s", "Created https://github.com/o/r/pull/42\n");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->evidence, "exact");
    EXPECT_EQ(one->number, 42);
}

TEST(Records, PullRequestCommands) {
    // The words may be separated by any run of white space, including a tab or a no-break space,
    // and may follow another command. They must match whole: "ghx" and "created" do not count.
    struct Case {
        const char* cmd;
        bool create;
    } cases[] = {
        {"gh pr create --fill", true}, {"cd x && gh  pr\tcreate", true},
        {"glab mr create", true},      {"az repos pr create", true},
        {"tea pull create", true},     {"tea pulls create", true},
        {"bb pr create", true},        {"gh pr list", false},
        {"ghx pr create", false},      {"gh pr created", false},
        {"gh\xC2\xA0pr create", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_pr_create(c.cmd), c.create) << c.cmd;
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::records
