// A session's transcript rebuilt from its Claude Code or Codex log: the
// turns in file order (user, assistant, system, tool calls and results) with
// the token usage and cost of each assistant step.
//
// A step's usage is not read from the log line but taken from the store's
// records of the session (store::owned_records): the line names its record
// by the key the collector gave it, and each record the session owns shows
// on exactly one step, so the steps add up to the session's usage rows and
// their costs to its cost. A line whose key the session does not own (a
// copy of another session's line, a response without a model, a line not
// yet scanned) shows no usage.
//
// Every text a turn carries has the content capture's secrets redacted
// before it is cut, so nothing leaves here that the capture would not send.
// The answer is bounded: at most kMaxTurns turns of at most kMaxText bytes
// of text (plus "…") each. Nothing is kept between calls; any thread may
// call these with its own arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/insights/prices.hpp"
#include "collector/store.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace ambrel::transcript {

inline constexpr size_t kMaxTurns = 2000;
inline constexpr size_t kMaxText = 20'480;
inline constexpr size_t kMaxSummary = 300;  // characters of a tool call's summary

struct Tokens {
    uint64_t input = 0;
    uint64_t output = 0;
    uint64_t cache_read = 0;
    uint64_t cache_write = 0;  // 5-minute and 1-hour cache writes
};

// One step of a transcript. A "thinking" turn (empty text, with the model)
// stands for a response that showed nothing else, only thinking or
// reasoning, and carries that response's usage.
struct Turn {
    std::optional<int64_t> at;  // epoch ms of the log line it came from
    std::string_view kind;      // "system", "user", "assistant", "thinking", "tool_call" or "tool_result"
    std::string text;
    std::optional<std::string> model;      // assistant and tool-call turns, when known and not empty
    std::optional<std::string> tool_name;  // the called tool (of a result: when its call was seen)
    std::optional<Tokens> tokens;          // set once usage is attached
    std::optional<double> cost_usd;        // unrounded; none without a price
};

struct Trace {
    std::vector<Turn> turns;      // in file order
    bool truncated = false;       // some text was cut or some turns were left out
    bool turns_left_out = false;  // the turns end before the log does (its rest was not read)
};

// Cuts `text` to at most `n` bytes on a character boundary and appends "…";
// false (and nothing changed) when it already fits.
bool cap(std::string& text, size_t n);

// A tool result as text: null is empty, a string itself, an array the texts
// of its "text" elements and "[image]" for its "image" elements joined by
// line feeds; anything else its compact JSON.
std::string result_text(const json::element& value);

// One line of at most kMaxSummary characters for a tool call's input: the
// first text of "command", "cmd", "file_path", "path", "pattern", "url",
// "query", "description" or "prompt" (an array of texts joined by spaces),
// else the compact JSON. A text input is read as JSON first; when it is not
// JSON it is summarised as it is. Secrets are redacted.
std::string tool_summary(const json::element& input);

// The transcript of the log at `path` of the "claude_code" or "codex"
// session `session_id`, its steps' usage taken from `records` (the session's
// owned records by key) and priced with `card` under each record's model;
// any other tool has an empty one. Lines that are not JSON objects or lack
// what a rule needs are passed over; a read error ends the transcript where
// it is. Fails only when the file cannot be opened: "This session's file
// couldn't be read.".
//
// Claude Code: an assistant line's key is its message id, ":" and its
// request id (empty when it has none). The first turn made by a line of a
// key takes the key's record; a response whose lines make no turn gets a
// "thinking" turn for it when a line of another response, or of the user
// or system, follows (or the log ends).
//
// Codex: the n-th token count that the collector counts (a readable last
// usage, a readable time, a total other than the previous one's) has the
// key codex::record_key(session, n). Codex writes a response's items and
// then its token count, but 0.63 wrote the token count first. The log's
// first count that carries a record decides: when neither a step nor a
// reasoning item came since the user's last message, the counts come first.
// After its items, a count goes on the latest step since the previous count
// (or the user's message), else on a "thinking" turn; before them, it waits
// for the next step, and goes on a "thinking" turn when another count, a
// user message or the log's end comes first.
Result<Trace> trace(std::string_view tool, std::string_view session_id, const std::filesystem::path& path,
                    const prices::PriceCard& card, const store::OwnedRecords& records);

// Appends a turn as a JSON object with the keys "at", "kind", "text",
// "model", "tool_name", "tokens" and "cost_usd", in that order.
void write_turn(std::string& out, const Turn& turn);

}  // namespace ambrel::transcript
