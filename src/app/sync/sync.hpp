// The one shared application object, `sync::Engine`, and the operations on
// it that every command and sync task shares: the status snapshot (the state
// document), the settings save, the client snapshot and the per-tool rows.
//
// Locks: each field below its own mutex, held only for a copy or a small
// update, never across a wait on the network, a timer or a collector job.
// Where two are held, `state` is taken first, then `settings` or `token`.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/insights/local_stats.hpp"
#include "app/base/app_state.hpp"
#include "app/base/settings.hpp"
#include "app/sync/collector_thread.hpp"
#include "app/sync/sync_state.hpp"
#include "collector/collector.hpp"
#include "infra/api.hpp"
#include "infra/runtime/channel.hpp"
#include "infra/runtime/clock.hpp"
#include "infra/runtime/oneshot.hpp"
#include "infra/runtime/runtime.hpp"
#include "infra/runtime/task.hpp"
#include "platform/keyring.hpp"

namespace ambrel::updater {
struct Options;
}

namespace ambrel::sync {

// A value behind its own mutex.
template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

    // Runs `fn` on the value with the mutex held and answers what it answers.
    template <class F>
    auto with(F&& fn) {
        std::lock_guard lock(mutex_);
        return fn(value_);
    }
    T copy() {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

private:
    std::mutex mutex_;
    T value_{};
};

// Codes of the trigger channel that feeds the sync driver.
enum TriggerCode : uint8_t {
    kRunNow = 0,        // sync_now, consent, resuming from pause
    kFilesChanged = 1,  // the file watcher
    kRunAfterSignIn = 2,
};
using Triggers = runtime::Channel<uint8_t>::Sender;

// The bundle identifier: the keyring service of the device token.
inline constexpr std::string_view kKeyringService = "com.quorvel.ambrel";

struct Engine {
    // What the engine is built from; every field but `keyring` and `runtime`
    // has a default fit for tests.
    Engine(runtime::Runtime& runtime, runtime::Clock& clock, std::filesystem::path data_dir, CollectorJobs jobs,
           Triggers trigger, settings::Settings settings, api::ClientConfig client,
           std::unique_ptr<platform::Keyring> keyring);
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    runtime::Runtime& runtime;
    runtime::Clock& clock;
    const std::filesystem::path data_dir;
    CollectorJobs jobs;
    Triggers trigger;
    std::unique_ptr<platform::Keyring> keyring;

    Guarded<settings::Settings> settings;
    Guarded<std::optional<std::string>> token;  // the device token; none while signed out
    Guarded<api::ClientConfig> client;
    Guarded<SyncState> state;
    // Cancels a running sign-in.
    Guarded<std::optional<runtime::Oneshot<std::monostate>::Sender>> login_cancel;
    // The running sync cycle, aborted on sign-out.
    Guarded<std::optional<runtime::Task<void>>> cycle;
    // Closes when the running cycle's frame is gone (its sender dies with
    // it): what a shutdown waits for after aborting the cycle.
    Guarded<std::optional<runtime::Oneshot<std::monostate>::Receiver>> cycle_gone;

    // Set by the desktop shell: whether the login item is on (false on an
    // error), and what refreshes the tray and pushes the state document to
    // the window after a change. Both may be empty (no shell).
    std::function<bool()> autostart_enabled;
    std::function<void()> on_change;

    // Where updates come from and how they are installed (app/shell/updater.hpp);
    // set by the set-up. None: every update check fails.
    std::shared_ptr<const updater::Options> updater;
};

// The state document of the engine now.
main::AppState status_snapshot(Engine& engine);

// Writes settings.json from the engine's settings while holding their lock;
// a failed write is not reported.
void save_settings(Engine& engine);

// A copy of the current client configuration.
api::ClientConfig client_snapshot(Engine& engine);

// Replaces the tool rows: one per status, in order, with the usage entry of
// its tool (zeros when none).
void apply_tool_status(Engine& engine, std::span<const ToolStatus> statuses,
                       std::span<const local_stats::ToolUsage> usage);

// Refreshes the tray and pushes a new state document (no-op without a shell).
void refresh(Engine& engine);

// The process's start, set once at program start (epoch ms).
int64_t app_started_at();
void set_app_started_at(int64_t ms);

// The recent-sessions command: its reading as a collector job. Errors: the
// store's, or "reading local data crashed (details in ambrel.log)".
asio::awaitable<Result<std::string>> recent_sessions(Engine& engine);

}  // namespace ambrel::sync
