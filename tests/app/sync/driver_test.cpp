// The sync driver: its schedule as plain rules, then the driver task itself
// against the development service, with a real collector thread, the real
// file watcher over the test's Claude Code home, and a clock the test moves.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/insights/statusline.hpp"
#include "app/sync/cycle.hpp"
#include "app/sync/driver.hpp"
#include "app/sync/service.hpp"
#include "app/sync_harness.hpp"
#include "infra/runtime/channel.hpp"
#include "common/file.hpp"
#include "infra/runtime/clock.hpp"
#include "support/local.hpp"

namespace ambrel::sync {
namespace AMBREL_TEST_LOCAL {

using namespace std::chrono_literals;
using devservice::Answer;
using test::SyncHarness;

constexpr const char* kMe = "GET /v1/desktop/me";
constexpr const char* kClasses = "GET /v1/desktop/tool-accounts";
constexpr const char* kHeartbeat = "POST /v1/desktop/heartbeat";
constexpr const char* kIngest = "POST /v1/desktop/ingest";

const Instant t0{std::chrono::hours(1000)};

// ---- the schedule's rules -----------------------------------------------------------

TEST(Schedule, AtStartEverythingIsDueAndAStartIsOwed) {
    const Schedule s = Schedule::at_start(t0);
    EXPECT_EQ(s.timers.reason, "start");
    EXPECT_EQ(s.timers.me_due, t0);
    EXPECT_EQ(s.timers.heartbeat_due, t0);
    EXPECT_EQ(s.periodic_due, t0);
    EXPECT_TRUE(s.run_now);
    EXPECT_EQ(s.failures, 0u);
}

TEST(Schedule, TheCycleIsDueAtTheEarliestInstantOrWhenTheBackOffEnds) {
    Schedule s = Schedule::at_start(t0);
    s.periodic_due = t0 + 600s;
    s.timers.me_due = t0 + 1800s;
    s.timers.heartbeat_due = t0 + 900s;
    EXPECT_EQ(s.cycle_due(true), t0 + 600s);
    EXPECT_EQ(s.wake(true), t0 + 600s);
    s.quiet_until = t0 + 5s;
    EXPECT_EQ(s.cycle_due(true), t0 + 600s);
    EXPECT_EQ(s.wake(true), t0 + 5s);
    // After a failure the retry comes when the back-off ends, before the
    // periodic run as well as after it; a quiet period that ends earlier
    // still wakes the driver (to read the files).
    const struct {
        std::chrono::seconds backoff;
        std::chrono::seconds wake;
    } cases[] = {{30s, 5s}, {1s, 1s}, {599s, 5s}, {7200s, 5s}};
    for (const auto& c : cases) {
        s.backoff_until = t0 + c.backoff;
        EXPECT_EQ(s.cycle_due(true), t0 + c.backoff) << c.backoff.count();
        EXPECT_EQ(s.wake(true), t0 + c.wake) << c.backoff.count();
        EXPECT_TRUE(s.backing_off(t0 + c.backoff - 1s));
        EXPECT_FALSE(s.backing_off(t0 + c.backoff));
    }
    s.quiet_until.reset();
    s.backoff_until = t0 + 30s;
    EXPECT_EQ(s.wake(true), t0 + 30s);
}

TEST(Schedule, SignedOutTheAccountRefreshAndHeartbeatDoNotWake) {
    // At start both are due at once: while signed out they must not make
    // the earliest wake lie in the past for ever.
    Schedule s = Schedule::at_start(t0);
    s.run_now = false;
    s.periodic_due = t0 + 600s;
    EXPECT_EQ(s.wake(false), t0 + 600s);
    EXPECT_EQ(s.wake(true), t0);
    s.quiet_until = t0 + 5s;
    EXPECT_EQ(s.wake(false), t0 + 5s);
    // Nothing is retried while signed out: a back-off left from before
    // the sign-out does not count.
    s.backoff_until = t0 + 3600s;
    EXPECT_EQ(s.wake(false), t0 + 5s);
    s.quiet_until.reset();
    EXPECT_EQ(s.wake(false), t0 + 600s);
}

TEST(Schedule, BackOffFollowsTheTableAndRestartsAfterASuccess) {
    const api::ApiError offline = api::Retryable{"Can't reach Quorvel.", std::nullopt};
    Schedule s = Schedule::at_start(t0);
    std::vector<uint64_t> waits;
    for (int i = 0; i < 6; ++i) waits.push_back(s.failed(t0, offline));
    EXPECT_EQ(waits, (std::vector<uint64_t>{30, 120, 600, 1800, 3600, 3600}));
    EXPECT_EQ(s.backoff_until, t0 + 3600s);

    s.succeeded(t0, false);
    EXPECT_EQ(s.failures, 0u);
    EXPECT_FALSE(s.backoff_until);
    EXPECT_EQ(s.periodic_due, t0 + 600s);
    EXPECT_EQ(s.failed(t0, api::Attention{"Needs you."}), 30u);
    s.succeeded(t0 + 1s, true);
    EXPECT_EQ(s.periodic_due, t0 + 1s + 1200s) << "on battery";
}

TEST(Schedule, RetryAfterCountsWhenLongerAndIsBoundedToADay) {
    auto retry = [](std::optional<uint64_t> after) { return api::ApiError(api::Retryable{"x", after}); };
    EXPECT_EQ(backoff_seconds(0, retry(90)), 90u);
    EXPECT_EQ(backoff_seconds(1, retry(90)), 120u);
    EXPECT_EQ(backoff_seconds(0, retry(7200)), 7200u);
    EXPECT_EQ(backoff_seconds(4, retry(7200)), 7200u);
    EXPECT_EQ(backoff_seconds(0, retry(UINT64_MAX)), 86'400u);
    EXPECT_EQ(backoff_seconds(9, retry(std::nullopt)), 3600u);
    EXPECT_EQ(backoff_seconds(0, api::Unauthorized{}), 30u);
}

TEST(Schedule, OnlyWallTimeTheMonotonicClockMissedIsSleep) {
    const struct {
        int64_t wall_gap_ms;
        int64_t monotonic_gap_ms;
        int64_t suspended;
    } cases[] = {
        {60'000 + 3'600'000, 60'000, 3'600'000},  // an hour asleep
        {60'000 + 180'000, 60'000, 180'000},      // exactly the threshold: not above it
        {60'000 + 180'001, 60'000, 180'001},
        {400'000, 400'000, 0},  // a long cycle: both clocks moved
        {-5'000, 60'000, 0},    // the wall clock was set back
        {30'000, 60'000, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(suspended_ms(c.wall_gap_ms, std::chrono::milliseconds(c.monotonic_gap_ms)), c.suspended)
            << c.wall_gap_ms << " " << c.monotonic_gap_ms;
}

TEST(FsChange, TheReadingsFileIsAReadingEverythingElseNewDataErrorsNothing) {
    using Kind = platform::WatchEvent::Kind;
    const std::filesystem::path readings = "/data/claude-rate-limits.json";
    struct Case {
        const char* name;
        Result<platform::WatchEvent> event;
        FsChange change;
    };
    const Case cases[] = {
        {"a log written", platform::WatchEvent{Kind::Modified, "/home/.claude/projects/-w/s1.jsonl"}, {true, false}},
        {"a log made", platform::WatchEvent{Kind::Created, "/home/.codex/sessions/r.jsonl"}, {true, false}},
        {"the reading replaced", platform::WatchEvent{Kind::Moved, readings}, {false, true}},
        {"the first reading", platform::WatchEvent{Kind::Created, readings}, {false, true}},
        {"the reading written", platform::WatchEvent{Kind::Modified, readings}, {false, true}},
        {"the reading removed", platform::WatchEvent{Kind::Removed, readings}, {false, true}},
        {"a name beside it", platform::WatchEvent{Kind::Modified, "/data/claude-rate-limits.json.tmp"}, {true, false}},
        {"events lost", platform::WatchEvent{Kind::Overflow, {}}, {true, true}},
        {"an error", err(ErrorKind::Busy, "too many directories"), {false, false}},
    };
    for (const Case& c : cases) EXPECT_EQ(fs_change(c.event, readings), c.change) << c.name;
}

// ---- the driver task ------------------------------------------------------------------

SyncHarness::Options manual(bool signed_in = true) {
    SyncHarness::Options o;
    o.sleeps = runtime::ManualClock::Sleeps::UntilAdvanced;
    o.signed_in = signed_in;
    return o;
}

class Driver : public ::testing::Test {
protected:
    explicit Driver(SyncHarness::Options options = manual()) : h_(options) {}

    // Starts the driver over a home with one session and waits for its
    // first cycle; the service's record starts empty afterwards.
    void start() {
        test::write_file(test::claude_log("s1"), test::claude_lines(0, 3));
        h_.start_driver();
        ASSERT_TRUE(h_.parked(1));
        h_.service().reset();
    }
    // Sends a code and waits for the cycle it starts.
    void run_now() {
        const size_t ended = h_.count(DriverEvent::CycleEnded);
        ASSERT_TRUE(h_.engine().trigger.send(kRunNow));
        ASSERT_TRUE(h_.parked(ended + 1));
    }
    // Forgets the content policy, so the next cycle refreshes the account
    // (the step the service is told to fail).
    void forget_policy() {
        h_.engine().state.with([](SyncState& s) { s.content_capture.reset(); });
    }
    size_t files_changed() const { return h_.count(DriverEvent::FilesChanged); }
    bool files_changed_after(size_t before) {
        return test::eventually([&] { return files_changed() > before; }, "a files-changed code");
    }
    main::AppState snapshot() { return status_snapshot(h_.engine()); }

    SyncHarness h_;
};

TEST_F(Driver, FirstCycleRunsAtOnceAndThenTheDriverWaitsForTheTick) {
    test::write_file(test::claude_log("s1"), test::claude_lines(0, 3));
    h_.start_driver();
    ASSERT_TRUE(h_.parked(1));
    EXPECT_EQ(h_.routes(), (std::vector<std::string>{kMe, kClasses, kHeartbeat, kIngest, kHeartbeat}));
    EXPECT_EQ(h_.heartbeats(), (std::vector<std::string>{"start", "interval"}));
    EXPECT_EQ(h_.bodies("POST", "/v1/desktop/ingest")[0]["usage_hourly"].size(), 1u);
    const main::AppState doc = snapshot();
    EXPECT_EQ(doc.phase, main::Phase::Idle);
    EXPECT_EQ(doc.status_line, "Synced just now");
    EXPECT_EQ(h_.clock().sleeps(), std::vector<std::chrono::milliseconds>{60s}) << "the tick is the next wake";
    EXPECT_FALSE(h_.engine().cycle.with([](auto& cycle) { return cycle.has_value(); })) << "no handle left behind";

    // Ticks only refresh the window while nothing is due.
    const int refreshes = h_.refreshes();
    h_.advance(60s);
    ASSERT_TRUE(h_.parked(1));
    EXPECT_EQ(h_.count(DriverEvent::Tick), 1u);
    EXPECT_GT(h_.refreshes(), refreshes);
    EXPECT_EQ(h_.count(DriverEvent::CycleStarted), 1u);
}

TEST_F(Driver, AppendedLinesRunOneCycleAfterTheQuietPeriodAndReadingRunsNone) {
    start();
    // Three lines a second apart.
    for (int i = 0; i < 3; ++i) {
        const size_t before = files_changed();
        test::append_file(test::claude_log("s1"), test::claude_lines(10 + i, 1));
        ASSERT_TRUE(files_changed_after(before));
        if (i < 2) h_.advance(1s);
    }
    ASSERT_TRUE(h_.parked(1));
    h_.advance(4s);
    ASSERT_TRUE(h_.parked(1));
    EXPECT_EQ(h_.count(DriverEvent::CycleStarted), 1u) << "still within 5 s of the last change";
    // Late duplicates of the last change may move the run on; it comes 5 s
    // after the last one.
    for (int step = 0; step < 10 && h_.count(DriverEvent::CycleStarted) == 1; ++step) {
        h_.advance(1s);
        ASSERT_TRUE(h_.parked(1));
    }
    ASSERT_TRUE(h_.parked(2));
    EXPECT_EQ(h_.count(DriverEvent::CycleStarted), 2u);
    EXPECT_EQ(h_.routes(), std::vector<std::string>{kIngest}) << "one cycle uploading the new lines";
    EXPECT_EQ(h_.bodies("POST", "/v1/desktop/ingest")[0]["usage_hourly"][0]["requests"], 6);

    // Reading a log is no change. The directory made afterwards is one, and
    // its code arrives after any the read would have caused.
    const size_t before = files_changed();
    EXPECT_FALSE(test::read_file(test::claude_log("s1")).empty());
    std::filesystem::create_directory(test::claude_log("s1").parent_path() / "marker");
    ASSERT_TRUE(files_changed_after(before));
    ASSERT_TRUE(h_.parked(2));
    EXPECT_EQ(files_changed(), before + 1);
}

TEST_F(Driver, AFailureGoesOfflineWithBackOffAndTheNextCycleResumes) {
    start();
    forget_policy();
    h_.service().answer("GET", "/v1/desktop/me", Answer::reply(500), 1);
    run_now();
    SyncState state = h_.engine().state.copy();
    EXPECT_EQ(state.error, "Quorvel had a problem (500).");
    EXPECT_FALSE(state.attention);
    EXPECT_EQ(state.next_retry_at, h_.clock().now_ms() + 30'000);
    EXPECT_FALSE(state.syncing);
    EXPECT_EQ(snapshot().phase, main::Phase::Offline);
    EXPECT_EQ(snapshot().status_line, "Offline, retrying in 1 min");

    // The retry owes a "resume" and clears the error.
    h_.service().reset();
    run_now();
    EXPECT_EQ(h_.routes(), (std::vector<std::string>{kMe, kClasses, kHeartbeat, kHeartbeat}));
    EXPECT_EQ(h_.heartbeats(), (std::vector<std::string>{"resume", "interval"}));
    state = h_.engine().state.copy();
    EXPECT_FALSE(state.error);
    EXPECT_FALSE(state.next_retry_at);
    EXPECT_EQ(snapshot().phase, main::Phase::Idle);
}

// The periodic run lies 10 minutes ahead; a failed cycle's retry comes when
// its back-off ends, at the time the state shows.
TEST_F(Driver, TheRetryComesWhenTheBackOffEndsAtTheTimeShown) {
    start();
    forget_policy();
    h_.service().answer("GET", "/v1/desktop/me", Answer::reply(500), 2);
    run_now();
    for (const auto wait : {30s, 120s}) {
        const size_t cycles = h_.count(DriverEvent::CycleStarted);
        const int64_t shown = *h_.engine().state.copy().next_retry_at;
        EXPECT_EQ(shown, h_.clock().now_ms() + std::chrono::milliseconds(wait).count());
        h_.advance(wait - 1s);
        ASSERT_TRUE(h_.parked(cycles));
        EXPECT_EQ(h_.count(DriverEvent::CycleStarted), cycles) << "before the back-off ends";
        h_.advance(1s);
        ASSERT_TRUE(h_.parked(cycles + 1));
        EXPECT_EQ(h_.count(DriverEvent::CycleStarted), cycles + 1) << "when the back-off ends";
        // The clock stands still during a cycle here: it started at this time.
        EXPECT_EQ(h_.clock().now_ms(), shown);
    }
    EXPECT_FALSE(h_.engine().state.copy().error) << "the second retry went through";
    EXPECT_EQ(h_.heartbeats(), (std::vector<std::string>{"resume", "interval"}));
}

// Waits for the files-changed code that `change` causes, then moves the
// clock past the quiet period until `ran` holds.
template <class Change, class Ran>
void after_the_quiet_period(SyncHarness& h, Change change, Ran ran) {
    const size_t before = h.count(DriverEvent::FilesChanged);
    change();
    ASSERT_TRUE(test::eventually([&] { return h.count(DriverEvent::FilesChanged) > before; }, "a files-changed code"));
    ASSERT_TRUE(test::eventually([&] { return h.clock().sleepers() >= 1; }, "the driver to wait"));
    // Late duplicates of the change may move the run on by a second or two.
    for (int step = 0; step < 10 && !ran(); ++step) h.advance(step == 0 ? 5s : 1s);
    ASSERT_TRUE(ran());
}

uint64_t claude_tokens_7d(SyncHarness& h) {
    const SyncState state = h.engine().state.copy();
    for (const ToolRow& row : state.tools)
        if (row.tool == "claude_code") return row.tokens_7d;
    return 0;
}

// A reading as the status line records it (the same atomic write).
void record_reading(SyncHarness& h, int used) {
    const std::string reading = R"({"five_hour":{"used_percentage":)" + std::to_string(used) +
                                R"(.0,"resets_at":1700003600000},"model":"Opus","at":1700000000000})";
    ASSERT_TRUE(write_private_file(h.data_dir() / statusline::kReadingsFile, reading).ok());
}

uint64_t limits_revision(SyncHarness& h) { return h.engine().state.copy().limits_revision; }

TEST_F(Driver, ARecordedReadingIsPushedToTheWindowAndStartsNoScan) {
    start();
    const size_t files = files_changed();
    const size_t cycles = h_.count(DriverEvent::CycleStarted);
    const uint64_t data = h_.engine().state.copy().data_revision;
    ASSERT_EQ(limits_revision(h_), 0u);

    // The first reading (the file is new), then each one that replaces it.
    for (uint64_t n = 1; n <= 3; ++n) {
        const int refreshes = h_.refreshes();
        // Other files in the data directory are no reading.
        test::write_file(h_.data_dir() / "notes.json", "{}");
        record_reading(h_, 10 * static_cast<int>(n));
        ASSERT_TRUE(test::eventually([&] { return limits_revision(h_) >= n; }, "the reading"));
        EXPECT_EQ(limits_revision(h_), n) << "one reading, one step";
        EXPECT_GT(h_.refreshes(), refreshes) << "the window is told";
        EXPECT_EQ(snapshot().limits_revision, n);
    }
    // No scan follows, however long the driver waits.
    ASSERT_TRUE(h_.parked(1));
    h_.advance(6s);
    ASSERT_TRUE(h_.parked(1));
    EXPECT_EQ(files_changed(), files);
    EXPECT_EQ(h_.count(DriverEvent::CycleStarted), cycles);
    EXPECT_EQ(h_.engine().state.copy().data_revision, data);

    // A changed log is a scan and no reading.
    after_the_quiet_period(
        h_, [] { test::append_file(test::claude_log("s1"), test::claude_lines(10, 2)); },
        [&] { return h_.count(DriverEvent::CycleEnded) > cycles; });
    EXPECT_GT(h_.engine().state.copy().data_revision, data);
    EXPECT_EQ(limits_revision(h_), 3u);
}

TEST_F(Driver, LinesReadWhilePausedAreUploadedOnceAfterResuming) {
    start();
    const uint64_t tokens = claude_tokens_7d(h_);
    const uint64_t revision = h_.engine().state.copy().data_revision;
    h_.engine().settings.with([](settings::Settings& s) { s.paused = true; });

    const size_t cycles = h_.count(DriverEvent::CycleEnded);
    after_the_quiet_period(
        h_, [] { test::append_file(test::claude_log("s1"), test::claude_lines(10, 2)); },
        [&] { return h_.count(DriverEvent::CycleEnded) > cycles; });
    ASSERT_TRUE(h_.parked(cycles + 1));
    EXPECT_EQ(h_.routes(), std::vector<std::string>{}) << "paused: nothing goes";
    EXPECT_GT(claude_tokens_7d(h_), tokens) << "the store kept up";
    EXPECT_GT(h_.engine().state.copy().data_revision, revision) << "the window is told";
    EXPECT_EQ(snapshot().phase, main::Phase::Paused);

    // Resumed (the shell sends "run now"): the lines go once.
    h_.engine().settings.with([](settings::Settings& s) { s.paused = false; });
    run_now();
    const auto ingested = h_.bodies("POST", "/v1/desktop/ingest");
    ASSERT_EQ(ingested.size(), 1u);
    EXPECT_EQ(ingested[0]["usage_hourly"][0]["requests"], 5);
    h_.service().reset();
    run_now();
    EXPECT_EQ(h_.routes(), std::vector<std::string>{}) << "sent once";
}

TEST_F(Driver, LinesReadWhileOfflineAreUploadedOnceWhenTheServiceIsBack) {
    start();
    forget_policy();
    h_.service().answer("GET", "/v1/desktop/me", Answer::reply(500));
    run_now();
    ASSERT_EQ(snapshot().phase, main::Phase::Offline);
    const uint64_t tokens = claude_tokens_7d(h_);
    const uint64_t revision = h_.engine().state.copy().data_revision;
    h_.service().reset();

    // Within the back-off the changed log is read; nothing is sent.
    after_the_quiet_period(
        h_, [] { test::append_file(test::claude_log("s1"), test::claude_lines(10, 2)); },
        [&] { return h_.count(DriverEvent::Scanned) > 0; });
    EXPECT_EQ(h_.count(DriverEvent::CycleStarted), 2u);
    EXPECT_EQ(h_.routes(), std::vector<std::string>{});
    EXPECT_GT(claude_tokens_7d(h_), tokens);
    EXPECT_GT(h_.engine().state.copy().data_revision, revision);
    EXPECT_EQ(snapshot().phase, main::Phase::Offline);

    // The retry at the back-off's end reaches the service and uploads them once.
    h_.advance(std::chrono::milliseconds(*h_.engine().state.copy().next_retry_at - h_.clock().now_ms()));
    ASSERT_TRUE(h_.parked(3));
    const auto ingested = h_.bodies("POST", "/v1/desktop/ingest");
    ASSERT_EQ(ingested.size(), 1u);
    EXPECT_EQ(ingested[0]["usage_hourly"][0]["requests"], 5);
    EXPECT_EQ(snapshot().phase, main::Phase::Idle);
    h_.service().reset();
    run_now();
    EXPECT_EQ(h_.routes(), std::vector<std::string>{}) << "sent once";
}

TEST_F(Driver, ALongRetryAfterIsHonoured) {
    start();
    forget_policy();
    h_.service().answer("GET", "/v1/desktop/me", Answer::reply(503, "", {{"Retry-After", "7200"}}), 1);
    run_now();
    EXPECT_EQ(h_.engine().state.copy().next_retry_at, h_.clock().now_ms() + 7'200'000);
    EXPECT_EQ(snapshot().status_line, "Offline, retrying in 120 min");

    // The periodic run (10 min on) waits for the back-off; the next cycle
    // starts when 7200 s have passed.
    for (int minute = 1; minute < 120; ++minute) {
        h_.advance(60s);
        ASSERT_TRUE(h_.parked(2));
    }
    EXPECT_EQ(h_.count(DriverEvent::CycleStarted), 2u);
    h_.advance(60s);
    ASSERT_TRUE(h_.parked(3));
    EXPECT_EQ(h_.count(DriverEvent::CycleStarted), 3u);
    EXPECT_FALSE(h_.engine().state.copy().error);
}

TEST_F(Driver, ARefusedRequestNeedsAttention) {
    start();
    forget_policy();
    h_.service().answer("GET", "/v1/desktop/me", Answer::reply(422, R"({"error":"bad_device"})"), 1);
    run_now();
    const SyncState state = h_.engine().state.copy();
    EXPECT_EQ(state.error, "Quorvel refused the request (422 bad_device).");
    EXPECT_TRUE(state.attention);
    EXPECT_EQ(state.next_retry_at, h_.clock().now_ms() + 30'000);
    EXPECT_EQ(snapshot().phase, main::Phase::Attention);
    EXPECT_EQ(snapshot().status_line, "Needs attention");

    // An attention error owes no "resume".
    h_.service().reset();
    run_now();
    EXPECT_EQ(h_.heartbeats(), std::vector<std::string>{});
}

TEST_F(Driver, UnauthorizedSignsOutAndTheDriverThenIdles) {
    start();
    forget_policy();
    h_.service().answer("GET", "/v1/desktop/me", Answer::reply(401));
    run_now();
    EXPECT_FALSE(h_.engine().token.copy());
    const settings::Settings settings = h_.engine().settings.copy();
    EXPECT_FALSE(settings.device_id);
    EXPECT_FALSE(settings.account);
    EXPECT_FALSE(settings.consent_given);
    EXPECT_EQ(settings::read_settings_file(h_.data_dir()), settings);
    auto secret = h_.engine().keyring->read(kKeyringService, SyncHarness::kDeviceId);
    ASSERT_TRUE(secret.ok());
    EXPECT_FALSE(*secret);
    EXPECT_EQ(snapshot().phase, main::Phase::LoggedOut);
    EXPECT_FALSE(h_.engine().state.copy().error) << "no back-off, no error";
    EXPECT_EQ(snapshot().error, std::string(kSignedOutByService)) << "the welcome screen says why";

    // Signed out, the driver wakes for the tick and the periodic look only.
    h_.service().reset();
    const size_t turns = h_.count(DriverEvent::Turn);
    for (int minute = 0; minute < 30; ++minute) {
        h_.advance(60s);
        ASSERT_TRUE(h_.parked(2));
    }
    EXPECT_EQ(h_.routes(), std::vector<std::string>{});
    EXPECT_EQ(h_.count(DriverEvent::CycleStarted), 2u);
    EXPECT_LE(h_.count(DriverEvent::Turn) - turns, 30u + 3u) << "a turn per tick and per periodic look";
}

TEST_F(Driver, A401InTheMiddleOfAnUploadSignsOutWithItsReason) {
    start();
    test::append_file(test::claude_log("s1"), test::claude_lines(10, 2));
    h_.service().answer("POST", "/v1/desktop/ingest", Answer::reply(401));
    run_now();
    ASSERT_EQ(h_.routes(), std::vector<std::string>{kIngest});
    EXPECT_FALSE(h_.engine().token.copy());
    main::AppState doc = snapshot();
    EXPECT_EQ(doc.phase, main::Phase::LoggedOut);
    EXPECT_EQ(doc.status_line, "Not signed in");
    EXPECT_EQ(doc.error, std::string(kSignedOutByService));
    EXPECT_TRUE(doc.error->starts_with("You were signed out: "));

    // Signed in again, the reason is not shown; the user's own sign-out
    // afterwards has none.
    h_.engine().token.set(std::string("devtoken-2"));
    EXPECT_FALSE(snapshot().error);
    sign_out(h_.engine());
    doc = snapshot();
    EXPECT_EQ(doc.phase, main::Phase::LoggedOut);
    EXPECT_FALSE(doc.error);
}

TEST_F(Driver, AnHourAsleepResumesAndALongCycleDoesNot) {
    start();
    // Asleep: the wall clock moves, the monotonic clock does not.
    h_.clock().suspend(3600s);
    h_.advance(60s);
    ASSERT_TRUE(h_.parked(2));
    EXPECT_EQ(h_.heartbeats(), (std::vector<std::string>{"resume", "interval"}));

    // Exactly the threshold only refreshes; a millisecond more resumes.
    h_.service().reset();
    h_.clock().suspend(180s);
    h_.advance(60s);
    ASSERT_TRUE(h_.parked(2));
    EXPECT_EQ(h_.count(DriverEvent::CycleStarted), 2u);
    h_.clock().suspend(180'001ms);
    h_.advance(60s);
    ASSERT_TRUE(h_.parked(3));
    EXPECT_EQ(h_.heartbeats(), (std::vector<std::string>{"resume", "interval"}));

    // A cycle that takes 200 s (two throttled answers waited out on the
    // clock) is no sleep: the tick after it only refreshes.
    h_.service().reset();
    forget_policy();
    h_.service().answer("GET", "/v1/desktop/me", Answer::reply(429, "", {{"Retry-After", "100"}}), 2);
    const size_t ticks = h_.count(DriverEvent::Tick);
    ASSERT_TRUE(h_.engine().trigger.send(kRunNow));
    for (int wait = 0; wait < 2; ++wait) {
        auto throttled = [&] { return h_.count(DriverEvent::CycleStarted) == 4 && h_.clock().sleepers() == 1; };
        ASSERT_TRUE(test::eventually(throttled, "a throttled wait"));
        const size_t asked = h_.clock().sleeps().size();
        h_.clock().advance(100s);
        ASSERT_TRUE(test::eventually(
            [&] { return h_.clock().sleeps().size() > asked || h_.count(DriverEvent::CycleEnded) == 4; },
            "the next step of the cycle"));
    }
    ASSERT_TRUE(h_.parked(4));
    // The overdue tick is handled once the driver's wait (of no time) ends:
    // the driver may be seen waiting just before it.
    EXPECT_TRUE(test::eventually([&] { return h_.count(DriverEvent::Tick) > ticks; }, "the overdue tick"));
    ASSERT_TRUE(h_.parked(4));
    EXPECT_EQ(h_.count(DriverEvent::Tick), ticks + 1) << "the overdue tick came after the cycle";
    EXPECT_EQ(h_.count(DriverEvent::CycleStarted), 4u);
    EXPECT_EQ(h_.heartbeats(), std::vector<std::string>{}) << "no resume";
}

TEST_F(Driver, APanickingCycleIsShownAndBackedOff) {
    start();
    h_.panic_on_next_refresh();
    run_now();
    const SyncState state = h_.engine().state.copy();
    EXPECT_EQ(state.error, "Something went wrong while syncing: boom. Retrying.");
    EXPECT_TRUE(state.attention);
    EXPECT_FALSE(state.syncing);
    EXPECT_EQ(state.next_retry_at, h_.clock().now_ms() + 30'000);

    // The driver goes on, and the next cycle clears the error.
    run_now();
    EXPECT_FALSE(h_.engine().state.copy().error);
}

TEST_F(Driver, SignOutAbortsARunningCycle) {
    start();
    forget_policy();
    h_.service().answer("GET", "/v1/desktop/me", Answer::hanging());
    ASSERT_TRUE(h_.engine().trigger.send(kRunNow));
    ASSERT_TRUE(test::eventually([&] { return h_.routes() == std::vector<std::string>{kMe}; }, "the account request"));
    ASSERT_TRUE(h_.engine().cycle.with([](auto& cycle) { return cycle.has_value(); }));
    sign_out(h_.engine());
    ASSERT_TRUE(h_.parked(2));
    const SyncState state = h_.engine().state.copy();
    EXPECT_FALSE(state.syncing);
    EXPECT_FALSE(state.error) << "an abort is no failure";
    EXPECT_EQ(snapshot().phase, main::Phase::LoggedOut);
}

class SignedOutDriver : public Driver {
protected:
    SignedOutDriver() : Driver(manual(false)) {}
};

TEST_F(SignedOutDriver, WaitsForItsNextLookInsteadOfSpinning) {
    h_.start_driver();
    // The first turn finds no token; the second waits. A driver that took
    // the account refresh and heartbeat (due at start) for wakes would turn
    // again at once, for ever.
    ASSERT_TRUE(test::eventually([&] { return h_.count(DriverEvent::Turn) > 2 || h_.clock().sleepers() == 1; },
                                 "the driver to wait"));
    EXPECT_EQ(h_.count(DriverEvent::Turn), 2u);
    h_.advance(2s);
    ASSERT_TRUE(h_.parked(0));
    EXPECT_EQ(h_.count(DriverEvent::Turn), 2u);
    EXPECT_EQ(h_.clock().sleeps(), std::vector<std::chrono::milliseconds>{60s});

    // "Run now" while signed out runs nothing.
    ASSERT_TRUE(h_.engine().trigger.send(kRunNow));
    ASSERT_TRUE(test::eventually([&] { return h_.count(DriverEvent::Turn) >= 3; }, "the next turn"));
    ASSERT_TRUE(h_.parked(0));
    EXPECT_EQ(h_.count(DriverEvent::CycleStarted), 0u);

    // Signed in, code 2 runs at once with "start".
    h_.engine().token.set(std::string(SyncHarness::kToken));
    ASSERT_TRUE(h_.engine().trigger.send(kRunAfterSignIn));
    ASSERT_TRUE(h_.parked(1));
    EXPECT_EQ(h_.heartbeats(), (std::vector<std::string>{"start", "interval"}));
    EXPECT_EQ(h_.routes(), (std::vector<std::string>{kMe, kClasses, kHeartbeat, kHeartbeat})) << "nothing to upload";
}

TEST_F(Driver, EndsWhenAnUnknownCodeArrives) {
    start();
    ASSERT_TRUE(h_.engine().trigger.send(7));
    ASSERT_TRUE(test::eventually([&] { return !h_.engine().trigger.send(kRunNow); }, "the driver to end"));
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::sync
