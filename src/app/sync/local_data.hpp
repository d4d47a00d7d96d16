// The local store that cannot be read at start, and the one way out of it.
//
// When set-up cannot open collector.sqlite (its header overwritten, the file
// cut short, a disk error), the application starts all the same: the tray,
// the window and the signed-in account work, the state document carries the
// cause and the file's place ("local_data") and the status line says "Local
// data can't be read", the damaged file is left untouched, and nothing is
// uploaded. The collector thread then runs without a collector: the jobs
// posted to it are dropped unanswered (their posters hear that reading local
// data failed), and the sync driver waits. The way out is `rebuild`: the
// damaged file (with its -wal and -shm) is moved aside under a dated name, a
// new store is made, the collector thread gets it, and the driver starts,
// reading every tool's logs again and sending every row again (the service
// keeps the last value per key, so nothing doubles).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/app_state.hpp"
#include "app/sync/collector_thread.hpp"
#include "collector/collector.hpp"
#include "common/result.hpp"
#include "infra/runtime/channel.hpp"
#include "infra/runtime/oneshot.hpp"
#include "infra/runtime/task.hpp"

namespace ambrel::sync {
struct Engine;
}

namespace ambrel::main {

inline constexpr std::string_view kStoreFile = "collector.sqlite";
inline constexpr std::string_view kUnreadableLine = "Local data can't be read";
inline constexpr std::string_view kRebuildRunning = "The local data is already being rebuilt.";

// The store's file and why it cannot be opened.
struct LocalDataProblem {
    std::string cause;
    std::filesystem::path file;

    bool operator==(const LocalDataProblem&) const = default;
};

// The document while the store cannot be read: the status line "Local data
// can't be read" (the tray shows it), the phase "attention" unless the user
// is signed out or has not consented (the page's screens for those stay),
// and `local_data` with the cause and the file.
void apply_problem(AppState& state, const LocalDataProblem& problem);

// The name the damaged store is moved to at `now_ms`:
// "collector.damaged-<UTC %Y%m%dT%H%M%SZ>.sqlite"; its -wal and -shm files
// take the same name with their suffix.
std::string damaged_name(int64_t now_ms);

// Moves `data_dir`/collector.sqlite and its -wal and -shm files aside under
// `damaged_name(now_ms)` (with "-2", "-3"... before ".sqlite" when that name
// is taken), never over another file. A missing file is no error. Gives the
// new place of collector.sqlite (none when it was not there). Errors: Io
// from a rename that failed; the files moved before it stay moved.
Result<std::optional<std::filesystem::path>> move_store_aside(const std::filesystem::path& data_dir, int64_t now_ms);

// The collector thread of a store that could not be opened: until `start`
// hands it a collector, every job it receives is dropped unanswered; then
// it is the ordinary collector thread (app/sync/collector_thread.hpp).
class WaitingCollector {
public:
    // Starts the thread; gives the job channel's sending end to `jobs`.
    static std::shared_ptr<WaitingCollector> spawn(sync::CollectorJobs& jobs);

    // Hands the thread its collector and wakes it through `jobs`.
    void start(Collector collector, const sync::CollectorJobs& jobs);

    struct Slot {
        std::mutex mutex;
        std::optional<Collector> collector;
    };

private:
    std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

// The problem, if any, and the rebuild. Shared by the set-up, the state
// document and the command; any thread.
class LocalData {
public:
    LocalData() = default;  // a readable store
    LocalData(LocalDataProblem problem, std::shared_ptr<WaitingCollector> waiting,
              runtime::Oneshot<std::monostate>::Sender readable);

    std::optional<LocalDataProblem> problem();

    // Moves the damaged store aside, opens a new one with the settings'
    // look-back, hands it to the collector thread, lets the sync driver
    // start and asks it to run now; the state document drops the problem.
    // Answers "null"; nothing is done for a readable store. Errors:
    // kRebuildRunning while one runs; "Couldn't rebuild the local data: ..."
    // when the file cannot be moved or the new store opened (the problem
    // then carries the new cause).
    asio::awaitable<Result<std::string>> rebuild(sync::Engine& engine);

private:
    std::mutex mutex_;
    std::optional<LocalDataProblem> problem_;
    bool rebuilding_ = false;
    std::shared_ptr<WaitingCollector> waiting_;
    runtime::Oneshot<std::monostate>::Sender readable_;
};

// The sync driver once the store is readable: waits for `readable` (never
// runs when it is dropped unsent), then runs `sync::run_driver`.
asio::awaitable<void> drive_when_readable(sync::Engine& engine, runtime::Oneshot<std::monostate>::Receiver readable,
                                          runtime::Channel<uint8_t>::Receiver triggers);

}  // namespace ambrel::main
