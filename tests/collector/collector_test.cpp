#include "collector/collector.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "collector/store.hpp"
#include "common/utc.hpp"
#include "support/claude_lines.hpp"
#include "support/collector_checks.hpp"
#include "support/local.hpp"
#include "support/store_connections.hpp"
#include "support/testutil.hpp"

namespace ambrel {
namespace AMBREL_TEST_LOCAL {

namespace fs = std::filesystem;
using test::assistant_line;
using test::status_of;
using test::TempDir;
using test::user_line;

// A log over a pass's budget (70 MiB): user lines of 8,000 bytes, with a
// response of one input token after every thousandth; `lines` counts them.
std::string big_log(int& lines) {
    std::string big;
    const std::string padding(8000, 'x');
    while (big.size() < (70u << 20)) {
        big += "{\"type\":\"user\",\"timestamp\":\"2025-06-01T10:00:00Z\",\"uuid\":\"x\",\"message\":{\"content\":\"" +
               padding + "\"}}\n";
        if (++lines % 1000 == 0) big += assistant_line("2025-06-01T10:00:00Z", "m" + std::to_string(lines), "r", 1, 0);
    }
    return big;
}

int64_t scalar(sqlite::Db& db, const std::string& sql) {
    auto st = db.prepare(sql);
    EXPECT_TRUE(st.ok()) << sql;
    if (!st.ok()) return -1;
    auto row = st->step();
    EXPECT_TRUE(row.ok() && row.value()) << sql;
    return st->int64(0);
}

struct Fixture {
    TempDir dir;
    fs::path home = dir / "home";
    fs::path claude = home / ".claude";
    fs::path data = dir / "data";

    CollectorOptions options(uint32_t days = 3650, bool capture = false, MonotonicClock clock = {}) {
        CollectorOptions o;
        o.data_dir = data;
        o.homes = ToolHomes{};
        o.homes->claude = {claude};
        o.lookback_days = days;
        o.capture = capture;
        // A store locked on purpose fails the operation at once.
        o.busy_timeout = std::chrono::milliseconds(50);
        if (clock) o.clock = std::move(clock);
        return o;
    }
    Collector open(uint32_t days = 3650, bool capture = false, MonotonicClock clock = {}) {
        auto c = Collector::open(options(days, capture, std::move(clock)));
        EXPECT_TRUE(c.ok()) << c.error().message;
        return std::move(c).value();
    }
    fs::path session(const std::string& project, const std::string& id) {
        return claude / "projects" / project / (id + ".jsonl");
    }
    // A session log of one record (input 1); `add_record` appends another
    // one (input 2).
    fs::path one_record_log() {
        const fs::path log = session("p", "s");
        test::write_file(log, assistant_line("2025-06-01T10:00:00Z", "a", "r", 1, 1));
        return log;
    }
    static void add_record(const fs::path& log) {
        test::append_file(log, assistant_line("2025-06-01T11:00:00Z", "b", "r", 2, 2));
    }
};

// A monotonic clock that the test moves; `step` is added after every reading.
struct ManualClock {
    std::shared_ptr<std::chrono::steady_clock::time_point> now =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    std::shared_ptr<std::chrono::milliseconds> step = std::make_shared<std::chrono::milliseconds>(0);

