// Reading ahead on threads of their own: a first import that reads its line
// logs ahead stores exactly what one that reads every file on the pass's
// thread stores (every table, row for row, rowids included), and a read made
// ahead is taken only where the pass's own read would have given the same.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "collector/collector.hpp"
#include "collector/line_read.hpp"
#include "collector/prefetch.hpp"
#include "collector/store.hpp"
#include "support/claude_lines.hpp"
#include "support/local.hpp"
#include "support/testutil.hpp"

namespace ambrel {
namespace AMBREL_TEST_LOCAL {

namespace fs = std::filesystem;

constexpr const char* kNow = "2025-06-30T00:00:00Z";
constexpr const char* kInstalled = "2025-06-15T00:00:00.000Z";

// Every table of the store, row by row in rowid order (a table without
// rowids in its key's order), less the meta rows that hold a run's time.
std::string dump(const fs::path& data_dir) {
    auto db = store::open_read_only(data_dir, store::kBusyTimeout);
    if (!db.ok()) return "open: " + db.error().message;
    std::vector<std::string> tables;
    {
        auto st = db->prepare(
            "SELECT name, sql LIKE '%WITHOUT ROWID%' FROM sqlite_master WHERE type='table' "
            "ORDER BY name");
        if (!st.ok()) return "tables: " + st.error().message;
        for (auto row = st->step(); row.ok() && *row; row = st->step())
            tables.push_back(std::string(st->text(0)) + (st->int64(1) ? "" : "\trowid"));
    }
    std::string out;
    for (const std::string& entry : tables) {
        const std::string name = entry.substr(0, entry.find('\t'));
        const bool rowid = entry.size() != name.size();
        auto st = db->prepare(rowid ? "SELECT rowid, * FROM \"" + name + "\" ORDER BY rowid"
                                    : "SELECT * FROM \"" + name + "\"");
        if (!st.ok()) return name + ": " + st.error().message;
        std::vector<std::string> rows;
        for (;;) {
            auto more = st->step();
            if (!more.ok()) return name + ": " + more.error().message;
            if (!*more) break;
            if (name == "meta" && (st->text(1) == "last_scan" || st->text(1) == "installed_at")) continue;
            std::string row;
            for (int c = 0; c < sqlite3_column_count(st->handle()); ++c)
                row += (c ? "|" : "") + st->opt_text(c).value_or("NULL");
            rows.push_back(std::move(row));
        }
        if (!rowid) std::sort(rows.begin(), rows.end());
        out += "== " + name + " (" + std::to_string(rows.size()) + ")\n";
        for (const std::string& row : rows) out += row + "\n";
    }
    return out;
}

// The first line where two dumps differ, with the table it is in.
std::string first_difference(const std::string& a, const std::string& b) {
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    const size_t table = a.rfind("== ", at);
    const size_t line = a.rfind('\n', at == 0 ? 0 : at - 1);
    auto upto_end = [](const std::string& s, size_t from) {
        return from >= s.size() ? std::string("(end)") : s.substr(from, s.find('\n', from) - from);
    };
    const size_t from = line == std::string::npos ? 0 : line + 1;
    return upto_end(a, table == std::string::npos ? 0 : table) + "\n  " + upto_end(a, from) + "\n  " +
           upto_end(b, from);
}

struct Import {
    std::string store;
    int passes = 0;
    uint64_t skipped = 0, failed = 0;
};

// A first import of the homes under `home`, to its end, with a small pass
// budget so that it takes many passes and cuts files between them.
Import import(const fs::path& home, const fs::path& data, unsigned threads) {
    Import result;
    {
        auto db = store::open(data);
        if (!db.ok() || !store::meta_set(*db, "installed_at", kInstalled).ok()) return result;
    }
    CollectorOptions o;
    o.data_dir = data;
    o.homes = ToolHomes{};
    o.homes->claude = {home / ".claude"};
    o.homes->codex = {home / ".codex"};
    o.lookback_days = 3650;
    o.pass_budget = 48 << 10;
    o.import_threads = threads;
    // The deadline never passes: the budget alone ends a pass.
    o.clock = [] { return std::chrono::steady_clock::time_point{}; };
    auto c = Collector::open(std::move(o));
    if (!c.ok()) return result;
    for (;;) {
        auto r = c->scan();
        if (!r.ok()) {
            result.store = "scan: " + r.error().message;
            return result;
        }
        result.passes += static_cast<int>(r->passes);
        result.failed += r->files_failed;
        auto status = c->status();
        if (status.ok())
            for (const auto& t : status->tools) result.skipped += t.skipped_lines;
        if (!r->more || result.passes > 2000) break;
    }
    // A pass after the import finds nothing to read.
    auto again = c->scan();
    if (!again.ok() || again->bytes != 0) result.store = "a pass after the import read again";
    else result.store = dump(data);
    return result;
}

TEST(ReadAhead, StoresWhatReadingAloneStores) {
    test::TempDir dir;
    const fs::path home = dir / "home";
    const fs::path bench = test::source_dir() / "bench";
    for (const char* gen : {"gen_claude_home.py", "gen_codex_home.py"}) {
        const std::string cmd = "python3 " + test::shell_quote((bench / gen).string()) + " --out " +
                                test::shell_quote(home.string()) + " --size-mb 1 --seed 5 --now " + kNow +
                                " --thinking-rate 0.05 >/dev/null";
        ASSERT_EQ(test::run(cmd), 0) << cmd;
    }
    // Files the rules refuse in part or whole, among the generated ones: lines
    // that are not JSON or not a log's object, an unfinished last line, a
    // compressed log that is not zstd, and one over the size cap (sparse).
    const fs::path project = home / ".claude/projects/-work-odd";
    test::write_file(project / "odd.jsonl",
                     "not json\n[1,2]\n" + test::assistant_line("2025-06-20T10:00:00Z", "o1", "r1", 10, 5) +
                         "{\"type\":\"assistant\",\"message\":7}\n" +
                         test::assistant_line("2025-06-20T10:01:00Z", "o2", "r2", 20, 6) + "{\"type\":\"assist");
    test::write_file(home / ".codex/sessions/2025/06/20/rollout-2025-06-20T10-00-00-bad.jsonl.zst", "not zstd at all");
    {
        const fs::path huge = project / "huge.jsonl";
        test::write_file(huge, test::assistant_line("2025-06-20T11:00:00Z", "h1", "r1", 1, 1));
        fs::resize_file(huge, 600ll << 20);
    }
    // A log many times the pass budget, read over several passes.
    std::string lines;
    for (int i = 0; i < 900; ++i) {
        char ts[32];
        snprintf(ts, sizeof ts, "2025-06-21T%02d:%02d:00Z", i / 60 % 24, i % 60);
        lines += test::assistant_line(ts, "long" + std::to_string(i), "r" + std::to_string(i), 100 + i, 7);
        lines += "{\"type\":\"user\",\"timestamp\":\"" + std::string(ts) + "\",\"message\":{\"content\":\"" +
                 std::string(300, 'x') + "\"}}\n";
    }
    test::write_file(project / "long.jsonl", lines);

    const Import alone = import(home, dir / "alone", 0);
    ASSERT_GT(alone.passes, 10) << "the budget should cut the import into many passes";
    EXPECT_GT(alone.skipped, 0u);
    EXPECT_GE(alone.failed, 2u);
    ASSERT_NE(alone.store.find("== recs ("), std::string::npos) << alone.store.substr(0, 500);
    for (unsigned threads : {1u, 3u}) {
        const Import ahead = import(home, dir / ("ahead-" + std::to_string(threads)), threads);
        EXPECT_EQ(ahead.passes, alone.passes) << threads << " threads";
        EXPECT_EQ(ahead.skipped, alone.skipped) << threads << " threads";
        EXPECT_EQ(ahead.failed, alone.failed) << threads << " threads";
        EXPECT_TRUE(ahead.store == alone.store) << threads << " threads: the stores differ at\n"
                                                << first_difference(alone.store, ahead.store);
    }
}

// A read made ahead is taken only when reading the file now, from the same
// state, with the budget left, gives the same read.
TEST(ReadAhead, TakesAReadOnlyWhereTheBudgetLeftReadsTheSame) {
    test::TempDir dir;
    const fs::path log = dir / "home/.claude/projects/-work/log.jsonl";
    std::string text;
    for (int i = 0; i < 10; ++i)
        text += test::assistant_line("2025-06-20T10:00:00Z", "m" + std::to_string(i), "r", 1, 1);
    test::write_file(log, text);
    const uint64_t size = text.size();

    Candidate c;
    c.path = log.string();
    c.size = static_cast<int64_t>(size);
    c.kind = FileKind::Lines;
    c.tool = Tool::ClaudeCode;
    const SinkSettings settings{"2000-01-01T00:00:00.000Z", kInstalled, false};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);

