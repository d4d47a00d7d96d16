// Older Claude Code sub-agent logs (projects/<folder>/agent-<id>.jsonl,
// beside their session's log) are sub-agents of the session their lines
// name: in the store as scanned, in the statistics, and in a store written
// before they were told apart.
#include "collector/agent_logs.hpp"

#include <gtest/gtest.h>

#include "collector/collector.hpp"
#include "collector/insights/insights_models.hpp"
#include "collector/insights/insights_sessions.hpp"
#include "collector/insights/prices.hpp"
#include "collector/store.hpp"
#include "support/claude_lines.hpp"
#include "support/local.hpp"
#include "support/store_connections.hpp"
#include "support/testutil.hpp"

namespace ambrel {
namespace AMBREL_TEST_LOCAL {

namespace fs = std::filesystem;
using test::assistant_line;
using test::user_line;

// A line as Claude Code 2.0.x writes a sub-agent's: a side chain naming the
// session it runs for.
std::string side_chain(const std::string& line, const std::string& session) {
    return "{\"isSidechain\":true,\"sessionId\":\"" + session + "\"," + line.substr(1);
}
std::string main_chain(const std::string& line, const std::string& session) {
    return "{\"isSidechain\":false,\"sessionId\":\"" + session + "\"," + line.substr(1);
}

struct Home {
    test::TempDir dir;
    fs::path project = dir / "home/.claude/projects/-work-project";
    fs::path data = dir / "data";

    // A session with two sub-agents written beside it, as 2.0.x did.
    void write() {
        test::write_file(project / "S.jsonl",
                         main_chain(user_line("2025-10-01T10:00:00Z", "u1", "Create a TODO app"), "S") +
                             main_chain(assistant_line("2025-10-01T10:00:05Z", "m1", "r1", 100, 10), "S"));
        for (const char* agent : {"agent-a1", "agent-b2"})
            test::write_file(
                project / (std::string(agent) + ".jsonl"),
                side_chain(user_line("2025-10-01T10:00:01Z", std::string(agent) + "-u", "Warmup"), "S") +
                    side_chain(assistant_line("2025-10-01T10:00:02Z", std::string("m-") + agent, "r", 7, 3), "S"));
    }
    Collector open() {
        CollectorOptions o;
        o.data_dir = data;
        o.homes = ToolHomes{};
        o.homes->claude = {dir / "home/.claude"};
        o.lookback_days = 100000;
        auto c = Collector::open(std::move(o));
        EXPECT_TRUE(c.ok()) << c.error().message;
        return std::move(c).value();
    }
    void scan() {
        Collector c = open();
        auto r = c.scan();
        ASSERT_TRUE(r.ok()) << r.error().message;
    }
    void exec(const std::string& sql) {
        sqlite::Db db = test::store_writer(data);
        ASSERT_TRUE(db.exec(sql.c_str()).ok()) << sql;
    }
    // parent (or "-"), is_subagent, and whether it is pending upload (1) of
    // each session.
    std::map<std::string, std::string> sessions() {
        sqlite::Db db = test::store_reader(data);
        auto st = db.prepare(
            "SELECT session_id, IFNULL(parent_session_id, '-'), IFNULL(is_subagent, 0), "
            "version > sent_version FROM sessions ORDER BY session_id");
        EXPECT_TRUE(st.ok());
        std::map<std::string, std::string> out;
        for (;;) {
            auto row = st.ok() ? st->step() : Result<bool>(false);
            if (!row.ok() || !*row) break;
            out[std::string(st->text(0))] =
                std::string(st->text(1)) + " " + std::to_string(st->int64(2)) + " " + std::to_string(st->int64(3));
        }
        return out;
    }
};

TEST(AgentLogs, ASubAgentLogBesideItsSessionIsItsSubAgent) {
    Home h;
    h.write();
    // A resumed session's log may carry side-chain lines of the session it
    // came from: only an agent-*.jsonl takes its parent from its lines.
    test::write_file(h.project / "R.jsonl", side_chain(assistant_line("2025-10-02T10:00:00Z", "m9", "r9", 1, 1), "S"));
    h.scan();
    const std::map<std::string, std::string> expected = {
        {"R", "- 0 1"}, {"S", "- 0 1"}, {"agent-a1", "S 1 1"}, {"agent-b2", "S 1 1"}};
    EXPECT_EQ(h.sessions(), expected);

    // Folded under the session: one list entry with the two as sub-agents,
    // totals over all three, and one session of the project.
    sqlite::Db db = test::store_reader(h.data);
    auto data = insights::Data::load(db);
    ASSERT_TRUE(data.ok()) << data.error().message;
    const prices::PriceCard card = prices::PriceCard::bundled();
    const insights::SessionScope scope{[](const insights::Row& row) { return row.tool == "claude_code"; },
                                       insights::Span{-(int64_t{1} << 62), (int64_t{1} << 62) - 1}};
    const auto list = insights::list_sessions(*data, card, scope, std::nullopt, "recent", 50, 0, insights::NoTitles());
    ASSERT_EQ(list.total, 2u);  // S with its sub-agents, and R
    const auto s = insights::session_item(*data, card, "claude_code", "S", insights::NoTitles());
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->tokens, 110 + 10 + 10);
    ASSERT_EQ(s->subagents.size(), 2u);
    EXPECT_EQ(s->subagents[0].id, "agent-a1");
    EXPECT_EQ(s->subagents[1].id, "agent-b2");
    const auto projects = insights::projects(
        *data, card, [](const insights::Row&) { return true; }, int64_t{1} << 62);
    ASSERT_EQ(projects.size(), 1u);
    EXPECT_EQ(projects[0].project, "project");
    EXPECT_EQ(projects[0].sessions, 2u);  // S and R, not the two sub-agents
}

TEST(AgentLogs, AStoreWrittenBeforeIsMigratedOnce) {
    Home h;
    h.write();
    h.scan();
    // The store as the earlier collector left it: the two sub-agents stored
    // as sessions of their own, everything sent, no migration mark.
    h.exec(
        "UPDATE sessions SET parent_session_id = NULL, is_subagent = 0; UPDATE sessions SET sent_version = version; "
        "DELETE FROM meta WHERE k = 'agent_logs';");
    // One log is gone since: its session stays as it is.
    fs::remove(h.project / "agent-b2.jsonl");
    { Collector c = h.open(); }
    const std::map<std::string, std::string> migrated = {{"S", "- 0 0"}, {"agent-a1", "S 1 1"}, {"agent-b2", "- 0 0"}};
    EXPECT_EQ(h.sessions(), migrated) << "the sub-agent is uploaded again with its parent";

    // Once: a session unlinked by hand afterwards stays unlinked, and a
    // later open changes no version.
    h.exec(
        "UPDATE sessions SET parent_session_id = NULL, is_subagent = 0, sent_version = version "
        "WHERE session_id = 'agent-a1'");
    { Collector c = h.open(); }
    EXPECT_EQ(h.sessions().at("agent-a1"), "- 0 0");
}

TEST(AgentLogs, TheMigrationReadsOnlyTheLinesItNeeds) {
    Home h;
    h.write();
    h.scan();
    h.exec("UPDATE sessions SET parent_session_id = NULL, is_subagent = 0; DELETE FROM meta WHERE k = 'agent_logs';");
    // A log whose first lines are not side chains names no parent; another
    // names its own id only.
    test::write_file(h.project / "agent-a1.jsonl", std::string(120, '\n') + side_chain("{}", "S"));
    test::write_file(h.project / "agent-b2.jsonl", side_chain("{\"x\":1}", "agent-b2"));
    sqlite::Db db = [&] {
        auto opened = store::open(h.data);
        EXPECT_TRUE(opened.ok());
        return std::move(opened).value();
    }();
    auto mark = store::meta_get(db, "agent_logs");
    ASSERT_TRUE(mark.ok());
    EXPECT_EQ(*mark, std::optional<std::string>("1"));
    EXPECT_EQ(h.sessions().at("agent-a1").substr(0, 3), "- 0");
    EXPECT_EQ(h.sessions().at("agent-b2").substr(0, 3), "- 0");
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel
