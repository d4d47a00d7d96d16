#include "collector/tools/copilot.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <map>
#include <set>
#include <tuple>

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

constexpr const char* kCutoff = "2025-01-01T00:00:00.000Z";
// 2025-06-01T10:00:00Z and later minutes, in epoch milliseconds.
constexpr int64_t kJune = 1748772000000LL;
constexpr int64_t kMinute = 60000;

Sink fresh(const char* cutoff = kCutoff) { return Sink::make(cutoff, "2025-01-01T00:00:00.000Z", false); }

std::string ms(int64_t minute) { return std::to_string(kJune + minute * kMinute); }
std::string at(int64_t minute) { return *utc::format_ms(kJune + minute * kMinute); }

void feed_cli(std::string_view log, const fs::path& path, Sink& sink, bool partial_too = false) {
    for_each_line(log, partial_too, [&](std::string_view line) { parse_cli_line(line, path, sink); });
}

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
    for (const auto& c : cases) {
        Sink sink = fresh();
        std::string line = std::string(R"({"timestamp":"2025-06-01T12:00:00+02:00",)") + c.event;
        if (line.find("\"type\"") == std::string::npos) line.insert(1, R"("type":"session.usage_record",)");
        parse_cli_line(line, "/h/.copilot/session-state/sess-1/events.jsonl", sink);
        // Every timed event opens the session, records or not.
        ASSERT_EQ(sink.sessions.count("sess-1"), 1u) << c.name;
        EXPECT_EQ(sink.sessions.at("sess-1").entrypoint, "cli") << c.name;
        if (!c.key) {
            EXPECT_TRUE(sink.recs.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(sink.recs.size(), 1u) << c.name;
        const Rec& r = sink.recs[0];
        EXPECT_EQ(r.key, c.key) << c.name;
        EXPECT_EQ(r.session_id, "sess-1") << c.name;
        EXPECT_EQ(r.ts, "2025-06-01T10:00:00.000Z") << c.name;
        EXPECT_EQ(r.route, "other") << c.name;
        EXPECT_EQ(std::tie(r.input, r.output, r.cache_read, r.cw5, r.reasoning),
                  std::tie(c.input, c.output, c.cache_read, c.cache_write, c.reasoning))
            << c.name;
    }
}

TEST(CopilotCli, SessionFactsAndCutoff) {
    const fs::path path = "/h/.copilot/session-state/s/events.jsonl";
    struct Case {
        const char* name;
        const char* data;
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
        parse_cli_line(
            std::string(R"({"type":"session.start","timestamp":"2025-06-01T10:00:00Z","data":)") + c.data + "}", path,
            sink);
        ASSERT_EQ(sink.sessions.count("s"), 1u) << c.name;
        EXPECT_EQ(sink.sessions.at("s").cwd, c.cwd) << c.name;
    }

    // Before the look-back cutoff: nothing at all, neither usage nor facts.
    Sink sink = fresh();
    parse_cli_line(R"({"type":"session.start","timestamp":"2024-12-31T23:59:59Z","data":{"cwd":"/old"}})", path, sink);
    parse_cli_line(
        R"({"type":"session.usage_record","id":"e","timestamp":"2024-12-31T23:59:59Z","data":{"usage":{"model":"m","inputTokens":5}}})",
        path, sink);
    // Lines without a readable time, or not objects, are skipped.
    for (const char* junk : {R"({"type":"session.start","data":{"cwd":"/x"}})",
                             R"({"type":"session.start","timestamp":"soon","data":{"cwd":"/x"}})", "[]", "", "{", "7"})
        parse_cli_line(junk, path, sink);
    EXPECT_TRUE(sink.sessions.empty());
    EXPECT_TRUE(sink.recs.empty());

    // The session is the folder that holds the log, also when the record key
    // names another session.
    parse_cli_line(
        R"({"type":"session.usage_record","timestamp":"2025-06-01T10:00:00Z","data":{"usage":{"model":"m","inputTokens":5,"accounting":{"sourceSessionId":"parent","sequence":2}}}})",
        "/h/.copilot/session-state/child/events.jsonl", sink);
    ASSERT_EQ(sink.recs.size(), 1u);
    EXPECT_EQ(sink.recs[0].key, "parent:2");
    EXPECT_EQ(sink.recs[0].session_id, "child");
    parse_cli_line(R"({"type":"session.start","timestamp":"2025-06-01T10:00:00Z"})", "events.jsonl", sink);
    EXPECT_EQ(sink.sessions.count(""), 1u);
}

class CopilotChat : public ::testing::Test {
protected:
    test::TempDir dir;
    fs::path storage = dir / "Code/User/workspaceStorage/abc123";

    void SetUp() override {
        test::write_file(storage / "workspace.json", R"({"folder":"file:///Users/me/My%20Project"})");
    }

    Sink parse(const fs::path& file, const std::string& bytes, const char* cutoff = kCutoff) {
        test::write_file(file, bytes);
        Sink sink = fresh(cutoff);
        parse_file(file, bytes, sink);
        return sink;
    }
};

TEST_F(CopilotChat, SnapshotGivesSpanEntryPointAndFolder) {
    Sink sink = parse(storage / "chatSessions/abc.json",
                      R"({"version":3,"sessionId":"xyz","creationDate":)" + ms(30) + R"(,"requests":[{"timestamp":)" +
                          ms(20) + R"(},{"timestamp":)" + ms(5) + R"(},{"timestamp":"soon"},{"message":"x"},7]})");
    ASSERT_EQ(sink.sessions.size(), 1u);
    const SessInfo& s = sink.sessions.at("xyz");
    // The creation date counts once a request made the session: here it is
    // later than the first request and only widens the span.
    EXPECT_EQ(s.started_at, at(5));
    EXPECT_EQ(s.last_activity_at, at(30));
    EXPECT_EQ(s.entrypoint, "vscode");
    EXPECT_EQ(s.cwd, "/Users/me/My Project");
    EXPECT_TRUE(sink.recs.empty());
}

TEST_F(CopilotChat, OldRequestsLeaveNothing) {
    // Every request before the cutoff: no session, however recent the
    // creation date.
    Sink old = parse(storage / "chatSessions/old.json",
                     R"({"sessionId":"old","creationDate":)" + ms(0) + R"(,"requests":[{"timestamp":1700000000000}]})");
    EXPECT_TRUE(old.sessions.empty());
    // No requests at all: nothing either.
    Sink none = parse(storage / "chatSessions/none.json", R"({"sessionId":"none","creationDate":)" + ms(0) + "}");
    EXPECT_TRUE(none.sessions.empty());
    // A creation date before the cutoff does not widen a live session.
    Sink live = parse(storage / "chatSessions/live.json",
                      R"({"creationDate":1700000000000,"requests":[{"timestamp":)" + ms(1) + "}]}");
    ASSERT_EQ(live.sessions.count("live"), 1u);
    EXPECT_EQ(live.sessions.at("live").started_at, at(1));
}

TEST_F(CopilotChat, ChangeLogOnlyTheWholeRequestListCounts) {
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
        Sink sink = parse(storage / "chatSessions/cl.jsonl", c.lines);
        if (!c.session) {
            EXPECT_TRUE(sink.sessions.empty()) << c.name;
            continue;
        }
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
    for (const auto& c : cases) EXPECT_EQ(file_uri_path(c.uri), c.path) << c.uri;
}

TEST(CopilotUri, WorkspaceFile) {
    test::TempDir dir;
    const fs::path chat = dir / "ws/chatSessions/x.json";
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: no file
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
        fs::remove(dir / "ws/workspace.json");
        if (c.content) test::write_file(dir / "ws/workspace.json", *c.content);
        EXPECT_EQ(workspace_folder(chat), c.folder) << c.name;
    }
    // A FIFO under the name must not stall the scan.
    fs::remove(dir / "ws/workspace.json");
    ASSERT_EQ(::mkfifo((dir / "ws/workspace.json").c_str(), 0600), 0);
    EXPECT_EQ(workspace_folder(chat), std::nullopt);
    // Nor is a link followed to a file elsewhere.
    fs::remove(dir / "ws/workspace.json");
    test::write_file(dir / "elsewhere.json", R"({"folder":"file:///home/me/p"})");
    fs::create_symlink(dir / "elsewhere.json", dir / "ws/workspace.json");
    EXPECT_EQ(workspace_folder(chat), std::nullopt);
    // Paths without two parents have no workspace.
    EXPECT_EQ(workspace_folder("x.json"), std::nullopt);
    EXPECT_EQ(workspace_folder("/x.json"), std::nullopt);
}

TEST(CopilotRobustness, EveryPrefixOfEachFormat) {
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
    ASSERT_EQ(all.recs.size(), 2u);
    for (size_t n = 0; n <= events.size(); ++n) {
        Sink part = fresh();
        feed_cli(std::string_view(events).substr(0, n), log, part, true);
        expect_within(part, all, "events prefix " + std::to_string(n));
    }

    test::TempDir dir;
    const fs::path chat = dir / "ws/chatSessions/c.jsonl";
    test::write_file(dir / "ws/workspace.json", R"({"folder":"file:///w"})");
    const std::string changes =
        R"({"kind":0,"v":{"sessionId":"c1","creationDate":)" + ms(1) + R"(,"requests":[{"timestamp":)" + ms(2) +
        R"(}]}})"
        "\n" +
        R"({"kind":2,"k":["requests"],"v":[{"timestamp":)" + ms(2) + R"(},{"timestamp":)" + ms(123) + "}]}\n";
    Sink whole = fresh();
    parse_file(chat, changes, whole);
    ASSERT_EQ(whole.sessions.size(), 1u);
    for (size_t n = 0; n <= changes.size(); ++n) {
        Sink part = fresh();
        parse_file(chat, std::string_view(changes).substr(0, n), part);
        expect_within(part, whole, "chat prefix " + std::to_string(n));
    }
    const std::string snapshot = R"({"sessionId":"s2","requests":[{"timestamp":)" + ms(2) + "}]}";
    for (size_t n = 0; n < snapshot.size(); ++n) {
        Sink part = fresh();
        parse_file(dir / "ws/chatSessions/s.json", std::string_view(snapshot).substr(0, n), part);
        EXPECT_TRUE(part.sessions.empty()) << n;
    }
}

TEST(CopilotFixtures, HomesParseFileByFileIntoTheExpectedRecords) {
    test::TempDir home;
    const test::GeminiQwenCopilotFixtures fx =
        test::write_gemini_qwen_copilot_fixtures_at(home.path(), test::fixture_base_ms());
    const std::string cutoff = *utc::format_ms(utc::now_ms() - 86400000);

    std::set<fs::path> expected_files, routed;
    for (const auto& f : fx.files)
        if (f.tool == "copilot") expected_files.insert(f.path);
    std::map<std::string, Rec> records;
    std::map<std::string, SessInfo> sessions;
    // The Copilot homes on Linux, routed and read as the scan does.
    const fs::path user = home / ".config/Code/User";
    for (const fs::path& root :
         {user / "workspaceStorage", user / "globalStorage/emptyWindowChatSessions", home / ".copilot/session-state"}) {
        for (const auto& [p, kind] : test::routed(Tool::Copilot, root)) {
            Sink sink = Sink::make(cutoff, cutoff, false);
            ASSERT_TRUE(test::read_routed(Tool::Copilot, p, kind, test::read_file(p), sink).ok()) << p;
            routed.insert(p);
            for (const Rec& r : sink.recs) records[r.key] = r;
            for (const auto& [id, info] : sink.sessions) sessions[id] = info;
        }
    }
    EXPECT_EQ(routed, expected_files);
    for (const fs::path& p : fx.ignored) EXPECT_FALSE(routed.count(p)) << p;

    size_t expected_records = 0, expected_sessions = 0;
    for (const auto& want : fx.records) {
        if (want.tool != "copilot") continue;
        ++expected_records;
        ASSERT_TRUE(records.count(want.key)) << want.key;
        EXPECT_EQ(records.at(want.key), test::as_rec(want));
    }
    EXPECT_EQ(records.size(), expected_records);
    for (const auto& want : fx.sessions) {
        if (want.tool != "copilot") continue;
        ++expected_sessions;
        ASSERT_TRUE(sessions.count(want.id)) << want.id;
        EXPECT_EQ(sessions.at(want.id), test::as_sess_info(want)) << want.id;
    }
    EXPECT_EQ(sessions.size(), expected_sessions);
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::copilot
