// The collector jobs as the application lives with them: a tool installed
// while the driver runs is watched and read within the quiet period, and a
// log the application may not open ends no import, shows in the state
// document, and keeps no cycle scanning for ever. Real collector thread, real
// file watcher, the development service, and a clock the test moves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/base/app_state.hpp"
#include "app/sync/cycle.hpp"
#include "app/sync/driver.hpp"
#include "app/sync/jobs.hpp"
#include "app/sync_harness.hpp"
#include "support/local.hpp"
#include "support/other_user.hpp"

namespace ambrel::sync {
namespace AMBREL_TEST_LOCAL {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::SyncHarness;

constexpr const char* kIngest = "/v1/desktop/ingest";

SyncHarness::Options manual() {
    SyncHarness::Options o;
    o.sleeps = runtime::ManualClock::Sleeps::UntilAdvanced;
    return o;
}

// The usage rows of every upload so far.
size_t uploaded_rows(const SyncHarness& h) {
    size_t rows = 0;
    for (const auto& body : h.bodies("POST", kIngest)) rows += body["usage_hourly"].size();
    return rows;
}

// Claude Code is installed after the application started: its home did not
// exist when the watcher began, yet its first log is read within the quiet
// period, as a new line of a known log is.
TEST(CollectorJobs, AToolInstalledWhileRunningIsReadWithinTheQuietPeriod) {
    SyncHarness h(manual());
    fs::remove_all(test::test_home() / ".claude");
    const auto watched = h.on_collector([](Collector& c) { return job_watch_roots(c); });
    EXPECT_NE(std::find(watched.begin(), watched.end(), test::test_home() / ".claude/projects"), watched.end());

    h.start_driver();
    ASSERT_TRUE(h.parked(1));
    EXPECT_EQ(uploaded_rows(h), 0u);

    const size_t changes = h.count(DriverEvent::FilesChanged);
    test::write_file(test::claude_log("s1"), test::claude_lines(0, 3));
    ASSERT_TRUE(test::eventually([&] { return h.count(DriverEvent::FilesChanged) > changes; }, "the new home's event"));
    ASSERT_TRUE(h.parked(1));
    // Late events of the same making may move the run on; it comes 5 s
    // after the last one.
    for (int step = 0; step < 10 && h.count(DriverEvent::CycleStarted) == 1; ++step) {
        h.advance(5s);
        ASSERT_TRUE(h.parked(1));
    }
    ASSERT_TRUE(h.parked(2));
    EXPECT_EQ(uploaded_rows(h), 1u);
    EXPECT_EQ(h.bodies("POST", kIngest).back()["usage_hourly"][0]["requests"], 3);

    // A line appended to it later arrives like any other.
    const size_t more = h.count(DriverEvent::FilesChanged);
    test::append_file(test::claude_log("s1"), test::claude_lines(3, 1));
    ASSERT_TRUE(test::eventually([&] { return h.count(DriverEvent::FilesChanged) > more; }, "the appended line"));
    for (int step = 0; step < 10 && h.count(DriverEvent::CycleStarted) == 2; ++step) {
        h.advance(5s);
        ASSERT_TRUE(h.parked(2));
    }
    ASSERT_TRUE(h.parked(3));
    EXPECT_EQ(h.bodies("POST", kIngest).back()["usage_hourly"][0]["requests"], 4);
}

// What did not hold, on standard error, and the exit status of a death test.
struct Verdict {
    bool held = true;
    void check(bool holds, const std::string& what) {
        if (holds) return;
        held = false;
        std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    }
};

// A log left behind by `sudo claude` (root's, mode 600), or given mode 000:
// one cycle reads the others, ends with the sync time set and the status
// "Synced just now", not an endless "Importing history 1/2"; the state
// document names the file for the tool. Runs as a user the file refuses (a
// process of its own: support/other_user.hpp); gives the exit status.
int an_unreadable_log_in_a_cycle() {
    Verdict v;
    v.check(test::become_unprivileged(), "cannot become the user 65534");
    {
        SyncHarness h({});
        const fs::path bad = test::claude_log("root-owned");
        test::write_file(test::claude_log("s1"), test::claude_lines(0, 3));
        test::write_file(bad, test::claude_lines(10, 2));
        fs::permissions(bad, fs::perms::none);
        const int fd = ::open(bad.c_str(), O_RDONLY | O_CLOEXEC);
        v.check(fd < 0 && errno == EACCES, "the log of mode 000 opens");
        if (fd >= 0) ::close(fd);

        h.engine().state.with([](SyncState& s) { s.content_capture = api::Json::parse(R"({"enabled":false})"); });
        std::atomic<int> passes{0};
        Pacing pacing;
        pacing.on_battery = [] { return false; };
        pacing.on_pass = [&](const PassTiming&) { ++passes; };
        const Instant later = h.clock().monotonic() + 1h;
        const std::pair<Done, CycleTimers> cycle = h.run(
            run_cycle(h.engine(), std::string(SyncHarness::kToken), CycleTimers{std::nullopt, later, later}, pacing));
        const Done& done = cycle.first;
        v.check(done.ok(), "the cycle failed: " + (done.ok() ? std::string() : error_text(done.error())));
        v.check(passes == 1, "passes: " + std::to_string(passes.load()));

        const main::AppState state = status_snapshot(h.engine());
        const std::string document = main::serialize(state);
        v.check(state.phase == main::Phase::Idle, "phase " + std::string(main::phase_name(state.phase)));
        v.check(state.status_line == "Synced just now", "status line " + state.status_line);
        v.check(state.last_sync_at.has_value(), "no sync time");
        v.check(state.backfill_done == state.backfill_total, "files left to import");
        v.check(!state.tools.empty() && state.tools[0].errors == 1, "the tool's errors: " + document);
        v.check(document.find(R"("unreadable":[")" + bad.string() + R"("])") != std::string::npos,
                "the document names the file: " + document);
        v.check(uploaded_rows(h) == 1, "the other log was not uploaded");
        fs::permissions(bad, fs::perms::owner_read);
    }
    return v.held ? 0 : 1;
}

TEST(CollectorJobs, AnUnreadableLogEndsTheImportAndIsNamedInTheState) {
    // A fresh process (the program started again), not a fork of this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(an_unreadable_log_in_a_cycle()), ::testing::ExitedWithCode(0), "");
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::sync