    MonotonicClock clock() const {
        return [now = now, step = step] {
            const auto t = *now;
            *now += *step;
            return t;
        };
    }
};

ScanReport scan_ok(Collector& c) {
    auto r = c.scan();
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? r.value() : ScanReport{};
}

TEST(Collector, EmptyMachineCommitsAnEmptyPass) {
    TempDir dir;
    CollectorOptions o;
    o.data_dir = dir / "data";
    o.homes = ToolHomes{};
    auto c = Collector::open(std::move(o));
    ASSERT_TRUE(c.ok());
    ScanReport r = scan_ok(*c);
    EXPECT_EQ(r.files_seen, 0u);
    EXPECT_FALSE(r.more);
    sqlite::Db db = test::store_reader(dir / "data");
    EXPECT_TRUE(store::meta_get(db, "last_scan").value().has_value());
    EXPECT_TRUE(store::meta_get(db, "installed_at").value().has_value());
    const CollectorStatus s = status_of(*c);
    ASSERT_EQ(s.tools.size(), 13u);
    for (const auto& t : s.tools) {
        EXPECT_FALSE(t.detected);
        EXPECT_EQ(t.pending, 0u);
        EXPECT_EQ(t.seen, 0u);
        EXPECT_FALSE(t.last_error);
    }
}

TEST(Collector, ScansIncrementallyAndSecondPassIsANoOp) {
    Fixture f;
    const fs::path log = f.session("p1", "s1");
    test::write_file(log, user_line("2025-06-01T10:00:00Z", "u1", "hello") +
                              assistant_line("2025-06-01T10:00:01Z", "m1", "r1", 100, 10, 5, 7) +
                              assistant_line("2025-06-01T10:00:02Z", "m1", "r1", 100, 10, 5, 7) +
                              assistant_line("2025-06-01T10:20:00Z", "m2", "r2", 50, 5));
    Collector c = f.open();
    sqlite::Db db = test::store_reader(f.data);
    ScanReport r1 = scan_ok(c);
    EXPECT_EQ(r1.files_new, 1u);
    EXPECT_EQ(r1.records, 3u);
    EXPECT_FALSE(r1.more);
    EXPECT_EQ(scalar(db, "SELECT SUM(input) FROM usage_hourly"), 150);
    EXPECT_EQ(scalar(db, "SELECT SUM(cw5) FROM usage_hourly"), 7);
    EXPECT_EQ(scalar(db, "SELECT SUM(requests) FROM usage_hourly"), 2);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM usage_q"), 2);

    const int64_t session_version = scalar(db, "SELECT version FROM sessions");
    ScanReport r2 = scan_ok(c);
    EXPECT_EQ(r2.files_new, 0u);
    EXPECT_EQ(r2.rows_rewritten, 0u);
    EXPECT_EQ(r2.files_done, 1u);
    EXPECT_EQ(scalar(db, "SELECT MAX(version) FROM usage_hourly"), 1);
    EXPECT_EQ(scalar(db, "SELECT version FROM sessions"), session_version);

    test::append_file(log, assistant_line("2025-06-01T11:00:00Z", "m3", "r3", 1, 1));
    ScanReport r3 = scan_ok(c);
    EXPECT_EQ(r3.files_new, 1u);
    EXPECT_EQ(r3.records, 1u);
    EXPECT_EQ(scalar(db, "SELECT SUM(input) FROM usage_hourly"), 151);
    EXPECT_EQ(scalar(db, "SELECT version FROM sessions"), session_version + 1);  // last activity moved
}

TEST(Collector, TakesSubagentLogsAndIgnoresOtherNestedFiles) {
    Fixture f;
    test::write_file(f.session("p", "parent"), assistant_line("2025-06-01T10:00:00Z", "a", "r", 1, 1));
    test::write_file(f.claude / "projects/p/parent/subagents/agent-7.jsonl",
                     assistant_line("2025-06-01T10:01:00Z", "b", "r", 2, 2));
    test::write_file(f.claude / "projects/p/notes/log.jsonl", assistant_line("2025-06-01T10:02:00Z", "c", "r", 4, 4));
    test::write_file(f.claude / "projects/top.jsonl", assistant_line("2025-06-01T10:02:00Z", "d", "r", 8, 8));
    Collector c = f.open();
    sqlite::Db db = test::store_reader(f.data);
    ScanReport r = scan_ok(c);
    EXPECT_EQ(r.files_seen, 2u);
    EXPECT_EQ(scalar(db, "SELECT SUM(input) FROM usage_hourly"), 3);
    EXPECT_EQ(scalar(db, "SELECT is_subagent FROM sessions WHERE session_id='parent:agent-7'"), 1);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sessions WHERE parent_session_id='parent'"), 1);
}

TEST(Collector, PerFileFailureIsCountedAndOtherFilesAreRead) {
    Fixture f;
    test::write_file(f.session("p", "good"), assistant_line("2025-06-01T10:00:00Z", "a", "r", 1, 1));
    // A sparse log over the reader's 512 MiB cap fails to open, even as root.
    const fs::path big = f.session("p", "huge");
    test::write_file(big, "");
    fs::resize_file(big, (512ull << 20) + 1);
    Collector c = f.open();
    sqlite::Db db = test::store_reader(f.data);
    ScanReport r = scan_ok(c);
    EXPECT_EQ(r.files_failed, 1u);
    EXPECT_EQ(r.files_seen, 2u);
    // Nothing of it can be read now: it is no work left.
    EXPECT_EQ(r.files_done, 2u);
    EXPECT_FALSE(r.more);
    EXPECT_EQ(scalar(db, "SELECT SUM(input) FROM usage_hourly"), 1);
    const ToolStatus claude = status_of(c).tools[0];
    EXPECT_EQ(claude.errors, 1u);
    EXPECT_EQ(claude.last_error, std::optional<std::string>("huge.jsonl: file over size cap"));
    EXPECT_EQ(claude.unreadable, std::vector<std::string>{big.string()});
    // The next pass leaves it alone while it stays as it was, and still
    // counts it; once it changes it is tried again.
    ScanReport r2 = scan_ok(c);
    EXPECT_EQ(r2.files_failed, 0u);
    EXPECT_EQ(status_of(c).tools[0].errors, 1u);
    fs::resize_file(big, (512ull << 20) + 2);
    EXPECT_EQ(scan_ok(c).files_failed, 1u);
}

TEST(Collector, OldFilesAreNotSeen) {
    Fixture f;
    const fs::path old = f.session("p", "old");
    test::write_file(old, assistant_line("2025-06-01T10:00:00Z", "a", "r", 1, 1));
    test::set_mtime(old, 1000000000);  // 2001
    test::write_file(f.session("p", "new"), assistant_line("2025-06-01T10:00:00Z", "b", "r", 1, 1));
    Collector c = f.open(30);
    ScanReport r = scan_ok(c);
    EXPECT_EQ(r.files_seen, 1u);
}

TEST(Collector, FileTimesBeyondNanosecondRangeAreSeen) {
    Fixture f;
    const fs::path far = f.session("p", "far");
    test::write_file(far, assistant_line("2025-06-01T10:00:00Z", "a", "r", 1, 1));
    test::set_mtime(far, 32503680000);  // the year 3000: its nanoseconds do not fit 64 bits
    Collector c = f.open(30);
    ScanReport r = scan_ok(c);
    EXPECT_EQ(r.files_seen, 1u);
    EXPECT_EQ(r.files_new, 1u);
}

TEST(Collector, LargeLogTakesMoreThanOnePass) {
    Fixture f;
    int lines = 0;
    const std::string big = big_log(lines);
    test::write_file(f.session("p", "big"), big);
    Collector c = f.open();
    sqlite::Db db = test::store_reader(f.data);
    EXPECT_EQ(scalar(c.db(), "PRAGMA cache_size"), -store::kCacheKiB);
    EXPECT_EQ(scalar(c.db(), "PRAGMA wal_autocheckpoint"), store::kCheckpointBytes / store::kPageSize);
    EXPECT_EQ(scalar(c.db(), "PRAGMA journal_size_limit"), store::kWalKeepBytes);
    ScanReport r1 = scan_ok(c);
    EXPECT_TRUE(r1.more);
    EXPECT_EQ(scalar(db, "SELECT size FROM files"), 0);
    // More left to read: the next passes have the larger cache.
    EXPECT_EQ(scalar(c.db(), "PRAGMA cache_size"), -store::kBulkCacheKiB);
    EXPECT_EQ(scalar(c.db(), "PRAGMA wal_autocheckpoint"), store::kBulkCheckpointBytes / store::kPageSize);
    EXPECT_EQ(scalar(c.db(), "PRAGMA journal_size_limit"), -1);
    int passes = 1;
    while (passes < 50) {
        ScanReport r = scan_ok(c);
        ++passes;
        if (!r.more) break;
    }
    EXPECT_GE(passes, 2);
    // The pass that ended gave the pages back and the log its normal bounds.
    EXPECT_EQ(scalar(c.db(), "PRAGMA cache_size"), -store::kCacheKiB);
    EXPECT_EQ(scalar(c.db(), "PRAGMA wal_autocheckpoint"), store::kCheckpointBytes / store::kPageSize);
    EXPECT_EQ(scalar(c.db(), "PRAGMA journal_size_limit"), store::kWalKeepBytes);
    EXPECT_EQ(scalar(db, "SELECT SUM(input) FROM usage_hourly"), lines / 1000);
    EXPECT_EQ(scalar(db, "SELECT size FROM files"), static_cast<int64_t>(big.size()));
}

// A bulk load works through the list of the walk that began it: a file
// removed meanwhile is no failure, and one added meanwhile is found when the
// list is used up and read by the next pass, which walks afresh.
TEST(Collector, BulkLoadWorksThroughItsWalkThenWalksAfresh) {
    Fixture f;
    ManualClock clock;  // stands still: only the byte budget ends a pass
    int lines = 0;
    const std::string big = big_log(lines);
    test::write_file(f.session("p", "big"), big);
    // Older, so after the big log in the pass's order.
    const fs::path gone = f.session("p", "gone");
    test::write_file(gone, assistant_line("2025-06-01T09:00:00Z", "g", "r", 100, 0));
    test::set_mtime(gone, utc::now_ms() / 1000 - 3600);
    Collector c = f.open(3650, false, clock.clock());
    sqlite::Db db = test::store_reader(f.data);

    ScanReport r1 = scan_ok(c);
    EXPECT_TRUE(r1.more);
    EXPECT_EQ(r1.files_new, 1u);
    fs::remove(gone);
    test::write_file(f.session("q", "late"), assistant_line("2025-06-01T12:00:00Z", "l", "r", 7, 0));

    // The bulk load's passes follow one another in one call while the clock
    // stands still: the one that uses the list up finds the file added, and
    // the one after it walks afresh and reads it.
    ScanReport r2 = scan_ok(c);
    EXPECT_EQ(r2.passes, 2u);
    EXPECT_FALSE(r2.more);
    EXPECT_EQ(r2.files_new, 2u);
    EXPECT_EQ(r2.files_failed, 0u);
    EXPECT_EQ(r2.files_seen, 2u);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM files"), 2);
    const ToolStatus claude = status_of(c).tools[Tool(Tool::ClaudeCode).index()];
    EXPECT_TRUE(claude.unreadable.empty());
    EXPECT_EQ(claude.errors, 0u);
    EXPECT_EQ(scalar(db, "SELECT SUM(input) FROM usage_hourly"), lines / 1000 + 7);
    ScanReport r3 = scan_ok(c);
    EXPECT_FALSE(r3.more);
    EXPECT_EQ(r3.passes, 1u);
    EXPECT_EQ(r3.files_new, 0u);
}

TEST(Collector, EqualTimesKeepDiscoveryOrder) {
    Fixture f;
    test::write_file(f.session("p", "a"), "\n");
    test::write_file(f.session("p", "b"), "\n");
    test::set_mtime(f.session("p", "a"), 1900000000);
    test::set_mtime(f.session("p", "b"), 1900000000);
    Collector c = f.open();
    auto found = c.discover();
    ASSERT_EQ(found.size(), 2u);
    auto sorted = found;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Candidate& x, const Candidate& y) { return x.mtime_ns > y.mtime_ns; });
    EXPECT_EQ(sorted[0].path, found[0].path);
}

TEST(Collector, ResetSentMakesEverythingPendingAndForgetsPositions) {
    Fixture f;
    test::write_file(f.session("p", "s"), assistant_line("2025-06-01T10:00:00Z", "a", "r", 1, 1));
    Collector c = f.open();
    sqlite::Db db = test::store_reader(f.data);
    scan_ok(c);
    for (;;) {
        auto b = c.next_usage_batch(Tool::ClaudeCode);
        ASSERT_TRUE(b.ok());
        if (!b.value()) break;
        ASSERT_TRUE(c.ack(b.value()->batch_id).ok());
    }
    EXPECT_EQ(status_of(c).tools[0].pending, 0u);
    auto pending_batch = c.next_usage_batch(Tool::ClaudeCode);  // nothing: the record stays absent
    ASSERT_TRUE(pending_batch.ok());
    ASSERT_TRUE(c.reset_sent().ok());
    EXPECT_EQ(status_of(c).tools[0].pending, 2u);  // the session and its hourly row
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM files"), 0);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM batches"), 0);
    // The file is read again from its start; nothing is double counted.
    ScanReport again = scan_ok(c);
    EXPECT_EQ(again.files_new, 1u);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM files"), 1);
    EXPECT_EQ(scalar(db, "SELECT SUM(input) FROM usage_hourly"), 1);
}

