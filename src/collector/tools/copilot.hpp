// GitHub Copilot's local data: the command-line tool's per-session event logs
// ("session-state/<session>/events.jsonl"), whose usage events become usage
// records (route "other"), and the VS Code chat sessions
// ("chatSessions/*.json[l]", "emptyWindowChatSessions/*.json[l]"), which carry
// no token counts and give only a session's time span, its entry point
// ("vscode") and its workspace folder. Nothing else is captured.
//
// The parsers never fail: unreadable lines, files and values are skipped. The
// line parser keeps a per-thread scratch JSON parser: call it from one thread
// at a time per thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "collector/records/records.hpp"

namespace ambrel::copilot {

// A chat session file: extension "json" or "jsonl" directly inside a folder
// named "chatSessions" or "emptyWindowChatSessions".
bool is_session(const std::filesystem::path& path);

// One line (without its line end) of an "events.jsonl" log; the session is the
// name of the folder that holds the log.
void parse_cli_line(std::string_view line, const std::filesystem::path& path, records::Sink& sink);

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
