#include "collector/tools/adapter.hpp"
#include "support/local.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ambrel {

void PrintTo(FileKind kind, std::ostream* out) {
    static constexpr const char* kNames[] = {"None", "Lines", "ZstdLines", "WholeJson", "Database"};
    *out << kNames[static_cast<size_t>(kind)];
}

namespace adapter {
namespace AMBREL_TEST_LOCAL {

constexpr const char* kCutoff = "2025-01-01T00:00:00.000Z";

records::Sink fresh() { return records::Sink::make(kCutoff, kCutoff, false); }

TEST(Adapters, OnePerReadToolInToolOrder) {
    std::vector<Tool> tools;
    for (const Adapter& a : all()) {
        tools.push_back(a.tool);
        EXPECT_EQ(of(a.tool), &a) << a.tool.key();
        EXPECT_FALSE(a.folders.empty()) << a.tool.key();
    }
    const std::vector<Tool> want = {Tool::ClaudeCode, Tool::Codex, Tool::Copilot, Tool::GeminiCli, Tool::QwenCode,
                                    Tool::OpenCode,   Tool::Cline, Tool::RooCode, Tool::KiloCode,  Tool::Amp};
    EXPECT_EQ(tools, want);
    for (Tool tool : {Tool::Cursor, Tool::Windsurf, Tool::Kiro}) EXPECT_EQ(of(tool), nullptr) << tool.key();
}

TEST(Adapters, RouteFoundFilesToTheirKind) {
    struct Case {
        Tool tool;
        const char* path;
        int depth;
        FileKind want;
    } cases[] = {
        // Claude Code: a log directly in a project folder, or a sub-agent's
        // log deeper down; nothing else.
        {Tool::ClaudeCode, "/h/.claude/projects/p/s.jsonl", 2, FileKind::Lines},
        {Tool::ClaudeCode, "/h/.claude/projects/p/s/subagents/a.jsonl", 4, FileKind::Lines},
        {Tool::ClaudeCode, "/h/.claude/projects/p/notes/log.jsonl", 3, FileKind::None},
        {Tool::ClaudeCode, "/h/.claude/projects/top.jsonl", 1, FileKind::None},
        {Tool::ClaudeCode, "/h/.claude/projects/p/s.json", 2, FileKind::None},
        {Tool::ClaudeCode, "/h/.claude/projects/p/.jsonl", 2, FileKind::None},
        // Codex: rollouts at any depth, plain or compressed.
        {Tool::Codex, "/h/.codex/sessions/2025/06/01/rollout-a.jsonl", 4, FileKind::Lines},
        {Tool::Codex, "/h/.codex/archived_sessions/rollout-a.jsonl.zst", 1, FileKind::ZstdLines},
        {Tool::Codex, "/h/.codex/sessions/history.jsonl", 1, FileKind::None},
        // GitHub Copilot: command-line event logs and chat sessions.
        {Tool::Copilot, "/h/.copilot/session-state/c1/events.jsonl", 2, FileKind::Lines},
        {Tool::Copilot, "/c/Code/User/workspaceStorage/w/chatSessions/s.json", 3, FileKind::WholeJson},
        {Tool::Copilot, "/c/Code/User/workspaceStorage/w/chatSessions/s.jsonl", 3, FileKind::WholeJson},
        {Tool::Copilot, "/c/Code/User/workspaceStorage/w/workspace.json", 2, FileKind::None},
        {Tool::GeminiCli, "/h/.gemini/tmp/p/chats/session-a.json", 3, FileKind::WholeJson},
        {Tool::GeminiCli, "/h/.gemini/tmp/p/chats/session-a.jsonl", 3, FileKind::Lines},
        {Tool::GeminiCli, "/h/.gemini/tmp/p/logs.json", 2, FileKind::None},
        {Tool::QwenCode, "/h/.qwen/projects/p/chats/s.jsonl", 3, FileKind::Lines},
        {Tool::QwenCode, "/h/.qwen/projects/p/chats/s.json", 3, FileKind::None},
        {Tool::QwenCode, "/h/.qwen/projects/p/chats/\xff.jsonl", 3, FileKind::None},
        {Tool::OpenCode, "/h/.local/share/opencode/opencode.db", 1, FileKind::Database},
        {Tool::OpenCode, "/h/.local/share/opencode/storage/message/ses_1/msg_1.json", 4, FileKind::WholeJson},
        {Tool::OpenCode, "/h/.local/share/opencode/opencode.db-wal", 1, FileKind::None},
        {Tool::OpenCode, "/h/.local/share/opencode/ui_messages.json", 1, FileKind::None},
        // The Cline family shares the task files; Kilo Code also reads an
        // OpenCode database, Cline and Roo Code do not.
        {Tool::Cline, "/t/saoudrizwan.claude-dev/tasks/1/ui_messages.json", 2, FileKind::WholeJson},
        {Tool::RooCode, "/t/rooveterinaryinc.roo-cline/tasks/1/ui_messages.json", 2, FileKind::WholeJson},
        {Tool::KiloCode, "/t/kilocode.kilo-code/tasks/1/ui_messages.json", 2, FileKind::WholeJson},
        {Tool::KiloCode, "/h/.local/share/kilo/kilo.db", 1, FileKind::Database},
        {Tool::Cline, "/h/.local/share/kilo/kilo.db", 1, FileKind::None},
        {Tool::Cline, "/t/tasks/1/api_conversation_history.json", 2, FileKind::None},
        {Tool::Amp, "/h/.local/share/amp/threads/T-abc.json", 1, FileKind::WholeJson},
        {Tool::Amp, "/h/.local/share/amp/threads/T-abc.jsonl", 1, FileKind::None},
        {Tool::Amp, "/h/.local/share/amp/threads/abc.json", 1, FileKind::None},
        // A home that is itself one file is routed at depth 0.
        {Tool::OpenCode, "/h/custom/opencode-work.db", 0, FileKind::Database},
        // A tool without an adapter owns nothing, not even what another
        // tool's adapter would take.
        {Tool::Kiro, "/h/.kiro/tasks/1/ui_messages.json", 2, FileKind::None},
        {Tool::Windsurf, "/h/.codeium/windsurf/rollout-a.jsonl", 1, FileKind::None},
        {Tool::Cursor, "/h/.cursor/projects/p/s.jsonl", 2, FileKind::None},
    };
    for (const auto& c : cases) EXPECT_EQ(route(c.tool, c.path, c.depth), c.want) << c.tool.key() << " " << c.path;
}

// Each line log through its adapter: lines that are not JSON, or not the
// object the format requires, are counted; blank lines and readable lines of
// no interest are not.
TEST(Adapters, LineParsersCountUnreadableLines) {
    const std::vector<std::string> unreadable = {"not json", "[1,2]", "5", "\"text\"", "{\"cut\":"};
    struct Case {
        Tool tool;
        const char* path;
        std::vector<std::string> readable;  // the first line of the log among them
    } cases[] = {
        {Tool::ClaudeCode,
         "/h/.claude/projects/p/S.jsonl",
         {R"({"type":"user","timestamp":"2025-06-01T10:00:00Z","uuid":"u","message":{"content":"hi"}})",
          R"({"type":"summary","summary":"x"})"}},
        {Tool::Codex,
         "/h/.codex/sessions/rollout-a.jsonl",
         {R"({"timestamp":"2025-06-01T10:00:00Z","type":"session_meta","payload":{"id":"S"}})",
          R"({"timestamp":"2025-06-01T10:00:00Z","type":"response_item","payload":{"type":"reasoning"}})"}},
        {Tool::GeminiCli,
         "/h/.gemini/tmp/p/chats/session-a.jsonl",
         {R"({"sessionId":"S","startTime":"2025-06-01T10:00:00Z"})", R"({"kind":"other"})"}},
        {Tool::QwenCode,
         "/h/.qwen/projects/p/chats/s.jsonl",
         {R"({"sessionId":"S","timestamp":"2025-06-01T10:00:00Z","type":"user"})", R"({"type":"user"})"}},
        {Tool::Copilot,
         "/h/.copilot/session-state/S/events.jsonl",
         {R"({"type":"session.start","timestamp":"2025-06-01T10:00:00Z","data":{}})", R"({"type":"other"})"}},
    };
    for (const auto& c : cases) {
        records::Sink sink = fresh();
        auto parser = of(c.tool)->lines(c.path, "", sink);
        ASSERT_TRUE(parser) << c.tool.key();
        parser->line(c.readable[0]);
        for (const std::string& line : unreadable) {
            parser->line(line);
            parser->line("");
            parser->line(" \t ");
        }
        for (const std::string& line : c.readable) parser->line(line);
        parser->finish();
        EXPECT_EQ(sink.skipped_lines(), unreadable.size()) << c.tool.key();
        EXPECT_TRUE(sink.touched("S")) << c.tool.key();
    }
}

// The state of a stateful log travels as text: a read resumed from it goes
// on as one read would. Tools without state store nothing.
TEST(Adapters, StateTextResumesTheFile) {
    struct Case {
        Tool tool;
        const char* path;
        std::string first, later;
        bool stateful;
    } cases[] = {
        // A rejected rollout stays rejected: the later header adds nothing.
        {Tool::Codex, "/h/.codex/sessions/rollout-a.jsonl", R"({"type":"turn_context","payload":{}})",
         R"({"timestamp":"2025-06-01T10:00:00Z","type":"session_meta","payload":{"id":"S"}})", true},
        // The first line fixes the session of a Gemini CLI log.
        {Tool::GeminiCli, "/h/.gemini/tmp/p/chats/session-a.jsonl", R"({"sessionId":"first"})",
         R"({"sessionId":"S","startTime":"2025-06-01T10:00:00Z"})", true},
        {Tool::QwenCode, "/h/.qwen/projects/p/chats/s.jsonl", R"({"type":"user"})",
         R"({"sessionId":"S","timestamp":"2025-06-01T10:00:00Z","type":"user"})", false},
        {Tool::Copilot, "/h/.copilot/session-state/S/events.jsonl", R"({"type":"other"})",
         R"({"type":"session.start","timestamp":"2025-06-01T10:00:00Z","data":{}})", false},
        // A shutdown's figures are the base of the next one's.
        {Tool::Copilot, "/h/.copilot/session-state/S/events.jsonl",
         R"({"type":"session.shutdown","id":"a","timestamp":"2025-06-01T10:00:00Z","data":{"modelMetrics":{"m":{"usage":{"inputTokens":5}}}}})",
         R"({"type":"session.shutdown","id":"b","timestamp":"2025-06-01T10:00:00Z","data":{"modelMetrics":{"m":{"usage":{"inputTokens":7}}}}})",
         true},
    };
    for (const auto& c : cases) {
        const Adapter& a = *of(c.tool);
        records::Sink whole = fresh();
        auto one = a.lines(c.path, "", whole);
        one->line(c.first);
        one->line(c.later);

        records::Sink first = fresh();
        auto before = a.lines(c.path, "", first);
        before->line(c.first);
        const std::string text = before->state_text();
        EXPECT_EQ(text.empty(), !c.stateful) << c.tool.key() << " " << text;
        records::Sink later = fresh();
        auto after = a.lines(c.path, text, later);
        after->line(c.later);
        EXPECT_EQ(after->state_text(), one->state_text()) << c.tool.key();
        EXPECT_EQ(later.touched("S"), whole.touched("S")) << c.tool.key();
        EXPECT_EQ(later.sessions.size(), whole.sessions.size()) << c.tool.key();
        std::vector<records::Rec> both(first.recs.begin(), first.recs.end());
        both.insert(both.end(), later.recs.begin(), later.recs.end());
        EXPECT_EQ(both, std::vector<records::Rec>(whole.recs.begin(), whole.recs.end())) << c.tool.key();
    }
}

// A Claude Code log's path decides whether its session is a sub-agent's,
// whatever its lines say; a session the read never touched is not made.
TEST(Adapters, ClaudeSessionFactsFromThePath) {
    const std::string line =
        R"({"type":"user","timestamp":"2025-06-01T10:00:00Z","uuid":"u","message":{"content":"hi"}})";
    const std::string old =
        R"({"type":"user","timestamp":"2001-06-01T10:00:00Z","uuid":"u","message":{"content":"hi"}})";
    struct Case {
        const char* path;
        std::string line;
        const char* session;
        std::optional<std::string> parent;
        bool touched;
    } cases[] = {
        {"/h/.claude/projects/p/P/subagents/agent-1.jsonl", line, "P:agent-1", "P", true},
        {"/h/.claude/projects/p/S.jsonl", line, "S", std::nullopt, true},
        {"/h/.claude/projects/p/P/subagents/agent-1.jsonl", old, "P:agent-1", "P", false},
    };
    for (const auto& c : cases) {
        records::Sink sink = fresh();
        auto parser = of(Tool::ClaudeCode)->lines(c.path, "", sink);
        ASSERT_TRUE(parser) << c.path;
        parser->line(c.line);
        parser->finish();
        ASSERT_EQ(sink.touched(c.session), c.touched) << c.path;
        if (!c.touched) continue;
        EXPECT_EQ(sink.sessions.at(c.session).parent_session_id, c.parent) << c.path;
        EXPECT_EQ(sink.sessions.at(c.session).is_subagent, c.parent.has_value()) << c.path;
    }
    // A log in a project folder whose name gives no session is not read.
    records::Sink sink = fresh();
    EXPECT_EQ(of(Tool::ClaudeCode)->lines("/h/.claude/projects/\xff/S.jsonl", "", sink), nullptr);
}

TEST(Adapters, WalPathAppendsToTheName) {
    EXPECT_EQ(wal_path("/d/opencode.db"), "/d/opencode.db-wal");
    EXPECT_EQ(wal_path("kilo-2.db"), "kilo-2.db-wal");
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace adapter
}  // namespace ambrel
