/*
 * Feeds hand-built JSON messages and real SQLite databases to the opencode parsers and checks the
 * records and session facts they leave in a records::Sink. The message tests build a document as
 * text, parse it and inspect the sink. The database tests write rows through a connection of their
 * own and then let parse_db read the same path, mostly while that connection is still open, so the
 * rows sit in the write-ahead log. File digests taken before and after a read show that reading
 * changes nothing. The last tests run a shared fixture home through the adapters and then cut its
 * files short at many lengths.
 */
#include "collector/tools/opencode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collector/tools/adapter.hpp"
#include "common/sha256.hpp"
#include "common/sqlite.hpp"
#include "common/utc.hpp"
#include "support/fixtures_cline.hpp"
#include "support/local.hpp"
#include "support/routed.hpp"
#include "support/sink_checks.hpp"
#include "support/testutil.hpp"

namespace ambrel {
namespace AMBREL_TEST_LOCAL {

namespace fs = std::filesystem;

// Must name the same instant as kCutoffMs: the sink takes the text, while the tests place rows one
// millisecond either side of the number. Changing one alone breaks the boundary cases.
constexpr const char* kCutoff = "2025-01-01T00:00:00.000Z";
constexpr int64_t kCutoffMs = 1735689600000;
// 2025-03-01T08:15:02.500Z
constexpr int64_t kT = 1740816902500;

// Passes one text for both time arguments of Sink::make, so a test has a single cutoff to think
// about. The argument can be replaced to try a cutoff that does not parse.
records::Sink fresh_sink(std::string cutoff = kCutoff) { return records::Sink::make(cutoff, cutoff, false); }

fs::path wal_of(const fs::path& db) { return adapter::wal_path(db.native()); }

// Builds the JSON by plain joining, without escaping or checks. `ids` and `provider_and_model`
// must therefore end in their own comma, and `tokens` may be any JSON value, which lets tests pass
// arrays, strings or numbers there. With `ids` left out the document carries no ids at all.
std::string assistant(int64_t created, std::string_view provider_and_model, std::string_view tokens,
                      std::string_view ids = "") {
    return "{" + std::string(ids) + R"("role":"assistant","time":{"created":)" + std::to_string(created) + "}," +
           std::string(provider_and_model) + R"("path":{"cwd":"/w/app","root":"/w/app"},"tokens":)" +
           std::string(tokens) + "}";
}

constexpr const char* kSonnet = R"("providerID":"anthropic","modelID":"claude-sonnet-4",)";
constexpr const char* kTokens = R"({"input":10,"output":20,"reasoning":5,"cache":{"read":100,"write":7}})";

// The default ids play the part of a database row's columns. Passing nullopt makes parse_message
// take the ids from the document instead. If the bytes are not JSON, the test is marked failed and
// an empty sink comes back, so later checks still run.
records::Sink parse_doc(std::string_view bytes, std::optional<std::string_view> id = "msg_1",
                        std::optional<std::string_view> session = "ses_1") {
    records::Sink sink = fresh_sink();
    json::Parser parser;
    const auto doc = parser.parse(bytes);
    EXPECT_TRUE(doc.has_value()) << bytes;
    if (doc) opencode::parse_message(*doc, id, session, sink);
    return sink;
}

// The decision rests on the last path component alone, since none of these files exists. Matching
// is case-sensitive, the part after the hyphen may be empty (kilo-.db), and a byte that is not
// valid UTF-8 rules the name out. A trailing slash leaves no file name to match.
TEST(OpenCodeFiles, DatabaseNames) {
    struct Case {
        const char* path;
        bool db;
    } cases[] = {
        {"/d/opencode.db", true},
        {"/d/opencode-dev.db", true},
        {"kilo.db", true},
        {"/d/kilo-2.db", true},
        {"/d/kilo-work.db", true},
        {"/d/kilo-.db", true},
        {"/d/opencode.sqlite", false},
        {"/d/opencodex.db", false},
        {"/d/kilo.db-wal", false},
        {"/d/opencode.db-shm", false},
        {"/d/Opencode.db", false},
        {"/d/opencode-dev.db.bak", false},
        {"/d/my-opencode.db", false},
        {"/d/opencode_dev.db", false},
        {"/d/opencode-db", false},
        {"/d/kilo", false},
        {"/d/opencode-\xff.db", false},
        {"/opencode.db/x", false},
        {"/d/opencode.db/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(opencode::is_db(c.path), c.db) << c.path;
}

// Exactly one folder must stand between `message` and the .json file: none or two is refused.
// Folder name and extension are both case-sensitive, and a relative path may start at `message`
// itself.
TEST(OpenCodeFiles, MessageFileNames) {
    struct Case {
        const char* path;
        bool message;
    } cases[] = {
        {"/h/.local/share/opencode/storage/message/ses_1/msg_1.json", true},
        {"message/ses_1/msg_1.json", true},
        {"/s/message/msg_1.json", false},
        {"/s/message/ses_1/sub/msg_1.json", false},
        {"/s/messages/ses_1/msg_1.json", false},
        {"/s/Message/ses_1/msg_1.json", false},
        {"/s/message/ses_1/msg_1.JSON", false},
        {"/s/message/ses_1/msg_1.json.bak", false},
        {"/s/message/ses_1/msg_1", false},
        {"/s/part/msg_1/prt_1.json", false},
    };
    for (const auto& c : cases) EXPECT_EQ(opencode::is_message_file(c.path), c.message) << c.path;
}

// Output is 20 + 5 = 25, while reasoning stays visible as 5 of those 25. The cache write count of
// 7 lands in cw5, and the hour is the timestamp cut down to 08:00. Comparing the whole Rec also
// pins the fields not named here to their defaults.
TEST(OpenCodeMessage, CountersAddReasoningToOutput) {
    const records::Sink sink = parse_doc(assistant(kT, kSonnet, kTokens));
    ASSERT_EQ(sink.recs.size(), 1u);
    EXPECT_EQ(sink.recs[0], (records::Rec{.key = "ses_1:msg_1",
                                          .session_id = "ses_1",
                                          .ts = "2025-03-01T08:15:02.500Z",
                                          .hour = "2025-03-01T08:00:00Z",
                                          .model = "claude-sonnet-4",
                                          .route = "anthropic",
                                          .input = 10,
                                          .output = 25,
                                          .cache_read = 100,
                                          .cw5 = 7,
                                          .reasoning = 5,
                                          .fp = ""}));
    const records::SessInfo& s = sink.sessions.at("ses_1");
    EXPECT_EQ(s.entrypoint, "cli");
    EXPECT_EQ(s.cwd, "/w/app");
}

// The sum is taken before negatives are cut to zero: 3 + -2 gives output 1, not 3, and -10 + 4 =
// -6 gives 0, which then pulls reasoning down to 0 as well. Values that are fractions, strings or
// too large for int64_t count as 0, so 2.5 with reasoning 3 gives 3.
TEST(OpenCodeMessage, CounterEdges) {
    struct Case {
        const char* tokens;
        int64_t input, output, reasoning;
    } cases[] = {
        // Output and reasoning saturate instead of wrapping.
        {R"({"input":1,"output":9223372036854775807,"reasoning":9223372036854775807})", 1, INT64_MAX, INT64_MAX},
        // Reasoning is never more than output.
        {R"({"input":1,"output":-10,"reasoning":4})", 1, 0, 0},
        {R"({"input":1,"output":2.5,"reasoning":3})", 1, 3, 3},
        {R"({"input":18446744073709551615,"output":"7","reasoning":1})", 0, 1, 1},
        {R"({"input":-4,"output":3,"reasoning":-2})", 0, 1, 0},
        // Reasoning is output too: it alone makes a record.
        {R"({"input":0,"output":0,"reasoning":9})", 0, 9, 9},
    };
    for (const auto& c : cases) {
        const records::Sink sink = parse_doc(assistant(kT, kSonnet, c.tokens));
        ASSERT_EQ(sink.recs.size(), 1u) << c.tokens;
        EXPECT_EQ(sink.recs[0].input, c.input) << c.tokens;
        EXPECT_EQ(sink.recs[0].output, c.output) << c.tokens;
        EXPECT_EQ(sink.recs[0].reasoning, c.reasoning) << c.tokens;
    }
}

// Provider names match exactly and by case: `Anthropic` and `openai-compatible` become `other`. A
// provider that is missing, empty or not a string becomes `unknown`, so the two results tell an
// unlisted provider from an absent one. A top-level field of the wrong type does not block the
// nested form, as the last case shows.
TEST(OpenCodeMessage, RouteAndModelOfTheProvider) {
    struct Case {
        const char* fields;
        const char* model;
        const char* route;
    } cases[] = {
        {R"("providerID":"openai","modelID":"gpt-5",)", "gpt-5", "openai"},
        {R"("providerID":"anthropic","modelID":"m",)", "m", "anthropic"},
        {R"("providerID":"amazon-bedrock","modelID":"m",)", "m", "bedrock"},
        {R"("providerID":"google-vertex-anthropic","modelID":"m",)", "m", "vertex"},
        {R"("providerID":"azure","modelID":"m",)", "m", "azure"},
        {R"("providerID":"azure-openai","modelID":"m",)", "m", "azure"},
        {R"("providerID":"Anthropic","modelID":"m",)", "m", "other"},
        {R"("providerID":"openai-compatible","modelID":"m",)", "m", "other"},
        {R"("providerID":"","modelID":"m",)", "m", "unknown"},
        {R"("modelID":"m",)", "m", "unknown"},
        {R"("providerID":7,"modelID":"m",)", "m", "unknown"},
        // The nested form, used by user messages and some versions.
        {R"("model":{"providerID":"openai","id":"gpt-4.1"},)", "gpt-4.1", "openai"},
        // The top-level fields win over the nested ones.
        {R"("providerID":"anthropic","modelID":"a","model":{"providerID":"openai","id":"b"},)", "a", "anthropic"},
        {R"("providerID":7,"modelID":7,"model":{"providerID":"azure","id":"b"},)", "b", "azure"},
    };
    for (const auto& c : cases) {
        const records::Sink sink = parse_doc(assistant(kT, c.fields, kTokens));
        ASSERT_EQ(sink.recs.size(), 1u) << c.fields;
        EXPECT_EQ(sink.recs[0].model, c.model) << c.fields;
        EXPECT_EQ(sink.recs[0].route, c.route) << c.fields;
    }
}

// Both an absent `tokens` and an explicit null must lead to no record, yet the message still
// counts as session activity. With a single message, start and last activity are the same instant.
TEST(OpenCodeMessage, UserMessageSetsSessionFactsOnly) {
    for (const char* tokens : {"", R"(,"tokens":null)"}) {
        const std::string user = R"({"role":"user","time":{"created":)" + std::to_string(kT) +
                                 R"(},"path":{"cwd":"/w/site"},"model":{"providerID":"anthropic","id":"m"})" + tokens +
                                 "}";
        const records::Sink sink = parse_doc(user);
        EXPECT_TRUE(sink.recs.empty());
        const records::SessInfo& s = sink.sessions.at("ses_1");
        EXPECT_EQ(s.entrypoint, "cli");
        EXPECT_EQ(s.cwd, "/w/site");
        EXPECT_EQ(s.started_at, "2025-03-01T08:15:02.500Z");
        EXPECT_EQ(s.last_activity_at, "2025-03-01T08:15:02.500Z");
    }
}

// The time check comes before any session facts are stored, so a message with a bad or old time
// leaves no session behind either. The number 1740816902500.0 is refused although its value is
// whole, because it is written as a fraction. 253402300800000 is the first millisecond of the year
// 10000, just past what a four-digit year can show.
TEST(OpenCodeMessage, MessagesThatAreSkippedEntirely) {
    struct Case {
        const char* name;
        std::string doc;
    } cases[] = {
        {"no time", R"({"tokens":{"input":1},"modelID":"m"})"},
        {"time not an integer", R"({"time":{"created":1740816902500.0},"tokens":{"input":1},"modelID":"m"})"},
        {"time a string", R"({"time":{"created":"1740816902500"},"tokens":{"input":1},"modelID":"m"})"},
        {"time out of range", R"({"time":{"created":253402300800000},"tokens":{"input":1},"modelID":"m"})"},
        {"time before the cutoff", assistant(kCutoffMs - 1, kSonnet, kTokens)},
        {"document not an object", "[1,2]"},
    };
    for (const auto& c : cases) {
        const records::Sink sink = parse_doc(c.doc);
        EXPECT_TRUE(sink.recs.empty()) << c.name;
        EXPECT_TRUE(sink.sessions.empty()) << c.name;
    }
    // A record exactly at the cutoff is kept.
    EXPECT_EQ(parse_doc(assistant(kCutoffMs, kSonnet, kTokens)).recs.size(), 1u);
}

// Unlike a message with a bad time, one with a good time but no usable counts still registers its
// session. The odd token types check that a value that is not an object is tolerated.
TEST(OpenCodeMessage, TokensWithoutCountsGiveNoRecord) {
    for (const char* tokens : {"{}", "0", "[]", "\"many\"", R"({"input":0,"output":0,"cache":{"read":0}})"}) {
        const records::Sink sink = parse_doc(assistant(kT, kSonnet, tokens));
        EXPECT_TRUE(sink.recs.empty()) << tokens;
        EXPECT_EQ(sink.sessions.count("ses_1"), 1u) << tokens;
    }
}

// An id that is passed in wins even when it is empty: "" yields the key `ses_doc:` and does not
// fall back to `msg_doc`. Only nullopt falls back.
TEST(OpenCodeMessage, RowIdsTakeThePlaceOfTheDocumentIds) {
    const std::string doc = assistant(kT, kSonnet, kTokens, R"("id":"msg_doc","sessionID":"ses_doc",)");
    EXPECT_EQ(parse_doc(doc, "msg_row", "ses_row").recs.at(0).key, "ses_row:msg_row");
    EXPECT_EQ(parse_doc(doc, std::nullopt, std::nullopt).recs.at(0).key, "ses_doc:msg_doc");
    EXPECT_EQ(parse_doc(doc, "", std::nullopt).recs.at(0).key, "ses_doc:");
}

// A message file has no row to supply ids, so both must be strings inside the document. If either
// is missing, nothing is stored, not even the session, and bytes that do not parse leave the sink
// untouched without an error to report.
TEST(OpenCodeMessage, MessageFiles) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* key;  // nullptr: nothing at all
    } cases[] = {
        {"both ids", assistant(kT, kSonnet, kTokens, R"("id":"msg_1","sessionID":"ses_1",)"), "ses_1:msg_1"},
        {"no sessionID", assistant(kT, kSonnet, kTokens, R"("id":"msg_1",)"), nullptr},
        {"no id", assistant(kT, kSonnet, kTokens, R"("sessionID":"ses_1",)"), nullptr},
        {"sessionID not a string", assistant(kT, kSonnet, kTokens, R"("id":"msg_1","sessionID":1,)"), nullptr},
        {"not JSON", "{\"id\":\"msg_1\"", nullptr},
        {"empty", "", nullptr},
    };
    for (const auto& c : cases) {
        records::Sink sink = fresh_sink();
        opencode::parse_message_file(c.bytes, sink);
        if (!c.key) {
            EXPECT_TRUE(sink.recs.empty()) << c.name;
            EXPECT_TRUE(sink.sessions.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(sink.recs.size(), 1u) << c.name;
        EXPECT_EQ(sink.recs[0].key, c.key) << c.name;
    }
}

// --- databases -------------------------------------------------------------

std::string file_digest(const fs::path& p) { return hex(sha256(test::read_file(p))); }

// A database shaped like OpenCode's, written through its own connection in
// write-ahead-log mode that never checkpoints while the test holds it open.
class ToolDb {
public:
    // The table text can be replaced to imitate other schemas, and an empty one leaves the table
    // out. EXPECT is used because gtest's ASSERT macros return from the function, which a
    // constructor does not allow.
    explicit ToolDb(const fs::path& path, std::string_view message_table =
                                              "CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT NOT NULL,"
                                              " time_created INTEGER NOT NULL, time_updated INTEGER NOT NULL,"
                                              " data TEXT NOT NULL)") {
        auto db = sqlite::Db::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        EXPECT_TRUE(db.ok());
        db_ = std::move(db).value();
        // The journal mode has to be set before the first table is created, so that the schema too
        // goes through the log. Turning automatic checkpoints off then keeps all later rows in the
        // log, where a reader that ignored it would miss them.
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA wal_autocheckpoint=0");
        exec("CREATE TABLE session (id TEXT PRIMARY KEY, directory TEXT)");
        if (!message_table.empty()) exec(std::string(message_table));
    }

    // A failed ASSERT leaves only this function: the calling test is marked failed but runs on.
    void exec(const std::string& sql) {
        auto s = db_.exec(sql.c_str());
        ASSERT_TRUE(s.ok()) << sql << ": " << s.error().message;
    }

    // Adds a row with time_created; `data` as text.
    void add(std::string_view id, std::string_view session, int64_t created, std::string_view data) {
        auto stmt =
            db_.prepare("INSERT INTO message (id, session_id, time_created, time_updated, data) VALUES (?,?,?,?,?)");
        ASSERT_TRUE(stmt.ok()) << stmt.error().message;
        stmt->bind_all(id, session, created, created, data);
        auto s = stmt->run();
        ASSERT_TRUE(s.ok()) << s.error().message;
    }

    sqlite::Db& db() { return db_; }

private:
    sqlite::Db db_;
};

// Sorted so that expectations do not depend on the order in which rows are read. Duplicates are
// kept, so a row that was read twice would show.
std::vector<std::string> keys(const records::Sink& sink) {
    std::vector<std::string> out;
    for (const records::Rec& r : sink.recs) out.push_back(r.key);
    std::sort(out.begin(), out.end());
    return out;
}

// Only two of the three rows give keys, but the user row still moves the last activity of ses_1 to
// kT + 1000, which is 08:15:03.500. Its presence there proves that the row was read.
TEST(OpenCodeDb, ReadsRowsStillInTheLogOfAnOpenDatabaseWithoutWriting) {
    test::TempDir dir;
    const fs::path path = dir / "opencode.db";
    ToolDb tool(path);
    tool.add("msg_1", "ses_1", kT, assistant(kT, kSonnet, kTokens));
    tool.add("msg_2", "ses_1", kT + 1000, R"({"role":"user","time":{"created":)" + std::to_string(kT + 1000) + "}}");
    tool.add("msg_3", "ses_2", kT + 2000, assistant(kT + 2000, kSonnet, kTokens));
    ASSERT_TRUE(fs::exists(wal_of(path)));
    // Digests are taken after the inserts and before the read. The -shm file is left out, because
    // readers of a database in this mode may use it for their own locks.
    const std::string db_before = file_digest(path);
    const std::string wal_before = file_digest(wal_of(path));

    records::Sink sink = fresh_sink();
    const Status s = opencode::parse_db(path, sink);
    ASSERT_TRUE(s.ok()) << s.error().message;
    EXPECT_EQ(keys(sink), (std::vector<std::string>{"ses_1:msg_1", "ses_2:msg_3"}));
    EXPECT_EQ(sink.sessions.at("ses_1").last_activity_at, "2025-03-01T08:15:03.500Z");

    EXPECT_EQ(file_digest(path), db_before);
    EXPECT_EQ(file_digest(wal_of(path)), wal_before);
    // The tool goes on writing as before.
    tool.add("msg_4", "ses_2", kT + 3000, assistant(kT + 3000, kSonnet, kTokens));
}

// BEGIN IMMEDIATE holds the write lock during the read. In write-ahead-log mode that must neither
// block the reader nor show it msg_2: parse_db has to succeed with the last committed state.
TEST(OpenCodeDb, UncommittedRowsOfAnOpenWriteAreNotRead) {
    test::TempDir dir;
    const fs::path path = dir / "opencode.db";
    ToolDb tool(path);
    tool.add("msg_1", "ses_1", kT, assistant(kT, kSonnet, kTokens));
    tool.exec("BEGIN IMMEDIATE");
    tool.add("msg_2", "ses_1", kT, assistant(kT, kSonnet, kTokens));

    records::Sink sink = fresh_sink();
    const Status s = opencode::parse_db(path, sink);
    ASSERT_TRUE(s.ok()) << s.error().message;
    EXPECT_EQ(keys(sink), (std::vector<std::string>{"ses_1:msg_1"}));
    tool.exec("COMMIT");
}

// Closing the last connection normally makes SQLite copy the log into the database and delete it.
// The option has to be set before the inner scope ends, or no log would be left to read.
TEST(OpenCodeDb, LogLeftBehindByAClosedConnectionIsRead) {
    test::TempDir dir;
    const fs::path path = dir / "opencode.db";
    {
        ToolDb tool(path);
        ASSERT_EQ(sqlite3_db_config(tool.db().handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
        tool.add("msg_1", "ses_1", kT, assistant(kT, kSonnet, kTokens));
    }
    ASSERT_TRUE(fs::exists(wal_of(path)));
    const std::string wal_before = file_digest(wal_of(path));

    records::Sink sink = fresh_sink();
    ASSERT_TRUE(opencode::parse_db(path, sink).ok());
    EXPECT_EQ(keys(sink), (std::vector<std::string>{"ses_1:msg_1"}));
    // A read-only reader neither checkpoints nor removes the log.
    ASSERT_TRUE(fs::exists(wal_of(path)));
    EXPECT_EQ(file_digest(wal_of(path)), wal_before);
}

// A database without the table counts as one with no messages, in contrast to a missing file,
// which is an error.
TEST(OpenCodeDb, WithoutMessageTableSucceedsWithNothing) {
    test::TempDir dir;
    ToolDb tool(dir / "opencode.db", "");
    records::Sink sink = fresh_sink();
    EXPECT_TRUE(opencode::parse_db(dir / "opencode.db", sink).ok());
    EXPECT_TRUE(sink.recs.empty());
    EXPECT_TRUE(sink.sessions.empty());

    // A view named message is not the table.
    tool.exec("CREATE VIEW message AS SELECT 'msg_1' AS id, 'ses_1' AS session_id, 0 AS time_created, '" +
              assistant(kT, kSonnet, kTokens) + "' AS data");
    EXPECT_TRUE(opencode::parse_db(dir / "opencode.db", sink).ok());
    EXPECT_TRUE(sink.recs.empty());
}

// The bound is inclusive: with the cutoff at 1735689600000, the row at ...599999 is left out and
// the row at ...600000 is read.
TEST(OpenCodeDb, CutoffSelectsRowsByTimeCreatedInclusive) {
    test::TempDir dir;
    const fs::path path = dir / "opencode.db";
    ToolDb tool(path);
    // The documents' own times are all recent: only the column decides here.
    tool.add("before", "ses_1", kCutoffMs - 1, assistant(kT, kSonnet, kTokens));
    tool.add("at", "ses_1", kCutoffMs, assistant(kT, kSonnet, kTokens));
    tool.add("after", "ses_1", kCutoffMs + 1, assistant(kT, kSonnet, kTokens));

    records::Sink sink = fresh_sink();
    ASSERT_TRUE(opencode::parse_db(path, sink).ok());
    EXPECT_EQ(keys(sink), (std::vector<std::string>{"ses_1:after", "ses_1:at"}));

    // A cutoff that does not parse selects from the epoch on.
    tool.add("negative", "ses_1", -1, assistant(kT, kSonnet, kTokens));
    tool.add("zero", "ses_1", 0, assistant(kT, kSonnet, kTokens));
    records::Sink unparsed = fresh_sink("");
    ASSERT_TRUE(opencode::parse_db(path, unparsed).ok());
    // The lower bound is now 0, so `zero` is read and `negative`, at -1, is not. The row `before`,
    // refused by the first read, now passes too.
    EXPECT_EQ(keys(unparsed), (std::vector<std::string>{"ses_1:after", "ses_1:at", "ses_1:before", "ses_1:zero"}));
}

// With no column to select on, each row has to be read and judged by the time in its document.
// That is why msg_old, one millisecond before the cutoff, is still dropped.
TEST(OpenCodeDb, OlderTableWithoutTimeCreatedIsReadInFull) {
    test::TempDir dir;
    const fs::path path = dir / "opencode.db";
    ToolDb tool(path, "CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT, data TEXT)");
    // ToolDb::add cannot serve here, because its statement names time columns that this table
    // lacks.
    auto insert = [&](std::string_view id, const std::string& data) {
        auto stmt = tool.db().prepare("INSERT INTO message (id, session_id, data) VALUES (?, 'ses_1', ?)");
        ASSERT_TRUE(stmt.ok());
        stmt->bind_all(id, data);
        ASSERT_TRUE(stmt->run().ok());
    };
    insert("msg_1", assistant(kT, kSonnet, kTokens));
    insert("msg_2", assistant(kT + 1, kSonnet, kTokens));
    // Still subject to the look-back window of the sink.
    insert("msg_old", assistant(kCutoffMs - 1, kSonnet, kTokens));

    records::Sink sink = fresh_sink();
    const Status s = opencode::parse_db(path, sink);
    ASSERT_TRUE(s.ok()) << s.error().message;
    EXPECT_EQ(keys(sink), (std::vector<std::string>{"ses_1:msg_1", "ses_1:msg_2"}));
}

// Bad content inside a text column costs just that row: broken JSON, an empty text and a JSON
// array are passed over, and parse_db still succeeds. A column of the wrong type is treated more
// strictly in the next test.
TEST(OpenCodeDb, RowsThatAreNotJsonAreSkipped) {
    test::TempDir dir;
    const fs::path path = dir / "opencode.db";
    ToolDb tool(path);
    tool.add("msg_1", "ses_1", kT, "{not json");
    tool.add("msg_2", "ses_1", kT, "");
    tool.add("msg_3", "ses_1", kT, "[]");
    tool.add("msg_4", "ses_1", kT, assistant(kT, kSonnet, kTokens, R"("id":"doc","sessionID":"doc",)"));
    records::Sink sink = fresh_sink();
    ASSERT_TRUE(opencode::parse_db(path, sink).ok());
    // The row's columns, not the document's ids, make the key.
    EXPECT_EQ(keys(sink), (std::vector<std::string>{"ses_1:msg_4"}));
}

// The case text goes straight into the INSERT, where ?1 stands for a valid document. That way the
// one bad column is what makes the read fail. X'6DFF' is the letter m followed by a byte that
// cannot occur in UTF-8, so SQLite reports text but the content is refused.
TEST(OpenCodeDb, ColumnThatIsNotTextFailsTheWholeDatabase) {
    struct Case {
        const char* name;
        const char* values;
    } cases[] = {
        {"NULL id", "NULL, 'ses_1', 1740816902500, 0, ?1"},
        {"NULL session", "'msg_x', NULL, 1740816902500, 0, ?1"},
        {"NULL data", "'msg_x', 'ses_1', 1740816902500, 0, NULL"},
        {"integer id", "42, 'ses_1', 1740816902500, 0, ?1"},
        {"blob data", "'msg_x', 'ses_1', 1740816902500, 0, CAST(?1 AS BLOB)"},
        {"id not UTF-8", "CAST(X'6DFF' AS TEXT), 'ses_1', 1740816902500, 0, ?1"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const fs::path path = dir / "opencode.db";
        // Loose column types, as a damaged or foreign database may have.
        ToolDb tool(path, "CREATE TABLE message (id, session_id, time_created, time_updated, data)");
        tool.add("msg_1", "ses_1", kT, assistant(kT, kSonnet, kTokens));
        auto stmt = tool.db().prepare(std::string("INSERT INTO message VALUES (") + c.values + ")");
        ASSERT_TRUE(stmt.ok()) << c.name;
        // A binding the statement has no parameter for would fail the run.
        if (sqlite3_bind_parameter_count(stmt->handle()) > 0) stmt->bind(1, assistant(kT, kSonnet, kTokens));
        ASSERT_TRUE(stmt->run().ok()) << c.name;

        records::Sink sink = fresh_sink();
        const Status s = opencode::parse_db(path, sink);
        ASSERT_FALSE(s.ok()) << c.name;
        EXPECT_NE(s.error().message.find("not text"), std::string::npos) << c.name << ": " << s.error().message;
        // What came before the bad row stays; the scan decides what to keep.
        EXPECT_EQ(keys(sink), (std::vector<std::string>{"ses_1:msg_1"})) << c.name;
    }
}

// The three paths fail for different reasons: no file, a file without SQLite's header, and a
// directory. They share one sink, so the last check covers all of them.
TEST(OpenCodeDb, OpenFailures) {
    test::TempDir dir;
    records::Sink sink = fresh_sink();
    // A missing database is an error, and is not created.
    EXPECT_FALSE(opencode::parse_db(dir / "opencode.db", sink).ok());
    EXPECT_FALSE(fs::exists(dir / "opencode.db"));

    test::write_file(dir / "kilo.db", "this is not a database, just some text that is long enough");
    EXPECT_FALSE(opencode::parse_db(dir / "kilo.db", sink).ok());

    fs::create_directories(dir / "opencode-dir.db");
    EXPECT_FALSE(opencode::parse_db(dir / "opencode-dir.db", sink).ok());
    EXPECT_TRUE(sink.recs.empty());
}

// In an SQLite URI `?` starts the options, `#` the fragment and `%` an escape. Unescaped, the
// first folder would name a file `a` opened with mode=rwc, which creates it, and `c%3f` would turn
// into `c?`.
TEST(OpenCodeDb, PathsWithUriCharactersOpenTheRightFile) {
    test::TempDir dir;
    for (const char* folder : {"a?mode=rwc", "b#frag", "c%3f", "d%", "e&f=g", "sp ace"}) {
        const fs::path path = dir / folder / "opencode.db";
        fs::create_directories(path.parent_path());
        ToolDb tool(path);
        tool.add("msg_1", "ses_1", kT, assistant(kT, kSonnet, kTokens));
        records::Sink sink = fresh_sink();
        const Status s = opencode::parse_db(path, sink);
        ASSERT_TRUE(s.ok()) << folder << ": " << s.error().message;
        EXPECT_EQ(sink.recs.size(), 1u) << folder;
    }
    // Nothing was created beside the intended folders.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    // One entry for each of the six folders above. A path cut at a special character and then
    // created would add a seventh.
    EXPECT_EQ(entries, 6u);

    // A path that starts with two slashes is still a local path.
    const fs::path doubled = "/" + (dir / "sp ace" / "opencode.db").string();
    records::Sink sink = fresh_sink();
    // Placed straight after a URI's `file:`, the two slashes would make the first folder read as a
    // host name.
    const Status s = opencode::parse_db(doubled, sink);
    ASSERT_TRUE(s.ok()) << s.error().message;
    EXPECT_EQ(sink.recs.size(), 1u);
}

// --- the fixture home --------------------------------------------------------

TEST(OpenCodeFixture, DatabasesAndMessageFilesGiveTheDocumentedRecords) {
    test::TempDir home;
    const int64_t base = test::cline_amp_opencode_fixture_base();
    test::write_cline_amp_opencode_fixtures(home.path(), base);
    // One day (86400000 ms) before the fixture's base time. The same base must go to the writer,
    // the cutoff and the expected records, or their times drift apart.
    const std::string cutoff = *utc::format_ms(base - 86400000);
    const fs::path data = home / ".local/share";
    const fs::path opencode_db = data / "opencode/opencode.db";
    // Guards the purpose of the test: without a log on disk, the digest comparison at the end
    // would have nothing to compare.
    ASSERT_TRUE(fs::exists(wal_of(opencode_db)));
    const std::string wal_before = file_digest(wal_of(opencode_db));

    struct Got {
        std::string tool;
        records::Rec rec;
    };
    std::vector<Got> got;
    std::map<std::string, records::SessInfo, std::less<>> sessions;
    // insert keeps the first facts seen for a session id and ignores later ones, so if several
    // files mention a session, the cwd checks below see the one read first.
    auto take = [&](const std::string& tool, const records::Sink& sink) {
        for (const records::Rec& r : sink.recs) got.push_back({tool, r});
        sessions.insert(sink.sessions.begin(), sink.sessions.end());
    };
    // As the scan routes and reads them: databases under both homes,
    // message files only under OpenCode's.
    for (const auto& [tool, root] : {std::pair<Tool, fs::path>{Tool::KiloCode, data / "kilo"},
                                     std::pair<Tool, fs::path>{Tool::OpenCode, data / "opencode"}}) {
        const adapter::Adapter& a = *adapter::of(tool);
        // Routing decides which files are read at all, so a file routed wrongly shows up as a
        // missing or surplus record below. Each file gets a fresh sink, and anything that is not a
        // database must be routed as whole JSON.
        for (const auto& [path, kind] : test::routed(tool, root)) {
            records::Sink sink = records::Sink::make(cutoff, cutoff, false);
            if (kind == FileKind::Database) {
                const Status s = a.database(path, sink);
                ASSERT_TRUE(s.ok()) << path << ": " << s.error().message;
            } else {
                ASSERT_EQ(kind, FileKind::WholeJson) << path;
                a.whole(path, test::read_file(path), sink);
            }
            take(std::string(tool.key()), sink);
        }
    }

    std::vector<test::ClineFixtureRecord> want;
    // The fixture's expected list is narrowed to session ids that start with ses_, the ones the
    // two tools read here should produce.
    for (const auto& r : test::cline_amp_opencode_fixture_records(base))
        if (r.session_id.starts_with("ses_")) want.push_back(r);
    // Equal counts are checked first. Together with the search below, they rule out surplus
    // records as well as missing ones, which the search alone would not notice.
    ASSERT_EQ(got.size(), want.size());
    for (const test::ClineFixtureRecord& w : want) {
        bool found = false;
        // The tool is compared along with the full record, so a correct record credited to the
        // wrong tool does not count as found.
        for (const Got& g : got) found |= g.tool == w.tool && g.rec == test::as_rec(w);
        EXPECT_TRUE(found) << w.tool << " " << w.key;
    }
    EXPECT_EQ(sessions.at("ses_k1").cwd, "/home/dev/kilo-app");
    EXPECT_EQ(sessions.at("ses_o1").cwd, "/home/dev/webapp");
    EXPECT_EQ(sessions.at("ses_f1").cwd, "/home/dev/cli");
    for (const auto& [id, info] : sessions) EXPECT_EQ(info.entrypoint, "cli") << id;
    // Reading left OpenCode's un-checkpointed log as it was.
    EXPECT_EQ(file_digest(wal_of(opencode_db)), wal_before);
}

// Checks one direction only: whatever `part` holds must equal some record of `whole` in full.
// Missing records are fine, and an empty `part` passes.
void expect_known(const records::Sink& part, const records::Sink& whole, const std::string& what) {
    for (const records::Rec& r : part.recs) {
        bool known = false;
        for (const records::Rec& w : whole.recs) known |= r == w;
        EXPECT_TRUE(known) << what << " invented " << r.key;
    }
}

TEST(OpenCodeFixture, EveryPrefixOfItsFilesIsHarmless) {
    test::TempDir home;
    const int64_t base = test::cline_amp_opencode_fixture_base();
    test::write_cline_amp_opencode_fixtures(home.path(), base);
    const std::string cutoff = *utc::format_ms(base - 86400000);
    const fs::path data = home / ".local/share";

    for (const auto& entry : fs::recursive_directory_iterator(data / "opencode/storage/message")) {
        if (!entry.is_regular_file()) continue;
        const std::string bytes = test::read_file(entry.path());
        records::Sink whole = records::Sink::make(cutoff, cutoff, false);
        opencode::parse_message_file(bytes, whole);
        // Stops one byte short of the full file, since a prefix must never parse as a complete
        // document. This depends on the message files ending at their closing brace: with a
        // newline after it, the longest prefix would be complete and give a record.
        for (size_t n = 0; n < bytes.size(); ++n) {
            records::Sink part = records::Sink::make(cutoff, cutoff, false);
            opencode::parse_message_file(std::string_view(bytes).substr(0, n), part);
            EXPECT_TRUE(part.recs.empty()) << entry.path() << " prefix " << n;
        }
    }

    // Databases cut short, with and without their log: errors are fine,
    // crashes and rows that were never written are not.
    test::TempDir scratch;
    for (const fs::path& db : {data / "kilo/kilo.db", data / "opencode/opencode.db"}) {
        // The uncut database sets the standard: a damaged copy may yield fewer records than this
        // read, but none that differ.
        records::Sink whole = records::Sink::make(cutoff, cutoff, false);
        ASSERT_TRUE(opencode::parse_db(db, whole).ok());
        const std::string main_bytes = test::read_file(db);
        // A database without a log gives empty bytes here. The second cutting loop then has no
        // rounds to run.
        const std::string wal_bytes = fs::exists(wal_of(db)) ? test::read_file(wal_of(db)) : "";
        const fs::path copy = scratch / "opencode.db";
        // The file, its log and its -shm file are removed first, so that nothing from the previous
        // cut mixes with the new copy. fs::remove does not fail when a file is absent. A log size
        // of 0 means no log file at all, not an empty one.
        auto check_cut = [&](size_t main_size, size_t wal_size) {
            fs::remove(copy);
            fs::remove(wal_of(copy));
            fs::remove(scratch / "opencode.db-shm");
            test::write_file(copy, std::string_view(main_bytes).substr(0, main_size));
            if (wal_size > 0) test::write_file(wal_of(copy), std::string_view(wal_bytes).substr(0, wal_size));
            records::Sink part = records::Sink::make(cutoff, cutoff, false);
            (void)opencode::parse_db(copy, part);
            expect_known(
                part, whole,
                db.filename().string() + " cut at " + std::to_string(main_size) + "/" + std::to_string(wal_size));
        };
        // Cuts at each byte up to 200, which takes in SQLite's 100-byte header, then in steps of
        // 97, so that the cuts fall at shifting places within the pages. Size 0 leaves an empty
        // database beside the complete log.
        for (size_t n = 0; n < main_bytes.size(); n += (n < 200 ? 1 : 97)) check_cut(n, wal_bytes.size());
        // The main file stays whole while the log shrinks. The bytewise part up to 64 spans the
        // log's 32-byte header and the 24-byte header of its first frame; after that, steps of 101
        // keep the run short. The first round, at 0, leaves the log out.
        for (size_t n = 0; n < wal_bytes.size(); n += (n < 64 ? 1 : 101)) check_cut(main_bytes.size(), n);
    }
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel
