#include "collector/insights/transcript.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "support/local.hpp"
#include "support/testutil.hpp"

namespace ambrel::transcript {
namespace AMBREL_TEST_LOCAL {

namespace fs = std::filesystem;

std::string compressed(std::string_view bytes) {
    std::string out(ZSTD_compressBound(bytes.size()), '\0');
    const size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3);
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(n);
    return out;
}

std::vector<std::string> all_lines(const fs::path& path, bool* failed = nullptr) {
    auto lines = Lines::open(path);
    EXPECT_TRUE(lines.ok()) << lines.error().message;
    std::vector<std::string> out;
    if (!lines.ok()) return out;
    while (auto line = lines->next()) out.emplace_back(*line);
    if (failed) *failed = lines->failed();
    return out;
}

using Strings = std::vector<std::string>;

TEST(TranscriptLines, PlainAndCompressedGiveTheSameLines) {
    test::TempDir dir;
    struct Case {
        const char* label;
        std::string bytes;
        Strings lines;
    };
    const std::string wide(300'000, 'w');  // longer than the read buffer
    const std::vector<Case> cases = {
        {"empty file", "", {}},
        {"last line without a line feed", "a\nb", {"a", "b"}},
        {"final line feed adds no line", "a\nb\n", {"a", "b"}},
        {"empty lines and a carriage return stay", "\nx\r\n\n", {"", "x\r", ""}},
        {"a line wider than the buffer, between others", "a\n" + wide + "\nb\n", {"a", wide, "b"}},
        {"a wide last line without a line feed", "a\n" + wide, {"a", wide}},
        {"bytes that are not UTF-8", "\xff\xfe\n", {"\xff\xfe"}},
    };
    for (const Case& c : cases) {
        test::write_file(dir / "log.jsonl", c.bytes);
        test::write_file(dir / "log.jsonl.zst", compressed(c.bytes));
        EXPECT_EQ(all_lines(dir / "log.jsonl"), c.lines) << c.label;
        EXPECT_EQ(all_lines(dir / "log.jsonl.zst"), c.lines) << c.label << " (zstd)";
    }
}

TEST(TranscriptLines, AnOverlongLineIsPassedOverWhole) {
    test::TempDir dir;
    const std::string huge(Lines::kMaxLine + 10, 'h');
    test::write_file(dir / "log.jsonl", "first\n" + huge + "\nafter\n" + huge);
    EXPECT_EQ(all_lines(dir / "log.jsonl"), (Strings{"first", "after"}));
}

TEST(TranscriptLines, DamagedCompressedDataEndsTheLinesAtTheError) {
    test::TempDir dir;
    std::string body;
    for (int i = 0; i < 20'000; ++i) body += "line " + std::to_string(i) + " of some compressible text\n";
    const std::string whole = compressed(body);
    // Cut inside the frame: the lines decoded before the cut come, then none.
    test::write_file(dir / "cut.jsonl.zst", whole.substr(0, whole.size() / 2));
    bool failed = false;
    const Strings lines = all_lines(dir / "cut.jsonl.zst", &failed);
    EXPECT_TRUE(failed);
    ASSERT_FALSE(lines.empty());
    EXPECT_LT(lines.size(), 20'000u);
    EXPECT_EQ(lines.front(), "line 0 of some compressible text");
    for (size_t i = 0; i < lines.size(); ++i)
        ASSERT_EQ(lines[i], "line " + std::to_string(i) + " of some compressible text");
    // Not zstd at all.
    test::write_file(dir / "plain.jsonl.zst", "{\"a\":1}\n");
    EXPECT_TRUE(all_lines(dir / "plain.jsonl.zst", &failed).empty());
    EXPECT_TRUE(failed);
}

TEST(TranscriptLines, OpenFailsForWhatIsNoReadableFile) {
    test::TempDir dir;
    EXPECT_FALSE(Lines::open(dir / "missing.jsonl").ok());
    fs::create_directories(dir / "folder.jsonl");
    EXPECT_FALSE(Lines::open(dir / "folder.jsonl").ok());
    test::write_file(dir / "target.jsonl", "x\n");
    fs::create_symlink(dir / "target.jsonl", dir / "link.jsonl");
    EXPECT_FALSE(Lines::open(dir / "link.jsonl").ok());
}

TEST(TranscriptTail, NewestFirstWithinTheLastMebibyte) {
    test::TempDir dir;
    test::write_file(dir / "small.jsonl", "one\ntwo\nthree\n");
    EXPECT_EQ(tail_lines(dir / "small.jsonl").lines, (std::vector<std::string_view>{"", "three", "two", "one"}));

    // Longer than the tail: it starts inside the run of "x", which is cut and
    // dropped, and what lies before it is not read.
    test::write_file(dir / "big.jsonl", "head\nold-line\n" + std::string(1'048'576, 'x') + "\nnew\n");
    EXPECT_EQ(tail_lines(dir / "big.jsonl").lines, (std::vector<std::string_view>{"", "new"}));

    EXPECT_TRUE(tail_lines(dir / "missing.jsonl").lines.empty());
}

TEST(TranscriptText, OneLine) {
    struct Case {
        std::string text;
        size_t n;
        std::string want;
    };
    const std::string eighty(80, 'a');
    const std::string hundred = std::string(50, 'b') + "\n" + std::string(49, 'c');
    const std::vector<Case> cases = {
        {"  a \t b\n\nc  ", 80, "a b c"},
        {"", 80, ""},
        {" \n ", 80, ""},
        {eighty, 80, eighty},
        {eighty + " ", 80, eighty},
        {eighty + "z", 80, eighty + "\xE2\x80\xA6"},
        {eighty + " z", 80, eighty + "\xE2\x80\xA6"},
        {hundred, 80, std::string(50, 'b') + " " + std::string(29, 'c') + "\xE2\x80\xA6"},
        // Characters, not bytes; U+3000 is white space too.
        {"\xC3\xA9\xC3\xA9\xE3\x80\x80\xC3\xA9", 3, "\xC3\xA9\xC3\xA9 \xE2\x80\xA6"},
        {"\xC3\xA9\xC3\xA9\xC3\xA9", 3, "\xC3\xA9\xC3\xA9\xC3\xA9"},
    };
    for (const Case& c : cases) EXPECT_EQ(one_line(c.text, c.n), c.want) << c.text;
}

TEST(TranscriptText, PromptText) {
    struct Case {
        const char* text;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {"  fix the bug \n", "fix the bug"},
        {"", std::nullopt},
        {" \t\n", std::nullopt},
        {"<command-name>/clear</command-name>", std::nullopt},
        {"  <system-reminder>", std::nullopt},
        {"Caveat: the messages below", std::nullopt},
        {"caveat: lower case is a prompt", "caveat: lower case is a prompt"},
        {"a <tag> inside", "a <tag> inside"},
    };
    for (const Case& c : cases) EXPECT_EQ(prompt_text(c.text), c.want) << c.text;
}

std::optional<int64_t> time_of(const std::string& json_text) {
    std::optional<int64_t> out;
    const bool parsed = json::with_document(json_text, [&](const json::element& root) { out = timestamp_ms(root); });
    EXPECT_TRUE(parsed) << json_text;
    return out;
}

TEST(TranscriptText, TimestampMs) {
    struct Case {
        const char* json;
        std::optional<int64_t> want;
    };
    const std::vector<Case> cases = {
        {R"({"timestamp":"2024-05-01T10:15:00.123Z"})", 1714558500123},
        {R"({"timestamp":"2024-05-01T12:15:00.123+02:00"})", 1714558500123},
        {R"({"timestamp":1714558500123})", 1714558500123},
        {R"({"timestamp":-5})", -5},
        {R"({"timestamp":18446744073709551615})", std::nullopt},
        {R"({"timestamp":1.5})", std::nullopt},
        {R"({"timestamp":"yesterday"})", std::nullopt},
        {R"({"timestamp":null})", std::nullopt},
        {R"({"time":1})", std::nullopt},
        {R"([1])", std::nullopt},
        {R"({"timestamp":1,"timestamp":"2024-05-01T10:15:00Z"})", 1714558500000},
    };
    for (const Case& c : cases) EXPECT_EQ(time_of(c.json), c.want) << c.json;
}

std::string claude_user(const std::string& content, bool meta = false) {
    return std::string(R"({"type":"user",)") + (meta ? R"("isMeta":true,)" : "") +
           R"("message":{"role":"user","content":)" + content + "}}\n";
}

TEST(TranscriptPrompt, ClaudeCodeTakesTheFirstUsableMessageText) {
    test::TempDir dir;
    struct Case {
        const char* label;
        std::string log;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {"tool text first, then the user's",
         claude_user(R"("<command-name>x</command-name>")") + claude_user(R"("  make it faster ")"), "make it faster"},
        {"a caveat is passed over", claude_user(R"("Caveat: generated")") + claude_user(R"("hello")"), "hello"},
        {"a meta line is passed over", claude_user(R"("meta text")", true) + claude_user(R"("real")"), "real"},
        {"an assistant text before any user text",
         R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"x"},{"type":"text","text":"I will look"}]}})"
         "\n" +
             claude_user(R"("later")"),
         "I will look"},
        {"the first usable block of an array",
         claude_user(R"([{"type":"image"},{"type":"text","text":" "},{"type":"text","text":"second block"}])"),
         "second block"},
        {"lines that are not JSON are passed over", "not json\n" + claude_user(R"("ok")"), "ok"},
        {"nothing usable", claude_user(R"("<x>")") + claude_user("42"), std::nullopt},
    };
    for (const Case& c : cases) {
        test::write_file(dir / "log.jsonl", c.log);
        EXPECT_EQ(first_prompt(dir / "log.jsonl", claude_prompt), c.want) << c.label;
    }
    EXPECT_EQ(first_prompt(dir / "missing.jsonl", claude_prompt), std::nullopt);
}

TEST(TranscriptPrompt, OnlyTheFirst400LinesAreLookedAt) {
    test::TempDir dir;
    std::string log;
    for (int i = 0; i < 399; ++i) log += (i % 2 ? "garbage\n" : claude_user(R"("<x>")"));
    const std::string prompt = R"({"type":"event_msg","payload":{"type":"user_message","message":"found"}})"
                               "\n";
    test::write_file(dir / "at400.jsonl", log + prompt);
    EXPECT_EQ(first_prompt(dir / "at400.jsonl", codex_prompt), "found");
    test::write_file(dir / "at401.jsonl", log + "{}\n" + prompt);
    EXPECT_EQ(first_prompt(dir / "at401.jsonl", codex_prompt), std::nullopt);
    // Read through zstd as well.
    test::write_file(dir / "at400.jsonl.zst", compressed(log + prompt));
    EXPECT_EQ(first_prompt(dir / "at400.jsonl.zst", codex_prompt), "found");
}

TEST(TranscriptPrompt, CodexTakesUserMessageEventsOnly) {
    struct Case {
        const char* json;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {R"({"type":"event_msg","payload":{"type":"user_message","message":" do it "}})", "do it"},
        {R"({"type":"event_msg","payload":{"type":"agent_message","message":"no"}})", std::nullopt},
        {R"({"type":"response_item","payload":{"type":"user_message","message":"no"}})", std::nullopt},
        {R"({"type":"event_msg","payload":{"type":"user_message","message":"<env>"}})", std::nullopt},
        {R"({"type":"event_msg","payload":{"type":"user_message","message":7}})", std::nullopt},
        {R"({"type":"event_msg"})", std::nullopt},
    };
    for (const Case& c : cases) {
        std::optional<std::string> got;
        json::with_document(std::string(c.json), [&](const json::element& root) { got = codex_prompt(root); });
        EXPECT_EQ(got, c.want) << c.json;
    }
}

TEST(TranscriptThreadNames, LaterLinesAndHomesWin) {
    test::TempDir dir;
    test::write_file(dir / "a" / "session_index.jsonl", R"({"id":"t1","thread_name":"first"})"
                                                        "\n"
                                                        R"({"id":"t2","thread_name":"  "})"
                                                        "\n"
                                                        "not json\n"
                                                        R"({"id":"t3","thread_name":" kept as written "})"
                                                        "\n"
                                                        R"({"id":"t1","thread_name":"renamed"})"
                                                        "\n"
                                                        R"({"id":4,"thread_name":"no id"})");
    test::write_file(dir / "b" / "session_index.jsonl", R"({"id":"t3","thread_name":"from b"})"
                                                        "\n");
    fs::create_directories(dir / "c");  // no index file
    const ThreadNames names = codex_thread_names({dir / "a", dir / "c", dir / "b"});
    EXPECT_EQ(names, (ThreadNames{{"t1", "renamed"}, {"t3", "from b"}}));
    EXPECT_EQ(codex_thread_names({dir / "a"}).at("t3"), " kept as written ");
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::transcript
