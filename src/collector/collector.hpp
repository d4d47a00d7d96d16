// The collection engine's handle. `Collector::open` creates and migrates the
// store and detects the tool homes, which every pass detects again (a tool
// installed while the application runs is read by the next pass); `scan`
// runs one bounded pass that reads what changed in every tool's data; the
// batch calls gather pending rows for
// upload and `ack` marks them sent. One thread at a time (the collector
// thread): the Collector owns the only read-write connection, and other
// readers open their own with `store::open_read_only`.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "collector/file_state.hpp"
#include "collector/homes.hpp"
#include "collector/store.hpp"
#include "collector/records/tool.hpp"
#include "collector/tools/adapter.hpp"
#include "common/result.hpp"
#include "common/sqlite.hpp"

namespace ambrel {

class Prefetch;

// The monotonic clock of the scan: its pass deadline and the hourly walk
// that lists every directory afresh.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// How long a file that could not be read is left alone while it stays as it
// was (same identity, size, modification and change times: a chmod changes
// the last): it is tried again when it changes or after this long.
inline constexpr std::chrono::minutes kUnreadableRetry{10};
// The paths of unreadable files that a tool's status lists (its error count
// counts them all).
inline constexpr size_t kListedUnreadable = 20;
// The byte budget of a pass.
inline constexpr uint64_t kPassBudget = 64ull << 20;

struct CollectorOptions {
    std::filesystem::path data_dir;
    // Fixed homes; none: detected at open and again at every pass, from
    // `env` and `home` (empty and none: the process's environment and the
    // user's home).
    std::optional<ToolHomes> homes;
    homes::Env env;
    std::optional<homes::Path> home;
    uint32_t lookback_days = 30;  // at least 1 is used
    bool capture = false;         // content capture
    // How long a store statement waits for another connection's lock.
    std::chrono::milliseconds busy_timeout = store::kBusyTimeout;
    MonotonicClock clock = [] { return std::chrono::steady_clock::now(); };
    // Bytes of line logs one pass reads at most.
    uint64_t pass_budget = kPassBudget;
    // Threads that read line logs ahead of the passes of a first import or
    // a long catch-up, which store them in order (the same store as without
    // them); 0: every pass reads on its own thread alone, as every other
    // pass does anyway.
    unsigned import_threads = 0;
};

// The threads a first import reads ahead with on `cpus` processors: one
// processor is the pass's own, and a few threads already keep it busy.
inline unsigned import_threads_for(unsigned cpus) { return cpus <= 1 ? 0 : std::min(cpus - 1, 3u); }

// The application's data directory: $XDG_DATA_HOME/com.quorvel.ambrel when
// that variable holds an absolute path, else
// <home>/.local/share/com.quorvel.ambrel.
std::filesystem::path default_data_dir(const homes::Env& env, const homes::Path& home);
// The same for the process: its environment and the user's home.
std::filesystem::path default_data_dir();

struct Candidate {
    std::string path;  // a plain text: a filesystem::path costs a parse per file

    std::string file_id;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;  // status change time (a chmod moves it); a database's: the later of its and its log's
    int64_t size = 0;
    FileKind kind = FileKind::Lines;
    Tool tool = Tool::ClaudeCode;

