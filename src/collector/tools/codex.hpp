// Codex rollout logs: one JSON event per line, plain or zstd-compressed.
//
// `parse_line` turns each complete line of one rollout, in file order, into
// usage records, session facts, captured content, AI-written line hashes and
// pull-request links of the file's `records::Sink`. What a later line needs
// from earlier ones lives in `State`, which the scan stores as JSON beside
// the file's read position and hands back with the next lines. The parser
// never fails; lines it cannot read are skipped. Any thread may call it; each
// thread reuses its own scratch JSON parsers, which carry nothing between
// calls.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "collector/records/records.hpp"
#include "common/json.hpp"
#include "collector/tools/adapter.hpp"

namespace ambrel::codex {

// Lines: a plain rollout ("rollout-*.jsonl"); ZstdLines: a compressed one
// ("rollout-*.jsonl.zst"); None: anything else (also a name that is not UTF-8).
FileKind rollout_kind(const std::filesystem::path& path);

// A tool call waiting for its output.
struct Pending {
    std::string tool;
    bool creates_pr = false;
    bool operator==(const Pending&) const = default;
};

// The pending map is emptied before an insert once it holds this many calls.
inline constexpr size_t kMaxPending = 2000;

struct State {
    std::optional<std::string> session;                   // id from the file's session header
    bool rejected = false;                                // the first readable line was no header
    std::string model;                                    // of the latest turn context
    std::string tier;                                     // a tier word; "standard" after the header
    std::string route;                                    // a route word from the header
    std::optional<std::array<int64_t, 5>> last_total;     // input, cached, output, reasoning, total
    int64_t ordinal = 0;                                  // token-count events taken so far
    std::map<std::string, Pending, std::less<>> pending;  // call id -> call

    // Compact JSON, keys in the order "session", "rejected", "model", "tier",
    // "route", "last_total", "ordinal", "pending"; pending sorted by call id.
    std::string to_json() const;
    // The state written by `to_json`; the initial state for any text that
    // does not decode (the empty text included).
    static State from_json(std::string_view text);

    bool operator==(const State&) const = default;
};

// Feeds one line (without its line end) of the file the state belongs to. A
// `padded` line is followed in memory by at least reader::kLinePadding
// readable bytes, as the reader hands lines over: it is parsed where it lies.
void parse_line(std::string_view line, State& state, records::Sink& sink, bool padded = false);

// The five counts of a token-usage value of a "token_count" event (its
// "last_token_usage" or "total_token_usage"): input, cached input, output,
// reasoning and total, read as the parser reads them (an object of counts,
// each 0 when absent, or an array in that order); none when malformed. The
// parser counts an event whose total equals the previous event's once.
std::optional<std::array<int64_t, 5>> token_counts(const json::element& value);

// The key of a session's usage record of the n-th token count the parser
// counts (n from 1): "<session>:" and n with at least nine digits.
std::string record_key(std::string_view session, int64_t ordinal);

// The fixed words the parser derives from the log's free text.
std::string_view tier_of(std::string_view service_tier);
std::string_view route_of(std::optional<std::string_view> model_provider);
std::string_view entrypoint_of(std::string_view originator);
// The lines an apply-patch text adds, each followed by a line feed.
std::string patch_added(std::string_view patch);

}  // namespace ambrel::codex
