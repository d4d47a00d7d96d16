/*
 * Checks the engine's own functions over a real store. Tool statuses and usage are merged into
 * engine.state, and status_snapshot builds the window's document from that state, the token and
 * the settings. Each test makes its own Fixture, which seeds a store in a temporary folder, hands
 * the collector over to its thread and builds the engine on top. Saved settings and recent
 * sessions are then compared with what a separate read of the same folder gives.
 */
#include "app/sync/sync.hpp"

#include <gtest/gtest.h>

#include "app/base/args.hpp"
#include "collector/collector.hpp"
#include "infra/runtime/channel.hpp"
#include "infra/runtime/clock.hpp"
#include "infra/runtime/runtime.hpp"
#include "support/async.hpp"
#include "support/local.hpp"
#include "support/testutil.hpp"

namespace ambrel::sync {
namespace AMBREL_TEST_LOCAL {

// An engine over a real store on the real collector thread, signed out,
// with a collector that sees no tool home.
struct Fixture {
    // Members are destroyed in reverse order: the engine goes first, while the clock, the runtime
    // and the folder it was given still exist.
    test::TempDir dir;
    runtime::Runtime rt{2};
    runtime::ManualClock clock{1'765'000'000'000};
    std::unique_ptr<Engine> engine;

    Fixture() {
        CollectorOptions options;
        options.data_dir = dir.path();
        // The lookup answers "not set" for any name, so the environment of the machine running the
        // tests can't lead the collector to real tool folders.
        options.homes =
            ToolHomes::detect([](std::string_view) { return std::optional<std::string>(); }, dir.path() / "home");
        auto collector = Collector::open(std::move(options));
        // gtest's fatal ASSERT macros can't be used in a constructor, so failures here are
        // recorded with EXPECT.
        EXPECT_TRUE(collector.ok());
        {
            // Two top-level sessions and one sub-agent, with usage.
            auto& db = collector->db();
            // The rows are written while this thread still owns the collector; after
            // spawn_collector the store belongs to the collector thread.
            EXPECT_TRUE(db.exec("INSERT INTO sessions(tool,session_id,name,last_activity_at,is_subagent) VALUES"
                                "('codex','c1','api','2025-12-01T10:00:00.000Z',0),"
                                "('claude_code','a1','shop','2025-12-02T10:00:00.000Z',0),"
                                "('claude_code','a2','shop','2025-12-03T10:00:00.000Z',1);"
                                "INSERT INTO usage_hourly(tool,session_id,hour,model,tier,route,input,output,version)"
                                " VALUES('codex','c1','2025-12-01T10:00:00Z','gpt-5','','',5,7,1)")
                            .ok());
        }
        auto [triggers, receiver] = runtime::Channel<uint8_t>::create();
        auto client = api::build_client("https://app.quorvel.com", "https://ingest.quorvel.com", rt.blocking());
        EXPECT_TRUE(client.ok());
        engine = std::make_unique<Engine>(rt, clock, dir.path(), spawn_collector(std::move(collector).value()),
                                          triggers, settings::Settings{}, std::move(client).value(),
                                          platform::file_keyring(dir.path()));
    }
};

TEST(SyncEngine, ToolRowsFollowTheStatusesWithTheirToolsUsage) {
    Fixture f;
    // The usage entry for Codex is at index 0 while the Codex status is at index 1, so joining the
    // two lists by position instead of by tool would put the 2 sessions on the wrong row.
    std::vector<ToolStatus> statuses(2);
    statuses[0].tool = Tool::ClaudeCode;
    statuses[0].detected = true;
    statuses[0].done = 3;
    statuses[0].seen = 5;
    statuses[0].last_scan = "2025-12-03T10:00:00Z";
    statuses[1].tool = Tool::Codex;
    std::vector<local_stats::ToolUsage> usage(1);
    usage[0].tool = Tool::Codex;
    usage[0].sessions_today = 2;
    usage[0].tokens_7d = 99;
    apply_tool_status(*f.engine, statuses, usage);

    const auto rows = f.engine->state.copy().tools;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].tool, "claude_code");
    EXPECT_EQ(rows[0].sessions_today, 0u);  // no usage entry: zeros
    EXPECT_EQ(rows[0].files_done, 3u);
    EXPECT_EQ(rows[0].last_scan_at, "2025-12-03T10:00:00Z");
    EXPECT_EQ(rows[1].tool, "codex");
    EXPECT_EQ(rows[1].sessions_today, 2u);
    EXPECT_EQ(rows[1].tokens_7d, 99u);

    // The snapshot reads the engine's fields: signed out first, then the
    // import of the last pass once a token and consent are there.
    EXPECT_EQ(status_snapshot(*f.engine).phase, main::Phase::LoggedOut);
    f.engine->token.set(std::string("t"));
    f.engine->settings.with([](settings::Settings& s) { s.consent_given = true; });
    f.engine->autostart_enabled = [] { return true; };
    // Files are summed over both tools, 3 + 0 of 5 + 0, which gives the "3/5" below.
    const main::AppState state = status_snapshot(*f.engine);
    EXPECT_EQ(state.phase, main::Phase::Syncing);
    EXPECT_EQ(state.status_line, "Importing history 3/5");
    EXPECT_TRUE(state.autostart);
}

TEST(SyncEngine, SavedSettingsAreTheEnginesAndRecentSessionsComeFromTheCollectorThread) {
    Fixture f;
    f.engine->settings.with([](settings::Settings& s) { s.paused = true; });
    save_settings(*f.engine);
    EXPECT_TRUE(settings::read_settings_file(f.dir.path()).paused);

    // recent_sessions is a coroutine; block_on waits for it on the fixture's runtime.
    const Result<std::string> answer = test::block_on(f.rt, recent_sessions(*f.engine));
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    // The window's answer is the one collectorctl gives from the same store.
    auto none = args::Args::parse("recent_sessions", "{}");
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*answer, local_stats::recent_sessions_read_only(f.dir.path(), *none).value());
    EXPECT_NE(answer->find("\"api\""), std::string::npos);
    // "a2" is the sub-agent session, which the list leaves out although it is the newest.
    EXPECT_EQ(answer->find("a2"), std::string::npos);
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::sync
