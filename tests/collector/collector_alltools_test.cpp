// One home with all thirteen tools in their real Linux layout: a scan reads it
// with no failed file, every tool is detected, and the stored sessions and
// usage per tool equal tests/fixtures/alltools_expected.tsv
// (AMBREL_REBASELINE=1 rewrites it).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "collector/collector.hpp"
#include "collector/store.hpp"
#include "common/utc.hpp"
#include "support/claude_lines.hpp"
#include "support/fixtures_cline.hpp"
#include "support/fixtures_gemini.hpp"
#include "support/collector_checks.hpp"
#include "support/local.hpp"
#include "support/store_connections.hpp"
#include "support/golden.hpp"
#include "support/testutil.hpp"

namespace ambrel {
namespace AMBREL_TEST_LOCAL {

namespace fs = std::filesystem;

// Turns epoch milliseconds into the timestamp text that the log lines carry. value() expects the
// formatting to have worked, so pass only times that can be formatted.
std::string iso(int64_t ms) { return utc::format_ms(ms).value(); }

// Builds a Codex rollout of three lines: the session's id and folder, its model, and one token
// count a minute later. With a single count, the last and the total usage are equal. Cached input
// is part of the input and reasoning part of the output: 1000 + 200 gives the total of 1200, and
// the 400 and 50 add nothing to it.
std::string codex_rollout(const std::string& id, int64_t base_ms) {
    // The payload is pasted in as it stands, so it must already be JSON. The newline at the end
    // lets the three events simply be joined with +.
    auto ev = [](const std::string& ts, const std::string& type, const std::string& payload) {
        return "{\"timestamp\":\"" + ts + "\",\"type\":\"" + type + "\",\"payload\":" + payload + "}\n";
    };
    const std::string t0 = iso(base_ms), t1 = iso(base_ms + 60000);
    return ev(t0, "session_meta", "{\"id\":\"" + id + "\",\"cwd\":\"/home/dev/api\",\"cli_version\":\"0.40.0\"}") +
           ev(t0, "turn_context", "{\"model\":\"gpt-5-codex\"}") +
           ev(t1, "event_msg",
              "{\"type\":\"token_count\",\"info\":{\"last_token_usage\":{\"input_tokens\":1000,"
              "\"cached_input_tokens\":400,\"output_tokens\":200,\"reasoning_output_tokens\":50,\"total_tokens\":1200},"
              "\"total_token_usage\":{\"input_tokens\":1000,\"cached_input_tokens\":400,\"output_tokens\":200,"
              "\"reasoning_output_tokens\":50,\"total_tokens\":1200}}}");
}

// Makes a small SQLite file holding an email and a membership type, from which the first test
// expects exactly one cursor row in accounts. The helper returns void because ASSERT_TRUE leaves
// the function with a bare return.
void write_cursor_db(const fs::path& db_path) {
    fs::create_directories(db_path.parent_path());
    auto db = sqlite::Db::open(db_path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).value();
    ASSERT_TRUE(db.exec("CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB);"
                        "INSERT INTO ItemTable VALUES ('cursorAuth/cachedEmail','dev@example.com'),"
                        "('cursorAuth/stripeMembershipType','pro');")
                    .ok());
}

// Writes every tool's data under `home`; gives the base time of the events.
int64_t write_all_tools(const fs::path& home) {
    // The lines written here are offset from this one base, and both fixture writers below receive
    // it too, so the events of the tools keep fixed distances from each other.
    const int64_t base = test::cline_amp_opencode_fixture_base();
    // Claude Code with a sub-agent.
    const fs::path claude = home / ".claude/projects/-home-dev-api";
    test::write_file(claude / "c1.jsonl", test::user_line(iso(base), "u1", "hello") +
                                              test::assistant_line(iso(base + 1000), "m1", "r1", 120, 30, 500, 60));
    // The message and request ids differ from those in c1.jsonl, so this stands for a request of
    // its own and not for a second copy of m1.
    test::write_file(claude / "c1/subagents/agent-a.jsonl", test::assistant_line(iso(base + 2000), "m2", "r2", 7, 3));
    // Codex, plain and compressed.
    const fs::path codex = home / ".codex/sessions/2026/12/01";
    // The id in the file name and the one in session_meta are the same, as the second rollout's
    // are; keep them equal when changing either.
    test::write_file(codex / "rollout-2026-12-01T10-00-00-11111111-1111-1111-1111-111111111111.jsonl",
                     codex_rollout("11111111-1111-1111-1111-111111111111", base));
    const fs::path plain = codex / "rollout-2026-12-01T11-00-00-22222222-2222-2222-2222-222222222222.jsonl";
    test::write_file(plain, codex_rollout("22222222-2222-2222-2222-222222222222", base + 600000));
    // --rm deletes the plain file once it is compressed, so this session exists only as .jsonl.zst
    // and the reader has to decompress it. The zstd program must be installed where the tests run.
    EXPECT_EQ(test::run("zstd -q --rm " + test::shell_quote(plain.string())), 0);
    // Cursor's account, Windsurf and Kiro.
    write_cursor_db(home / ".config/Cursor/User/globalStorage/state.vscdb");
    // This and the Kiro folder are created empty, yet the first test expects both tools to be
    // detected: the folder alone has to be enough.
    fs::create_directories(home / ".codeium/windsurf");
    fs::create_directories(home / ".kiro");
    // Gemini CLI, Qwen Code, Copilot; Cline, Roo Code, Kilo Code, Amp, OpenCode.
    test::write_gemini_qwen_copilot_fixtures_at(home, base);
    test::write_cline_amp_opencode_fixtures(home, base);
    return base;
}

Collector open_home(const fs::path& home, const fs::path& data) {
    CollectorOptions o;
    o.data_dir = data;
    // The environment lookup answers nothing for every name, so variables set on the machine
    // running the tests cannot point a tool's home away from the temporary one.
    o.homes = ToolHomes::detect([](std::string_view) { return std::optional<std::string>(); }, home);
    o.lookback_days = 30;
    auto c = Collector::open(std::move(o));
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(c.ok()) << c.error().message;
    return std::move(c).value();
}

// Scans again for as long as the report says there is more to do, and adds up the failed and new
// files of the passes. The other fields of the returned report keep their defaults, so don't test
// them on it.
ScanReport scan_until_done(Collector& c) {
    ScanReport sum;
    // The cap ends the loop even if `more` never clears, so such a fault shows up in the checks
    // that follow and not as a test that hangs.
    for (int i = 0; i < 20; ++i) {
        auto r = c.scan();
        EXPECT_TRUE(r.ok()) << r.error().message;
        if (!r.ok()) break;
        sum.files_failed += r->files_failed;
        sum.files_new += r->files_new;
        if (!r->more) break;
    }
    return sum;
}

// Gives one line for every tool, with zeros for those that have no usage, so a tool whose rows
// vanish changes the table and does not just drop out of it.
std::string per_tool_table(sqlite::Db& db) {
    std::string out = "# tool\tsessions\thourly_rows\trequests\tinput\toutput\tcache_read\tcw5\tcw1h\treasoning\n";
    for (Tool t : Tool::all()) {
        // An aggregate without GROUP BY gives one row even when no usage matches; the sums are
        // then NULL, which IFNULL turns into 0. Sessions are counted in a subquery of their own,
        // so one without usage still counts. Both uses of ?1 are filled by the single bind below.
        auto st = db.prepare(
            "SELECT (SELECT COUNT(*) FROM sessions WHERE tool=?1), COUNT(*), IFNULL(SUM(requests),0), "
            "IFNULL(SUM(input),0), IFNULL(SUM(output),0), IFNULL(SUM(cache_read),0), IFNULL(SUM(cw5),0), "
            "IFNULL(SUM(cw1h),0), IFNULL(SUM(reasoning),0) FROM usage_hourly WHERE tool=?1");
        EXPECT_TRUE(st.ok());
        st->bind(1, t.key());
        EXPECT_TRUE(st->step().value());
        out += std::string(t.key());
        // Nine columns, in the order of the header after `tool`; a column added to the query needs
        // the header, this bound and the expected file changed with it.
        for (int c = 0; c < 9; ++c) out += "\t" + std::to_string(st->int64(c));
        out += "\n";
    }
    return out;
}

TEST(AllTools, EveryToolIsFoundAndReadWithoutFailure) {
    test::TempDir dir;
    const fs::path home = dir / "home";
    write_all_tools(home);
    Collector c = open_home(home, dir / "data");
    const ScanReport r = scan_until_done(c);
    EXPECT_EQ(r.files_failed, 0u);
    const CollectorStatus status = test::status_of(c);
    for (const auto& t : status.tools) {
        EXPECT_TRUE(t.detected) << t.tool.key();
        EXPECT_FALSE(t.last_error) << t.tool.key() << ": " << t.last_error.value_or("");
    }
    const fs::path expected = test::source_dir() / "tests/fixtures/alltools_expected.tsv";
    sqlite::Db db = test::store_reader(dir / "data");
    const std::string actual = per_tool_table(db);
    EXPECT_GOLDEN(actual, expected);
    // The table above has no account column, so what was read from Cursor's database is checked
    // separately.
    auto acct = db.prepare("SELECT COUNT(*) FROM accounts WHERE tool='cursor' AND acct_tool='cursor'");
    ASSERT_TRUE(acct.ok() && acct->step().value());
    EXPECT_EQ(acct->int64(0), 1);

    // A second pass finds nothing new.
    auto again = c.scan();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->files_new, 0u);
    // Unchanged input must not rewrite stored rows either, as that could mark them for upload
    // again.
    EXPECT_EQ(again->rows_rewritten, 0u);
}

// A store whose Copilot and Cline-family files were read by the older
// readers (which refused usage they now keep) reads those files again once:
// what was stored stays as it was, nothing is sent again, and the next
// start reads nothing again.
TEST(AllTools, FilesOfTheChangedReadersAreReadAgainOnce) {
    test::TempDir dir;
    const fs::path home = dir / "home";
    write_all_tools(home);
    {
        Collector c = open_home(home, dir / "data");
        scan_until_done(c);
    }
    // Kept outside the block, whose end closes the writing connection before the next collector
    // opens the store.
    std::string before;
    uint32_t changed_files = 0;
    {
        sqlite::Db db = test::store_writer(dir / "data");
        before = per_tool_table(db);
        auto files =
            db.prepare("SELECT COUNT(*) FROM files WHERE tool IN ('copilot','cline','roo_code','kilo_code')").value();
        ASSERT_TRUE(files.step().value());
        changed_files = static_cast<uint32_t>(files.int64(0));
        // With no such file both rounds below would expect 0 and the test would prove nothing.
        ASSERT_GT(changed_files, 0u);
        // As an older build leaves it: everything sent, the meta key absent.
        ASSERT_TRUE(db.exec("UPDATE sessions SET sent_version=version; UPDATE usage_hourly SET sent_version=version; "
                            "DELETE FROM meta WHERE k='reread'")
                        .ok());
    }
    // Counts sessions and hourly rows whose version is ahead of what was sent. It starts at 0
    // after the update above, so a re-read that raises a version without need shows here.
    auto pending = [&] {
        sqlite::Db db = test::store_reader(dir / "data");
        auto st = db.prepare(
                        "SELECT (SELECT COUNT(*) FROM sessions WHERE version > sent_version) + "
                        "(SELECT COUNT(*) FROM usage_hourly WHERE version > sent_version)")
                      .value();
        EXPECT_TRUE(st.step().value());
        return st.int64(0);
    };
    // Each round opens a new collector, as a restart would. The first finds the `reread` key
    // missing and reads the counted files again; the second must find it set and read none.
    for (uint32_t expected_new : {changed_files, 0u}) {
        Collector c = open_home(home, dir / "data");
        const ScanReport r = scan_until_done(c);
        EXPECT_EQ(r.files_failed, 0u);
        EXPECT_EQ(r.files_new, expected_new) << "the Copilot and Cline-family files, once";
        sqlite::Db db = test::store_reader(dir / "data");
        EXPECT_EQ(per_tool_table(db), before);
        EXPECT_EQ(pending(), 0);
    }
}

// After a checkpoint SQLite writes new rows from the start of the existing
// write-ahead log, so neither size changes: the modification times must.
TEST(AllTools, DatabaseRewrittenAtTheSameSizeIsReadAgain) {
    test::TempDir dir;
    const fs::path home = dir / "home";
    const fs::path db_path = home / ".local/share/opencode/opencode.db";
    fs::create_directories(db_path.parent_path());
    // This connection stays open to the end of the test: when the last connection closes, SQLite
    // checkpoints and removes the write-ahead log whose size is compared below.
    auto writer = sqlite::Db::open(db_path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).value();
    // Automatic checkpoints are switched off so that the explicit one below is the only one and
    // the database file itself does not change afterwards.
    ASSERT_TRUE(writer
                    .exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                          "CREATE TABLE session (id TEXT PRIMARY KEY, directory TEXT);"
                          "CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, time_created INTEGER "
                          "NOT NULL, time_updated INTEGER NOT NULL, data TEXT NOT NULL);"
                          "INSERT INTO session VALUES ('ses_1','/w');")
                    .ok());
    const int64_t now = utc::now_ms() - 3600000;
    auto insert = [&](const std::string& id, int64_t created) {
        auto st = writer.prepare("INSERT INTO message VALUES (?1,'ses_1',?2,?2,?3)").value();
        const std::string data =
            R"({"role":"assistant","time":{"created":)" + std::to_string(created) +
            R"(},"providerID":"anthropic","modelID":"claude-sonnet-4","tokens":{"input":10,"output":20,"reasoning":0,"cache":{"read":0,"write":0}}})";
        ASSERT_TRUE(st.bind_all(id, created, data).run().ok());
    };
    for (int i = 0; i < 20; ++i) insert("msg_" + std::to_string(i), now + i);
    // RESTART copies all frames into the database and makes the next write begin at the front of
    // the log, without shortening the file. TRUNCATE would cut it to zero bytes, and the next
    // insert would then change its size.
    ASSERT_TRUE(writer.exec("PRAGMA wal_checkpoint(RESTART)").ok());

