// The status snapshot's phase and status line, its field sources and the
// document it makes in JSON (golden file tests/fixtures/app_state_golden.json;
// AMBREL_REBASELINE=1 rewrites it), and the time and number texts.
#include "app/sync/sync_state.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "common/utc.hpp"
#include "support/golden.hpp"
#include "support/local.hpp"
#include "support/testutil.hpp"

namespace ambrel::sync {
namespace AMBREL_TEST_LOCAL {

// The fixed "now" of these tests, handed to snapshot() as an argument, so that texts such as
// "Synced 5 min ago" don't depend on when the tests run.
constexpr int64_t kNow = 1'700'000'000'000;  // 2023-11-14T22:13:20Z

// Settings that get past the consent check. Without consent_given a signed-in snapshot would stop
// at NeedsConsent and the later phases could not be reached.
settings::Settings ready_settings() {
    settings::Settings s;
    s.consent_given = true;
    return s;
}

// One tool's row with just its file counts. A tool counts as detected as soon as a file was seen,
// so row("cursor", 0, 0) gives an undetected one.
ToolRow row(const char* tool, uint32_t done, uint32_t seen) {
    ToolRow r;
    r.tool = tool;
    r.files_done = done;
    r.files_seen = seen;
    r.detected = seen > 0;
    return r;
}

// One case of the phase table. The setup changes settings, state and token that start out ready,
// so a case spells out only what differs from a signed-in device with consent.
struct PhaseCase {
    const char* name;
    std::function<void(settings::Settings&, SyncState&, bool& has_token)> setup;
    main::Phase phase;
    const char* line;
};

TEST(Snapshot, PhaseAndStatusLine) {
    using main::Phase;
    // The cases walk down the precedence of the phases: signed out, no consent, paused, an error
    // needing the user, an error that is retried, syncing, idle. The first that applies wins, so
    // the early cases also set what would lead to a later phase, such as a pause under "no
    // consent" or a running cycle under "needing the user".
    const PhaseCase cases[] = {
        {"signed out with an error",
         [](auto&, SyncState& st, bool& token) {
             token = false;
             st.error = "Quorvel is not reachable.";
         },
         Phase::LoggedOut, "Not signed in"},
        {"no consent and paused",
         [](settings::Settings& s, auto&, auto&) {
             s.consent_given = false;
             s.paused = true;
         },
         Phase::NeedsConsent, "Waiting for your OK to upload"},
        {"paused with an error",
         [](settings::Settings& s, SyncState& st, auto&) {
             s.paused = true;
             st.error = "x";
             st.attention = true;
         },
         Phase::Paused, "Syncing paused"},
        {"error needing the user",
         [](auto&, SyncState& st, auto&) {
             st.error = "x";
             st.attention = true;
             st.syncing = true;
         },
         Phase::Attention, "Needs attention"},
        {"offline, retry 30 s ahead",
         [](auto&, SyncState& st, auto&) {
             st.error = "x";
             // The minutes to the retry are rounded up: 30,000 ms and 60,000 ms give 1, 61,000 ms
             // gives 2. The age in the last case is rounded down instead: 300,001 ms since the
             // sync is 5 min.
             st.next_retry_at = kNow + 30'000;
         },
         Phase::Offline, "Offline, retrying in 1 min"},
        {"offline, retry 60 s ahead",
         [](auto&, SyncState& st, auto&) {
             st.error = "x";
             st.next_retry_at = kNow + 60'000;
         },
         Phase::Offline, "Offline, retrying in 1 min"},
        {"offline, retry 61 s ahead",
         [](auto&, SyncState& st, auto&) {
             st.error = "x";
             st.next_retry_at = kNow + 61'000;
         },
         Phase::Offline, "Offline, retrying in 2 min"},
        {"offline, retry passed",
         [](auto&, SyncState& st, auto&) {
             st.error = "x";
             // A retry time in the past would come to zero minutes or less; the line shows at
             // least 1, the same as when no retry time is set.
             st.next_retry_at = kNow - 5'000;
         },
         Phase::Offline, "Offline, retrying in 1 min"},
        {"offline, no retry planned", [](auto&, SyncState& st, auto&) { st.error = "x"; }, Phase::Offline,
         "Offline, retrying in 1 min"},
        {"offline, retry at the far end of time",
         [](auto&, SyncState& st, auto&) {
             st.error = "x";
             // The wait is 9,223,370,336,854,775,807 ms, a little under 153,722,838,947,580 min,
             // and rounds up to that. Rounding has to come after kNow is taken off: adding most of
             // a minute to the retry time itself would overflow.
             st.next_retry_at = std::numeric_limits<int64_t>::max();
         },
         Phase::Offline, "Offline, retrying in 153722838947580 min"},
        {"importing history",
         [](auto&, SyncState& st, auto&) {
             // The counts are summed over the tools: 1,000 + 234 done of 5,000 + 678 seen. Fewer
             // done than seen is enough for Syncing, here without st.syncing being set.
             st.tools = {row("claude_code", 1000, 5000), row("codex", 234, 678), row("cursor", 0, 0)};
         },
         Phase::Syncing, "Importing history 1,234/5,678"},
        {"all files done, cycle running",
         [](auto&, SyncState& st, auto&) {
             st.tools = {row("claude_code", 7, 7)};
             st.syncing = true;
         },
         Phase::Syncing, "Syncing"},
        {"nothing reported, nothing synced", [](auto&, auto&, auto&) {}, Phase::Idle, "Not synced yet"},
        {"idle after a sync", [](auto&, SyncState& st, auto&) { st.last_sync_at = kNow - 5 * 60'000 - 1; }, Phase::Idle,
         "Synced 5 min ago"},
    };
    for (const PhaseCase& c : cases) {
        SCOPED_TRACE(c.name);
        settings::Settings s = ready_settings();
        SyncState st;
        bool token = true;
        c.setup(s, st, token);
        const main::AppState doc = snapshot(s, st, token, false, kNow);
        EXPECT_EQ(doc.phase, c.phase);
        EXPECT_EQ(doc.status_line, c.line);
        EXPECT_EQ(doc.error, st.error);  // in every phase
    }
}

TEST(Snapshot, FieldSources) {
    settings::Settings s = ready_settings();
    s.account = settings::Account{"a@b.c", std::nullopt, "w1", "Team"};
    s.theme = "light";
    s.dashboard_url = " https://dash.example.test ";
    s.ingest_url = "https://ingest.example.test/x";
    s.auto_update = false;
    s.last_sync_at = 1;  // the state's time is the one shown
    SyncState st;
    st.last_sync_at = kNow - 1000;
    st.next_retry_at = kNow + 1000;
    st.content_capture = nlohmann::ordered_json::parse(R"({"mode":"off"})");
    // Notes of white space only count as none: the snapshot gives nullopt for them and still
    // passes the version on.
    st.update = UpdateOffer{"0.5.0", " \n"};
    st.update_progress = 42;
    st.data_revision = 7;
    st.limits_revision = 4;
    ToolRow r = row("codex", 3, 9);
    r.last_scan_at = "2023-11-14T22:00:00Z";
    r.sessions_today = 1;
    r.tokens_today = 2;
    r.sessions_7d = 3;
    r.tokens_7d = 4;
    r.errors = 5;
    st.tools = {r};

    const main::AppState doc = snapshot(s, st, true, true, kNow);
    EXPECT_EQ(doc.account, s.account);
    EXPECT_EQ(doc.content_capture, st.content_capture);
    EXPECT_EQ(doc.last_sync_at, kNow - 1000);
    EXPECT_EQ(doc.next_retry_at, kNow + 1000);
    // files_done and files_seen go out as backfill_done and backfill_total, for the whole document
    // and for each tool. With one tool the two pairs are equal.
    EXPECT_EQ(doc.backfill_done, 3u);
    EXPECT_EQ(doc.backfill_total, 9u);
    ASSERT_EQ(doc.tools.size(), 1u);
    const main::ToolEntry& e = doc.tools[0];
    EXPECT_EQ(e.tool, "codex");
    EXPECT_TRUE(e.detected);
    EXPECT_EQ(std::tie(e.sessions_today, e.tokens_today, e.sessions_7d, e.tokens_7d), std::make_tuple(1u, 2u, 3u, 4u));
    EXPECT_EQ(std::tie(e.backfill_done, e.backfill_total, e.errors), std::make_tuple(3u, 9u, 5u));
    EXPECT_EQ(doc.theme, "light");
    EXPECT_TRUE(doc.autostart);
    EXPECT_EQ(doc.dashboard_url, " https://dash.example.test ");
    EXPECT_EQ(doc.ingest_url, "https://ingest.example.test/x");
    EXPECT_FALSE(doc.auto_update);
    ASSERT_TRUE(doc.update.has_value());
    EXPECT_EQ(doc.update->version, "0.5.0");
    EXPECT_EQ(doc.update->notes, std::nullopt);
    EXPECT_EQ(doc.update_progress, 42);
    EXPECT_EQ(doc.data_revision, 7u);
    EXPECT_EQ(doc.limits_revision, 4u);
}

TEST(Snapshot, AtStartTakesTheLastSyncFromSettings) {
    settings::Settings s;
    EXPECT_EQ(SyncState::at_start(s).last_sync_at, std::nullopt);
    s.last_sync_at = 1234;
    EXPECT_EQ(SyncState::at_start(s).last_sync_at, 1234);
    // The setting is unsigned and the state's time is signed. A value too large is held at the
    // largest int64_t, where a plain cast would give -1.
    s.last_sync_at = std::numeric_limits<uint64_t>::max();
    EXPECT_EQ(SyncState::at_start(s).last_sync_at, std::numeric_limits<int64_t>::max());
}

// Digits are grouped from the right, so the first group has one to three of them and no comma
// before it. The largest value has 20 digits: 18, then six groups of three.
TEST(FormatCount, Groups) {
    const struct {
        uint64_t n;
        const char* text;
    } cases[] = {
        {0, "0"},
        {999, "999"},
        {1000, "1,000"},
        {1234, "1,234"},
        {100000, "100,000"},
        {1234567, "1,234,567"},
        {std::numeric_limits<uint64_t>::max(), "18,446,744,073,709,551,615"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_count(c.n), c.text);
}

// Seconds are rounded towards the past: -1 ms lies in second -1, the last one of 1969, where C++'s
// own division by 1000 would give 0. -1000 is the start of that second and -1001 belongs to the
// one before. Both kMinMs and kMaxMs still have a text; one millisecond beyond either gives
// nullopt.
TEST(Rfc3339FromMs, WholeSecondsTakenDown) {
    const struct {
        int64_t ms;
        std::optional<std::string> text;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {1500, "1970-01-01T00:00:01Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {-1000, "1969-12-31T23:59:59Z"},
        {-1001, "1969-12-31T23:59:58Z"},
        {kNow + 999, "2023-11-14T22:13:20Z"},
        {utc::kMaxMs, "9999-12-31T23:59:59Z"},
        {utc::kMinMs, "0000-01-01T00:00:00Z"},
        {utc::kMaxMs + 1, std::nullopt},
        {utc::kMinMs - 1, std::nullopt},
        {std::numeric_limits<int64_t>::min(), std::nullopt},
        {std::numeric_limits<int64_t>::max(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(rfc3339_from_ms(c.ms), c.text) << c.ms;
}

// Needs a machine whose clock is set past November 2023. It also catches a now_ms() that counts in
// seconds, which would be a thousand times smaller.
TEST(NowMs, IsAfterThisCodeWasWritten) { EXPECT_GT(now_ms(), kNow); }

// Every field away from its default, in a document fixed byte for byte.
main::AppState full_document() {
    settings::Settings s = ready_settings();
    s.account = settings::Account{"ana@example.com", std::nullopt, "ws_1", "Ana \"Q\" Müller"};
    s.theme = "dark";
    s.auto_update = true;
    SyncState st;
    st.last_sync_at = kNow - 90'000;
    // With an error that is not marked as needing the user, 61 s ahead makes this document Offline
    // with "retrying in 2 min".
    st.next_retry_at = kNow + 61'000;
    st.error = "Quorvel is not reachable.\nCheck your connection.";
    st.content_capture = nlohmann::ordered_json::parse(R"({"mode":"prompts","z":1,"a":[true,null,1.5]})");
    st.update = UpdateOffer{"0.5.0", "  Faster sync.\n"};
    st.update_progress = 0;
    // The largest uint64_t, which a detour through a signed type or a double would change. The
    // next revision is one less, so swapping the two would show.
    st.data_revision = 18446744073709551615u;
    st.limits_revision = 18446744073709551614u;
    ToolRow a = row("claude_code", 12, 40);
    a.sessions_today = 3;
    a.tokens_today = 123456;
    a.sessions_7d = 20;
    a.tokens_7d = 18446744073709551615u;
    a.errors = 1;
    a.unreadable = {"/home/ana/.claude/projects/-work/root-owned.jsonl"};
    st.tools = {a, row("codex", 0, 0)};
    return snapshot(s, st, true, true, kNow);
}

TEST(SnapshotJson, MatchesGolden) {
    const std::string text = main::serialize(full_document());
    const auto golden = test::source_dir() / "tests/fixtures/app_state_golden.json";
    EXPECT_GOLDEN(text, golden);
}

// Pins the whole text, the order of the members included, for default settings and state without a
// token. The version and the os are spelled out as well, so a change of either has to be made here
// too.
TEST(SnapshotJson, BeforeTheFirstStatus) {
    const std::string text = main::serialize(snapshot(settings::Settings{}, SyncState{}, false, false, kNow));
    EXPECT_EQ(text, R"({"phase":"logged_out","status_line":"Not signed in","account":null,"content_capture":null,)"
                    R"("last_sync_at":null,"next_retry_at":null,"error":null,"backfill_done":0,"backfill_total":0,)"
                    R"("tools":[],"theme":"system","paused":false,"autostart":false,)"
                    R"("dashboard_url":"https://app.quorvel.com","ingest_url":"https://ingest.quorvel.com",)"
                    R"("dev":false,"demo":false,"version":"0.4.3","os":"linux","initial_screen":null,)"
                    R"("auto_update":true,"update":null,"update_progress":null,"local_data":null,"data_revision":0,)"
                    R"("content_capture_received":false,"limits_revision":0})");
}

// A policy the service sent as null reads null like none received yet;
// "content_capture_received" tells the two apart (the page waits only for the second).
TEST(SnapshotJson, APolicyReceivedAsNullIsKnown) {
    const struct {
        const char* name;
        std::optional<nlohmann::ordered_json> policy;
        const char* tail;
    } cases[] = {
        {"none received", std::nullopt, R"("content_capture_received":false,"limits_revision":0})"},
        {"received as null", nlohmann::ordered_json(nullptr),
         R"("content_capture_received":true,"limits_revision":0})"},
        {"received", nlohmann::ordered_json::parse(R"({"enabled":false})"),
         R"("content_capture_received":true,"limits_revision":0})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SyncState st;
        st.content_capture = c.policy;
        const std::string text = main::serialize(snapshot(settings::Settings{}, st, false, false, kNow));
        // The tail is the last two members of the document, so a member added after them breaks
        // this check.
        EXPECT_TRUE(text.ends_with(c.tail)) << text;
        // The closing quote after the name keeps "content_capture_received" from matching. The
        // first two cases read null, the third doesn't.
        EXPECT_EQ(text.find(R"("content_capture":null)") != std::string::npos, !c.policy || c.policy->is_null());
    }
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::sync
