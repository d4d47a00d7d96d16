#include "app/sync/cycle.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "app/insights/limits.hpp"
#include "app/sync/heartbeat.hpp"
#include "app/sync/jobs.hpp"
#include "app/sync/me.hpp"
#include "infra/runtime/blocking.hpp"
#include "infra/runtime/clock.hpp"
#include "platform/power.hpp"

namespace ambrel::sync {

namespace {

using std::chrono::milliseconds;

api::Attention local_data_error(const Error& error) { return api::Attention{"Local data error: " + error.message}; }

// The stored sync time as the state keeps it.
std::optional<int64_t> as_state_time(std::optional<uint64_t> ms) {
    if (!ms) return std::nullopt;
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return static_cast<int64_t>(std::min(*ms, kMax));
}

}  // namespace

asio::awaitable<bool> battery_now(Engine& engine, const Pacing& pacing) {
    std::function<bool()> probe = pacing.on_battery ? pacing.on_battery : std::function<bool()>(&on_battery);
    Result<bool> battery = co_await runtime::run_blocking(engine.runtime.blocking(), std::move(probe));
    co_return battery.ok() && *battery;
}

asio::awaitable<Done> refresh_me(Engine& engine, const std::string& token) {
    const api::ClientConfig config = client_snapshot(engine);
    api::Request request = service_request(config, api::Method::Get, config.ingest_base, kMePath, token);
    CO_TRY_ASSIGN(answer, co_await api::send_with_retry(std::move(request), sleeper(engine)));
    std::optional<Me> me = decode_me(answer);
    if (!me) co_return api::Attention{std::string(kUnreadableAnswer)};

    engine.settings.with([&](settings::Settings& s) {
        s.account = settings::Account{me->user.email, me->user.name, me->workspace.id, me->workspace.name};
        s.lookback_days = me->lookback_days;
    });
    save_settings(engine);

    // The collector is compared with the look-back it really uses: after a
    // failed reopen the saved setting already holds the new value.
    // A named job (see docs/runtime.md on GCC 12).
    auto reopen = [dir = engine.data_dir, days = me->lookback_days, capture = capture_enabled(me->content_capture)](
                      Collector& collector) { return job_reopen_collector(collector, dir, days, capture); };
    Status reopened = flatten(co_await with_collector(engine.jobs, std::move(reopen)));
    if (!reopened.ok()) co_return local_data_error(reopened.error());

    engine.state.with([&](SyncState& state) { state.content_capture = std::move(me->content_capture); });
    co_return std::monostate{};
}

asio::awaitable<std::vector<api::Json>> read_limits(Engine& engine) {
    auto job = [dir = engine.data_dir] {
        auto rows = limits::read_limits(dir);
        return rows.ok() ? limits::for_heartbeat(*rows) : std::vector<api::Json>{};
    };
    auto entries = co_await runtime::run_blocking(engine.runtime.blocking(), std::move(job));
    if (!entries.ok()) co_return std::vector<api::Json>{};
    co_return std::move(entries).value();
}

bool on_battery() { return platform::on_battery(); }

// ---- the cycle ------------------------------------------------------------------------

milliseconds pass_pause(uint64_t scan_ms, bool battery) {
    constexpr uint64_t kLongestScan = 86'400'000;  // keeps the product in range
    const milliseconds scan(static_cast<int64_t>(std::min(scan_ms, kLongestScan)));
    return std::max(scan, kShortestPause) * (battery ? kBatteryPauseFactor : 1);
}

namespace {

// Work is left when the scan says so or a tool has files it did not finish.
bool work_left(const ScanAnswer& scan) {
    if (scan.more) return true;
    return std::any_of(scan.status.statuses.begin(), scan.status.statuses.end(),
                       [](const ToolStatus& s) { return s.done < s.seen; });
}

asio::awaitable<Done> send_heartbeat(Engine& engine, const std::string& token, std::string_view event,
                                     std::optional<api::Json> catch_up) {
    std::vector<api::Json> limits = co_await read_limits(engine);
    const api::Json document = heartbeat_body(engine, event, std::move(catch_up), std::move(limits));
    co_return co_await heartbeat(client_snapshot(engine), token, document, sleeper(engine));
}

// How far the passes of a cycle came.
struct Passes {
    bool caught_up = false;    // a scan found no work left
    bool scan_failed = false;  // a scan failed: another one would too
};

// Scan passes until no work is left (at most kMaxPasses), each followed by
// the uploads when there is a `token`, and then the sync time; without a
// token only the store keeps up (no uploads, no sync time, `syncing` left
// alone).
asio::awaitable<Done> run_passes(Engine& engine, const std::string* token, const Pacing& pacing, Passes& passes) {
    using Clock = std::chrono::steady_clock;
    if (token) {
        engine.state.with([](SyncState& state) { state.syncing = true; });
        refresh(engine);
    }
    for (uint32_t pass = 0; pass < kMaxPasses; ++pass) {
        const Clock::time_point started = Clock::now();
        Result<ScanAnswer> scan =
            flatten(co_await with_collector(engine.jobs, [](Collector& collector) { return job_scan(collector); }));
        const Clock::time_point scanned = Clock::now();
        // `syncing` stays set on failure: the driver clears it.
        if (!scan.ok()) {
            passes.scan_failed = true;
            co_return local_data_error(scan.error());
        }
        const bool more = work_left(*scan);
        passes.caught_up = !more;
        // The window refetches its figures when this number moves.
        if (scan->wrote) engine.state.with([](SyncState& state) { ++state.data_revision; });
        apply_tool_status(engine, scan->status.statuses, scan->status.usage);
        refresh(engine);

        Done uploaded = std::monostate{};
        if (token) uploaded = co_await upload_batches(engine, *token);
        if (pacing.on_pass) pacing.on_pass(PassTiming{scanned - started, Clock::now() - scanned});
        if (!uploaded.ok()) co_return uploaded;
        if (!more) break;

        // Rest as long as the scan took, so that a long import does not keep
        // the computer busy without a break.
        const bool battery = co_await battery_now(engine, pacing);
        co_await runtime::sleep_on(engine.clock, pass_pause(scan->elapsed_ms, battery));
    }
    if (!token) co_return std::monostate{};
    const int64_t now = engine.clock.now_ms();
    engine.state.with([&](SyncState& state) {
        state.last_sync_at = now;
        state.syncing = false;
    });
    engine.settings.with(
        [&](settings::Settings& s) { s.last_sync_at = static_cast<uint64_t>(std::max<int64_t>(now, 0)); });
    save_settings(engine);
    co_return std::monostate{};
}

// The steps of one cycle; `timers` changes as they succeed.
asio::awaitable<Done> cycle_steps(Engine& engine, const std::string& token, CycleTimers& timers, const Pacing& pacing,
                                  Passes& passes) {
    runtime::Clock& clock = engine.clock;

    // The account, the content policy and the account classes.
    const bool no_policy = engine.state.with([](const SyncState& s) { return !s.content_capture.has_value(); });
    if (no_policy || clock.monotonic() >= timers.me_due) {
        Done me = co_await refresh_me(engine, token);
        if (!me.ok()) co_return me;
        Done classes = co_await refresh_account_classes(engine, token);
        if (!classes.ok() && std::holds_alternative<api::Unauthorized>(classes.error())) co_return classes;
        timers.me_due = clock.monotonic() + kAccountRefreshInterval;
        refresh(engine);
    }

    // Pause and consent may change meanwhile; this cycle acts on these copies.
    const bool uploads = engine.settings.with([](const settings::Settings& s) { return s.consent_given && !s.paused; });

    bool reason_sent = false;
    if (timers.reason) {
        api::Json catch_up = engine.state.with([&](const SyncState& state) {
            const std::optional<int64_t> from =
                engine.settings.with([](const settings::Settings& s) { return as_state_time(s.last_sync_at); });
            return catch_up_object(from, state.tools);
        });
        Done sent = co_await send_heartbeat(engine, token, *timers.reason, std::move(catch_up));
        if (!sent.ok()) co_return sent;
        timers.reason.reset();
        timers.heartbeat_due = clock.monotonic() + kHeartbeatInterval;
        reason_sent = true;
    }

    // The store keeps up whether or not the uploads may run.
    const std::string* upload_token = uploads ? &token : nullptr;
    Done passed = co_await run_passes(engine, upload_token, pacing, passes);
    if (!passed.ok()) co_return passed;

    if ((reason_sent && uploads) || clock.monotonic() >= timers.heartbeat_due) {
        std::optional<api::Json> no_catch_up;
        Done sent =
            co_await send_heartbeat(engine, token, event_name(HeartbeatEvent::Interval), std::move(no_catch_up));
        if (!sent.ok()) co_return sent;
        timers.heartbeat_due = clock.monotonic() + kHeartbeatInterval;
    }
    co_return std::monostate{};
}

}  // namespace

asio::awaitable<Done> scan_passes(Engine& engine, const Pacing& pacing) {
    Passes passes;
    co_return co_await run_passes(engine, nullptr, pacing, passes);
}

asio::awaitable<std::pair<Done, CycleTimers>> run_cycle(Engine& engine, std::string token, CycleTimers timers,
                                                        Pacing pacing) {
    Passes passes;
    Done result = co_await cycle_steps(engine, token, timers, pacing, passes);
    // A cycle that failed before its scans caught up (the service out of
    // reach, a refused request) still brings the store up to date; only the
    // uploads wait for the next cycle. Not after a failed scan, which would
    // fail again, nor for a device that was signed out.
    if (!result.ok() && !passes.caught_up && !passes.scan_failed &&
        !std::holds_alternative<api::Unauthorized>(result.error())) {
        Done scanned = co_await scan_passes(engine, pacing);
        (void)scanned;
    }
    co_return std::pair<Done, CycleTimers>(std::move(result), std::move(timers));
}

asio::awaitable<std::pair<Done, CycleTimers>> run_cycle(Engine& engine, std::string token, CycleTimers timers) {
    return run_cycle(engine, std::move(token), std::move(timers), Pacing{});
}

}  // namespace ambrel::sync