    Collector c = open_home(home, dir / "data");
    scan_until_done(c);
    sqlite::Db store = test::store_reader(dir / "data");
    // Prepares a new statement on each call, so the second count is not held to the snapshot of
    // the first and sees what the later scan stored.
    auto count = [&] {
        auto st = store.prepare("SELECT IFNULL(SUM(requests),0) FROM usage_hourly WHERE tool='opencode'").value();
        EXPECT_TRUE(st.step().value());
        return st.int64(0);
    };
    EXPECT_EQ(count(), 20);
    const auto wal_size = fs::file_size(db_path.string() + "-wal");
    const auto db_size = fs::file_size(db_path);
    // Lets the clock move on far enough that the new write gets a different modification time even
    // where file times advance in coarse steps.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    insert("msg_new", now + 100);
    // One insert needs fewer frames than the table setup and twenty inserts left in the log, so it
    // fits in the existing space. These two checks confirm the case is really set up before the
    // scan is judged.
    ASSERT_EQ(fs::file_size(db_path.string() + "-wal"), wal_size);
    ASSERT_EQ(fs::file_size(db_path), db_size);
    scan_until_done(c);
    // The database is read again in full, yet the twenty known messages must not count twice: 20 +
    // 1 is 21, not 41.
    EXPECT_EQ(count(), 21);
}

// A database that changes on every pass is read whole each time; it must not
// take the byte budget from the line logs or keep `more` set.
TEST(AllTools, ChangingDatabaseDoesNotStarveTheLogs) {
    test::TempDir dir;
    const fs::path home = dir / "home";
    const fs::path db_path = home / ".local/share/opencode/opencode.db";
    fs::create_directories(db_path.parent_path());
    {
        auto db = sqlite::Db::open(db_path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).value();
        ASSERT_TRUE(db.exec("CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, time_created INTEGER,"
                            " time_updated INTEGER, data TEXT NOT NULL);"
                            "CREATE TABLE filler (b BLOB); INSERT INTO filler VALUES (zeroblob(70000000));")
                        .ok());
    }
    // An older Claude Code log that changes too.
    const fs::path log = home / ".claude/projects/p/s.jsonl";
    test::write_file(log, test::assistant_line(iso(utc::now_ms() - 7200000), "m0", "r", 1, 1));
    // Set in seconds, two hours back, so the log is older than the database that was just written.
    test::set_mtime(log, utc::now_ms() / 1000 - 7200);
    Collector c = open_home(home, dir / "data");
    for (int pass = 0; pass < 3; ++pass) {
        auto db = sqlite::Db::open(db_path.string(), SQLITE_OPEN_READWRITE).value();
        // Each pass adds a row with a new id, so the database differs every time; its data is an
        // empty object and carries no usage.
        ASSERT_TRUE(
            db.exec(("INSERT INTO message VALUES ('x" + std::to_string(pass) + "','s',0,0,'{}')").c_str()).ok());
        test::append_file(
            log, test::assistant_line(iso(utc::now_ms() - 7200000), "m" + std::to_string(pass + 1), "r", 1, 1));
        // Appending moved the modification time to now, so it is set back again on each pass to
        // keep the log the older of the two files.
        test::set_mtime(log, utc::now_ms() / 1000 - 7200);
        auto r = c.scan();
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_FALSE(r->more) << "pass " << pass;
        // The two are the database and the log: both changed, and both must be read within this
        // one pass.
        EXPECT_EQ(r->files_new, 2u) << "pass " << pass;
    }
    sqlite::Db store = test::store_reader(dir / "data");
    auto st = store.prepare("SELECT SUM(requests) FROM usage_hourly WHERE tool='claude_code'").value();
    ASSERT_TRUE(st.step().value());
    // m0 from before the loop and m1 to m3 from its passes. They share the request id and differ
    // by message id, and each is counted once although the log was read three times.
    EXPECT_EQ(st.int64(0), 4);
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel
