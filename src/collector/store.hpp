// The local store collector.sqlite: opening and migrating it, meta keys, the
// files table, and the writes of a scan pass (sink rows, accounts, the Codex
// fork step and the hourly / quarter-hour usage rebuild).
//
// Every function but `open_read_only` runs on the collector thread against
// its one read-write connection; the scan wraps a pass in one transaction.
// Versions of uploadable rows rise only when a stored value really changes.
// Reads give an error when they fail, never an empty or zero answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collector/accounts.hpp"
#include "collector/file_state.hpp"
#include "collector/records/records.hpp"
#include "common/result.hpp"
#include "common/sqlite.hpp"

namespace ambrel::store {

using sqlite::Db;

// How long a statement waits for another connection's lock before it fails
// with a Busy error.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// Creates the data directory and opens DIR/collector.sqlite read-write with
// WAL, the schema and both start-up migrations. A meta value that cannot be
// read fails the open rather than count as absent, so no migration acts on
// a value it did not read.
Result<Db> open(const std::filesystem::path& data_dir, std::chrono::milliseconds busy_timeout = kBusyTimeout);

// Opens an existing DIR/collector.sqlite for reading only, for readers other
// than the collector: never created (a missing store is a NotFound error),
// not migrated, every write refused. With write-ahead logging it reads the
// last commit while the collector's connection writes.
Result<Db> open_read_only(const std::filesystem::path& data_dir, std::chrono::milliseconds busy_timeout);

// The page cache of the scan's connection: kCacheKiB normally, kBulkCacheKiB
// during a bulk load (after a pass that ended with more left to read, as
// in a first import). A store larger than the small cache is written in
// places all over its B-trees (record keys and line hashes come in no
// order), so with the small cache each page is spilled to the write-ahead
// log and read back several times within one pass.
inline constexpr int kCacheKiB = 4000;
inline constexpr int kBulkCacheKiB = 16384;
// The page size of a new store. Larger than SQLite's 4 KiB: the key
// indexes take record keys and line hashes in no order, and with larger
// pages each insert descends fewer levels and splits pages less often (a
// first import takes about a tenth less time); a store made before keeps
// the size it was made with.
inline constexpr int kPageSize = 16384;
// The write-ahead log's checkpoint threshold: about SQLite's default (1,000
// pages of 4 KiB) normally, kBulkCheckpointBytes during a bulk load, so that
// the pages every pass rewrites (the key indexes, the line hashes) are
// copied into the store once per several passes rather than once per pass.
// Given in bytes, so the threshold is the same whatever the store's page
// size. A log that grew past kWalKeepBytes is cut back to that size when it
// restarts, so a bulk load leaves no large log behind (the cut comes when the
// log next restarts after a checkpoint, a pass or two after the bulk load
// ends).
inline constexpr int64_t kCheckpointBytes = int64_t{4000} << 10;
inline constexpr int64_t kBulkCheckpointBytes = int64_t{16} << 20;
inline constexpr int64_t kWalKeepBytes = 8ll << 20;
// Sets the connection's page cache and checkpoint threshold for a bulk load
// or back to the normal ones; leaving a bulk load gives back the pages
// beyond the normal cache.
Status set_bulk_load(Db& db, bool bulk);

// Runs the schema script (every statement IF NOT EXISTS).
Status create_schema(Db& db);

// A meta value, or none when the key is absent. A value that is not text is
// a Corrupt error; a failed read keeps its own kind (Busy, Io...).
Result<std::optional<std::string>> meta_get(Db& db, std::string_view key);
Status meta_set(Db& db, std::string_view key, std::string_view value);

using FileStates = std::unordered_map<std::string, FileState>;
Result<FileStates> file_states(Db& db);
Status save_file_state(Db& db, std::string_view path, std::string_view tool, const FileState& state);

// "exact" 3, "strong" 2, anything else 1.
int evidence_rank(std::string_view evidence);

// Stores (or updates) a tool account; gives its account_ref, or none when the
// account has no reference and nothing was written.
Result<std::optional<std::string>> upsert_account(Db& db, std::string_view tool, const accounts::Account& account);

// Writes one file's sink: reset sessions, records, sessions, content, PR
// links, AI lines. Statements already run stay in the caller's transaction.
Status write_sink(Db& db, std::string_view tool, const records::Sink& sink,
                  const std::optional<std::string>& account_ref);

// (ordinal, fp) of a Codex session's records, by ordinal.
Result<std::vector<std::pair<int64_t, std::string>>> codex_fork_prefixes(Db& db, std::string_view session_id);
// Marks the records of forked Codex sessions that repeat their parent.
Status codex_fork_step(Db& db);

// Recomputes usage_q and usage_hourly of the tool's dirty sessions (and the
// sessions sharing a record key with them); gives the hourly rows written.
Result<uint64_t> rebuild_usage(Db& db, std::string_view tool);

// Recomputes usage_q of the tool's sessions listed in temp.aff.
Status rebuild_usage_q(Db& db, std::string_view tool);

// One usage record as a session's usage_q rows count it.
struct OwnedRecord {
    std::string model;  // empty when the record has none
    int64_t input = 0, output = 0, cache_read = 0, cw5 = 0, cw1h = 0;
    bool operator==(const OwnedRecord&) const = default;
};
// By record key.
using OwnedRecords = std::unordered_map<std::string, OwnedRecord>;

// The records that the usage rebuild counts in the usage_q rows of (tool,
// session): the session's unskipped records with a quarter-hour time, less
// the keys that another session holding them owns (the same rule as the
// rebuild: of the sessions with a sessions row that hold a key unskipped,
// the first to start owns it). Nothing when the session has no sessions
// row. Reads only; any connection, the read-only ones included.
Result<OwnedRecords> owned_records(Db& db, std::string_view tool, std::string_view session_id);

struct Counters {
    int64_t requests = 0, input = 0, output = 0, cache_read = 0, cw5 = 0, cw1h = 0, reasoning = 0;
    bool operator==(const Counters&) const = default;
};
struct UsageKey {
    std::string session_id, hour, model, tier, route;
    auto operator<=>(const UsageKey&) const = default;
};
Status upsert_usage_hourly(Db& db, std::string_view tool, const UsageKey& key, const Counters& counters);

}  // namespace ambrel::store
