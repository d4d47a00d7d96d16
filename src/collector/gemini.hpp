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

#include "collector/records.hpp"
#include "common/json.hpp"

namespace ambrel::gemini {

// 0: a whole JSON session, 1: a JSON-lines session, 2: neither. A session is
// "chats/session-*.json" or "chats/session-*.jsonl" (file name in UTF-8).
int is_gemini_session(const std::filesystem::path& path);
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
void parse_gemini_line(std::string_view line, const std::filesystem::path& path, State& state,
                       records::Sink& sink);
// One line of a Qwen Code session; lines are independent of each other.
void parse_qwen_line(std::string_view line, const std::filesystem::path& path, records::Sink& sink);

// The file name without its last extension, or "" when it is not UTF-8: the
// session id of a log that names none. Shared with the Copilot parsers.
inline std::string file_stem(const std::filesystem::path& path) {
    std::string stem = path.stem().native();
    if (!simdjson::validate_utf8(stem.data(), stem.size())) stem.clear();
    return stem;
}

// Parses one JSON document like `json::Parser::parse`, except that a number
// too large for the DOM parser (an integer beyond 64 bits, a float beyond the
// double range: it would refuse the whole document) reads as the float 0.0,
// so that it counts as 0 like any other count out of range. `scratch` holds
// the rewritten copy while it is needed. Shared with the Copilot parsers.
std::optional<json::element> parse_lenient(json::Parser& parser, std::string_view bytes, std::string& scratch);

namespace detail {

// Copies `in` to `out` with every number literal the DOM parser refuses for
// its size (an integer below INT64_MIN or above UINT64_MAX, a float beyond
// the double range) replaced by "0.0"; false, with `out` left unspecified,
// when there is none.
inline bool widen_big_integers(std::string_view in, std::string& out) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    out.clear();
    size_t copied = 0;
    size_t i = 0;
    bool changed = false;
    while (i < in.size()) {
        const char c = in[i];
        if (c == '"') {
            for (++i; i < in.size() && in[i] != '"'; ++i)
                if (in[i] == '\\') ++i;
            ++i;
            continue;
        }
        if (c != '-' && !digit(c)) {
            ++i;
            continue;
        }
        const size_t start = i;
        if (c == '-') ++i;
        const size_t digits_from = i;
        while (i < in.size() && digit(in[i])) ++i;
        const size_t digits_to = i;
        const bool integer = !(i < in.size() && (in[i] == '.' || in[i] == 'e' || in[i] == 'E'));
        while (i < in.size() && (digit(in[i]) || in[i] == '.' || in[i] == 'e' || in[i] == 'E' || in[i] == '+' ||
                                 in[i] == '-'))
            ++i;
        if (digits_to == digits_from) continue;
        bool fits;
        if (!integer) {
            double v;
            fits = std::from_chars(in.data() + start, in.data() + i, v).ec != std::errc::result_out_of_range;
        } else if (c == '-') {
            int64_t v;
            fits = std::from_chars(in.data() + start, in.data() + digits_to, v).ec == std::errc();
        } else {
            uint64_t v;
            fits = std::from_chars(in.data() + start, in.data() + digits_to, v).ec == std::errc();
        }
        if (fits) continue;
        const size_t end = integer ? digits_to : i;
        out.append(in.substr(copied, start - copied));
        out.append("0.0");
        copied = end;
        changed = true;
    }
    if (changed) out.append(in.substr(copied));
    return changed;
}

}  // namespace detail

inline std::optional<json::element> parse_lenient(json::Parser& parser, std::string_view bytes,
                                                  std::string& scratch) {
    if (auto root = parser.parse(bytes)) return root;
    if (!detail::widen_big_integers(bytes, scratch)) return std::nullopt;
    return parser.parse(scratch);
}

}  // namespace ambrel::gemini