    bool operator==(const Candidate&) const = default;
};

// A file whose read failed (it could not be opened or read, or its parser
// refused it), as the failure found it. It counts as done, not as work
// left, and is not opened again while it stays as it was, for
// kUnreadableRetry.
struct UnreadableFile {
    std::string file_id;
    int64_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    std::chrono::steady_clock::time_point failed_at;
    std::string error;     // "<file name>: <error text>"
    uint64_t seen_in = 0;  // the last pass that found it
};

// One tool's results of the last committed pass.
struct ToolRun {
    std::optional<std::string> last_error;
    uint32_t done = 0;  // files with nothing left to read now, the unreadable ones among them
    uint32_t seen = 0;
    uint32_t errors = 0;                  // files that failed: unreadable (now or still), or not stored
    uint64_t skipped_lines = 0;           // log lines the parsers could not read
    std::vector<std::string> unreadable;  // paths of unreadable files, at most kListedUnreadable
};

struct ScanReport {
    uint64_t bytes = 0;
    uint64_t records = 0;
    uint64_t rows_rewritten = 0;
    uint32_t files_done = 0;
    uint32_t files_seen = 0;
    uint64_t elapsed_ms = 0;
    uint32_t files_new = 0;
    uint32_t files_failed = 0;
    bool more = false;
    uint32_t passes = 0;  // run by the call: several while a bulk load lasts

    // Adds a later report's counts to this one; whether more is left is the
    // later one's.
    void add(const ScanReport& later) {
        bytes += later.bytes;
        records += later.records;
        rows_rewritten += later.rows_rewritten;
        files_done += later.files_done;
        files_seen += later.files_seen;
        elapsed_ms += later.elapsed_ms;
        files_new += later.files_new;
        files_failed += later.files_failed;
        more = later.more;
        passes += later.passes;
    }
};

// A directory's regular files and subdirectories as last listed.
struct DirListing {
    int64_t mtime_ns = 0;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
};
using DirListings = std::unordered_map<std::string, DirListing>;

struct ToolStatus {
    Tool tool = Tool::ClaudeCode;
    bool detected = false;
    std::optional<std::filesystem::path> home;
    std::optional<std::string> last_scan;
    std::optional<std::string> last_error;
    int64_t sessions = 0;
    uint32_t done = 0;
    uint32_t seen = 0;
    uint64_t pending = 0;
    uint32_t errors = 0;
    uint64_t skipped_lines = 0;
    std::vector<std::string> unreadable;  // paths of files that could not be read, at most kListedUnreadable
};

struct CollectorStatus {
    std::vector<ToolStatus> tools;  // all thirteen, in Tool order
    bool capture = false;
};

struct SessionRow {
    std::string session_id, started_at, last_activity_at;
    std::optional<std::string> tool_version, remote, name, branch;
    std::string entrypoint;
    bool is_subagent = false;
    std::optional<std::string> parent_session_id, account_ref;
};
struct UsageRow {
    std::string session_id, hour, model, tier, route, funding;
    int64_t requests = 0, input = 0, output = 0, cache_read = 0, cw5 = 0, cw1h = 0, reasoning = 0;
};
struct CommitRow {
    std::string repo_remote, sha, committed_at, session_id;
    int64_t additions = 0, deletions = 0;
    std::optional<int64_t> ai_additions;
    int64_t files_changed = 0;
};
struct PrRow {
    std::string session_id, url, host;
    int64_t number = 0;
    std::string evidence;
};
struct AccountRow {
    std::string acct_tool;
    std::optional<std::string> email, account_id, org_id, plan;
};
struct UsageBatch {
    std::string batch_id;
    uint32_t schema = 1;
    std::string collector_version;
    std::string parser_version;
    std::string tool;
    std::vector<SessionRow> sessions;
    std::vector<UsageRow> usage_hourly;
    std::vector<CommitRow> commits;
    std::vector<PrRow> pr_links;
    std::vector<AccountRow> tool_accounts;
};
struct ContentItem {
    std::string session_id, item_id, ts, kind;
    std::optional<std::string> tool_name;
    std::string text;
    uint32_t redactions = 0;
};
struct ContentBatch {
    std::string batch_id;
    uint32_t schema = 1;
    std::string tool;
    std::vector<ContentItem> items;
};

class Collector {
public:
    static Result<Collector> open(CollectorOptions options);
    ~Collector();
    Collector(Collector&&) noexcept;
    Collector& operator=(Collector&&) noexcept;

