// Gemini CLI and Qwen Code session logs.
//
// Gemini CLI keeps each chat session in ".gemini/tmp/<project>/chats/" as one
// JSON document ("session-*.json") or, in newer versions, a JSON-lines log of
// records ("session-*.jsonl"). Qwen Code writes a JSON-lines log per session
// under "projects/<project>/chats/". Every model reply with token counts
// becomes one usage record (route "other", key "<session>:<message id>"); a
// few session facts are kept. Nothing else (content, AI lines, PR links).
//
// The parsers never fail: unreadable lines, documents and values are skipped,
// and a token count that is not a signed 64-bit integer counts as 0. The line
// parsers keep a per-thread scratch JSON parser: call them from one thread at
// a time per thread.
#pragma once

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "collector/records/records.hpp"
#include "collector/tools/adapter.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace ambrel::gemini {

// WholeJson: a whole JSON session; Lines: a JSON-lines session; None:
// neither. A session is "chats/session-*.json" or "chats/session-*.jsonl"
// (file name in UTF-8).
FileKind session_kind(const std::filesystem::path& path);
// A Qwen Code log: "*.jsonl" directly in a "chats" folder or one level below.
bool is_qwen_session(const std::filesystem::path& path);

// What a Gemini CLI JSON-lines file carries from one pass to the next: the
// session id chosen at its first readable line. Qwen Code and the Copilot
// command-line logs store the same (unused) type.
struct State {
    std::optional<std::string> session;

    // Compact JSON: {"session":null} or {"session":"<id>"}.
    std::string to_json() const;
    // The state written by `to_json`; the initial state for any text that
    // does not decode (the empty text, a wrong type or a repeated key).
    static State from_json(std::string_view text);

    bool operator==(const State&) const = default;
};

// A whole Gemini CLI session document.
void parse_gemini_json(const std::filesystem::path& path, std::string_view bytes, records::Sink& sink);
// One line (without its line end) of a Gemini CLI JSON-lines session.
void parse_gemini_line(std::string_view line, const std::filesystem::path& path, State& state, records::Sink& sink);
// One line of a Qwen Code session; lines are independent of each other.
void parse_qwen_line(std::string_view line, const std::filesystem::path& path, records::Sink& sink);

// The file name without its last extension, or "" when it is not UTF-8: the
// session id of a log that names none. Shared with the Copilot parsers.
inline std::string file_stem(const std::filesystem::path& path) {
    std::string stem = path.stem().native();
    if (!text::valid_utf8(stem)) stem.clear();
    return stem;
}

}  // namespace ambrel::gemini
