// GitHub Copilot's local data: the command-line tool's per-session event logs
// ("session-state/<session>/events.jsonl"), whose usage becomes usage records
// (route "other"), and the VS Code chat sessions
// ("chatSessions/*.json[l]", "emptyWindowChatSessions/*.json[l]"), which carry
// no token counts and give only a session's time span, its entry point
// ("vscode") and its workspace folder. Nothing else is captured.
//
// A command-line log gives its usage in one of two forms:
// - "session.usage_record" events, one per model request;
// - in the logs of Copilot CLI 1.0 and later, which have none of those, the
//   "session.shutdown" event that ends each run of the session, whose
//   "modelMetrics" hold the figures per model. They are taken as the
//   session's totals so far: a resumed session goes on from its earlier
//   runs' figures and writes a shutdown of its own when it ends. So each
//   shutdown gives, per model, what it adds to the shutdown before it (a
//   record keyed by the shutdown's event id and the model, at the shutdown's
//   time); one whose figures fall below the previous one's (a model gone, a
//   counter lower) was counted afresh and is taken whole.
// The usage records win from the first one on: a shutdown before the first
// usage record still counts (nothing else gave that usage), every shutdown
// after it is left out, so no token counts twice. A log gives the same
// records whether it is read in one pass or line by line across many.
//
// The parsers never fail: unreadable lines, files and values are skipped. The
// line parser keeps a per-thread scratch JSON parser: call it from one thread
// at a time per thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "collector/records/records.hpp"

namespace ambrel::copilot {

// A chat session file: extension "json" or "jsonl" directly inside a folder
// named "chatSessions" or "emptyWindowChatSessions".
bool is_session(const std::filesystem::path& path);

// What the lines of one command-line log read so far decide for the lines
// after them; it travels between passes as its JSON text.
struct CliState {
    // One model's figures in a shutdown's metrics, as logged (the input
    // includes both cache parts).
    struct Figures {
        int64_t requests = 0;
        int64_t input = 0;
        int64_t output = 0;
        int64_t cache_read = 0;
        int64_t cache_write = 0;
        int64_t reasoning = 0;

        bool operator==(const Figures&) const = default;
    };

    // A usage record was met: no shutdown counts from here on.
    bool usage_records = false;
    // The figures of the last shutdown read, by model (none kept once usage
    // records were met).
    std::map<std::string, Figures, std::less<>> shutdown;

    // "" for the state of a log not read yet.
    std::string to_json() const;
    // The state of a stored text; the initial state when the text is empty
    // or not one this writes.
    static CliState from_json(std::string_view text);

    bool operator==(const CliState&) const = default;
};

// One line (without its line end) of an "events.jsonl" log; the session is the
// name of the folder that holds the log. Usage and shutdown events change the
// state whatever their time; only those inside the look-back give records.
void parse_cli_line(std::string_view line, const std::filesystem::path& path, CliState& state, records::Sink& sink);

// One whole chat session file: a JSON snapshot (".json") or a JSON-lines log of
// snapshots and changes (".jsonl"). A session whose requests all lie before
// the sink's cutoff leaves nothing.
void parse_file(const std::filesystem::path& path, std::string_view bytes, records::Sink& sink);

// The workspace folder of a chat session file: the "folder" URI of the
// "workspace.json" two directories above it, decoded; none when absent.
std::optional<std::string> workspace_folder(const std::filesystem::path& session_file);

// The path of a "file://" URI, percent-decoded (a drive path "/c:/x" loses its
// leading slash); none for other URIs, an empty path or bytes that are not
// UTF-8 once decoded.
std::optional<std::string> file_uri_path(std::string_view uri);

}  // namespace ambrel::copilot
