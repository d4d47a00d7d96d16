// Usage from OpenCode (and Kilo Code's command-line data directory): a SQLite
// database whose "message" table holds one JSON document per chat message,
// or, in older versions, one JSON file per message under message/<session>/.
//
// The database is opened read-only and never written; it may be held open by
// the tool itself in write-ahead-log mode, and rows still in the log are read.
// The connection lives only for the call. Nothing survives between calls: the
// record key is the session and message id, so rows read again replace their
// earlier records.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "collector/records/records.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace ambrel::opencode {

// opencode.db, opencode-<x>.db, kilo.db, kilo-<x>.db (for both tools).
bool is_db(const std::filesystem::path& path);
// <anything>/message/<session>/<message>.json
bool is_message_file(const std::filesystem::path& path);

// Reads the rows created since the sink's cutoff (every row when the table has
// no time_created). A database without a "message" table is a success with
// nothing added. An error (open, query, a row whose id, session_id or data is
// not text) may leave records of earlier rows in the sink.
Status parse_db(const std::filesystem::path& db, records::Sink& sink);

// One message file; bytes that are not JSON add nothing.
void parse_message_file(std::string_view bytes, records::Sink& sink);

// One message document. The row's id and session id, when given, take the
// place of the document's "id" and "sessionID".
void parse_message(const json::element& doc, std::optional<std::string_view> row_id,
                   std::optional<std::string_view> row_session_id, records::Sink& sink);

}  // namespace ambrel::opencode
