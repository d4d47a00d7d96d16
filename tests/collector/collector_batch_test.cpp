/*
 * Checks how pending rows of the store are cut into upload batches and what acknowledging a batch
 * does. The tests fill a temporary store with SQL and never scan, so each row's state is exactly
 * what was inserted. A usage row is pending while its version is above its sent_version; a batch
 * records the rowid and version of what it took, and ack brings sent_version up to that recorded
 * version. Content rows are instead deleted on ack. SQL runs on connections separate from the
 * collector's, so data must be committed before a batch is asked for.
 */
#include <gtest/gtest.h>

#include "collector/collector.hpp"
#include "support/local.hpp"
#include "support/store_connections.hpp"
#include "support/testutil.hpp"

namespace ambrel {
namespace AMBREL_TEST_LOCAL {

namespace fs = std::filesystem;
using test::TempDir;

Collector open_at(const fs::path& dir) {
    CollectorOptions o;
    o.data_dir = dir;
    // The homes are left at their defaults and no test here scans, so the stores hold only what
    // the SQL puts in.
    o.homes = ToolHomes{};
    auto c = Collector::open(std::move(o));
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
}

// Runs SQL on the collector's store through a connection of the test's own.
void exec(Collector& c, const std::string& sql) {
    // The connection lives for this statement only and is closed before the collector is used
    // again. A failed ASSERT_TRUE leaves just this helper; the calling test goes on.
    ASSERT_TRUE(test::store_writer(c.options().data_dir).exec(sql.c_str()).ok()) << sql;
}

// Gives the first column of the first row as a number. The query must yield a row, so use it with
// an aggregate or where a row is known to exist. A new connection per call sees what the collector
// has committed by then.
int64_t scalar(Collector& c, const std::string& sql) {
    sqlite::Db db = test::store_reader(c.options().data_dir);
    auto st = db.prepare(sql);
    EXPECT_TRUE(st.ok()) << sql;
    auto row = st->step();
    EXPECT_TRUE(row.ok() && row.value());
    return st->int64(0);
}

std::string text_scalar(Collector& c, const std::string& sql) {
    sqlite::Db db = test::store_reader(c.options().data_dir);
    auto st = db.prepare(sql);
    EXPECT_TRUE(st.ok()) << sql;
    auto row = st->step();
    EXPECT_TRUE(row.ok() && row.value()) << sql;
    // Copied into a string because SQLite's text is gone once the statement is finalized, which
    // happens on return.
    return std::string(st->text(0));
}

// Leaves version and sent_version to the table's defaults, which make a new session pending at
// version 1. The trailing semicolon lets several inserts be joined into one script.
std::string session_insert(const std::string& id, const std::string& started) {
    return "INSERT INTO sessions(tool,session_id,started_at,last_activity_at) VALUES('claude_code','" + id + "','" +
           started + "','" + started + "');";
}

// One request with one input and one output token, pending at version 1. The session need not
// exist, which is up to the caller: its state decides whether the row may travel.
std::string hourly_insert(const std::string& session, const std::string& hour) {
    return "INSERT INTO usage_hourly(tool,session_id,hour,model,tier,route,funding,requests,input,output,cache_read,"
           "cw5,cw1h,reasoning,version) VALUES('claude_code','" +
           session + "','" + hour + "','m','standard','anthropic','unknown',1,1,1,0,0,0,0,1);";
}

// Six hundred sessions start one second apart, so s75 starts at 00:01:15. The first batch takes s0
// to s499, the second the remaining 100, and the third call finds nothing.
TEST(Batches, SessionsGoOldestFirstFiveHundredAtATime) {
    TempDir dir;
    Collector c = open_at(dir.path());
    // One transaction around all the inserts spares a commit for each of the 600 rows.
    std::string inserts = "BEGIN;";
    for (int i = 0; i < 600; ++i) {
        char ts[64];
        snprintf(ts, sizeof ts, "2025-01-01T00:%02d:%02d.000Z", i / 60, i % 60);
        inserts += session_insert("s" + std::to_string(i), ts);
    }
    exec(c, inserts + "COMMIT;");
    auto b1 = c.next_usage_batch(Tool::ClaudeCode);
    ASSERT_TRUE(b1.ok() && b1.value());
    ASSERT_EQ(b1.value()->sessions.size(), 500u);
    EXPECT_EQ(b1.value()->sessions.front().session_id, "s0");
    // The stored milliseconds are dropped in the batch.
    EXPECT_EQ(b1.value()->sessions.front().started_at, "2025-01-01T00:00:00Z");
    // The insert set no entrypoint; the batch gives "unknown" in place of NULL.
    EXPECT_EQ(b1.value()->sessions.front().entrypoint, "unknown");
    EXPECT_EQ(b1.value()->parser_version, "claude_code@1");
    EXPECT_EQ(b1.value()->batch_id.size(), 32u);
    // Without this ack the first 500 would still be pending and the next call would offer them
    // again.
    ASSERT_TRUE(c.ack(b1.value()->batch_id).ok());
    auto b2 = c.next_usage_batch(Tool::ClaudeCode);
    ASSERT_TRUE(b2.ok() && b2.value());
    EXPECT_EQ(b2.value()->sessions.size(), 100u);
    ASSERT_TRUE(c.ack(b2.value()->batch_id).ok());
    auto b3 = c.next_usage_batch(Tool::ClaudeCode);
    ASSERT_TRUE(b3.ok());
    // Nothing pending is a success with an empty optional, not an error, hence the separate ok()
    // check above.
    EXPECT_FALSE(b3.value());
}

TEST(Batches, RowsTravelOnlyWithOrAfterTheirSession) {
    TempDir dir;
    Collector c = open_at(dir.path());
    // Version 1 with sent_version 1 makes "sent" an acknowledged session with nothing new to send.
    // Its hourly row and its pull request link are both still pending and may go without it.
    exec(c, session_insert("sent", "2025-01-01T00:00:00.000Z") + session_insert("never", "2025-01-02T00:00:00.000Z") +
                "UPDATE sessions SET sent_version=1 WHERE session_id='sent';" +
                "UPDATE sessions SET sent_version=0, version=1 WHERE session_id='never';" +
                hourly_insert("sent", "2025-01-01T00:00:00Z") + hourly_insert("never", "2025-01-02T00:00:00Z") +
                "INSERT INTO pr_links(tool,session_id,url,host,number,evidence) VALUES('claude_code','sent',"
                "'https://github.com/o/r/pull/1','github',1,'exact');");
    // "never" is not pending itself, so it is not in this batch and was never acknowledged:
    // its hourly row must wait.
    exec(c, "UPDATE sessions SET version=0 WHERE session_id='never'");
    auto b = c.next_usage_batch(Tool::ClaudeCode);
    ASSERT_TRUE(b.ok() && b.value());
    EXPECT_TRUE(b.value()->sessions.empty());
    // Two hourly rows are pending, but only the one whose session was acknowledged is taken.
    ASSERT_EQ(b.value()->usage_hourly.size(), 1u);
    EXPECT_EQ(b.value()->usage_hourly[0].session_id, "sent");
    EXPECT_EQ(b.value()->pr_links.size(), 1u);
}

TEST(Batches, CutsAreInCharactersAndAckWorksByRowid) {
    TempDir dir;
    Collector c = open_at(dir.path());
    // The id is 500 bytes long. Cut at 200 characters it keeps 400 bytes; a cut at 200 bytes would
    // leave only 100 characters.
    std::string long_id;
    for (int i = 0; i < 250; ++i) long_id += "\xC3\xA9";  // 250 two-byte characters
    const std::string version(150, 'v');
    exec(c,
         "INSERT INTO sessions(tool,session_id,started_at,last_activity_at,tool_version,branch,git_branch) "
         "VALUES('claude_code','" +
             long_id + "','2025-03-01T08:15:02.500Z','2025-03-01T08:15:02.500Z','" + version + "','main',NULL);" +
             hourly_insert(long_id, "2025-03-01T08:00:00Z"));
    auto b = c.next_usage_batch(Tool::ClaudeCode);
    ASSERT_TRUE(b.ok() && b.value());
    const SessionRow& s = b.value()->sessions.at(0);
    // The hourly row's session id, checked below, must be cut the same way, or the two would no
    // longer match in the uploaded batch.
    EXPECT_EQ(s.session_id.size(), 400u);
    EXPECT_EQ(s.tool_version->size(), 100u);
    // git_branch is NULL here, so the `branch` column is used. Where both are set git_branch wins,
    // as the "feature" session further down shows.
    EXPECT_EQ(s.branch, std::optional<std::string>("main"));
    // 02.500 becomes 02: the fraction is cut off, not rounded.
    EXPECT_EQ(s.started_at, "2025-03-01T08:15:02Z");
    EXPECT_EQ(b.value()->usage_hourly.at(0).session_id.size(), 400u);
    // A version raised after batching keeps the row pending.
    exec(c, "UPDATE usage_hourly SET version=2");
    // The batch recorded the hourly row at version 1, so ack sets sent_version to 1 and version 2
    // stays ahead of it. Had ack copied the current version, the change made in between would
    // never be sent.
    ASSERT_TRUE(c.ack(b.value()->batch_id).ok());
    // The session is found although its id in the batch was shortened, because ack goes by the
    // recorded rowid and not by the id.
    EXPECT_EQ(scalar(c, "SELECT sent_version FROM sessions"), 1);
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM usage_hourly WHERE version > sent_version"), 1);
}

TEST(Batches, SupersededAndUnknownIdsChangeNothing) {
    TempDir dir;
    Collector c = open_at(dir.path());
    exec(c, session_insert("a", "2025-01-01T00:00:00.000Z") +
                "INSERT INTO sessions(tool,session_id,started_at,last_activity_at) VALUES('codex','b',"
                "'2025-01-01T00:00:00.000Z','2025-01-01T00:00:00.000Z');");
    auto first = c.next_usage_batch(Tool::ClaudeCode);
    // Asking for this batch replaces the record of the first one, although it is for another tool:
    // one usage batch is outstanding at a time.
    auto second = c.next_usage_batch(Tool::Codex);
    ASSERT_TRUE(first.ok() && first.value() && second.ok() && second.value());
    // A superseded id is accepted without an error but marks nothing, so its rows stay pending and
    // go out in a later batch.
    ASSERT_TRUE(c.ack(first.value()->batch_id).ok());
    ASSERT_TRUE(c.ack("00000000000000000000000000000000").ok());
    EXPECT_EQ(scalar(c, "SELECT SUM(sent_version) FROM sessions"), 0);
    ASSERT_TRUE(c.ack(second.value()->batch_id).ok());
    EXPECT_EQ(scalar(c, "SELECT sent_version FROM sessions WHERE tool='codex'"), 1);
    // Nothing pending: no batch, and no record is touched.
    auto none = c.next_usage_batch(Tool::Codex);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none.value());
}

TEST(Batches, OnlyAccountsPending) {
    TempDir dir;
    Collector c = open_at(dir.path());
    exec(c, "INSERT INTO accounts(tool,account_ref,acct_tool,email) VALUES('claude_code','r','claude_code','a@b')");
    auto b = c.next_usage_batch(Tool::ClaudeCode);
    ASSERT_TRUE(b.ok() && b.value());
    // An account alone is reason enough for a batch; it does not need a session that refers to it.
    EXPECT_EQ(b.value()->tool_accounts.size(), 1u);
    EXPECT_TRUE(b.value()->sessions.empty() && b.value()->usage_hourly.empty() && b.value()->commits.empty() &&
                b.value()->pr_links.empty());
}

// Rows of every kind for Claude Code: two pending sessions, one acknowledged
// before and one neither pending nor acknowledged, whose rows must wait; and
// rows of another tool.
constexpr const char* kEveryKind = R"(
INSERT INTO sessions(tool,session_id,started_at,last_activity_at,tool_version,branch,git_branch,entrypoint,
  is_subagent,parent_session_id,account_ref,remote,name) VALUES
 ('claude_code','new','2025-03-01T08:15:02.500Z','2025-03-01T09:00:00.000Z','2.0.1','main','feature','cli',1,
  'parent','ref1','git@h:o/r.git','r'),
 ('claude_code','bare','2025-03-01T07:00:00.000Z','2025-03-01T07:00:00.000Z',NULL,'main',NULL,NULL,0,NULL,NULL,
  NULL,NULL);
INSERT INTO sessions(tool,session_id,started_at,last_activity_at,version,sent_version) VALUES
 ('claude_code','acked','2025-02-01T00:00:00.000Z','2025-02-01T00:00:00.000Z',1,1),
 ('claude_code','waiting','2025-02-02T00:00:00.000Z','2025-02-02T00:00:00.000Z',0,0),
 ('codex','other','2025-02-01T00:00:00.000Z','2025-02-01T00:00:00.000Z',1,0);
INSERT INTO usage_hourly(tool,session_id,hour,model,tier,route,funding,requests,input,output,cache_read,cw5,cw1h,
  reasoning,version) VALUES
 ('claude_code','new','2025-03-01T08:00:00Z','m1','standard','anthropic','unknown',2,10,20,30,40,50,60,1),
 ('claude_code','acked','2025-02-01T00:00:00Z','m2','priority','api','unknown',1,1,2,3,4,5,6,3),
 ('claude_code','waiting','2025-02-02T00:00:00Z','m3','standard','anthropic','unknown',1,1,1,1,1,1,1,1);
INSERT INTO commits(tool,repo_remote,sha,session_id,committed_at,additions,deletions,ai_additions,files_changed)
VALUES
 ('claude_code','git@h:o/r.git','abc','acked','2025-02-01T00:10:00.250Z',5,1,NULL,2),
 ('claude_code','git@h:o/r.git','def','new','2025-03-01T08:20:00.000Z',7,0,4,1),
 ('claude_code','git@h:o/r.git','ghi','waiting','2025-02-02T00:10:00.000Z',1,1,1,1);
INSERT INTO pr_links(tool,session_id,url,host,number,evidence) VALUES
 ('claude_code','bare','https://github.com/o/r/pull/7','github',7,'exact'),
 ('claude_code','waiting','https://github.com/o/r/pull/8','github',8,'strong');
INSERT INTO accounts(tool,account_ref,acct_tool,email,account_id,org_id,plan) VALUES
 ('claude_code','ref1','claude_code','a@b.c',NULL,'org','max'),
 ('codex','ref2','codex','x@y.z',NULL,NULL,NULL);
)";

// collectorctl prints a batch as the upload sends it (the wire documents'
// keys and order), with the batch id that `ack` takes in front.
TEST(Batches, EveryKindOfRowAsPrintedAndAsRecorded) {
    TempDir dir;
    {
        // The block closes this collector before collectorctl opens the same store in a process of
        // its own.
        Collector c = open_at(dir.path());
        exec(c, kEveryKind);
    }
    // Asking for the batch through the program also records it in the store, which is why the id
    // and the items can be read back afterwards.
    const std::string printed =
        test::run_output(test::shell_quote(test::program("collectorctl").string()) +
                         " batch usage claude_code --data-dir " + test::shell_quote(dir.path().string()));
    Collector c = open_at(dir.path());
    // The id is not known in advance, so it is taken from the store and put into the expected
    // text. The query relies on there being one usage record.
    const std::string id = text_scalar(c, "SELECT batch_id FROM batches WHERE kind='usage'");
    ASSERT_EQ(id.size(), 32u);
    // Sessions are in order of time, so "bare" comes before "new" although it was inserted second.
    // The rows of "waiting" and of Codex are missing in every list. The token columns hold
    // different values (10, 20, 30, 40, 50, 60), so two swapped fields would show.
    EXPECT_EQ(printed,
              "{\"batch_id\":\"" + id +
                  R"(","schema":1,"collector_version":"0.4.3","parser_version":"claude_code@1","tool":"claude_code",)"
                  R"("sessions":[{"session_id":"bare","started_at":"2025-03-01T07:00:00Z",)"
                  R"("last_activity_at":"2025-03-01T07:00:00Z","tool_version":null,)"
                  R"("project":{"remote":null,"name":null,"branch":"main"},"entrypoint":"unknown",)"
                  R"("is_subagent":false,"parent_session_id":null,"account_ref":null},{"session_id":"new",)"
                  R"("started_at":"2025-03-01T08:15:02Z","last_activity_at":"2025-03-01T09:00:00Z",)"
                  R"("tool_version":"2.0.1","project":{"remote":"git@h:o/r.git","name":"r","branch":"feature"},)"
                  R"("entrypoint":"cli","is_subagent":true,"parent_session_id":"parent","account_ref":"ref1"}],)"
                  R"("usage_hourly":[{"session_id":"acked","hour":"2025-02-01T00:00:00Z","model":"m2",)"
                  R"("tier":"priority","route":"api","funding":"unknown","requests":1,"input_tokens":1,)"
                  R"("output_tokens":2,"cache_read_tokens":3,"cache_write_5m_tokens":4,"cache_write_1h_tokens":5,)"
                  R"("reasoning_tokens":6},{"session_id":"new","hour":"2025-03-01T08:00:00Z","model":"m1",)"
                  R"("tier":"standard","route":"anthropic","funding":"unknown","requests":2,"input_tokens":10,)"
                  R"("output_tokens":20,"cache_read_tokens":30,"cache_write_5m_tokens":40,)"
                  R"("cache_write_1h_tokens":50,"reasoning_tokens":60}],"commits":[{"repo_remote":"git@h:o/r.git",)"
                  R"("sha":"abc","committed_at":"2025-02-01T00:10:00Z","session_id":"acked","additions":5,)"
                  R"("deletions":1,"ai_additions":null,"files_changed":2},{"repo_remote":"git@h:o/r.git",)"
                  R"("sha":"def","committed_at":"2025-03-01T08:20:00Z","session_id":"new","additions":7,)"
                  R"("deletions":0,"ai_additions":4,"files_changed":1}],"pr_links":[{"session_id":"bare",)"
                  R"("url":"https://github.com/o/r/pull/7","host":"github","number":7,"evidence":"exact"}],)"
                  R"("tool_accounts":[{"tool":"claude_code","email":"a@b.c","account_id":null,"org_id":"org",)"
                  R"("plan":"max"}]})"
                  "\n");
    // Rowids follow the inserts above; version 3 is the acknowledged session's hourly row.
    EXPECT_EQ(text_scalar(c, "SELECT items FROM batches WHERE kind='usage'"),
              R"([["sessions",2,1],["sessions",1,1],["usage_hourly",2,3],["usage_hourly",1,1],["commits",1,1],)"
              R"(["commits",2,1],["pr_links",1,1],["accounts",1,1]])");
}