    struct Case {
        const char* name;
        uint64_t read_budget;  // the read ahead's
        uint64_t left;         // the pass's budget when it takes the read
        bool taken;
    };
    const Case cases[] = {
        {"read whole, more left than it took", 1 << 20, size + 1, true},
        {"read whole, exactly its size left: the pass stops at its last line", 1 << 20, size, false},
        {"read whole, less left", 1 << 20, size / 2, false},
        {"cut by its budget, the same left", size / 2, size / 2, true},
        {"cut by its budget, less left", size / 2, size / 2 - 1, false},
        {"cut by its budget, more left", size / 2, size / 2 + 1, false},
    };
    for (const Case& k : cases) {
        Prefetch ahead(2);
        ahead.queue(c, std::nullopt, settings, k.read_budget);
        EXPECT_TRUE(ahead.queued(c.path));
        ahead.wait();
        auto taken = ahead.take(c, nullptr, settings, k.left, deadline);
        EXPECT_FALSE(ahead.queued(c.path)) << k.name;
        EXPECT_EQ(taken.has_value(), k.taken) << k.name;
        if (!taken) continue;
        ASSERT_TRUE(taken->ok()) << k.name;
        auto here = read_line_log(c, nullptr, settings, k.left, deadline);
        ASSERT_TRUE(here.ok());
        EXPECT_EQ((*taken)->bytes, here->bytes) << k.name;
        EXPECT_EQ((*taken)->finished, here->finished) << k.name;
        EXPECT_TRUE((*taken)->row == here->row) << k.name;
        EXPECT_TRUE((*taken)->sink.recs == here->sink.recs) << k.name;
    }

    // Queued from one state, taken at another (the file was stored since, or
    // it grew): not taken. Nor with another capture setting.
    {
        Prefetch ahead(1);
        ahead.queue(c, std::nullopt, settings, 1 << 20);
        FileState stored{"1:2", 0, 100, "", ""};
        EXPECT_FALSE(ahead.take(c, &stored, settings, 1 << 20, deadline).has_value());
    }
    {
        Prefetch ahead(1);
        ahead.queue(c, std::nullopt, settings, 1 << 20);
        Candidate grown = c;
        grown.size += 10;
        EXPECT_FALSE(ahead.take(grown, nullptr, settings, 1 << 20, deadline).has_value());
    }
    {
        Prefetch ahead(1);
        ahead.queue(c, std::nullopt, settings, 1 << 20);
        SinkSettings capturing = settings;
        capturing.capture = true;
        EXPECT_FALSE(ahead.take(c, nullptr, capturing, 1 << 20, deadline).has_value());
    }
    // A file gone before its read: the error is the pass's to count.
    {
        Prefetch ahead(1);
        Candidate gone = c;
        gone.path = (dir / "gone.jsonl").string();
        ahead.queue(gone, std::nullopt, settings, 1 << 20);
        auto taken = ahead.take(gone, nullptr, settings, 1 << 20, deadline);
        ASSERT_TRUE(taken.has_value());
        ASSERT_FALSE(taken->ok());
        EXPECT_EQ(taken->error().kind, ErrorKind::NotFound);
    }
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel
