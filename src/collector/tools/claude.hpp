// Claude Code session logs: which files are session logs and which session
// they belong to, and the line parser that turns each log line into session
// facts, usage records, captured content, hashes of assistant-written lines
// and pull-request links in the file's `records::Sink`.
//
// A `State` belongs to one log file and is used by one thread at a time; the
// scan keeps it between passes as the text of `State::to_json`. `parse_line`
// never fails: whatever it cannot use it skips.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "collector/records/records.hpp"

namespace ambrel::claude {

// The session of a log file: projects/<folder>/<id>.jsonl gives <id>; a
// sub-agent's log .../<parent>/subagents/<path>.jsonl gives "<parent>:<path>"
// (path without its last extension, "/" between folders) with its parent.
//
// Claude Code 2.0.x wrote a sub-agent's log beside its session's, as
// projects/<folder>/agent-<id>.jsonl (`agent_log`): its id is its name, as
// for any log there, but its parent is not in the path. Each of its lines is
// a side chain ("isSidechain": true) naming the parent as "sessionId", and
// the parser takes the parent from there.
struct SessionRef {
    std::string id;
    std::optional<std::string> parent;
    bool agent_log = false;
    bool operator==(const SessionRef&) const = default;
};

// None when the path is not a Claude Code session log. The nearest folder
// named "subagents" or "projects" above the file decides.
std::optional<SessionRef> session_for(const std::filesystem::path& path);
// The same for a path given as text, without a path object (the walk's
// routing asks for every file on every pass).
std::optional<SessionRef> session_for_text(std::string_view path);

// A tool call whose result has not been read yet.
struct Pending {
    std::string tool;
    bool pr = false;  // a "Bash" command that creates a pull request
    bool operator==(const Pending&) const = default;
};

struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A pull-request link of a "pr-link" line read before any line of this read
// touched the session.
struct HeldLink {
    std::string url;
    std::string host;
    int64_t number = 0;
    bool operator==(const HeldLink&) const = default;
};

// The resumable parser state of one log file.
struct State {
    // Before a call is added, a map of this many entries is emptied.
    static constexpr size_t kMaxPending = 2000;
    // At most this many links are held; the oldest goes first.
    static constexpr size_t kMaxHeld = 100;

    std::unordered_map<std::string, Pending, TextHash, std::equal_to<>> pending;  // by tool call id
    // The store keeps a link only for a session it holds. A link read while
    // the session has no row yet (its earlier lines lie before the look-back)
    // is given again with the next line that touches the session, even in a
    // later pass, so a pass ending between the two loses nothing.
    std::vector<HeldLink> held;

    // {"pending":{"<id>":["<tool>",<pr>],...}}, compact, ids in byte order,
    // followed by ,"held":[["<url>","<host>",<number>],...] when links are held.
    std::string to_json() const;
    // The empty state when the text does not decode (the empty text included).
    static State from_json(std::string_view text);
    bool operator==(const State&) const = default;
};

// Handles one complete line (without its line end) of the log whose session
// is `session_id`. The JSON parser and buffers are reused per thread. In an
// older sub-agent log (`agent_log`, see `SessionRef`), a side-chain line
// that names another session makes it the session's parent. A `padded` line
// is followed in memory by at least reader::kLinePadding readable bytes, as
// the reader hands lines over: it is then parsed where it lies.
void parse_line(std::string_view line, std::string_view session_id, State& state, records::Sink& sink,
                bool agent_log = false, bool padded = false);

// Whether a file name is that of an older sub-agent log ("agent-*.jsonl").
bool agent_log_name(std::string_view file_name);

// The token counts and tier fields of a response's `usage`; texts are views
// into the parsed line.
struct Usage {
    int64_t input_tokens = 0;
    int64_t output_tokens = 0;
    int64_t cache_read_input_tokens = 0;
    int64_t cache_creation_input_tokens = 0;
    bool has_cache_creation = false;
    int64_t ephemeral_5m_input_tokens = 0;
    int64_t ephemeral_1h_input_tokens = 0;
    std::optional<std::string_view> service_tier;
    std::optional<std::string_view> speed;
};

// "cli", "vscode", "jetbrains", "desktop", "sdk" or "unknown".
std::string_view entrypoint(std::string_view value);
// "fast", "standard", "priority", "batch" or "unknown".
std::string_view tier_of(const Usage& usage);
// "vertex", "bedrock", "foundry" or "anthropic".
std::string_view route(std::string_view model, std::string_view message_id);
// The readable output of a tool result's `content` (its JSON text): a string
// as it is, the texts of an array's text elements joined by line feeds,
// anything else (absent or unreadable included) the empty text.
std::string result_text(std::optional<std::string_view> content_json);
// The text an "Edit", "Write" or "MultiEdit" call writes, from the JSON text
// of its input; none for other tools or inputs of another shape.
std::optional<std::string> edit_text(std::string_view tool_name, std::string_view input_json);

}  // namespace ambrel::claude