TEST(Collector, NewFilesInAKnownDirectoryAreFound) {
    Fixture f;
    test::write_file(f.session("p", "a"), assistant_line("2025-06-01T10:00:00Z", "a", "r", 1, 1));
    const fs::path project = f.claude / "projects/p";
    test::set_mtime(project, 1000000000);  // long before: its listing is kept
    Collector c = f.open();
    scan_ok(c);
    EXPECT_EQ(scan_ok(c).files_seen, 1u);  // served from the kept listing
    test::write_file(f.session("p", "b"), assistant_line("2025-06-01T10:00:00Z", "b", "r", 2, 2));
    ScanReport r = scan_ok(c);
    EXPECT_EQ(r.files_seen, 2u);
    EXPECT_EQ(r.files_new, 1u);
    fs::remove(f.session("p", "a"));
    EXPECT_EQ(scan_ok(c).files_seen, 1u);
}

// A session whose assistant writes a file, committed with one typed by hand,
// under a no-reply e-mail: the commit carries its AI-written lines.
TEST(Collector, CommitsOfASessionCarryTheLinesTheAssistantWrote) {
    Fixture f;
    const fs::path repo = f.dir / "work/widget";
    fs::create_directories(repo);
    const int64_t start = utc::now_ms() - 3600000;
    const std::string t0 = *utc::format_ms(start), t1 = *utc::format_ms(start + 60000);
    const std::string git = "cd " + test::shell_quote(repo.string()) + " && ";
    auto commit_at = [&](int64_t ms, const std::string& message) {
        const std::string when = std::to_string(ms / 1000) + " +0000";
        return "GIT_AUTHOR_DATE='" + when + "' GIT_COMMITTER_DATE='" + when + "' git commit -q -m " + message;
    };
    ASSERT_EQ(test::run(git +
                        "git init -q -b main . && git config user.email 12345+bob@users.noreply.github.com && "
                        "git config user.name Bob && git remote add upstream https://github.com/acme/widget.git && "
                        "echo base > README && git add README && " +
                        commit_at(start - 86400000, "base")),
              0);
    const std::string cwd = "\"cwd\":\"" + repo.string() + "\"";
    test::write_file(f.session("p", "s1"),
                     "{\"type\":\"user\",\"timestamp\":\"" + t0 + "\",\"uuid\":\"u1\"," + cwd +
                         ",\"gitBranch\":\"main\",\"message\":{\"content\":\"write it\"}}\n"
                         "{\"type\":\"assistant\",\"timestamp\":\"" +
                         t1 + "\",\"uuid\":\"u2\",\"requestId\":\"r1\"," + cwd +
                         ",\"message\":{\"id\":\"m1\",\"model\":\"claude-sonnet-4\",\"usage\":{\"input_tokens\":10,"
                         "\"output_tokens\":5},\"content\":[{\"type\":\"tool_use\",\"id\":\"t1\",\"name\":\"Write\","
                         "\"input\":{\"file_path\":\"gen.py\",\"content\":\"def hello():\\n    return 42\\n\"}}]}}\n");
    test::write_file(repo / "gen.py", "def hello():\n  return 42\n");  // indentation differs: same line hash
    test::write_file(repo / "notes.txt", "typed by hand\nanother line\n");
    ASSERT_EQ(test::run(git + "git add gen.py notes.txt && " + commit_at(start + 120000, "add")), 0);

    Collector c = f.open(30);
    sqlite::Db db = test::store_reader(f.data);
    scan_ok(c);
    auto st = db.prepare("SELECT repo_remote, additions, ai_additions, files_changed FROM commits").value();
    ASSERT_TRUE(st.step().value());
    EXPECT_EQ(st.text(0), "github.com/acme/widget");
    EXPECT_EQ(st.int64(1), 4);
    EXPECT_EQ(st.int64(2), 2);
    EXPECT_EQ(st.int64(3), 2);
    EXPECT_FALSE(st.step().value());  // the base commit lies before the session
    auto s = db.prepare("SELECT remote, name, git_branch FROM sessions").value();
    ASSERT_TRUE(s.step().value());
    EXPECT_EQ(s.text(0), "github.com/acme/widget");
    EXPECT_EQ(s.text(1), "widget");
    EXPECT_EQ(s.text(2), "main");
    EXPECT_EQ(scalar(db,
                     "SELECT COUNT(*) FROM accounts WHERE acct_tool='git' AND "
                     "email='12345+bob@users.noreply.github.com'"),
              1);
    const int64_t versions = scalar(db,
                                    "SELECT (SELECT SUM(version) FROM sessions) + (SELECT SUM(version) FROM "
                                    "commits) + (SELECT SUM(version) FROM accounts)");
    scan_ok(c);
    EXPECT_EQ(scalar(db,
                     "SELECT (SELECT SUM(version) FROM sessions) + (SELECT SUM(version) FROM commits) + "
                     "(SELECT SUM(version) FROM accounts)"),
              versions);
}

