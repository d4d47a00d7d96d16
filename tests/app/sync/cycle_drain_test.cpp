// A generated Claude Code home drained by sync cycles into the development
// service: every row the generator counted arrives once and is
// acknowledged. bench/check_uploads.py compares the service's record with
// the generator's totals (bench/drain_bench does the same at scale).
#include <gtest/gtest.h>

#include <string>

#include "app/sync/cycle.hpp"
#include "app/sync_harness.hpp"
#include "support/local.hpp"

namespace ambrel::sync {
namespace AMBREL_TEST_LOCAL {

using test::SyncHarness;

TEST(Drain, EveryGeneratedRowIsUploadedOnceAndAcknowledged) {
    SyncHarness::Options options;
    options.lookback_days = 3650;
    SyncHarness h(options);
    const std::string home = test::shell_quote(test::test_home().string());
    const std::filesystem::path bench = test::source_dir() / "bench";
    ASSERT_EQ(test::run("python3 " + test::shell_quote((bench / "gen_claude_home.py").string()) + " --out " + home +
                        " --size-mb 8 --seed 5 --now 2025-06-01T00:00:00Z >/dev/null"),
              0);
    // The policy is known, so the cycle runs the passes alone (an account
    // refresh would bring the service's look-back of 90 days).
    h.engine().state.with([](SyncState& s) { s.content_capture = api::Json::parse(R"({"enabled":false})"); });

    Pacing pacing;
    pacing.on_battery = [] { return false; };
    int passes = 0;
    pacing.on_pass = [&](const PassTiming&) { ++passes; };
    const Instant later = h.clock().monotonic() + std::chrono::hours(1);
    auto [done, timers] =
        h.run(run_cycle(h.engine(), std::string(SyncHarness::kToken), CycleTimers{std::nullopt, later, later}, pacing));
    ASSERT_TRUE(done.ok()) << error_text(done.error());
    EXPECT_GE(passes, 1);

    // A pass that runs out of time in the middle of a log sends the session
    // again, with its later lines, in the next pass: an update, allowed. A
    // row sent again unchanged, or totals that differ, still fail.
    const std::string check = "python3 " + test::shell_quote((bench / "check_uploads.py").string()) + " --requests " +
                              test::shell_quote(h.service().requests_file().string()) + " --totals " + home +
                              "/claude_totals.json --allow-resends";
    EXPECT_EQ(test::run(check), 0) << check;

    // Everything was acknowledged: nothing is pending, and the next cycle
    // sends nothing.
    const auto statuses = h.on_collector([](Collector& c) { return c.status(); });
    ASSERT_TRUE(statuses.ok());
    for (const ToolStatus& status : statuses->tools) EXPECT_EQ(status.pending, 0u) << status.tool.key();
    h.service().reset();
    auto [again, unused] = h.run(run_cycle(h.engine(), std::string(SyncHarness::kToken), timers, pacing));
    (void)unused;
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(h.routes(), std::vector<std::string>{});
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::sync