    // One bounded pass (2 s deadline, `pass_budget` bytes), committed as one
    // transaction; an error commits nothing. While a bulk load lasts (the
    // last pass ended with more to read), passes follow one another in the
    // call's transaction for up to a second: the same passes, fewer commits.
    Result<ScanReport> scan();
    // The candidate files of every tool, unsorted (discovery order). Kept
    // directory listings are reused while their directory's time holds,
    // except that at least once an hour every directory is listed afresh:
    // a tool that sets a directory's time back after adding a file (rsync
    // -t, tar, cp -p) would otherwise hide that file for good.
    std::vector<Candidate> discover();

    // Fails when the store cannot be read: a count it cannot make is not 0.
    Result<CollectorStatus> status();
    // The directories of the homes found, as a watcher observes them.
    std::vector<std::filesystem::path> watch_roots() const;
    // The same for every place where a home may appear (`watch_paths` of
    // the candidate homes), present or not: a watcher that waits for the
    // missing ones sees a tool installed later. With fixed homes, theirs.
    std::vector<std::filesystem::path> watch_paths() const;
    Status reset_sent();

    Result<std::optional<UsageBatch>> next_usage_batch(Tool tool);
    Result<std::optional<ContentBatch>> next_content_batch(Tool tool);
    Status ack(std::string_view batch_id);

    const CollectorOptions& options() const { return options_; }
    void set_capture(bool on) { options_.capture = on; }
    // The store connection, for the application's own readings on the
    // thread that holds the collector.
    sqlite::Db& db() { return db_; }
    const ToolHomes& homes() const { return homes_; }

private:
    Collector(CollectorOptions options, ToolHomes homes, sqlite::Db db);
    Result<CollectorStatus> read_status();
    // The homes now: the fixed ones, or those detected (canonical).
    ToolHomes detect_homes() const;

    CollectorOptions options_;
    ToolHomes homes_;
    // Looked up once by the first pass: outer none = not looked up yet.
    std::optional<std::optional<std::filesystem::path>> git_;
    sqlite::Db db_;
    std::map<Tool, ToolRun> runs_;
    // The files table as of the last commit: only the scan writes it, so a
    // pass need not read it back from the store every time.
    std::optional<std::unordered_map<std::string, FileState>> files_;
    // Whether the connection has the page cache of a bulk load (the last
    // pass ended with more left to read).
    bool bulk_load_ = false;
    // The candidates of the walk that began a bulk load, newest first: while
    // passes end with more left to read, the next ones work through this
    // list instead of walking and reading the status of every file again.
    // The pass that uses it up leaves the next one to walk afresh.
    std::optional<std::vector<Candidate>> walked_;
    // Reads queued ahead of the passes of a bulk load (`import_threads`).
    std::unique_ptr<Prefetch> prefetch_;
    // Directory listings of the last discovery, reused while unchanged.
    DirListings listings_;
    // When discovery last listed every directory afresh; none before the first.
    std::optional<std::chrono::steady_clock::time_point> fresh_walk_at_;
    // Files that could not be read, by path; forgotten when a pass no longer
    // finds them or reads them.
    std::unordered_map<std::string, UnreadableFile> unreadable_;
    uint64_t passes_ = 0;  // passes begun
};

// The homes as the engine keeps them: Claude Code, Codex and the other
// tools' paths canonical (unresolvable ones dropped); Cursor's as given.
ToolHomes canonical_homes(ToolHomes homes);
// The directories a file watcher observes for these homes.
std::vector<std::filesystem::path> watch_roots(const ToolHomes& homes);
// The same for homes that may not exist yet (`ToolHomes::candidates`): both
// Codex folders of each of its homes, and the homes as given.
std::vector<std::filesystem::path> watch_paths(const ToolHomes& homes);

// Text cut to at most `n` characters (Unicode scalar values).
std::string cut_chars(std::string_view text, size_t n);
// A stored time cut to whole seconds.
std::string cut_time(std::string_view text);

}  // namespace ambrel