// The store keeps a link only for a stored session; a link read while its
// session has no row yet arrives once a later pass reads a line of it.
TEST(Collector, PullRequestLinkWaitsForItsSession) {
    Fixture f;
    const fs::path log = f.session("p", "s");
    const std::string recent = *utc::format_ms(utc::now_ms() - 3600000);
    test::write_file(log,
                     "{\"type\":\"system\",\"timestamp\":\"2001-01-01T00:00:00Z\",\"uuid\":\"a\"}\n"
                     "{\"type\":\"pr-link\",\"timestamp\":\"" +
                         recent + "\",\"prUrl\":\"https://github.com/o/r/pull/9\"}\n");
    Collector c = f.open(30);
    sqlite::Db db = test::store_reader(f.data);
    scan_ok(c);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM pr_links"), 0);  // no session: nothing pending for ever
    EXPECT_EQ(status_of(c).tools[0].pending, 0u);
    test::append_file(log, "{\"type\":\"system\",\"timestamp\":\"" + recent + "\",\"uuid\":\"b\"}\n");
    scan_ok(c);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM pr_links WHERE session_id='s' AND number=9"), 1);
}

// A kept listing never leads through a link: a directory swapped for a link
// is not walked, even when its parent's time is set back to the kept one.
TEST(Collector, DirectorySwappedForALinkIsNotWalked) {
    Fixture f;
    const fs::path parent = f.claude / "projects/p/s";
    test::write_file(f.session("p", "s"), assistant_line("2025-06-01T10:00:00Z", "a", "r", 1, 1));
    test::write_file(parent / "subagents/agent.jsonl", assistant_line("2025-06-01T10:01:00Z", "b", "r", 2, 2));
    test::write_file(f.dir / "elsewhere/agent.jsonl", assistant_line("2025-06-01T10:02:00Z", "c", "r", 4, 4));
    for (const fs::path& d : {f.claude / "projects", f.claude / "projects/p", parent, parent / "subagents"})
        test::set_mtime(d, 1000000000);
    Collector c = f.open();
    sqlite::Db db = test::store_reader(f.data);
    EXPECT_EQ(scan_ok(c).files_seen, 2u);
    EXPECT_EQ(scan_ok(c).files_seen, 2u);
    fs::remove_all(parent / "subagents");
    fs::create_directory_symlink(f.dir / "elsewhere", parent / "subagents");
    test::set_mtime(parent, 1000000000);
    EXPECT_EQ(scan_ok(c).files_seen, 1u);
    EXPECT_EQ(scalar(db, "SELECT SUM(input) FROM usage_hourly"), 3);
}

