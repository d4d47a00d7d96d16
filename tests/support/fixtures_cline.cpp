/*
 * Writes a home directory holding the logs and databases of several coding tools, and lists the
 * usage records expected from them. One base time in milliseconds runs through both halves: the
 * writers place each event at a fixed offset from it, and the record list repeats those offsets,
 * token counts and ids by hand. A change to an event must therefore be made in both places, and
 * both must be given the same base. Small builders put the JSON together as text, and a failed
 * database step or time conversion throws, so a test does not go on with half a fixture.
 */
#include "support/fixtures_cline.hpp"

#include <stdexcept>

#include "common/sqlite.hpp"
#include "common/utc.hpp"
#include "support/testutil.hpp"

namespace ambrel::test {
namespace {

namespace fs = std::filesystem;

// These ids serve both as directory or file names in the writers and as session ids and key
// prefixes in the expected records, so a change here keeps the two in step.
constexpr const char* kClineTask = "1740001000000";
constexpr const char* kRooTask = "2b1e6c3a-5d0f-4e7b-9a55-0c1d2e3f4a5b";
// Tasks of older versions, whose requests name no model.
constexpr const char* kOldClineTask = "1739990000000";
constexpr const char* kOldRooTask = "9d4c7b1a-2e3f-4a5b-8c6d-7e8f9a0b1c2d";
constexpr const char* kKiloTask = "7f3a9c2e-1b4d-4e8f-a6c0-9d2e5b7f1a3c";
constexpr const char* kAmpThread = "T-5c2f8e1a-7b3d-4c9e-a1f0-2d4b6e8a0c1e";

// Turns a time the formatter refuses into an exception, so no fixture or expected key is built
// from a blank time.
std::string ms_text(int64_t ms) {
    auto t = utc::format_ms(ms);
    if (!t) throw std::runtime_error("fixture time out of range");
    return *t;
}

// A JSON string literal of s.
std::string json_string(std::string_view s) {
    // Only quotes, backslashes and newlines are escaped, which covers the texts used here; other
    // control characters would go through raw and make the JSON invalid. A request text that
    // already holds the two characters \n gets its backslash doubled, so that decoding the outer
    // string gives back valid inner JSON.
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

std::string n(int64_t v) { return std::to_string(v); }

// One "api_req_started" chat message; `request` is the JSON of its text.
std::string api_req(int64_t ts, std::string_view request, std::string_view model_info, bool partial = false) {
    // The request is JSON inside a JSON string, so it is escaped, while `model_info` is spliced in
    // as an object. An empty `model_info` leaves the "modelInfo" key out altogether, which is how
    // the tasks that name no model are made.
    std::string m =
        "{\"ts\":" + n(ts) + ",\"type\":\"say\",\"say\":\"api_req_started\",\"text\":" + json_string(request);
    if (partial) m += ",\"partial\":true";
    if (!model_info.empty()) m += ",\"modelInfo\":" + std::string(model_info);
    return m + "}";
}

// A chat message of another kind than a request. It carries no counters, so it has no counterpart
// among the expected records.
std::string say(int64_t ts, std::string_view kind, std::string_view text) {
    return "{\"ts\":" + n(ts) + ",\"type\":\"say\",\"say\":\"" + std::string(kind) +
           "\",\"text\":" + json_string(text) + ",\"partial\":false}";
}

// For "Code" and the Cline extension this gives
// .config/Code/User/globalStorage/saoudrizwan.claude-dev/tasks below `home`; the caller adds the
// task id as the last directory.
fs::path editor_tasks(const fs::path& home, std::string_view editor, std::string_view extension) {
    return home / ".config" / editor / "User" / "globalStorage" / extension / "tasks";
}

void check(const Status& s, const std::string& what) {
    if (!s.ok()) throw std::runtime_error(what + ": " + s.error().message);
}

// SQLite creates a file that is absent but not its directories, so those are made first. An
// existing database is opened as it stands, and creating the tables again would then fail, so each
// fixture needs a fresh home.
sqlite::Db open_new(const fs::path& path) {
    fs::create_directories(path.parent_path());
    auto db = sqlite::Db::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!db.ok()) throw std::runtime_error("open " + path.string() + ": " + db.error().message);
    return std::move(db).value();
}

// Shared by the Kilo and OpenCode databases. The session rows are inserted without column names,
// so their six values depend on the column order here.
constexpr const char* kSchema =
    "CREATE TABLE session (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, directory TEXT NOT NULL,"
    " title TEXT NOT NULL, time_created INTEGER NOT NULL, time_updated INTEGER NOT NULL);"
    "CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, time_created INTEGER NOT NULL,"
    " time_updated INTEGER NOT NULL, data TEXT NOT NULL);"
    "CREATE INDEX message_session_idx ON message (session_id);";

// The ids live in columns, not in `data`, which is why the database callers build their messages
// with empty `id_fields`. `created` fills both time columns and should equal the time inside
// `data`.
void insert_message(sqlite::Db& db, std::string_view id, std::string_view session, int64_t created,
                    const std::string& data) {
    auto stmt = db.prepare("INSERT INTO message (id, session_id, time_created, time_updated, data) VALUES (?,?,?,?,?)");
    if (!stmt.ok()) throw std::runtime_error("prepare: " + stmt.error().message);
    stmt->bind_all(id, session, created, created, data);
    check(stmt->run(), "insert message");
}

// `id_fields` is pasted in before "role", so it must be empty or end with a comma, as in
// "id":"msg_f1","sessionID":"ses_f1", for the message files. The message names a model but has no
// tokens, and no record is expected from it.
std::string user_message(std::string_view id_fields, int64_t created) {
    return "{" + std::string(id_fields) + "\"role\":\"user\",\"time\":{\"created\":" + n(created) +
           "},\"agent\":\"build\",\"model\":{\"providerID\":\"anthropic\",\"modelID\":\"claude-sonnet-4-20250514\"}}";
}

// Takes `id_fields` on the same terms as user_message. The counters come as input, output,
// reasoning, cache read, cache write, whereas rec() takes reasoning last; mind this when copying
// numbers between them. Completion is set 4 seconds after creation, while the expected records
// carry the creation time.
std::string assistant_message(std::string_view id_fields, int64_t created, std::string_view provider,
                              std::string_view model, std::string_view cwd, int64_t input, int64_t output,
                              int64_t reasoning, int64_t cache_read, int64_t cache_write) {
    return "{" + std::string(id_fields) + "\"role\":\"assistant\",\"time\":{\"created\":" + n(created) +
           ",\"completed\":" + n(created + 4000) + "},\"parentID\":\"msg_parent\",\"modelID\":" + json_string(model) +
           ",\"providerID\":" + json_string(provider) + ",\"mode\":\"build\",\"path\":{\"cwd\":" + json_string(cwd) +
           ",\"root\":" + json_string(cwd) + "},\"cost\":0,\"tokens\":{\"input\":" + n(input) +
           ",\"output\":" + n(output) + ",\"reasoning\":" + n(reasoning) + ",\"cache\":{\"read\":" + n(cache_read) +
           ",\"write\":" + n(cache_write) + "}}}";
}

void write_cline_family(const fs::path& home, int64_t b) {
    const std::string anthropic = R"({"providerId":"anthropic","modelId":"claude-sonnet-4-20250514","mode":"act"})";
    const fs::path cline = editor_tasks(home, "Code", "saoudrizwan.claude-dev") / kClineTask;
    // Three requests, two expected records. The one at b + 9000 is marked partial and has no
    // counters, so it is absent from the list; those at b + 1000 and b + 12000 are kept.
    // "cacheWrites" comes before "cacheReads" here, but rec() takes the read count first, so 5000
    // written and 0 read becomes 0, 5000.
    write_file(
        cline / "ui_messages.json",
        "[" + say(b, "task", "Add a retry to the HTTP client") + "," +
            api_req(b + 1000,
                    R"({"request":"<task>\nAdd a retry\n</task>","tokensIn":1200,"tokensOut":340,)"
                    R"("cacheWrites":5000,"cacheReads":0,"cost":0.0312})",
                    anthropic) +
            "," + say(b + 4000, "text", "I'll add the retry.") + "," +
            api_req(b + 9000, R"({"request":"[read_file]"})", anthropic, true) + "," +
            api_req(b + 12000, R"({"tokensIn":150,"tokensOut":90,"cacheWrites":0,"cacheReads":5000})", anthropic) +
            ",{\"ts\":" + n(b + 15000) + ",\"type\":\"ask\",\"ask\":\"completion_result\",\"text\":\"\"}]");
    // The two files beside the chat log hold no token counts, and this task's empty "model_usage"
    // leaves its requests' own "modelInfo" as the source of the model.
    write_file(cline / "api_conversation_history.json",
               R"([{"role":"user","content":[{"type":"text","text":"Add a retry"}]}])");
    write_file(cline / "task_metadata.json", R"({"files_in_context":[],"model_usage":[]})");

    const fs::path roo = editor_tasks(home, "Code", "rooveterinaryinc.roo-cline") / kRooTask;
    const std::string openrouter = R"({"providerId":"openrouter","modelId":"openai/gpt-4.1"})";
    // The second request has a model but zero counters, so only the one at b + 61000 is expected.
    // Its provider "openrouter" becomes the route "other", and the model keeps its "openai/"
    // prefix.
    write_file(roo / "ui_messages.json",
               "[" + say(b + 60000, "text", "Write tests for the parser") + "," +
                   api_req(b + 61000,
                           R"({"apiProtocol":"openai","tokensIn":2000,"tokensOut":500,"cacheWrites":0,"cacheReads":0})",
                           openrouter) +
                   "," + api_req(b + 70000, R"({"tokensIn":0,"tokensOut":0})", openrouter) + "]");

    // An older Cline task: no "modelInfo" on its requests; its metadata names
    // the model in use from a moment after the first request was logged. A
    // request whose counters are all zero still gives nothing.
    const fs::path old_cline = editor_tasks(home, "Code", "saoudrizwan.claude-dev") / kOldClineTask;
    write_file(old_cline / "ui_messages.json",
               "[" + say(b + 129000, "task", "Rename the config loader") + "," +
                   api_req(b + 130000,
                           R"({"request":"<task>\nRename the config loader\n</task>","tokensIn":4,"tokensOut":186,)"
                           R"("cacheWrites":14279,"cacheReads":0,"cost":0.05635875})",
                           "") +
                   "," + say(b + 135000, "text", "Renaming.") + "," +
                   api_req(b + 140000,
                           R"({"request":"[replace_in_file]","tokensIn":3,"tokensOut":95,"cacheWrites":300,)"
                           R"("cacheReads":14279,"cost":0.0069})",
                           "") +
                   "," + api_req(b + 150000, R"({"request":"[attempt_completion]","tokensIn":0,"tokensOut":0})", "") +
                   "]");
    // The single "model_usage" entry is stamped b + 130050, 50 ms after the first request at b +
    // 130000. Both that request and the one at b + 140000 are expected under its model, so a
    // lookup that accepted only entries at or before the request would lose the first.
    write_file(old_cline / "task_metadata.json",
               R"({"files_in_context":[{"path":"src/config.ts","record_state":"active","record_source":"read_tool",)"
               R"("cline_read_date":)" +
                   n(b + 131000) + R"(,"cline_edit_date":null,"user_edit_date":null}],"model_usage":[{"ts":)" +
                   n(b + 130050) +
                   R"(,"model_id":"claude-3-7-sonnet-20250219","model_provider_id":"anthropic","mode":"act"}]})");

    // An older Roo Code task without metadata: its request is kept under the
    // model "unknown".
    const fs::path old_roo = editor_tasks(home, "Code", "rooveterinaryinc.roo-cline") / kOldRooTask;
    write_file(
        old_roo / "ui_messages.json",
        "[" + say(b + 64000, "text", "Summarise the README") + "," +
            api_req(b + 65000, R"({"tokensIn":700,"tokensOut":150,"cacheWrites":0,"cacheReads":0,"cost":0})", "") +
            "]");

    // Lies under VSCodium instead of Code, so that a second editor's directory is covered too.
    const fs::path kilo = editor_tasks(home, "VSCodium", "kilocode.kilo-code") / kKiloTask;
    write_file(kilo / "ui_messages.json",
               "[" + say(b + 119000, "text", "Explain this module") + "," +
                   api_req(b + 120000, R"({"tokensIn":800,"tokensOut":120,"cacheReads":300,"cacheWrites":40})",
                           R"({"providerId":"vertex","modelId":"gemini-2.5-pro"})") +
                   "]");
}

// The second source of "kilo_code" records, beside the extension's task: here the session id comes
// from a row and the key is session and message id, "ses_k1:msg_k2". The user message msg_k1 is
// there to be passed over.
void write_kilo_db(const fs::path& home, int64_t b) {
    sqlite::Db db = open_new(home / ".local/share/kilo/kilo.db");
    check(db.exec(kSchema), "kilo schema");
    check(db.exec("INSERT INTO session VALUES ('ses_k1','p1','/home/dev/kilo-app','Kilo',0,0)"), "kilo session");
    insert_message(db, "msg_k1", "ses_k1", b + 180000, user_message("", b + 180000));
    insert_message(
        db, "msg_k2", "ses_k1", b + 181000,
        assistant_message("", b + 181000, "anthropic", "claude-opus-4-1", "/home/dev/kilo-app", 900, 200, 0, 0, 0));
}

void write_amp(const fs::path& home, int64_t b) {
    // The total of 12012 is 12 + 3000 + 9000, input with both cache counts. The expected record
    // has 12 as its input, so the total must not be taken for it. Its time is the usage timestamp,
    // b + 241000, not the thread's creation at b + 240000.
    const std::string usage1 = R"({"model":"claude-sonnet-4-20250514","maxInputTokens":168000,"inputTokens":12,)"
                               R"("outputTokens":450,"cacheCreationInputTokens":3000,"cacheReadInputTokens":9000,)"
                               R"("totalInputTokens":12012,"timestamp":)" +
                               json_string(ms_text(b + 241000)) + "}";
    const std::string usage2 = R"({"model":"claude-sonnet-4-20250514","inputTokens":8,"outputTokens":120,)"
                               R"("cacheCreationInputTokens":400,"cacheReadInputTokens":12000,"timestamp":)" +
                               json_string(ms_text(b + 300000)) + "}";
    // The last assistant message has no "messageId", yet its expected key ends in ":3", its
    // position in the array counted from zero. The first one's id and position are both 1.
    write_file(home / ".local/share/amp/threads" / (std::string(kAmpThread) + ".json"),
               std::string("{\"v\":12,\"id\":\"") + kAmpThread + "\",\"created\":" + n(b + 240000) +
                   ",\"title\":\"Fix the flaky test\",\"messages\":["
                   R"({"role":"user","messageId":0,"content":[{"type":"text","text":"The test is flaky"}]},)"
                   R"({"role":"assistant","messageId":1,"content":[{"type":"text","text":"Looking."}],"usage":)" +
                   usage1 +
                   R"(,"state":{"type":"complete","stopReason":"end_turn"}},)"
                   R"({"role":"user","messageId":2,"content":[{"type":"text","text":"Go on"}]},)"
                   R"({"role":"assistant","content":[{"type":"text","text":"Fixed."}],"usage":)" +
                   usage2 + "}]}");
}

// Lays down two stores under one directory: a database whose rows stay in the write-ahead log, and
// a tree of JSON files. Their sessions differ, ses_o1 and ses_f1, so each record can be traced to
// its store.
void write_opencode(const fs::path& home, int64_t b) {
    const fs::path dir = home / ".local/share/opencode";
    {
        sqlite::Db db = open_new(dir / "opencode.db");
        check(db.exec(kSchema), "opencode schema");
        {
            auto mode = db.prepare("PRAGMA journal_mode=WAL");
            if (!mode.ok()) throw std::runtime_error("journal mode: " + mode.error().message);
            auto row = mode->step();
            if (!row.ok() || !row.value() || mode->text(0) != "wal") throw std::runtime_error("journal mode not wal");
        }
        // Stops commits from copying the log into the main file once it grows past a threshold.
        check(db.exec("PRAGMA wal_autocheckpoint=0"), "autocheckpoint");
        // Keep the rows in the log after the connection closes, as while
        // OpenCode itself still holds the database.
        if (sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK)
            throw std::runtime_error("no checkpoint on close");
        check(db.exec("INSERT INTO session VALUES ('ses_o1','p2','/home/dev/webapp','Web',0,0)"), "opencode session");
        insert_message(db, "msg_o1", "ses_o1", b + 360000, user_message("", b + 360000));
        insert_message(db, "msg_o2", "ses_o1", b + 362000,
                       assistant_message("", b + 362000, "anthropic", "claude-sonnet-4-20250514", "/home/dev/webapp",
                                         20, 600, 0, 12000, 800));
        // Reasoning is separate from output in this message but counted within it in the expected
        // record: 700 + 256 = 956 output, with 256 also given as reasoning.
        insert_message(
            db, "msg_o3", "ses_o1", b + 400000,
            assistant_message("", b + 400000, "openai", "gpt-5", "/home/dev/webapp", 3000, 700, 256, 1000, 0));
    }
    // Checked after the block has ended and the connection is closed, since an ordinary close of
    // the last connection would fold the log into the main file and delete it.
    if (!fs::exists(dir / "opencode.db-wal")) throw std::runtime_error("opencode.db-wal missing");

    const fs::path storage = dir / "storage";
    // Files have no columns to carry the ids, so here they go into the message itself. Only msg_f2
    // yields a record, its provider "amazon-bedrock" shortened to the route "bedrock"; the session
    // and part files below carry no counters.
    write_file(storage / "message/ses_f1/msg_f1.json",
               user_message(R"("id":"msg_f1","sessionID":"ses_f1",)", b + 480000));
    write_file(storage / "message/ses_f1/msg_f2.json",
               assistant_message(R"("id":"msg_f2","sessionID":"ses_f1",)", b + 482000, "amazon-bedrock",
                                 "anthropic.claude-3-7-sonnet", "/home/dev/cli", 500, 100, 0, 0, 0));
    write_file(storage / "session/info/ses_f1.json",
               R"({"id":"ses_f1","version":"0.3.0","title":"CLI","time":{"created":)" + n(b + 479000) + "}}");
    write_file(storage / "part/msg_f2/prt_1.json",
               R"({"id":"prt_1","messageID":"msg_f2","sessionID":"ses_f1","type":"text","text":"Done."})");
}

// Formats the time with ms_text, the same function that builds the time part of the Cline-style
// keys, so `ts` and key cannot differ in form.
ClineFixtureRecord rec(std::string tool, std::string session, std::string key, int64_t ts, std::string model,
                       std::string route, int64_t input, int64_t output, int64_t cache_read, int64_t cache_write,
                       int64_t reasoning = 0) {
    return ClineFixtureRecord{std::move(tool),  std::move(session), std::move(key), ms_text(ts),
                              std::move(model), std::move(route),   input,          output,
                              cache_read,       cache_write,        reasoning};
}

}  // namespace

// The start of the hour three hours back: at 10:42 UTC it gives 07:00. The latest event comes
// about eight minutes after the base, so all the events are in the past and fall within one clock
// hour.
int64_t cline_amp_opencode_fixture_base() {
    constexpr int64_t hour = 3600000;
    return (utc::now_ms() / hour - 3) * hour;
}

// The base is worked out at the moment of the call and not returned. A test that compares records
// should fetch the base once and pass it to both functions, since a second call after the hour
// turns gives another value.
void write_cline_amp_opencode_fixtures(const fs::path& home) {
    write_cline_amp_opencode_fixtures(home, cline_amp_opencode_fixture_base());
}

void write_cline_amp_opencode_fixtures(const fs::path& home, int64_t base_ms) {
    write_cline_family(home, base_ms);
    write_kilo_db(home, base_ms);
    write_amp(home, base_ms);
    write_opencode(home, base_ms);
}

// `b` must be the base the files were written with. Partial requests, requests with zero counters
// and user messages are left out on purpose. Keys are task and time for the editor extensions,
// thread and message position for Amp, and session and message id for the databases and message
// files.
std::vector<ClineFixtureRecord> cline_amp_opencode_fixture_records(int64_t b) {
    const std::string cline = kClineTask, roo = kRooTask, kilo = kKiloTask, amp = kAmpThread;
    const std::string sonnet = "claude-sonnet-4-20250514";
    return {
        rec("cline", cline, cline + ":" + ms_text(b + 1000), b + 1000, sonnet, "anthropic", 1200, 340, 0, 5000),
        rec("cline", cline, cline + ":" + ms_text(b + 12000), b + 12000, sonnet, "anthropic", 150, 90, 5000, 0),
        rec("cline", kOldClineTask, std::string(kOldClineTask) + ":" + ms_text(b + 130000), b + 130000,
            "claude-3-7-sonnet-20250219", "anthropic", 4, 186, 0, 14279),
        rec("cline", kOldClineTask, std::string(kOldClineTask) + ":" + ms_text(b + 140000), b + 140000,
            "claude-3-7-sonnet-20250219", "anthropic", 3, 95, 14279, 300),
        rec("roo_code", roo, roo + ":" + ms_text(b + 61000), b + 61000, "openai/gpt-4.1", "other", 2000, 500, 0, 0),
        rec("roo_code", kOldRooTask, std::string(kOldRooTask) + ":" + ms_text(b + 65000), b + 65000, "unknown",
            "unknown", 700, 150, 0, 0),
        rec("kilo_code", kilo, kilo + ":" + ms_text(b + 120000), b + 120000, "gemini-2.5-pro", "vertex", 800, 120, 300,
            40),
        rec("kilo_code", "ses_k1", "ses_k1:msg_k2", b + 181000, "claude-opus-4-1", "anthropic", 900, 200, 0, 0),
        rec("amp", amp, amp + ":1", b + 241000, sonnet, "other", 12, 450, 9000, 3000),
        rec("amp", amp, amp + ":3", b + 300000, sonnet, "other", 8, 120, 12000, 400),
        rec("opencode", "ses_o1", "ses_o1:msg_o2", b + 362000, sonnet, "anthropic", 20, 600, 12000, 800),
        rec("opencode", "ses_o1", "ses_o1:msg_o3", b + 400000, "gpt-5", "openai", 3000, 956, 1000, 0, 256),
        rec("opencode", "ses_f1", "ses_f1:msg_f2", b + 482000, "anthropic.claude-3-7-sonnet", "bedrock", 500, 100, 0,
            0),
    };
}

// The hour is cut from the text: the first 13 characters of a time such as 2025-01-02T03:04:05Z
// are 2025-01-02T03, and ":00:00Z" completes them. The whole cache write count goes into `cw5`.
// The tool is not carried over, so records of different tools must be told apart before this
// conversion.
records::Rec as_rec(const ClineFixtureRecord& r) {
    return records::Rec{.key = r.key,
                        .session_id = r.session_id,
                        .ts = r.ts,
                        .hour = r.ts.substr(0, 13) + ":00:00Z",
                        .model = r.model,
                        .route = r.route,
                        .input = r.input,
                        .output = r.output,
                        .cache_read = r.cache_read,
                        .cw5 = r.cache_write,
                        .reasoning = r.reasoning,
                        .fp = ""};
}

}  // namespace ambrel::test
