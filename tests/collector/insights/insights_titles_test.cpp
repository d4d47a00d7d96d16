#include "collector/insights/insights_titles.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <thread>
#include <vector>

#include "collector/store.hpp"
#include "support/local.hpp"
#include "support/store_test.hpp"
#include "support/testutil.hpp"

namespace ambrel::insights {
namespace AMBREL_TEST_LOCAL {

namespace fs = std::filesystem;

std::string compressed(std::string_view bytes) {
    std::string out(ZSTD_compressBound(bytes.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3));
    return out;
}

std::string line(const std::string& json) { return json + "\n"; }
std::string user(const std::string& text) {
    return line(R"({"type":"user","message":{"role":"user","content":")" + text + R"("}})");
}
std::string custom_title(const std::string& text) {
    return line(R"({"type":"custom-title","customTitle":")" + text + R"(","sessionId":"s"})");
}
std::string ai_title(const std::string& text) { return line(R"({"type":"ai-title","aiTitle":")" + text + R"("})"); }
// A summary of the conversation that ends at the log entry `leaf` ("" for
// none: no leafUuid member).
std::string summary(const std::string& text, const std::string& leaf = "u1", const std::string& type = "summary") {
    const std::string leaf_member = leaf.empty() ? "" : R"(,"leafUuid":")" + leaf + R"(")";
    return line(R"({"type":")" + type + R"(","summary":")" + text + R"(")" + leaf_member + "}");
}
// A log entry with an id and no text a title could take.
std::string entry(const std::string& uuid) {
    return line(R"({"type":"assistant","uuid":")" + uuid + R"(","message":{"content":[]}})");
}
std::string codex_user(const std::string& text) {
    return line(R"({"type":"event_msg","payload":{"type":"user_message","message":")" + text + R"("}})");
}

const transcript::ThreadNames kNoNames;

class TitlesTest : public ::testing::Test {
protected:
    std::optional<std::string> claude(const std::string& log, const std::string& rel = "projects/p/s.jsonl") {
        test::write_file(dir / rel, log);
        return titles.get("claude_code", "s", dir / rel, kNoNames);
    }

