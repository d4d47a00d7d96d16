/*
 * Reads OpenCode and Kilo Code chat messages into session facts and usage records. The two
 * sources, rows of a SQLite database and single JSON files, meet in parse_message, which first
 * dates the session, then sets its facts, and adds usage only when the document has token counts.
 * A database row brings its own ids, while a file relies on those inside its document. Database
 * errors end the read, but a row whose text is not JSON is passed over.
 */
#include "collector/tools/opencode.hpp"

#include <string>

#include "common/counters.hpp"
#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "common/utc.hpp"

namespace ambrel::opencode {
namespace {

namespace fs = std::filesystem;

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The route word of a provider; the word is ours, never the input's.
std::string_view route_of(std::string_view provider) {
    // The first two names must match whole, the next three may stand anywhere in the text:
    // "google-vertex-anthropic" gives "vertex", not "anthropic". A missing provider arrives as ""
    // and gives "unknown", which keeps it apart from a named but unlisted one.
    if (provider == "openai") return "openai";
    if (provider == "anthropic") return "anthropic";
    if (provider.find("bedrock") != std::string_view::npos) return "bedrock";
    if (provider.find("vertex") != std::string_view::npos) return "vertex";
    if (provider.find("azure") != std::string_view::npos) return "azure";
    if (provider.empty()) return "unknown";
    return "other";
}

// A missing outer key gives none, so callers can ask for a nested value in one step.
std::optional<json::element> at(const json::element& e, std::string_view key, std::string_view inner) {
    const auto outer = json::get(e, key);
    return outer ? json::get(*outer, inner) : std::nullopt;
}

std::optional<std::string_view> str_at(const json::element& e, std::string_view key, std::string_view inner) {
    const auto v = at(e, key, inner);
    return v ? json::str(*v) : std::nullopt;
}

bool is_text(const sqlite::Stmt& row, int column) {
    // The type is asked before the text, because SQLite converts numbers and blobs when they are
    // read as text. It does not check that stored text is UTF-8, so that is tested as well.
    if (row.type(column) != SQLITE_TEXT) return false;
    const std::string_view t = row.text(column);
    return text::valid_utf8(t);
}

}  // namespace

bool is_db(const fs::path& path) {
    const std::string name = path.filename().native();
    if (!text::valid_utf8(name)) return false;
    std::string_view rest;
    if (starts_with(name, "opencode")) rest = std::string_view(name).substr(8);
    else if (starts_with(name, "kilo")) rest = std::string_view(name).substr(4);
    else return false;
    // "opencode-dev.db" leaves "-dev.db" and passes. "opencode.db-wal" leaves ".db-wal" and fails,
    // so SQLite's companion files are not opened as databases.
    return rest == ".db" || (rest.starts_with("-") && rest.ends_with(".db"));
}

bool is_message_file(const fs::path& path) {
    // The folder must be exactly two levels up: "message/s1/m1.json" passes, "message/m1.json"
    // does not.
    return path.extension() == ".json" && path.parent_path().parent_path().filename() == "message";
}

void parse_message(const json::element& doc, std::optional<std::string_view> row_id,
                   std::optional<std::string_view> row_session_id, records::Sink& sink) {
    const auto message_id = row_id ? row_id : json::get_str(doc, "id");
    const auto session_id = row_session_id ? row_session_id : json::get_str(doc, "sessionID");
    if (!message_id || !session_id) return;

    const auto created = at(doc, "time", "created");
    const auto ms = created ? json::int64(*created) : std::nullopt;
    const auto times = ms ? records::ms_ts(*ms) : std::nullopt;
    // A message without a usable creation time, or one for which touch returns false, adds
    // nothing, not even session facts.
    if (!times || !sink.touch(*session_id, times->ts)) return;

    auto& info = sink.session(*session_id);
    info.entrypoint = "cli";
    if (const auto cwd = str_at(doc, "path", "cwd")) info.cwd = std::string(*cwd);

    // User messages carry no token counts.
    const auto tokens = json::get(doc, "tokens");
    if (!tokens || tokens->is_null()) return;

    // Model and provider may stand at the top level or inside a "model" object. Each falls back on
    // its own, so a document may mix the two forms.
    auto model = json::get_str(doc, "modelID");
    if (!model) model = str_at(doc, "model", "id");
    auto provider = json::get_str(doc, "providerID");
    if (!provider) provider = str_at(doc, "model", "providerID");

    const int64_t input = json::get_count(*tokens, "input");
    const int64_t output = json::get_count(*tokens, "output");
    const int64_t reasoning = json::get_count(*tokens, "reasoning");
    const int64_t cache_read = json::count(at(*tokens, "cache", "read"));
    const int64_t cache_write = json::count(at(*tokens, "cache", "write"));

    std::string key;
    key.reserve(session_id->size() + 1 + message_id->size());
    key.append(*session_id).append(":").append(*message_id);
    // Input is passed on as logged, with no cache part taken off, unlike in the Gemini parsers.
    // Reasoning is added to output: output 100 and reasoning 40 give 140, with the 40 also shown
    // as reasoning.
    sink.usage(*session_id, std::move(key), *times, model.value_or(""), route_of(provider.value_or("")),
               {.input = input,
                .output = sat_add(output, reasoning),
                .cache_read = cache_read,
                .cache_write = cache_write,
                .reasoning = reasoning});
}

void parse_message_file(std::string_view bytes, records::Sink& sink) {
    json::Parser parser;
    if (const auto doc = parser.parse(bytes)) parse_message(*doc, std::nullopt, std::nullopt, sink);
}

Status parse_db(const fs::path& path, records::Sink& sink) {
    // Read-only: the tool owns the file and may be writing it right now. In
    // write-ahead-log mode readers never block its writer, and rows not yet
    // checkpointed into the main file are read from the log.
    TRY_ASSIGN(db, sqlite::Db::open(sqlite::file_uri(path.native()),
                                    SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI));
    // A locked database is retried for up to 2000 milliseconds before a statement fails as busy.
    if (sqlite3_busy_timeout(db.handle(), 2000) != SQLITE_OK) return db.error();

    // Whether the table and its time column exist is asked, not guessed from a
    // failed statement: a busy or damaged database must fail the read.
    auto exists = [&](const char* sql) -> Result<bool> {
        TRY_ASSIGN(check, db.prepare(sql));
        TRY_ASSIGN(has_row, check.step());
        return has_row && check.int64(0) != 0;
    };
    TRY_ASSIGN(has_table, exists("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='message')"));
    if (!has_table) return ok_status();
    TRY_ASSIGN(has_time, exists("SELECT EXISTS(SELECT 1 FROM pragma_table_info('message') WHERE name='time_created')"));

    // A cutoff that cannot be parsed becomes 0, which lets through every row with a time_created
    // of 0 or later.
    const int64_t cutoff_ms = utc::parse_rfc3339(sink.cutoff).value_or(0);
    // Older databases have no time_created: every row is read.
    TRY_ASSIGN(rows, db.prepare(has_time ? "SELECT id, session_id, data FROM message WHERE time_created >= ?1"
                                         : "SELECT id, session_id, data FROM message WHERE ?1 = ?1"));
    // Both statements contain ?1, the second only as a condition that is true for any number, so
    // this one bind fits either. The column only selects rows; the record's time comes from the
    // document.
    rows.bind(1, cutoff_ms);

    static constexpr const char* kColumns[] = {"id", "session_id", "data"};
    json::Parser parser;
    for (;;) {
        TRY_ASSIGN(has_row, rows.step());
        if (!has_row) break;
        for (int column = 0; column < 3; ++column)
            if (!is_text(rows, column))
                return err(ErrorKind::Corrupt,
                           std::string("message row with a ") + kColumns[column] + " that is not text");
        const auto doc = parser.parse(rows.text(2));
        // Text that is not JSON costs only its own row, whereas a column of the wrong type above
        // ends the whole read.
        if (!doc) continue;
        // The row's texts and the parsed document last only until the next step and parse, so each
        // message is finished within its turn of the loop.
        parse_message(*doc, rows.text(0), rows.text(1), sink);
    }
    return ok_status();
}

}  // namespace ambrel::opencode