TEST(Batches, ContentBatchAsPrinted) {
    TempDir dir;
    {
        Collector c = open_at(dir.path());
        // No column list is given, so the values follow the table's own order: tool, item id,
        // session id, time, kind, tool name, text, redactions. A column added to the table breaks
        // this insert and the one in the next test.
        exec(c,
             "INSERT INTO content VALUES('claude_code','i1','s','2025-03-01T08:00:00.250Z','tool_call','Bash',"
             "'ls',2)");
    }
    const std::string printed =
        test::run_output(test::shell_quote(test::program("collectorctl").string()) +
                         " batch content claude_code --data-dir " + test::shell_quote(dir.path().string()));
    Collector c = open_at(dir.path());
    // Content batches have a record of their own kind, apart from the usage batches.
    const std::string id = text_scalar(c, "SELECT batch_id FROM batches WHERE kind='content'");
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(printed, "{\"batch_id\":\"" + id +
                           R"(","schema":1,"tool":"claude_code","items":[{"session_id":"s","item_id":"i1",)"
                           R"("ts":"2025-03-01T08:00:00Z","kind":"tool_call","tool_name":"Bash","text":"ls",)"
                           R"("redactions":2}]})"
                           "\n");
}

// 138 texts of 30000 bytes make 4140000 bytes and 63 of 65536 make 4128768, both below 4 MiB
// (4194304); a 64th would bring the text alone to exactly 4194304. An item of 5000000 bytes is
// over the limit by itself and still goes out, alone, as otherwise it would hold up everything
// behind it.
TEST(Batches, ContentBatchesStopNearFourMebibytes) {
    struct Case {
        size_t text_bytes;
        size_t expected;
    } cases[] = {{30000, 138}, {65536, 63}, {5000000, 1}};
    for (const auto& k : cases) {
        // A new store for each case, so the 200 items inserted below are all it holds and the
        // count after ack comes out right.
        TempDir dir;
        Collector c = open_at(dir.path());
        sqlite::Db db = test::store_writer(dir.path());
        // Prepared once and bound again for each item; only the id, the time and the text vary.
        auto st = db.prepare("INSERT INTO content VALUES('claude_code',?1,'s',?2,'user_prompt',NULL,?3,0)");
        ASSERT_TRUE(st.ok());
        const std::string text(k.text_bytes, 't');
        // One transaction for all 200 items. The last case writes 200 times 5000000 bytes, about 1
        // GB, so raising the sizes or the count costs disk space and time.
        ASSERT_TRUE(db.exec("BEGIN").ok());
        for (int i = 0; i < 200; ++i) {
            char ts[64];
            snprintf(ts, sizeof ts, "2025-01-01T00:%02d:%02d.000Z", i / 60, i % 60);
            ASSERT_TRUE(st->bind_all("item" + std::to_string(i), std::string(ts), text).run().ok());
        }
        // The collector reads through another connection and sees none of the items until this
        // commit.
        ASSERT_TRUE(db.exec("COMMIT").ok());
        auto b = c.next_content_batch(Tool::ClaudeCode);
        ASSERT_TRUE(b.ok() && b.value());
        EXPECT_EQ(b.value()->items.size(), k.expected) << k.text_bytes;
        ASSERT_TRUE(c.ack(b.value()->batch_id).ok());
        // Acknowledged content is removed from the store, not just marked as sent: the three cases
        // leave 62, 137 and 199 items.
        EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM content"), static_cast<int64_t>(200 - k.expected));
    }
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel
