/*
 * Builds the Engine and implements the operations that commands and sync tasks share on it.
 * Writers change one guarded field at a time and then call refresh, which lets the shell fetch a
 * new document; status_snapshot gathers that document from settings, state and token. The
 * process's start time lives outside the Engine in an atomic.
 */
#include "app/sync/sync.hpp"
#include "infra/runtime/clock.hpp"
#include "infra/runtime/runtime.hpp"

#include <utility>

namespace ambrel::sync {

namespace {

// Reads as 0 until set_app_started_at runs. Relaxed order is enough because no other data is
// published through it.
std::atomic<int64_t> g_app_started_at{0};

}  // namespace

// `initial` is copied into settings, not moved, because the state, initialised later, still reads
// it. The token starts empty, so a new engine is signed out.
Engine::Engine(runtime::Runtime& rt, runtime::Clock& clk, std::filesystem::path dir, CollectorJobs job_sender,
               Triggers triggers, settings::Settings initial, api::ClientConfig config,
               std::unique_ptr<platform::Keyring> secrets)
    : runtime(rt),
      clock(clk),
      data_dir(std::move(dir)),
      jobs(std::move(job_sender)),
      trigger(std::move(triggers)),
      keyring(std::move(secrets)),
      settings(initial),
      client(std::move(config)),
      state(SyncState::at_start(initial)) {}

main::AppState status_snapshot(Engine& engine) {
    const settings::Settings settings = engine.settings.copy();
    // Settings are already copied and unlocked here, while the token lock nests inside the state
    // lock. autostart_enabled also runs under the state lock, so it must not use engine.state: the
    // mutex is not recursive.
    return engine.state.with([&](const SyncState& state) {
        const bool has_token = engine.token.with([](const auto& token) { return token.has_value(); });
        const bool autostart = engine.autostart_enabled ? engine.autostart_enabled() : false;
        return snapshot(settings, state, has_token, autostart, engine.clock.now_ms());
    });
}

void save_settings(Engine& engine) {
    // Must not be called from inside settings.with, which would lock the same mutex twice.
    engine.settings.with([&](const settings::Settings& s) { settings::save_settings_file(s, engine.data_dir); });
}

api::ClientConfig client_snapshot(Engine& engine) { return engine.client.copy(); }

void apply_tool_status(Engine& engine, std::span<const ToolStatus> statuses,
                       std::span<const local_stats::ToolUsage> usage) {
    std::vector<ToolRow> rows;
    rows.reserve(statuses.size());
    for (const ToolStatus& status : statuses) {
        ToolRow row;
        row.last_scan_at = status.last_scan;
        row.tool = std::string(status.tool.key());
        // The first entry of the same tool wins; later ones are not looked at.
        for (const auto& u : usage) {
            if (u.tool != status.tool) continue;
            row.sessions_today = u.sessions_today;
            row.tokens_today = u.tokens_today;
            row.sessions_7d = u.sessions_7d;
            row.tokens_7d = u.tokens_7d;
            break;
        }
        row.files_done = status.done;
        row.files_seen = status.seen;
        row.errors = status.errors;
        row.unreadable = status.unreadable;
        row.detected = status.detected;
        rows.push_back(std::move(row));
    }
    // The rows are built before locking and swapped in whole, so a reader never sees half a list,
    // and a tool missing from `statuses` disappears. Telling the window is left to the caller.
    engine.state.with([&](SyncState& state) { state.tools = std::move(rows); });
}

void refresh(Engine& engine) {
    // Call it with no engine lock held, as building a state document takes several of them.
    if (engine.on_change) engine.on_change();
}

int64_t app_started_at() { return g_app_started_at.load(std::memory_order_relaxed); }
void set_app_started_at(int64_t ms) { g_app_started_at.store(ms, std::memory_order_relaxed); }

asio::awaitable<Result<std::string>> recent_sessions(Engine& engine) {
    auto job = [](Collector& collector) { return local_stats::recent_sessions(collector.db()); };
    // This returns early when the job itself is lost; an error of the store is inside `reading`.
    CO_TRY_ASSIGN(reading, co_await with_collector(engine.jobs, std::move(job)));
    co_return reading;  // the reading's own result
}

}  // namespace ambrel::sync
