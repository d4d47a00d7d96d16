/*
 * Turns the settings and the sync state into the document the window shows. snapshot sums the file
 * counts of all tools, lets phase_and_line choose the phase and status text from them, and copies
 * the remaining fields over. It takes the time as an argument and locks nothing, so the caller
 * must hold or copy what it passes in. SyncState::at_start supplies the state before the first
 * sync.
 */
#include "app/sync/sync_state.hpp"

#include <algorithm>
#include <limits>

#include "common/counters.hpp"
#include "common/utc.hpp"

namespace ambrel::sync {
namespace {

constexpr int64_t kMinute = 60'000;

// Whole minutes from `now` until `next_retry_at`, a started minute counting
// as one, and at least 1; 1 when no retry is planned.
int64_t retry_minutes(std::optional<int64_t> next_retry_at, int64_t now) {
    if (!next_retry_at) return 1;
    const int64_t ms = clamp0(sat_sub(*next_retry_at, now));
    // Rounds up: 60,000 ms gives 1 minute and 61,000 ms gives 2. A retry time already past ends at
    // the floor of 1.
    const int64_t minutes = ms / kMinute + (ms % kMinute != 0 ? 1 : 0);
    return minutes < 1 ? 1 : minutes;
}

// Phase and text are returned together so that one branch decides both.
struct PhaseLine {
    main::Phase phase;
    std::string line;
};

PhaseLine phase_and_line(const settings::Settings& settings, const SyncState& state, bool has_token, uint64_t done,
                         uint64_t total, int64_t now) {
    using main::Phase;
    // The order of these checks is the priority. A paused device with an error shows as paused,
    // and an error hides a running import. `attention` counts only together with an error.
    if (!has_token) return {Phase::LoggedOut, "Not signed in"};
    if (!settings.consent_given) return {Phase::NeedsConsent, "Waiting for your OK to upload"};
    if (settings.paused) return {Phase::Paused, "Syncing paused"};
    if (state.error && state.attention) return {Phase::Attention, "Needs attention"};
    if (state.error)
        return {Phase::Offline,
                "Offline, retrying in " + std::to_string(retry_minutes(state.next_retry_at, now)) + " min"};
    // Unread files alone are enough, even with no cycle running: 1,200 of 5,000 reads "Importing
    // history 1,200/5,000". With no files seen, 0 is not below 0 and the check falls through.
    if (done < total) return {Phase::Syncing, "Importing history " + format_count(done) + "/" + format_count(total)};
    if (state.syncing) return {Phase::Syncing, "Syncing"};
    return {Phase::Idle, main::synced_ago(state.last_sync_at, "Not synced yet", now)};
}

// The file counts of the row become the backfill counts of the entry; last_scan_at is not passed
// on.
main::ToolEntry entry_of(const ToolRow& row) {
    main::ToolEntry e;
    e.tool = row.tool;
    e.detected = row.detected;
    e.sessions_today = row.sessions_today;
    e.tokens_today = row.tokens_today;
    e.sessions_7d = row.sessions_7d;
    e.tokens_7d = row.tokens_7d;
    e.backfill_done = row.files_done;
    e.backfill_total = row.files_seen;
    e.errors = row.errors;
    e.unreadable = row.unreadable;
    return e;
}

}  // namespace

SyncState SyncState::at_start(const settings::Settings& settings) {
    SyncState state;
    if (settings.last_sync_at) {
        constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        // The stored time is unsigned; capping it first keeps the cast from turning a huge value
        // negative.
        state.last_sync_at = static_cast<int64_t>(std::min(*settings.last_sync_at, kMax));
    }
    return state;
}

main::AppState snapshot(const settings::Settings& settings, const SyncState& state, bool has_token, bool autostart,
                        int64_t now) {
    // The files of one pass are 32-bit counts: their sum over the tools
    // cannot overflow 64 bits.
    uint64_t done = 0, total = 0;
    for (const ToolRow& row : state.tools) {
        done += row.files_done;
        total += row.files_seen;
    }
    // Needs the finished sums, as comparing them is what tells an import from an idle state.
    PhaseLine pl = phase_and_line(settings, state, has_token, done, total, now);

    main::AppState doc;
    doc.phase = pl.phase;
    doc.status_line = std::move(pl.line);
    doc.account = settings.account;
    doc.content_capture = state.content_capture;
    doc.last_sync_at = state.last_sync_at;
    doc.next_retry_at = state.next_retry_at;
    doc.error = state.error;
    // The sign-out reason fills in only without a token and never hides a real error. It is set on
    // the document alone, so it plays no part in choosing the phase.
    if (!has_token && !doc.error) doc.error = state.signed_out_reason;
    doc.backfill_done = done;
    doc.backfill_total = total;
    doc.tools.reserve(state.tools.size());
    for (const ToolRow& row : state.tools) doc.tools.push_back(entry_of(row));
    doc.theme = settings.theme;
    doc.paused = settings.paused;
    doc.autostart = autostart;
    doc.dashboard_url = settings.dashboard_url;
    doc.ingest_url = settings.ingest_url;
    doc.auto_update = settings.auto_update;
    if (state.update) doc.update = main::update_info(state.update->version, state.update->notes);
    doc.update_progress = state.update_progress;
    doc.data_revision = state.data_revision;
    doc.limits_revision = state.limits_revision;
    return doc;
}

// Reads the system time, whereas status_snapshot takes its `now` from the engine's clock.
int64_t now_ms() { return clamp0(utc::now_ms()); }

std::optional<std::string> rfc3339_from_ms(int64_t ms) { return utc::format_seconds(ms); }

std::string format_count(uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before a digit when the digits left, itself included, are a multiple of
        // three. For 1234567 that is at i = 1 and i = 4, giving 1,234,567; the test for i > 0
        // keeps 123 from starting with a comma.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

}  // namespace ambrel::sync