    test::TempDir dir;
    Titles titles;
};

TEST_F(TitlesTest, ClaudeCodeTitlePrecedence) {
    const std::string filler = std::string(1'048'576, 'f') + "\n";
    const std::string hundred = std::string(60, 'a') + "\\n" + std::string(39, 'b');
    struct Case {
        const char* label;
        std::string log;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {"an older custom title wins over a newer AI title", user("first") + custom_title("Custom") + ai_title("AI"),
         "Custom"},
        {"the newer of two AI titles", ai_title("old") + ai_title("new") + user("x"), "new"},
        {"an AI title wins over a newer summary", ai_title("AI") + summary("Sum"), "AI"},
        {"a summary whose type is not summary is passed over",
         user("prompt") + entry("u1") + summary("Sum", "u1", "other"), "prompt"},
        {"a summary", entry("u1") + summary("Sum") + summary("Newer sum"), "Newer sum"},
        // Claude Code writes summaries of other sessions into a new log: a
        // summary is the session's own only when its leaf is an entry of it.
        {"a summary of another session is passed over",
         user("create a TODO app") + entry("u1") + summary("Empty Repo Setup", "u7"), "create a TODO app"},
        {"the session's own summary wins over a newer foreign one",
         entry("u1") + summary("Own") + summary("Foreign", "u7"), "Own"},
        {"a summary without a leaf is passed over", user("prompt") + summary("Sum", ""), "prompt"},
        {"a line that names the leaf only as its parent is not it",
         user("prompt") + line(R"({"type":"user","parentUuid":"u1","uuid":"u2"})") + summary("Sum"), "prompt"},
        {"the leaf may lie before the last MiB", entry("u1") + filler + summary("Own, far back"), "Own, far back"},
        {"a blank custom title is passed over", ai_title("AI") + custom_title("  "), "AI"},
        {"a custom title before the last MiB is not seen", user("the prompt") + custom_title("Custom") + filler,
         "the prompt"},
        {"... nor an AI title there, but one in the tail is",
         ai_title("early") + filler + entry("u1") + summary("late"), "late"},
        {"a long title is cut to 80 characters on one line", custom_title(hundred),
         std::string(60, 'a') + " " + std::string(19, 'b') + "\xE2\x80\xA6"},
        {"80 characters stay as they are", ai_title(std::string(80, 'z')), std::string(80, 'z')},
        {"text the tool inserted is passed over",
         user("<command-name>/init</command-name>") + user("Caveat: local") + user("real prompt"), "real prompt"},
        {"an assistant text before any user text",
         line(R"({"type":"assistant","message":{"content":[{"type":"text","text":"I start"}]}})") + user("later"),
         "I start"},
        {"secrets are redacted", user("deploy with sk-ant-" + std::string(30, 'k')),
         "deploy with [REDACTED:anthropic_key]"},
        {"no title at all", user("<x>"), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(claude(c.log), c.want) << c.label;
}

TEST_F(TitlesTest, SubAgentTakesItsTaskDescription) {
    const std::string rel = "projects/p/s/subagents/agent-x.jsonl";
    test::write_file(dir / "projects/p/s/subagents/agent-x.meta.json", R"({"description":"Find the tests"})");
    EXPECT_EQ(claude(user("a different prompt") + custom_title("ignored"), rel), "Find the tests");
    // Without a usable description: the first prompt, never the recorded titles.
    test::write_file(dir / "projects/p/s/subagents/agent-y.meta.json", R"({"description":" "})");
    EXPECT_EQ(claude(custom_title("ignored") + user("its prompt"), "projects/p/s/subagents/agent-y.jsonl"),
              "its prompt");
    EXPECT_EQ(claude(user("deeper"), "projects/p/s/subagents/more/agent-z.jsonl"), "deeper");
}

TEST_F(TitlesTest, CodexThreadNameElseFirstUserMessage) {
    test::write_file(dir / "r1.jsonl", codex_user("<environment>") + codex_user("write the parser"));
    const transcript::ThreadNames names{{"id-1", "Parser work"}};
    EXPECT_EQ(titles.get("codex", "id-1", dir / "r1.jsonl", names), "Parser work");
    EXPECT_EQ(titles.get("codex", "id-2", dir / "r1.jsonl", names), "Parser work") << "cached by file";
    Titles fresh;
    EXPECT_EQ(fresh.get("codex", "id-2", dir / "r1.jsonl", names), "write the parser");

    std::string late;
    for (int i = 0; i < 400; ++i)
        late += line(R"({"type":"event_msg","payload":{"type":"agent_message","message":"m"}})");
    test::write_file(dir / "r2.jsonl", late + codex_user("too late"));
    EXPECT_EQ(fresh.get("codex", "id-3", dir / "r2.jsonl", names), std::nullopt);

    test::write_file(dir / "r3.jsonl.zst", compressed(codex_user("zipped prompt")));
    EXPECT_EQ(fresh.get("codex", "id-4", dir / "r3.jsonl.zst", names), "zipped prompt");
    test::write_file(dir / "chat.json", codex_user("not for this tool"));
    EXPECT_EQ(fresh.get("gemini_cli", "g", dir / "chat.json", names), std::nullopt);
}

TEST_F(TitlesTest, CacheFollowsTheFilesSizeAndTime) {
    const fs::path log = dir / "r.jsonl";
    test::write_file(log, codex_user("one"));
    test::set_mtime(log, 1'700'000'000);
    transcript::ThreadNames names;
    EXPECT_EQ(titles.get("codex", "t", log, names), "one");
    // A rename of the thread does not show while the log is unchanged.
    names["t"] = "Renamed";
    EXPECT_EQ(titles.get("codex", "t", log, names), "one");
    // Same size, another time.
    test::write_file(log, codex_user("two"));
    test::set_mtime(log, 1'700'000'000);
    EXPECT_EQ(titles.get("codex", "t", log, names), "one") << "same size and time: the cached title";
    test::set_mtime(log, 1'700'000'001);
    EXPECT_EQ(titles.get("codex", "t", log, names), "Renamed");
    // Another size, the same time.
    names.clear();
    test::write_file(log, codex_user("three!"));
    test::set_mtime(log, 1'700'000'001);
    EXPECT_EQ(titles.get("codex", "t", log, names), "three!");
    // A deleted log has no title and leaves nothing cached.
    fs::remove(log);
    EXPECT_EQ(titles.get("codex", "t", log, names), std::nullopt);
    test::write_file(log, codex_user("three?"));
    test::set_mtime(log, 1'700'000'001);
    EXPECT_EQ(titles.get("codex", "t", log, names), "three!") << "the entry from before the deletion";
}

TEST_F(TitlesTest, NoTitleIsCachedLikeAnyOther) {
    const fs::path log = dir / "projects/p/s.jsonl";
    test::write_file(log, user("<x>"));
    test::set_mtime(log, 1'700'000'000);
    EXPECT_EQ(titles.get("claude_code", "s", log, kNoNames), std::nullopt);
    test::write_file(log, user("<y>"));  // same size
    test::set_mtime(log, 1'700'000'000);
    EXPECT_EQ(titles.get("claude_code", "s", log, kNoNames), std::nullopt);
    test::write_file(log, user("new prompt"));
    EXPECT_EQ(titles.get("claude_code", "s", log, kNoNames), "new prompt");
}

TEST_F(TitlesTest, ThreadsShareTheCache) {
    std::vector<fs::path> logs;
    for (int i = 0; i < 8; ++i) {
        logs.push_back(dir / ("projects/p/s" + std::to_string(i) + ".jsonl"));
        test::write_file(logs.back(), user("prompt " + std::to_string(i)));
    }
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round)
                for (size_t i = 0; i < logs.size(); ++i)
                    if (titles.get("claude_code", "s", logs[i], kNoNames) != "prompt " + std::to_string(i)) ++wrong[t];
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// The index over a store's files table.
class IndexTest : public test::StoreTest {
protected:
    void file(const std::string& tool, const std::string& path) {
        auto st = db.prepare("INSERT OR REPLACE INTO files(path, tool) VALUES(?1, ?2)");
        ASSERT_TRUE(st.ok());
        st->bind(1, path).bind(2, tool);
        ASSERT_TRUE(st->run().ok());
    }
};

TEST_F(IndexTest, SessionsFindTheirLogs) {
    const std::string id = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
    file("claude_code", "/h/.claude/projects/-w-app/abc.jsonl");
    file("claude_code", "/h/.claude/projects/-w-app/abc/subagents/agent-1.jsonl");
    file("claude_code", "/h/.claude/notes.jsonl");  // not a session log
    file("codex", "/h/.codex/sessions/2025/01/01/rollout-2025-01-01T10-00-00-" + id + ".jsonl");
    file("codex", "/h/.codex/archived/rollout-2025-01-01T10-00-00-" + id + ".jsonl.zst");  // later row wins
    file("codex", "/h/.codex/sessions/short-name.jsonl");
    file("gemini_cli", "/h/.gemini/tmp/x/chats/session-2025.json");
    file("opencode", "/h/x/.hidden");
    file("copilot", "/h/x/\xff.json");  // not UTF-8: no id
    const SessionPaths paths = session_paths(db);
    const SessionPaths want = {
        {"claude_code",
         {{"abc", "/h/.claude/projects/-w-app/abc.jsonl"},
          {"abc:agent-1", "/h/.claude/projects/-w-app/abc/subagents/agent-1.jsonl"}}},
        {"codex",
         {{id, "/h/.codex/archived/rollout-2025-01-01T10-00-00-" + id + ".jsonl.zst"},
          {"short-name", "/h/.codex/sessions/short-name.jsonl"}}},
        {"gemini_cli", {{"session-2025", "/h/.gemini/tmp/x/chats/session-2025.json"}}},
        {"opencode", {{"", "/h/x/.hidden"}}},
    };
    EXPECT_EQ(paths, want);
}

TEST_F(IndexTest, TheIndexTitlesThroughTheCache) {
    const std::string id = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
    const fs::path rollout = dir / ("codex/sessions/rollout-2025-01-01T10-00-00-" + id + ".jsonl.zst");
    test::write_file(rollout, compressed(codex_user("from the log")));
    file("codex", rollout.string());
    test::write_file(dir / "codex/session_index.jsonl", line(R"({"id":"other","thread_name":"Other"})"));
    Titles titles;
    const TranscriptIndex index = transcript_index(db, {dir / "codex"}, titles);
    ASSERT_NE(index.path("codex", id), nullptr);
    EXPECT_EQ(index.title("codex", id), "from the log");
    EXPECT_EQ(index.title("codex", "other"), std::nullopt) << "no log known";
    EXPECT_EQ(index.title("claude_code", id), std::nullopt);
    EXPECT_EQ(index.thread_names().size(), 1u);
}

TEST_F(IndexTest, AStoreWithoutTheTableGivesNoPaths) {
    ASSERT_TRUE(db.exec("DROP TABLE files").ok());
    EXPECT_TRUE(session_paths(db).empty());
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::insights