// What a failed open or pass must leave as it was: the file positions, the
// records, the usage and the installation time.
std::string kept(const fs::path& data) {
    sqlite::Db db = test::store_reader(data);
    auto st = db.prepare(
        "SELECT (SELECT group_concat(path || '@' || offset) FROM files) || ' | ' || (SELECT COUNT(*) FROM recs) || "
        "' records | input ' || (SELECT SUM(input) FROM usage_hourly) || ' | installed ' || "
        "(SELECT quote(v) FROM meta WHERE k='installed_at')");
    EXPECT_TRUE(st.ok() && st->step().value());
    return st.ok() ? std::string(st->text(0)) : "";
}

TEST(Collector, BusyStoreFailsOpenAndPassAndKeepsEverything) {
    Fixture f;
    const fs::path log = f.one_record_log();
    {
        Collector c = f.open();
        scan_ok(c);
    }
    const std::string before = kept(f.data);
    Fixture::add_record(log);
    {
        // Another connection holds the whole store: the open cannot even read it.
        sqlite::Db lock = test::store_locker(f.data);
        auto opened = Collector::open(f.options());
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error().kind, ErrorKind::Busy) << opened.error().message;
    }
    EXPECT_EQ(kept(f.data), before);

    Collector c = f.open();
    {
        // Another writer in the middle of a transaction: the pass cannot write.
        sqlite::Db other = test::store_writer(f.data);
        ASSERT_TRUE(other.exec("BEGIN IMMEDIATE").ok());
        auto r = c.scan();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, ErrorKind::Busy) << r.error().message;
        // A writer holds up no reader: the status shows the last commit.
        EXPECT_EQ(status_of(c).tools[0].sessions, 1);
    }
    EXPECT_EQ(kept(f.data), before);

    // Once the store is free the next pass reads the new line.
    scan_ok(c);
    sqlite::Db db = test::store_reader(f.data);
    EXPECT_EQ(scalar(db, "SELECT SUM(input) FROM usage_hourly"), 3);
}

// An installation time that cannot be read is not taken for an absent one:
// the pass fails rather than move the capture window to now.
TEST(Collector, UnreadableInstallationTimeFailsThePass) {
    Fixture f;
    const fs::path log = f.one_record_log();
    Collector c = f.open();
    scan_ok(c);
    ASSERT_TRUE(test::store_writer(f.data).exec("UPDATE meta SET v=x'00' WHERE k='installed_at'").ok());
    const std::string before = kept(f.data);
    Fixture::add_record(log);
    auto r = c.scan();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Corrupt) << r.error().message;
    EXPECT_EQ(kept(f.data), before);
}

// A count the status cannot make is an error, never a zero.
TEST(Collector, StatusThatCannotBeReadFails) {
    struct Case {
        const char* name;
        const char* damage;
        ErrorKind kind;
    } cases[] = {
        {"last_scan is not text", "UPDATE meta SET v=x'00' WHERE k='last_scan'", ErrorKind::Corrupt},
        {"a counted table is gone", "DROP TABLE content", ErrorKind::Internal},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Fixture f;
        f.one_record_log();
        Collector c = f.open();
        scan_ok(c);
        ASSERT_EQ(status_of(c).tools[0].sessions, 1);
        ASSERT_TRUE(test::store_writer(f.data).exec(k.damage).ok());
        auto s = c.status();
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().kind, k.kind) << s.error().message;
        EXPECT_EQ(s.error().message.rfind("cannot read the collector's status: ", 0), 0u) << s.error().message;
    }
}

TEST(Collector, CollectorctlStatusReportsAnUnreadableStoreInOneSentence) {
    Fixture f;
    {
        Collector c = f.open();
        scan_ok(c);
    }
    ASSERT_TRUE(test::store_writer(f.data).exec("UPDATE meta SET v=x'00' WHERE k='last_scan'").ok());
    const std::string out = test::run_output(
        "HOME=" + test::shell_quote(f.home.string()) + " " + test::shell_quote(test::program("collectorctl").string()) +
        " status --data-dir " + test::shell_quote(f.data.string()) + " 2>&1; echo \"exit $?\"");
    EXPECT_EQ(out,
              "collectorctl: cannot read the collector's status: the stored value of \"last_scan\" is not text\n"
              "exit 1\n");
}

// A tool such as rsync -t, tar or cp -p adds a file and sets the directory's
// time back: the kept listing hides the file until every directory is walked
// afresh, which happens at least once an hour.
TEST(Collector, KeptListingsAreWalkedAfreshEveryHour) {
    Fixture f;
    ManualClock clock;
    const fs::path project = f.claude / "projects/p";
    test::write_file(f.session("p", "a"), assistant_line("2025-06-01T10:00:00Z", "a", "r", 1, 1));
    test::set_mtime(project, 1000000000);  // long before: its listing is kept
    struct stat before {};
    ASSERT_EQ(::stat(project.c_str(), &before), 0);
    Collector c = f.open(3650, false, clock.clock());
    EXPECT_EQ(scan_ok(c).files_seen, 1u);

    test::write_file(f.session("p", "b"), assistant_line("2025-06-01T10:00:00Z", "b", "r", 2, 2));
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, project.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(scan_ok(c).files_seen, 1u);  // the kept listing still holds
    *clock.now += std::chrono::minutes(59);
    EXPECT_EQ(scan_ok(c).files_seen, 1u);
    *clock.now += std::chrono::minutes(1);
    const ScanReport r = scan_ok(c);
    EXPECT_EQ(r.files_seen, 2u);
    EXPECT_EQ(r.files_new, 1u);
    sqlite::Db db = test::store_reader(f.data);
    EXPECT_EQ(scalar(db, "SELECT SUM(input) FROM usage_hourly"), 3);
    // The fresh listing is kept again for the passes that follow.
    EXPECT_EQ(scan_ok(c).files_seen, 2u);
}

// The pass deadline is read from the collector's clock. A pass whose clock
// is past it before its first file (a slow walk, a machine busy with other
// work) still reads that file, so that every pass makes progress; the files
// after it are left for the next pass.
TEST(Collector, PassDeadlineRunsOnTheCollectorsClock) {
    Fixture f;
    ManualClock clock;
    test::write_file(f.session("p", "new"), assistant_line("2025-06-01T10:00:00Z", "a", "r", 1, 1));
    test::write_file(f.session("p", "old"), assistant_line("2025-06-01T10:00:00Z", "b", "r", 2, 2));
    test::set_mtime(f.session("p", "old"), 1'700'000'000);
    Collector c = f.open(3650, false, clock.clock());
    *clock.step = std::chrono::milliseconds(1500);
    sqlite::Db db = test::store_reader(f.data);
    const int64_t inputs[] = {1, 3};
    for (int64_t input : inputs) {
        const ScanReport r = scan_ok(c);
        EXPECT_EQ(r.more, input == 1) << input;
        EXPECT_EQ(r.files_new, 1u) << input;
        EXPECT_EQ(r.files_seen, 2u) << input;
        EXPECT_EQ(scalar(db, "SELECT SUM(input) FROM usage_hourly"), input);
    }
    const ScanReport done = scan_ok(c);
    EXPECT_FALSE(done.more);
    EXPECT_EQ(done.files_new, 0u);
}

// A tool installed after the collector was opened is read by the next pass,
// and so is one whose home was removed and made again; its folder is among
// the watch paths before it exists.
TEST(Collector, AToolInstalledLaterIsReadByTheNextPass) {
    TempDir dir;
    const fs::path home = dir / "home";
    fs::create_directories(home);
    CollectorOptions o;
    o.data_dir = dir / "data";
    o.env = [](std::string_view) { return std::optional<std::string>(); };
    o.home = home;
    o.lookback_days = 3650;
    auto opened = Collector::open(std::move(o));
    ASSERT_TRUE(opened.ok());
    Collector& c = *opened;
    const auto paths = c.watch_paths();
    for (const fs::path& want : {home / ".claude/projects", home / ".codex/sessions", home / ".gemini/tmp"})
        EXPECT_NE(std::find(paths.begin(), paths.end(), want), paths.end()) << want;
    EXPECT_TRUE(c.watch_roots().empty());

    EXPECT_EQ(scan_ok(c).files_seen, 0u);
    EXPECT_FALSE(status_of(c).tools[0].detected);
    sqlite::Db db = test::store_reader(dir / "data");
    const fs::path log = home / ".claude/projects/-work/s1.jsonl";
    struct Step {
        const char* what;
        std::function<void()> change;
        uint32_t seen;
        int64_t input;
    } steps[] = {
        {"installed", [&] { test::write_file(log, assistant_line("2025-06-01T10:00:00Z", "a", "r", 1, 1)); }, 1, 1},
        {"removed", [&] { fs::remove_all(home / ".claude"); }, 0, 1},
        {"made again",
         [&] {
             test::write_file(log.parent_path() / "s2.jsonl", assistant_line("2025-06-01T10:00:00Z", "b", "r", 2, 2));
         },
         1, 3},
    };
    for (const Step& step : steps) {
        step.change();
        EXPECT_EQ(scan_ok(c).files_seen, step.seen) << step.what;
        EXPECT_EQ(status_of(c).tools[0].detected, step.seen > 0) << step.what;
        EXPECT_EQ(scalar(db, "SELECT COALESCE(SUM(input), 0) FROM usage_hourly"), step.input) << step.what;
    }
    EXPECT_EQ(c.watch_roots(), std::vector<fs::path>{fs::canonical(home / ".claude/projects")});
}

// The same folder walked for two tools (their homes overlap) keeps its files
// for both in every pass, also when its kept listing is reused.
TEST(Collector, AFolderOfTwoToolsKeepsItsFilesForBoth) {
    TempDir dir;
    const fs::path tasks = dir / "tasks";
    test::write_file(tasks / "1/ui_messages.json", "[]");
    test::set_mtime(tasks / "1", 1000000000);
    test::set_mtime(tasks, 1000000000);
    CollectorOptions o;
    o.data_dir = dir / "data";
    o.homes = ToolHomes{};
    o.homes->other[Tool::Cline] = {tasks};
    o.homes->other[Tool::RooCode] = {tasks};
    auto c = Collector::open(std::move(o));
    ASSERT_TRUE(c.ok());
    for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(scan_ok(*c).files_seen, 2u) << pass;
}

// Lines the parsers could not read are counted per tool for the last pass.
TEST(Collector, UnreadableLinesAreCountedForThePass) {
    Fixture f;
    const fs::path log = f.session("p", "s");
    test::write_file(log, assistant_line("2025-06-01T10:00:00Z", "a", "r", 1, 1) + "not json\n[1,2]\n\n" +
                              assistant_line("2025-06-01T10:01:00Z", "b", "r", 1, 1));
    test::write_file(f.session("p", "t"), "{\"type\":\n");
    Collector c = f.open();
    scan_ok(c);
    const ToolStatus claude = status_of(c).tools[0];
    EXPECT_EQ(claude.skipped_lines, 3u);
    EXPECT_EQ(claude.errors, 0u);
    sqlite::Db db = test::store_reader(f.data);
    EXPECT_EQ(scalar(db, "SELECT SUM(input) FROM usage_hourly"), 2);
    scan_ok(c);  // nothing new is read
    EXPECT_EQ(status_of(c).tools[0].skipped_lines, 0u);
    test::append_file(log, "oops\n");
    scan_ok(c);
    EXPECT_EQ(status_of(c).tools[0].skipped_lines, 1u);
    for (const ToolStatus& t : status_of(c).tools) {
        if (t.tool != Tool::ClaudeCode) { EXPECT_EQ(t.skipped_lines, 0u) << t.tool.key(); }
    }
}

TEST(Collector, DefaultDataDirFollowsXdgDataHome) {
    struct Case {
        std::optional<std::string> xdg;
        const char* want;
    } cases[] = {
        {"/x/data", "/x/data/com.quorvel.ambrel"},
        {std::nullopt, "/home/u/.local/share/com.quorvel.ambrel"},
        {"", "/home/u/.local/share/com.quorvel.ambrel"},
        {"relative/data", "/home/u/.local/share/com.quorvel.ambrel"},
    };
    for (const auto& c : cases) {
        const homes::Env env = [&](std::string_view name) {
            return name == "XDG_DATA_HOME" ? c.xdg : std::optional<std::string>();
        };
        EXPECT_EQ(default_data_dir(env, "/home/u"), fs::path(c.want)) << c.xdg.value_or("(unset)");
    }
}

// collectorctl status: the skipped lines close every tool's JSON object and
// have their own column; without --data-dir the default data directory is used.
TEST(Collector, CollectorctlStatusShowsSkippedLines) {
    TempDir dir;
    const std::string ctl = test::shell_quote(test::program("collectorctl").string());
    const std::string env = "HOME=" + test::shell_quote((dir / "home").string()) +
                            " XDG_DATA_HOME=" + test::shell_quote((dir / "xdg").string()) + " ";
    const std::string json = test::run_output(env + ctl + " status --json");
    size_t tools = 0;
    for (size_t at = json.find("\"errors\":0,\"skipped_lines\":0}"); at != std::string::npos;
         at = json.find("\"errors\":0,\"skipped_lines\":0}", at + 1))
        ++tools;
    EXPECT_EQ(tools, 13u) << json;
    EXPECT_TRUE(fs::exists(dir / "xdg/com.quorvel.ambrel/collector.sqlite"));
    const std::string table = test::run_output(env + ctl + " status");
    EXPECT_EQ(table.substr(0, table.find('\n')), "tool         detected  sessions  pending   skipped   last error");
}

TEST(Collector, WatchRootsFollowTheHomes) {
    TempDir dir;
    ToolHomes h;
    fs::create_directories(dir / "claude/projects");
    fs::create_directories(dir / "codex/sessions");
    fs::create_directories(dir / "amp");
    fs::create_directories(dir / "cursor");
    h.claude = {dir / "claude"};
    h.codex = {dir / "codex"};
    h.cursor = {dir / "cursor"};
    h.other[Tool::Amp] = {dir / "amp"};
    auto roots = watch_roots(canonical_homes(h));
    ASSERT_EQ(roots.size(), 3u);
    EXPECT_EQ(roots[0], dir / "claude/projects");
    EXPECT_EQ(roots[1], dir / "codex/sessions");
    EXPECT_EQ(roots[2], dir / "amp");
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel
