/*
 * Tests the collector's SQLite store: opening and migrating it, merging sinks into it and deriving
 * usage tables from its records. The usual path is write_sink, which merges records, sessions and
 * links and marks sessions dirty, then rebuild_usage, which recomputes usage_hourly and usage_q
 * for the sessions concerned; plain SQL reads the outcome. For codex, codex_fork_step has to run
 * between the two, because its skip flags decide what is counted. Migrations run inside open, so
 * those tests prepare a store in an inner scope, let the connection close, and open the same
 * directory again. The last tests add further connections to hold locks or read alongside a
 * writer.
 */
#include "collector/store.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/local.hpp"
#include "support/store_connections.hpp"
#include "support/testutil.hpp"

namespace ambrel::store {
namespace AMBREL_TEST_LOCAL {

using test::TempDir;
using namespace std::chrono_literals;

// Reads the first column of the first row and expects that row to exist, so aggregates suit it
// best; the SQL is printed on failure.
int64_t scalar(Db& db, const std::string& sql) {
    auto st = db.prepare(sql);
    EXPECT_TRUE(st.ok()) << sql;
    auto row = st->step();
    EXPECT_TRUE(row.ok() && row.value()) << sql;
    return st->int64(0);
}

// No row, a failed step and an SQL NULL all read as "<null>". The text is copied because the
// column's memory belongs to the statement, which ends with this function.
std::string text(Db& db, const std::string& sql) {
    auto st = db.prepare(sql);
    EXPECT_TRUE(st.ok()) << sql;
    auto row = st->step();
    if (!row.ok() || !row.value() || st->is_null(0)) return "<null>";
    return std::string(st->text(0));
}

// Both time fields come from one normalised value, so the hour always fits the time; a text that
// norm_ts refuses makes value() fail. Tier, ordinal and fingerprint keep their defaults.
records::Rec rec(const std::string& key, const std::string& session, const std::string& ts, int64_t input,
                 int64_t output = 0) {
    records::Rec r;
    r.key = key;
    r.session_id = session;
    auto t = records::norm_ts(ts).value();
    r.ts = t.ts;
    r.hour = t.hour;
    r.model = "m";
    r.route = "api";
    r.input = input;
    r.output = output;
    return r;
}

// The cutoff in 2000 lies before every time used here, so a refused record points to a mistake in
// the test and is reported at once. Content capture is off.
records::Sink sink_with(std::vector<records::Rec> recs) {
    records::Sink s = records::Sink::make("2000-01-01T00:00:00.000Z", "2025-01-01T00:00:00.000Z", false);
    for (auto& r : recs) EXPECT_TRUE(s.add_record(std::move(r)));
    return s;
}

TEST(Store, OpenCreatesSchemaAndIsIdempotent) {
    TempDir dir;
    {
        // Neither directory exists yet, so open has to create the whole path.
        auto db = open(dir / "data/nested");
        ASSERT_TRUE(db.ok()) << db.error().message;
        // The count is exact: a table added to or removed from the schema has to change this
        // number too.
        EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table'"), 14);
        EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('recs_session','usage_q_time')"), 2);
        EXPECT_EQ(text(*db, "PRAGMA journal_mode"), "wal");
        EXPECT_EQ(meta_get(*db, "usage_q").value(), std::optional<std::string>("1"));
        EXPECT_EQ(meta_get(*db, "parser_version").value(), std::optional<std::string>("1"));
        // This row shows whether the second open keeps existing tables or makes them anew.
        ASSERT_TRUE(db->exec("INSERT INTO files VALUES('/a','claude_code','1:2',5,5,'','')").ok());
    }
    auto again = open(dir / "data/nested");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(scalar(*again, "SELECT COUNT(*) FROM files"), 1);
}

// A new store is made with the large pages; one made before with SQLite's
// 4 KiB pages keeps them and its rows, and both checkpoint after the same
// number of bytes of log.
TEST(Store, NewStoresTakeTheLargePagesAndOldOnesKeepTheirs) {
    TempDir fresh;
    {
        auto db = open(fresh.path());
        ASSERT_TRUE(db.ok()) << db.error().message;
        EXPECT_EQ(scalar(*db, "PRAGMA page_size"), kPageSize);
        // SQLite counts this limit in pages, so the byte limit has to be divided by the page size
        // of the file at hand.
        EXPECT_EQ(scalar(*db, "PRAGMA wal_autocheckpoint"), kCheckpointBytes / kPageSize);
    }
    TempDir old;
    {
        // A store as the earlier code left it: default pages, a row stored.
        auto db = open(old.path());
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(db->exec("INSERT INTO files VALUES('/a','claude_code','1:2',5,5,'','')").ok());
    }
    {
        sqlite::Db raw = sqlite::Db::open((old / "collector.sqlite").string(), SQLITE_OPEN_READWRITE).value();
        // The order matters: SQLite cannot change the page size of a database in WAL mode, and
        // elsewhere the new size takes effect only when VACUUM rewrites the file.
        ASSERT_TRUE(raw.exec("PRAGMA journal_mode=DELETE; PRAGMA page_size=4096; VACUUM;").ok());
        ASSERT_EQ(scalar(raw, "PRAGMA page_size"), 4096);
    }
    auto db = open(old.path());
    ASSERT_TRUE(db.ok()) << db.error().message;
    EXPECT_EQ(scalar(*db, "PRAGMA page_size"), 4096);
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM files"), 1);
    EXPECT_EQ(scalar(*db, "PRAGMA wal_autocheckpoint"), kCheckpointBytes / 4096);
    // Bulk loading raises the limit to another number of bytes, again converted with the 4096-byte
    // pages this file really has.
    ASSERT_TRUE(set_bulk_load(*db, true).ok());
    EXPECT_EQ(scalar(*db, "PRAGMA wal_autocheckpoint"), kBulkCheckpointBytes / 4096);
}

TEST(Store, ParserVersionAndUsageQMigrations) {
    // The version is compared as text: "01" is the same number as "1", yet it empties the store
    // like any other foreign version.
    struct Case {
        const char* parser_version;
        bool emptied;
    } cases[] = {{"1", false}, {"2", true}, {"01", true}};
    for (const auto& c : cases) {
        TempDir dir;
        {
            auto db = open(dir.path());
            ASSERT_TRUE(db.ok());
            // Removing the usage_q entry makes the store look as if migration 1 had not run, so
            // the next open has to do both migrations and their order becomes visible.
            ASSERT_TRUE(
                db->exec("INSERT INTO files VALUES('/a','codex','1:2',5,5,'','');"
                         "INSERT INTO recs(tool,key,session_id,ts,hour,model,tier,route,input,output,"
                         "cache_read,cw5,cw1h,reasoning,ordinal,fp) VALUES('codex','k','s',"
                         "'2025-01-01T00:20:00.000Z','2025-01-01T00:00:00Z','m','standard','api',1,0,0,0,0,0,0,'');"
                         "INSERT INTO sessions(tool,session_id,started_at) VALUES('codex','s','x');"
                         "DELETE FROM meta WHERE k='usage_q';")
                    .ok());
            ASSERT_TRUE(meta_set(*db, "parser_version", c.parser_version).ok());
        }
        auto db = open(dir.path());
        ASSERT_TRUE(db.ok());
        // Emptying removes file positions and records but leaves usage_q alone. The quarter-hour
        // row is therefore found even in the emptied cases, provided it was built before the
        // records went; 00:20 falls into the quarter that starts at 00:15.
        EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM files"), c.emptied ? 0 : 1) << c.parser_version;
        EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM recs"), c.emptied ? 0 : 1) << c.parser_version;
        EXPECT_EQ(meta_get(*db, "parser_version").value(), std::optional<std::string>("1"));
        // Migration 1 rebuilt the quarter-hour table from the records first.
        EXPECT_EQ(text(*db, "SELECT q FROM usage_q"), "2025-01-01T00:15:00Z");
    }
    TempDir dir;
    {
        auto db = open(dir.path());
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(meta_set(*db, "usage_q", "0").ok());
        ASSERT_TRUE(db->exec("INSERT INTO recs(tool,key,session_id,ts,hour,model,tier,route,input,output,cache_read,"
                             "cw5,cw1h,reasoning,ordinal,fp) VALUES('codex','k','s','2025-01-01T00:20:00.000Z',"
                             "'2025-01-01T00:00:00Z','m','standard','api',1,0,0,0,0,0,0,'');"
                             "INSERT INTO sessions(tool,session_id,started_at) VALUES('codex','s','x');")
                        .ok());
    }
    auto db = open(dir.path());
    ASSERT_TRUE(db.ok());
    // Here the entry exists with the value "0", and the record stays out of usage_q: a missing
    // entry starts the migration, not a different value.
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM usage_q"), 0);
}

// A store written before the covering index on time has the index on q
// alone: opening it builds the new index from its rows and drops the old one,
// and the rows read through the index are those of the table.
TEST(Store, TheIndexOnQAloneIsReplacedByTheCoveringOne) {
    TempDir dir;
    {
        auto db = open(dir.path());
        ASSERT_TRUE(db.ok());
        // The layout the earlier schema wrote.
        ASSERT_TRUE(db->exec("DROP INDEX usage_q_time; CREATE INDEX usage_q_q ON usage_q (q);"
                             "INSERT INTO usage_q VALUES('codex','s','2025-01-01T00:15:00Z','m','standard','api',"
                             "1,2,3,4,5,6,7);"
                             "INSERT INTO usage_q VALUES('claude_code','t','2025-01-02T00:15:00Z','n','standard','api',"
                             "2,20,30,40,50,60,70);")
                        .ok());
    }
    auto db = open(dir.path());
    ASSERT_TRUE(db.ok()) << db.error().message;
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name='usage_q_q'"), 0);
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name='usage_q_time'"), 1);
    // The check also compares index entries with table rows, so an index built incompletely would
    // be reported.
    EXPECT_EQ(text(*db, "PRAGMA integrity_check"), "ok");
    // INDEXED BY makes the statement fail if SQLite cannot use that index, so the sum really comes
    // through it. The requests column, 1 and 2 in the two rows, is left out of the sum.
    EXPECT_EQ(scalar(*db,
                     "SELECT sum(input + output + cache_read + cw5 + cw1h + reasoning) FROM usage_q "
                     "INDEXED BY usage_q_time WHERE q >= '2025'"),
              2 + 3 + 4 + 5 + 6 + 7 + 20 + 30 + 40 + 50 + 60 + 70);
}

TEST(Store, RecordRepeatsKeepTheGreaterTotalExceptCodex) {
    TempDir dir;
    auto db = open(dir.path()).value();
    const char* ts = "2025-06-01T10:00:00Z";
    // The totals arrive as 10, 30 and 20, so the greatest is neither the first nor the last, and
    // 30 has to survive a later, smaller repeat.
    ASSERT_TRUE(write_sink(db, "claude_code", sink_with({rec("k", "s", ts, 10)}), std::nullopt).ok());
    ASSERT_TRUE(write_sink(db, "claude_code", sink_with({rec("k", "s", ts, 30)}), std::nullopt).ok());
    ASSERT_TRUE(write_sink(db, "claude_code", sink_with({rec("k", "s", ts, 20)}), std::nullopt).ok());
    // Within one sink too: streaming repeats fold to the largest.
    ASSERT_TRUE(write_sink(db, "claude_code",
                           sink_with({rec("j", "s", ts, 5), rec("j", "s", ts, 7), rec("j", "s", ts, 6)}), std::nullopt)
                    .ok());
    EXPECT_EQ(scalar(db, "SELECT input FROM recs WHERE key='k'"), 30);
    EXPECT_EQ(scalar(db, "SELECT input FROM recs WHERE key='j'"), 7);
    // For codex the later write replaces the earlier one even when it is smaller, so 20 wins over
    // 30.
    ASSERT_TRUE(write_sink(db, "codex", sink_with({rec("k", "s", ts, 30)}), std::nullopt).ok());
    ASSERT_TRUE(write_sink(db, "codex", sink_with({rec("k", "s", ts, 20)}), std::nullopt).ok());
    EXPECT_EQ(scalar(db, "SELECT input FROM recs WHERE tool='codex' AND key='k'"), 20);
}

TEST(Store, SessionMergeAndVersions) {
    TempDir dir;
    auto db = open(dir.path()).value();
    // Touching both ends gives the sink a session with exactly this span. The directory stays the
    // same in each write, so a version can rise only through the times, the account or the
    // sub-agent flag.
    auto write = [&](const char* first, const char* last, const std::optional<std::string>& account, bool sub = false) {
        records::Sink s = sink_with({});
        s.touch("s", first);
        s.touch("s", last);
        s.session("s").cwd = "/w";
        s.session("s").is_subagent = sub;
        ASSERT_TRUE(write_sink(db, "claude_code", s, account).ok());
    };
    write("2025-06-01T10:00:00.000Z", "2025-06-01T11:00:00.000Z", "A");
    EXPECT_EQ(scalar(db, "SELECT version FROM sessions"), 1);
    write("2025-06-01T10:30:00.000Z", "2025-06-01T10:40:00.000Z", "B");  // inside the span: no change
    EXPECT_EQ(scalar(db, "SELECT version FROM sessions"), 1);
    // Both ends move and the flag is set, yet the version rises by one: it counts writes that
    // changed something, not changed columns.
    write("2025-06-01T09:00:00.000Z", "2025-06-01T12:00:00.000Z", "B", true);
    EXPECT_EQ(scalar(db, "SELECT version FROM sessions"), 2);
    EXPECT_EQ(text(db, "SELECT started_at FROM sessions"), "2025-06-01T09:00:00.000Z");
    EXPECT_EQ(text(db, "SELECT last_activity_at FROM sessions"), "2025-06-01T12:00:00.000Z");
    // The first account stays with the session; the later writes with "B" neither replace it nor
    // count as a change.
    EXPECT_EQ(text(db, "SELECT account_ref FROM sessions"), "A");
    write("2025-06-01T10:00:00.000Z", "2025-06-01T10:00:00.000Z", "B", false);  // sub-agent flag stays
    EXPECT_EQ(scalar(db, "SELECT is_subagent FROM sessions"), 1);
    EXPECT_EQ(scalar(db, "SELECT version FROM sessions"), 2);
}

TEST(Store, PrLinksRankEvidenceAndNeedASession) {
    TempDir dir;
    auto db = open(dir.path()).value();
    // Without the touch the sink carries a link but no session, so whether the link is kept
    // depends on what the store already holds.
    auto write_pr = [&](const char* session, const char* evidence, bool touch) {
        records::Sink s = sink_with({});
        if (touch) s.touch(session, "2025-06-01T10:00:00.000Z");
        s.add_pr(records::Pr{session, "https://github.com/o/r/pull/1", "github", 1, evidence});
        ASSERT_TRUE(write_sink(db, "claude_code", s, std::nullopt).ok());
    };
    // A link whose session is unknown to both sink and store is dropped without an error.
    write_pr("orphan", "strong", false);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM pr_links"), 0);
    // The evidence goes strong, exact, strong. Exact ranks higher, so the second write raises the
    // version to 2, and the third changes neither the evidence nor the version.
    write_pr("s", "strong", true);
    write_pr("s", "exact", false);  // the session is stored by now
    write_pr("s", "strong", false);
    EXPECT_EQ(text(db, "SELECT evidence FROM pr_links"), "exact");
    EXPECT_EQ(scalar(db, "SELECT version FROM pr_links"), 2);
}

TEST(Store, AccountsRaiseVersionOnlyOnChange) {
    TempDir dir;
    auto db = open(dir.path()).value();
    accounts::Account a{"codex", std::string("a@x"), std::string("A1"), std::nullopt, std::string("pro")};
    auto ref = upsert_account(db, "codex", a);
    ASSERT_TRUE(ref.ok());
    ASSERT_TRUE(ref.value().has_value());
    ASSERT_TRUE(upsert_account(db, "codex", a).ok());
    EXPECT_EQ(scalar(db, "SELECT version FROM accounts"), 1);
    // Losing a value is a change like any other and raises the version.
    a.plan = std::nullopt;
    ASSERT_TRUE(upsert_account(db, "codex", a).ok());
    EXPECT_EQ(scalar(db, "SELECT version FROM accounts"), 2);
    // With nothing but the tool name there is nothing to identify an account by. That is a success
    // without a reference, not an error, and no row is written.
    accounts::Account none{"codex", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    auto no_ref = upsert_account(db, "codex", none);
    ASSERT_TRUE(no_ref.ok());
    EXPECT_FALSE(no_ref.value().has_value());
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM accounts"), 1);
}

TEST(Store, RebuildCountsSharedKeysOnceAndZeroesVanishedRows) {
    TempDir dir;
    auto db = open(dir.path()).value();
    // Session "early" starts first; "late" repeats record k (a resumed chat).
    ASSERT_TRUE(write_sink(db, "claude_code",
                           sink_with({rec("k", "early", "2025-06-01T10:05:00Z", 100),
                                      rec("e", "early", "2025-06-01T10:20:00Z", 1)}),
                           std::nullopt)
                    .ok());
    ASSERT_TRUE(write_sink(db, "claude_code",
                           sink_with({rec("k", "late", "2025-06-01T10:05:00Z", 100),
                                      rec("l", "late", "2025-06-01T11:00:00Z", 2)}),
                           std::nullopt)
                    .ok());
    // Make "late" start after "early".
    ASSERT_TRUE(db.exec("UPDATE sessions SET started_at='2025-06-01T10:06:00.000Z' WHERE session_id='late'").ok());
    // Record k counts for the session that starts first, so "early" gets 100 + 1 and "late" just
    // its own 2: 103 in all, where counting k twice would give 203.
    auto rows = rebuild_usage(db, "claude_code");
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    EXPECT_EQ(scalar(db, "SELECT SUM(input) FROM usage_hourly"), 103);
    EXPECT_EQ(scalar(db, "SELECT input FROM usage_hourly WHERE session_id='early'"), 101);
    EXPECT_EQ(scalar(db, "SELECT SUM(input) FROM usage_q"), 103);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM usage_q WHERE session_id='early'"), 2);  // 10:00 and 10:15

    // A second rebuild with nothing new writes no hourly row.
    ASSERT_TRUE(db.exec("INSERT INTO dirty VALUES('claude_code','late')").ok());
    // The result is the number of hourly rows written. "late" was marked dirty by hand, so it is
    // recomputed, but rows with equal values are left as they are and keep version 1.
    auto again = rebuild_usage(db, "claude_code");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value(), 0u);
    EXPECT_EQ(scalar(db, "SELECT MAX(version) FROM usage_hourly"), 1);

    // A reset session whose records vanish keeps zeroed rows with a new version.
    records::Sink reset = sink_with({});
    reset.reset_session("late");
    ASSERT_TRUE(write_sink(db, "claude_code", reset, std::nullopt).ok());
    auto zeroed = rebuild_usage(db, "claude_code");
    ASSERT_TRUE(zeroed.ok());
    // "late" had a single hourly row, the one at 11:00, since k was counted in "early". The row is
    // set to 0 instead of being deleted, so its new version still shows the change.
    EXPECT_EQ(zeroed.value(), 1u);
    EXPECT_EQ(scalar(db, "SELECT input FROM usage_hourly WHERE session_id='late'"), 0);
    EXPECT_EQ(scalar(db, "SELECT version FROM usage_hourly WHERE session_id='late'"), 2);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM dirty"), 0);
}

// The rebuild keeps the texts it reads in blocks: an empty text first, a
// text longer than a block and enough records to fill several blocks.
TEST(Store, RebuildReadsEmptyAndLongTexts) {
    TempDir dir;
    auto db = open(dir.path()).value();
    std::vector<records::Rec> recs;
    // Key, tier and route can be empty, but the model cannot: add_record refuses a record without
    // one, and sink_with would report that.
    records::Rec blank = rec("", "s", "2025-06-01T10:05:00Z", 7);
    blank.tier = "";
    blank.route = "";
    recs.push_back(blank);
    records::Rec long_model = rec("long", "s", "2025-06-01T10:05:00Z", 11);
    // One model name of 100,000 bytes has to come through whole; the check on length(model)
    // further down would miss a shortened one.
    long_model.model = std::string(100'000, 'm');
    recs.push_back(long_model);
    int64_t total = 7 + 11;
    // The keys alone add up to about 143 KB of text. The first of these records has input 0 and
    // still counts as a request, which makes 3002 with the two above.
    for (int i = 0; i < 3000; ++i) {
        recs.push_back(rec("key-" + std::to_string(i) + std::string(40, 'x'), "s", "2025-06-01T11:05:00Z", i));
        total += i;
    }
    ASSERT_TRUE(write_sink(db, "claude_code", sink_with(std::move(recs)), std::nullopt).ok());
    ASSERT_TRUE(rebuild_usage(db, "claude_code").ok());
    EXPECT_EQ(scalar(db, "SELECT SUM(input) FROM usage_hourly"), total);
    EXPECT_EQ(scalar(db, "SELECT SUM(input) FROM usage_q"), total);
    EXPECT_EQ(scalar(db, "SELECT input FROM usage_hourly WHERE tier='' AND route=''"), 7);
    EXPECT_EQ(scalar(db, "SELECT input FROM usage_q WHERE length(model)=100000"), 11);
    EXPECT_EQ(scalar(db, "SELECT SUM(requests) FROM usage_hourly"), 3002);
}

// Ownership of a shared key whose first holder lies outside the rebuilt
// sessions: "c" alone is dirty, so the rebuild takes "c" and "b" (they share
// k2), while "a", which shares k1 with "b", is not rebuilt yet decides
// whether k1 counts in "b".
TEST(Store, RebuildHonoursHoldersOutsideTheRebuiltSessions) {
    struct Case {
        const char* name;
        std::optional<std::string> a_start, b_start;
        int64_t b_input;  // b's usage: k1 (100) when b owns it, and k2 (10)
    };
    const std::string t0 = "2025-06-01T10:00:00.000Z", t1 = "2025-06-01T11:00:00.000Z";
    // The earlier start owns the key, a session without a start comes before any with one, and
    // equal starts go to the smaller id. When "a" owns k1, "b" keeps only k2 and shows 10;
    // otherwise it shows 100 + 10.
    const std::vector<Case> cases = {
        {"a starts first", t0, t1, 10},
        {"b starts first", t1, t0, 110},
        {"a has no start", std::nullopt, t0, 10},
        {"b has no start", t0, std::nullopt, 110},
        {"same start: the smaller id", t0, t0, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto db = open(dir.path()).value();
        const std::string ts = "2025-06-01T12:05:00Z";
        ASSERT_TRUE(write_sink(db, "claude_code", sink_with({rec("k1", "a", ts, 100)}), std::nullopt).ok());
        ASSERT_TRUE(
            write_sink(db, "claude_code", sink_with({rec("k1", "b", ts, 100), rec("k2", "b", ts, 10)}), std::nullopt)
                .ok());
        // This rebuild works off the dirty marks of "a" and "b", so the write that follows leaves
        // "c" as the only dirty session.
        ASSERT_TRUE(rebuild_usage(db, "claude_code").ok());
        ASSERT_TRUE(write_sink(db, "claude_code", sink_with({rec("k2", "c", ts, 10)}), std::nullopt).ok());
        // The starts are set by SQL after the writes, since write_sink would take them from the
        // record times. An absent value is bound as NULL, and no session is marked dirty by this.
        auto set_start = [&](const char* id, const std::optional<std::string>& start) {
            auto st = db.prepare("UPDATE sessions SET started_at=?1 WHERE session_id=?2").value();
            ASSERT_TRUE(st.bind_all(start, std::string(id)).run().ok());
        };
        set_start("a", c.a_start);
        set_start("b", c.b_start);
        set_start("c", "2025-06-01T12:00:00.000Z");  // after both: k2 stays b's
        ASSERT_TRUE(rebuild_usage(db, "claude_code").ok());
        // SUM over no rows is NULL, so IFNULL turns a session without usage into 0.
        EXPECT_EQ(scalar(db, "SELECT IFNULL(SUM(input), 0) FROM usage_q WHERE session_id='b'"), c.b_input);
        EXPECT_EQ(scalar(db, "SELECT IFNULL(SUM(input), 0) FROM usage_hourly WHERE session_id='b'"), c.b_input);
        EXPECT_EQ(scalar(db, "SELECT IFNULL(SUM(input), 0) FROM usage_q WHERE session_id='c'"), 0);
    }
}

// What owned_records gives a session is what the rebuild counts in its
// usage_q rows, over random stores: keys shared by up to four sessions,
// starts equal, earlier, later or NULL, sessions without a sessions row,
// skipped records, records without a usable time and without a model.
TEST(Store, OwnedRecordsAreWhatTheSessionsUsageRowsCount) {
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        TempDir dir;
        auto db = open(dir.path()).value();
        std::mt19937 rng(seed);
        // The C++ standard fixes the number sequence of this engine for a given seed, so a seed
        // that fails can be run again.
        auto pick = [&](unsigned n) { return rng() % n; };
        // The first start is listed twice to make ties frequent, and the empty model below stands
        // for a record without one.
        const std::vector<std::string> starts = {"2025-06-01T10:00:00.000Z", "2025-06-01T10:00:00.000Z",
                                                 "2025-06-01T09:00:00.000Z", "2025-06-01T11:00:00.000Z"};
        const std::vector<std::string> models = {"m1", "m2", ""};
        std::vector<std::string> sessions;
        // One transaction covers the thousand or so inserts, which would otherwise each be
        // committed separately.
        ASSERT_TRUE(db.exec("BEGIN").ok());
        for (int i = 0; i < 30; ++i) {
            sessions.push_back("s" + std::to_string(i));
            // The id is already in the list, so such a session can still be drawn as a holder of
            // records.
            if (pick(8) == 0) continue;  // no sessions row
            auto st = db.prepare("INSERT INTO sessions(tool, session_id, started_at) VALUES('claude_code', ?1, ?2)");
            std::optional<std::string> start;
            if (pick(6) != 0) start = starts[pick(4)];
            ASSERT_TRUE(st->bind_all(sessions.back(), start).run().ok());
        }
        for (int k = 0; k < 400; ++k) {
            std::set<std::string> holders;
            // Drawing goes on until the set holds between 1 and 4 different sessions; a session
            // drawn twice does not count twice.
            for (unsigned n = 1 + pick(4); holders.size() < n;) holders.insert(sessions[pick(30)]);
            for (const std::string& session : holders) {
                auto st = db.prepare(
                    "INSERT INTO recs(tool, key, session_id, ts, hour, model, tier, route, input, output, "
                    "cache_read, cw5, cw1h, reasoning, skip) VALUES('claude_code', ?1, ?2, ?3, "
                    "'2025-06-01T12:00:00Z', ?4, 'standard', 'anthropic', ?5, ?6, ?7, ?8, ?9, 0, ?10)");
                std::optional<std::string> ts = "2025-06-01T12:" + std::to_string(10 + pick(50)) + ":00.000Z";
                // About one time in twenty is missing, and about as many are a bare date, which
                // names no quarter hour.
                if (pick(20) == 0) ts.reset();
                else if (pick(20) == 0) ts = "2025-06-01";
                const int64_t skip = pick(10) == 0 ? 1 : 0;
                ASSERT_TRUE(st->bind_all("k" + std::to_string(k), session, ts, models[pick(3)], int64_t(pick(1000)),
                                         int64_t(pick(1000)), int64_t(pick(1000)), int64_t(pick(1000)),
                                         int64_t(pick(1000)), skip)
                                .run()
                                .ok());
            }
        }
        // rebuild_usage_q is called directly here, without rebuild_usage around it, so the test
        // itself fills temp.aff with each session that holds records. A temporary table belongs to
        // its connection, so this must happen on db.
        ASSERT_TRUE(
            db.exec("DROP TABLE IF EXISTS temp.aff; CREATE TEMP TABLE aff AS SELECT DISTINCT session_id FROM recs")
                .ok());
        ASSERT_TRUE(rebuild_usage_q(db, "claude_code").ok());
        ASSERT_TRUE(db.exec("COMMIT").ok());

        // The reader is a second connection and sees only what is committed, so it has to come
        // after the COMMIT above.
        sqlite::Db reader = test::store_reader(dir.path());
        int64_t owned_total = 0;
        for (const std::string& session : sessions) {
            auto owned = owned_records(reader, "claude_code", session);
            ASSERT_TRUE(owned.ok()) << owned.error().message;
            std::map<std::string, std::array<int64_t, 6>> got, want;  // by model: records and counters
            for (const auto& [key, r] : *owned) {
                auto& sums = got[r.model];
                for (auto [i, v] : {std::pair{0, int64_t{1}},
                                    {1, r.input},
                                    {2, r.output},
                                    {3, r.cache_read},
                                    {4, r.cw5},
                                    {5, r.cw1h}})
                    sums[static_cast<size_t>(i)] += v;
                owned_total += r.input;
            }
            // A NULL model is read as an empty text, to match the key under which owned_records
            // sums records without a model.
            auto st = reader.prepare(
                "SELECT IFNULL(model, ''), SUM(requests), SUM(input), SUM(output), SUM(cache_read), SUM(cw5), "
                "SUM(cw1h) FROM usage_q WHERE tool='claude_code' AND session_id=?1 GROUP BY 1");
            st->bind(1, session);
            while (st->step().value())
                want[std::string(st->text(0))] = {st->int64(1), st->int64(2), st->int64(3),
                                                  st->int64(4), st->int64(5), st->int64(6)};
            // The maps are compared with their keys, so a model that appears on one side alone
            // fails even if the session's totals agree.
            EXPECT_EQ(got, want) << session;
        }
        // The total over all sessions would also reveal usage rows stored under an id that is not
        // in the list.
        EXPECT_EQ(owned_total, scalar(reader, "SELECT SUM(input) FROM usage_q"));
        // Two empty results would agree as well, so the data must have produced some usage.
        EXPECT_GT(owned_total, 0);
    }
}

// Line hashes go in by the statement of many rows and by the one of a
// single row for the rest: every distinct (session, hash) pair of sessions
// written interleaved lands once, whatever the batch boundaries.
TEST(Store, LineHashesLandOncePerSessionAcrossBatches) {
    // The sizes run from a single line over the values around 64 to 200. Session "s2" takes every
    // third line, so for 65 lines there are 65 + 22 = 87 pairs, and the two sessions do not fill
    // batches evenly.
    for (const int distinct : {1, 63, 64, 65, 200}) {
        SCOPED_TRACE(distinct);
        TempDir dir;
        auto db = open(dir.path()).value();
        records::Sink sink = sink_with({});
        std::set<std::pair<std::string, std::string>> want;
        for (int round = 0; round < 2; ++round) {  // every line twice
            // Counting down, with "s2" before "s1", feeds the sink in an order that is sorted
            // neither by line nor by session.
            for (int i = distinct - 1; i >= 0; --i) {
                const std::string line = "line " + std::to_string(i);
                for (const char* session : {"s2", "s1"}) {
                    if (std::string(session) == "s2" && i % 3 != 0) continue;
                    sink.add_ai_text(session, line);
                    want.emplace(session, records::line_hash(line).value());
                }
            }
        }
        ASSERT_TRUE(write_sink(db, "claude_code", sink, std::nullopt).ok());
        // The same sink again meets a row for each of its pairs, which must be passed over and not
        // fail the write.
        ASSERT_TRUE(write_sink(db, "claude_code", sink, std::nullopt).ok());  // again: nothing new
        std::set<std::pair<std::string, std::string>> got;
        auto st = db.prepare("SELECT session_id, h FROM ai_lines WHERE tool='claude_code'").value();
        while (st.step().value()) got.emplace(std::string(st.text(0)), std::string(st.text(1)));
        EXPECT_EQ(got, want);
    }
}

TEST(Store, AbsurdCountersSaturateInsteadOfFailing) {
    TempDir dir;
    auto db = open(dir.path()).value();
    // One such value still fits, as the limit is about 9.22e18, but two do not. SQLite's own SUM
    // over integers fails on overflow, so the rebuild has to stop at the limit. In the first
    // record input and output together already exceed it.
    const int64_t huge = 9200000000000000000LL;
    ASSERT_TRUE(write_sink(db, "claude_code",
                           sink_with({rec("a", "s", "2025-06-01T10:01:00Z", huge, huge),
                                      rec("b", "s", "2025-06-01T10:02:00Z", huge)}),
                           std::nullopt)
                    .ok());
    auto rows = rebuild_usage(db, "claude_code");
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    EXPECT_EQ(scalar(db, "SELECT input FROM usage_hourly"), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(scalar(db, "SELECT input FROM usage_q"), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(scalar(db, "SELECT requests FROM usage_hourly"), 2);
}

TEST(Store, CodexForkSkipsTheRepeatedPrefix) {
    TempDir dir;
    auto db = open(dir.path()).value();
    // Fingerprints up to ordinal 40 are the same in both sessions, "p1" to "p40", and differ after
    // that. The keys contain the session name, so no key is shared and only the fingerprints can
    // reveal the repeated part.
    auto codex_sink = [](const std::string& session, int from, int to, const std::string& fp_prefix) {
        std::vector<records::Rec> recs;
        for (int i = from; i <= to; ++i) {
            records::Rec r = rec(session + std::to_string(i), session, "2025-06-01T10:00:00Z", 10);
            r.ordinal = i;
            r.fp = (i <= 40 ? std::string("p") : fp_prefix) + std::to_string(i);
            recs.push_back(r);
        }
        return sink_with(std::move(recs));
    };
    ASSERT_TRUE(write_sink(db, "codex", codex_sink("parent", 1, 40, "p"), std::nullopt).ok());
    records::Sink child = codex_sink("child", 1, 50, "c");
    // The link to the parent has to be in the sink before it is written, because the fork step
    // finds the parent through the stored session.
    child.session("child").parent_session_id = "parent";
    ASSERT_TRUE(write_sink(db, "codex", child, std::nullopt).ok());
    ASSERT_TRUE(codex_fork_step(db).ok());
    ASSERT_TRUE(rebuild_usage(db, "codex").ok());
    // Records 1 to 40 of the child repeat the parent and are skipped, which leaves 41 to 50 with
    // 10 each, so 100 is counted.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM recs WHERE session_id='child' AND skip=1"), 40);
    EXPECT_EQ(scalar(db, "SELECT SUM(input) FROM usage_hourly WHERE session_id='child'"), 100);

    // A parent whose history differs from the first record skips nothing.
    ASSERT_TRUE(db.exec("UPDATE recs SET fp='other' WHERE session_id='parent' AND ordinal=1;"
                        "INSERT INTO dirty VALUES('codex','parent')")
                    .ok());
    ASSERT_TRUE(codex_fork_step(db).ok());
    // The comparison starts at the first record, so a difference there ends the shared part at
    // length 0 although 2 to 40 still match. Flags set by the earlier step have to be taken back.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM recs WHERE session_id='child' AND skip=1"), 0);
}

// What an open must not lose when it cannot read what it would act on.
std::string positions_and_records(Db& db) {
    return std::to_string(scalar(db, "SELECT COUNT(*) FROM files")) + " files, " +
           std::to_string(scalar(db, "SELECT COUNT(*) FROM recs")) + " records";
}

// Adds one row to each of the two tables that a parser version change empties. A failed ASSERT
// leaves just this helper, not the test that called it.
void add_position_and_record(Db& db) {
    ASSERT_TRUE(db.exec("INSERT INTO files VALUES('/a','codex','1:2',5,5,'','');"
                        "INSERT INTO recs(tool,key,session_id,ts,hour,model,tier,route,input,output,cache_read,cw5,"
                        "cw1h,reasoning,ordinal,fp) VALUES('codex','k','s','2025-01-01T00:20:00.000Z',"
                        "'2025-01-01T00:00:00Z','m','standard','api',1,0,0,0,0,0,0,'');")
                    .ok());
}

TEST(Store, MetaTellsAbsentFromUnreadable) {
    TempDir dir;
    auto db = open(dir.path()).value();
    struct Case {
        const char* stored;  // an SQL value, or none for no row
        std::optional<std::string> value;
        bool corrupt;
    } cases[] = {
        {nullptr, std::nullopt, false}, {"'x'", std::string("x"), false}, {"''", std::string(), false},
        {"1", std::string("1"), false},  // the column's text affinity stores a number as text
        {"x'31'", std::nullopt, true},  {"NULL", std::nullopt, true},
    };
    for (const auto& c : cases) {
        const std::string name = c.stored ? c.stored : "no row";
        ASSERT_TRUE(db.exec("DELETE FROM meta WHERE k='key'").ok());
        // The value is pasted in as SQL, since a blob, a NULL and a bare number have to reach the
        // column as written.
        if (c.stored) {
            ASSERT_TRUE(db.exec(("INSERT INTO meta VALUES('key'," + std::string(c.stored) + ")").c_str()).ok());
        }
        // A missing row is a success with no value, while a row that holds a blob or NULL is an
        // error. Callers can thus treat "absent" as a new store without mistaking damage for it.
        auto got = meta_get(db, "key");
        ASSERT_EQ(got.ok(), !c.corrupt) << name;
        if (c.corrupt) {
            EXPECT_EQ(got.error().kind, ErrorKind::Corrupt) << name;
            // The message has to name the key, so that the damaged entry can be found.
            EXPECT_NE(got.error().message.find("\"key\""), std::string::npos) << got.error().message;
        } else {
            EXPECT_EQ(got.value(), c.value) << name;
        }
    }
}

// A meta value the open cannot read fails the open: it neither runs a
// migration that deletes the file positions and records nor rewrites it.
TEST(Store, UnreadableMetaValueFailsTheOpenAndDeletesNothing) {
    const char* cases[] = {
        "UPDATE meta SET v=x'31' WHERE k='parser_version'",
        "UPDATE meta SET v=NULL WHERE k='parser_version'",
        "UPDATE meta SET v=x'31' WHERE k='usage_q'",
    };
    // quote() keeps the type visible, so the blob x'31' and the text '1' look different and a
    // silent rewrite would show. The sorted subquery gives the entries a fixed order for the
    // comparison.
    const char* meta = "SELECT group_concat(k || '=' || quote(v), ' ') FROM (SELECT * FROM meta ORDER BY k)";
    for (const char* damage : cases) {
        TempDir dir;
        std::string damaged;
        {
            auto db = open(dir.path());
            ASSERT_TRUE(db.ok());
            add_position_and_record(*db);
            ASSERT_TRUE(db->exec(damage).ok());
            damaged = text(*db, meta);
        }
        auto failed = open(dir.path());
        ASSERT_FALSE(failed.ok()) << damage;
        EXPECT_EQ(failed.error().kind, ErrorKind::Corrupt) << damage;
        // The store's own open refuses this file, so the contents are read through the test
        // connection.
        Db db = test::store_reader(dir.path());
        EXPECT_EQ(positions_and_records(db), "1 files, 1 records") << damage;
        EXPECT_EQ(text(db, meta), damaged);
    }
}

TEST(Store, LockedStoreFailsTheOpenAndDeletesNothing) {
    TempDir dir;
    {
        auto db = open(dir.path());
        ASSERT_TRUE(db.ok());
        add_position_and_record(*db);
        // What the migration would take for an old store.
        ASSERT_TRUE(meta_set(*db, "parser_version", "0").ok());
    }
    {
        // The lock lasts until the end of this block, and the checks after it need it gone to read
        // the store.
        Db lock = test::store_locker(dir.path());
        // The short timeout keeps the test quick: the wait has to run out and be reported as Busy,
        // not as damage.
        auto failed = open(dir.path(), 20ms);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().kind, ErrorKind::Busy) << failed.error().message;
        // The read-only open succeeds because it touches no data; the lock is met by the first
        // statement.
        auto reader = open_read_only(dir.path(), 20ms);
        ASSERT_TRUE(reader.ok()) << "the open itself reads nothing";
        EXPECT_EQ(reader->exec("SELECT COUNT(*) FROM files").error().kind, ErrorKind::Busy);
    }
    Db db = test::store_reader(dir.path());
    EXPECT_EQ(positions_and_records(db), "1 files, 1 records");
    // The old version is still there, so the migration has not been marked as done.
    EXPECT_EQ(meta_get(db, "parser_version").value(), std::optional<std::string>("0"));
}

// The busy timeout covers the whole open, its first statement included.
// While it lives, SQLite's default file system is the one it replaced with a
// note of each sleep: a connection sleeps when it finds the store locked and
// waits (its busy handler), so the first sleep proves it was refused once.
class SleepWatch {
public:
    // The default file system is copied whole, so everything except the name and xSleep behaves as
    // before. Both lookups run before the registration below and therefore find the original.
    SleepWatch() : watched_{*sqlite3_vfs_find(nullptr), this}, original_(sqlite3_vfs_find(nullptr)) {
        watched_.vfs.zName = "ambrel-sleep-watch";
        // SQLite stores a plain function pointer here, so the lambda can capture nothing and has
        // to reach its owner through the file system pointer it is given.
        watched_.vfs.xSleep = [](sqlite3_vfs* vfs, int microseconds) {
            SleepWatch& self = *reinterpret_cast<Watched*>(vfs)->watch;
            {
                std::lock_guard lock(self.mutex_);
                ++self.sleeps_;
            }
            self.changed_.notify_all();
            // The real sleep still takes place, and the original is passed its own structure, not
            // the copy.
            return self.original_->xSleep(self.original_, microseconds);
        };
        if (sqlite3_vfs_register(&watched_.vfs, 1) != SQLITE_OK)
            throw std::runtime_error("cannot register the file system");
    }
    // Makes the original the default again. Connections keep using the file system they were
    // opened with, so those opened meanwhile must be closed before this object goes.
    ~SleepWatch() {
        sqlite3_vfs_unregister(&watched_.vfs);
        sqlite3_vfs_register(original_, 1);
    }
    // SQLite holds the address of watched_, so the object has to stay where it was registered.
    SleepWatch(const SleepWatch&) = delete;
    SleepWatch& operator=(const SleepWatch&) = delete;

    // Returns once a connection has slept or `stop` was called.
    void wait_for_sleep() {
        std::unique_lock lock(mutex_);
        // The condition is tested before waiting, so a sleep or a stop that came before this call
        // is not missed.
        changed_.wait(lock, [this] { return sleeps_ > 0 || stopped_; });
    }
    void stop() {
        {
            // The flag changes under the mutex, so it cannot slip in between the waiter's test and
            // its wait.
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
    }
    int sleeps() {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

private:
    // SQLite hands xSleep the file system it registered: the note's owner
    // is found from it.
    struct Watched {
        // Has to stay the first member: xSleep turns the pointer to it into a pointer to Watched.
        sqlite3_vfs vfs;
        SleepWatch* watch;
    };
    Watched watched_;
    sqlite3_vfs* original_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int sleeps_ = 0;
    bool stopped_ = false;
};

TEST(Store, BrieflyLockedStoreIsWaitedFor) {
    TempDir dir;
    // The store is created beforehand, so the later open meets the lock on a finished store.
    ASSERT_TRUE(open(dir.path()).ok());
    // Declared before the lock and the opened store, so it is destroyed after them and their
    // connections never outlive the file system they use.
    SleepWatch watch;
    // Held by pointer so that the other thread can end the connection, and the lock with it, while
    // this function goes on.
    auto lock = std::make_unique<Db>(test::store_locker(dir.path()));
    // The lock goes only once the opener has found it and is waiting (or
    // has given up): the opener provably starts while the store is locked.
    std::thread release([&] {
        watch.wait_for_sleep();
        lock.reset();
    });
    // Ten minutes is an upper bound that a slow machine should not reach; the open returns soon
    // after the lock is gone.
    auto db = open(dir.path(), 10min);
    // If the open returned without ever sleeping, the thread would still be waiting and join would
    // hang; this wakes it.
    watch.stop();
    release.join();
    EXPECT_GT(watch.sleeps(), 0) << "the opener never waited";
    ASSERT_TRUE(db.ok()) << db.error().message;
}

TEST(Store, ReadOnlyOpenReadsTheLastCommitAndWritesNothing) {
    TempDir dir;
    // A read-only open must not create anything: the missing store is reported as NotFound and the
    // directory stays absent.
    auto missing = open_read_only(dir / "data", 0ms);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound) << missing.error().message;
    EXPECT_FALSE(std::filesystem::exists(dir / "data"));

    auto writer = open(dir / "data").value();
    add_position_and_record(writer);
    // With no time to wait, any lock in the reader's way would show as a failure and not as a
    // delay.
    auto reader = open_read_only(dir / "data", 0ms);
    ASSERT_TRUE(reader.ok()) << reader.error().message;
    EXPECT_EQ(positions_and_records(*reader), "1 files, 1 records");

    // A write under way elsewhere: the reader neither waits nor sees it.
    ASSERT_TRUE(writer.exec("BEGIN IMMEDIATE; DELETE FROM files;").ok());
    // In WAL mode a reader sees the last committed state, so the row deleted in the open
    // transaction is still counted.
    EXPECT_EQ(positions_and_records(*reader), "1 files, 1 records");
    ASSERT_TRUE(writer.exec("COMMIT").ok());
    EXPECT_EQ(positions_and_records(*reader), "0 files, 1 records");

    // The temporary table would not even touch the store's file, but this connection refuses it as
    // well.
    for (const char* write :
         {"INSERT INTO meta VALUES('k','v')", "DELETE FROM recs", "CREATE TABLE x (a)", "CREATE TEMP TABLE x (a)"}) {
        EXPECT_FALSE(reader->exec(write).ok()) << write;
    }
    EXPECT_EQ(positions_and_records(*reader), "0 files, 1 records");
    EXPECT_FALSE(meta_get(*reader, "k").value());

    // Also once the writer is gone and its write-ahead log with it.
    *reader = Db();
    // SQLite folds the log into the database and removes it when the last connection closes. The
    // reader is closed first so that this one is the last and can write.
    writer = Db();
    auto alone = open_read_only(dir / "data", 0ms);
    ASSERT_TRUE(alone.ok()) << alone.error().message;
    EXPECT_EQ(positions_and_records(*alone), "0 files, 1 records");
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::store
