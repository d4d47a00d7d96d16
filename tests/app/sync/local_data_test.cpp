// The store that cannot be read: the state document's notice, the dated name
// and the move aside over real files, and the collector thread that waits
// for its collector.
#include "app/sync/local_data.hpp"

#include <gtest/gtest.h>

#include <future>

#include "infra/runtime/runtime.hpp"
#include "support/async.hpp"
#include "support/local.hpp"
#include "support/testutil.hpp"

namespace ambrel::main {
namespace AMBREL_TEST_LOCAL {

namespace fs = std::filesystem;

TEST(LocalData, TheProblemShowsInTheStatusLineAndTheDocumentButKeepsTheSignInScreens) {
    const LocalDataProblem problem{"file is not a database", "/data/collector.sqlite"};
    const struct {
        Phase before, after;
    } cases[] = {
        {Phase::Idle, Phase::Attention},      {Phase::Syncing, Phase::Attention},
        {Phase::Offline, Phase::Attention},   {Phase::Paused, Phase::Attention},
        {Phase::LoggedOut, Phase::LoggedOut}, {Phase::NeedsConsent, Phase::NeedsConsent},
    };
    for (const auto& c : cases) {
        AppState state;
        state.phase = c.before;
        state.status_line = "Synced 2 min ago";
        apply_problem(state, problem);
        EXPECT_EQ(state.phase, c.after) << phase_name(c.before);
        EXPECT_EQ(state.status_line, "Local data can't be read");
        const std::string text = serialize(state);
        EXPECT_TRUE(text.ends_with(
            R"("local_data":{"cause":"file is not a database","path":"/data/collector.sqlite"},"data_revision":0,"content_capture_received":false,"limits_revision":0})"))
            << text;
    }
}

TEST(LocalData, TheDamagedStoreIsMovedAsideUnderADatedNameNeverOverAFile) {
    constexpr int64_t kAt = 1'765'617'300'000;  // 2025-12-13T09:15:00Z
    EXPECT_EQ(damaged_name(kAt), "collector.damaged-20251213T091500Z.sqlite");

    test::TempDir dir;
    for (const char* name : {"collector.sqlite", "collector.sqlite-wal", "collector.sqlite-shm"})
        test::write_file(dir / name, name);
    auto moved = move_store_aside(dir.path(), kAt);
    ASSERT_TRUE(moved.ok()) << moved.error().message;
    ASSERT_EQ(*moved, dir / "collector.damaged-20251213T091500Z.sqlite");
    for (const char* suffix : {"", "-wal", "-shm"}) {
        EXPECT_FALSE(fs::exists(dir / (std::string("collector.sqlite") + suffix)));
        EXPECT_EQ(test::read_file(dir / (std::string("collector.damaged-20251213T091500Z.sqlite") + suffix)),
                  std::string("collector.sqlite") + suffix);
    }

    // The same second again, without WAL: the next free name; the first
    // stays as it was.
    test::write_file(dir / "collector.sqlite", "second");
    moved = move_store_aside(dir.path(), kAt);
    ASSERT_TRUE(moved.ok());
    EXPECT_EQ(*moved, dir / "collector.damaged-20251213T091500Z-2.sqlite");
    EXPECT_EQ(test::read_file(**moved), "second");
    EXPECT_EQ(test::read_file(dir / "collector.damaged-20251213T091500Z.sqlite"), "collector.sqlite");

    // Nothing there: nothing moved, no error.
    moved = move_store_aside(dir.path(), kAt);
    ASSERT_TRUE(moved.ok());
    EXPECT_FALSE(moved->has_value());
}

// Until it has a collector the thread drops what it is sent (the poster
// hears at once); the collector it is handed then serves every later job.
TEST(LocalData, TheWaitingCollectorThreadDropsJobsUntilItHasACollector) {
    runtime::Runtime rt;
    sync::CollectorJobs jobs;
    auto waiting = WaitingCollector::spawn(jobs);
    auto refused = test::block_on(rt, sync::with_collector(jobs, [](Collector&) { return 1; }));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, sync::kCollectorCrashed);

    test::TempDir dir;
    CollectorOptions options;
    options.data_dir = dir.path();
    options.homes = ToolHomes{};
    auto collector = Collector::open(std::move(options));
    ASSERT_TRUE(collector.ok()) << collector.error().message;
    waiting->start(std::move(collector).value(), jobs);
    for (int i = 0; i < 3; ++i) {
        auto answered = test::block_on(
            rt, sync::with_collector(jobs, [](Collector& c) { return c.options().data_dir.filename().string(); }));
        ASSERT_TRUE(answered.ok()) << answered.error().message;
        EXPECT_EQ(*answered, dir.path().filename().string());
    }
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::main
