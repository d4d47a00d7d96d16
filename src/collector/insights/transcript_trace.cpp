/*
 * Rebuilds a session's conversation as a list of turns from its log and puts the stored usage
 * records on those turns as tokens and cost. `trace` skips lines by a raw text test, parses the
 * rest and passes them in log order to a `Builder`, which remembers what later lines need: tool
 * names by call id, usage waiting for a turn, the keys of records already shown. Usage may stand
 * on another line than the step it belongs to, so `finish` must run before `take` to place what
 * still waits. Text is redacted before it is shortened, and `write_turn` writes one turn as JSON.
 */
#include "collector/insights/transcript_trace.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "collector/insights/transcript.hpp"
#include "collector/records/records.hpp"
#include "collector/records/redact.hpp"
#include "collector/tools/codex.hpp"
#include "common/counters.hpp"
#include "common/text.hpp"

namespace ambrel::transcript {

namespace {

using simdjson::dom::element_type;

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

using json::is_object;
bool blank(std::string_view text) { return text::trim(text).empty(); }

std::string redacted(std::string_view text) { return redact::redact(text).text; }

std::string compact(const json::element& value) { return simdjson::to_string(value); }

// A record's count as a turn shows it (records are never negative).
uint64_t shown_count(int64_t n) { return static_cast<uint64_t>(std::max<int64_t>(n, 0)); }

uint64_t saturating_add(uint64_t a, uint64_t b) {
    // An overflow gives the largest value rather than wrapping round to a small one.
    uint64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

// Whether a raw line holds `"type":"<one of the words>"`: the lines worth
// parsing. Other lines are never parsed as JSON.
bool wanted(std::string_view line, std::initializer_list<std::string_view> words) {
    constexpr std::string_view kType = "\"type\":\"";
    // Each occurrence is tried, since a nested object's type may come before the line's own. The
    // test is coarse: a nested match passes too, and the builder then goes by the top-level type.
    // Checking the closing quote keeps "user" from matching "user_message".
    for (size_t at = line.find(kType); at != std::string_view::npos; at = line.find(kType, at + 1)) {
        const std::string_view rest = line.substr(at + kType.size());
        for (std::string_view word : words)
            if (rest.size() > word.size() && rest.starts_with(word) && rest[word.size()] == '"') return true;
    }
    return false;
}

using store::OwnedRecord;

// The trace being built, with what later lines need of earlier ones.
class Builder {
public:
    // The tool and session id are kept as views, the card and records as references, so the
    // caller's objects must outlive the builder.
    Builder(std::string_view tool, std::string_view session_id, const prices::PriceCard& card,
            const store::OwnedRecords& records)
        : tool_(tool), session_id_(session_id), card_(card), records_(records) {}

    // Moves the trace out and leaves the builder spent, so it has to be the last call.
    Trace take() { return std::move(trace_); }
    bool full() const { return trace_.turns.size() >= kMaxTurns; }
    // The log goes on past the last turn kept.
    void set_left_out() { trace_.truncated = trace_.turns_left_out = true; }

    void claude_line(const json::element& line, std::optional<int64_t> at);
    void codex_line(const json::element& line, std::optional<int64_t> at);
    // At the end of the log: the usage still waiting for a step.
    void finish();

private:
    // A record with the time of the line that named it, waiting for a step.
    struct Waiting {
        std::string key;            // the record's key
        const OwnedRecord* record;  // none: a Codex count the session does not own
        std::optional<int64_t> at;
    };
    // Where Codex writes a response's token count relative to the response's items. The first
    // count that has a record settles it for the rest of the log.
    enum class Order { Unknown, CountAfterItems, CountBeforeItems };

    // Appends a turn (text redacted, then cut); none when the trace is full.
    std::optional<size_t> push(std::optional<int64_t> at, std::string_view kind, std::string_view text,
                               std::optional<std::string_view> model = std::nullopt,
                               std::optional<std::string_view> tool_name = std::nullopt);
    void add_usage(size_t turn, const OwnedRecord& record);
    // A "thinking" turn carrying a response's usage.
    void thinking(const Waiting& waiting);
    // The record of a key, unless a step has shown it already.
    const OwnedRecord* unshown(const std::string& key) const;
    std::optional<std::string_view> tool_name_of(const std::optional<std::string_view>& call_id) const;

    void claude_flush();
    void codex_step(std::optional<int64_t> at, std::string_view kind, std::string_view text,
                    std::optional<std::string_view> tool_name = std::nullopt);
    void codex_count(const json::element& line, const json::element& payload, std::optional<int64_t> at);
    void codex_flush();

    std::string_view tool_;
    std::string_view session_id_;
    const prices::PriceCard& card_;
    const store::OwnedRecords& records_;
    Trace trace_;
    std::unordered_set<std::string> shown_;                    // keys whose record a step shows
    std::unordered_map<std::string, std::string> tool_names_;  // call id -> tool name
    // Claude Code: a response whose lines made no turn yet.
    std::optional<Waiting> claude_waiting_;
    // Codex
    std::optional<std::string> model_;                   // of the latest turn context
    std::optional<std::array<int64_t, 5>> codex_total_;  // the latest total usage
    int64_t ordinal_ = 0;                                // token counts counted so far
    Order order_ = Order::Unknown;
    bool response_seen_ = false;         // a step or reasoning since the user's last message
    std::optional<size_t> latest_step_;  // the latest step since the previous count or message
    std::optional<Waiting> codex_held_;  // a count written before its response's items
};

std::optional<size_t> Builder::push(std::optional<int64_t> at, std::string_view kind, std::string_view text,
                                    std::optional<std::string_view> model, std::optional<std::string_view> tool_name) {
    // Checked before anything is built, so a refused turn changes only the two flags. Callers must
    // be ready to get no index.
    if (full()) {
        set_left_out();
        return std::nullopt;
    }
    Turn turn;
    turn.at = at;
    turn.kind = kind;
    // Redaction has to see the whole text: cutting first could leave part of a secret in a form
    // that is no longer recognised.
    turn.text = redacted(text);
    if (cap(turn.text, kMaxText)) trace_.truncated = true;
    if (model && !model->empty()) turn.model = redacted(*model);
    if (tool_name) turn.tool_name = redacted(*tool_name);
    trace_.turns.push_back(std::move(turn));
    // An index rather than a pointer, which would dangle once the vector grows.
    return trace_.turns.size() - 1;
}

void Builder::add_usage(size_t index, const OwnedRecord& r) {
    Turn& turn = trace_.turns[index];
    // The two kinds of cache write are shown as one number but priced apart. With 1,000
    // five-minute and 500 one-hour writes the turn shows 1,500; for provider "anthropic" at 3
    // dollars for input and 3.75 for cache writes they cost (500 * 3 * 2 + 1,000 * 3.75) /
    // 1,000,000 = 0.00675 dollars.
    turn.tokens = Tokens{shown_count(r.input), shown_count(r.output), shown_count(r.cache_read),
                         saturating_add(shown_count(r.cw5), shown_count(r.cw1h))};
    // The record's own model sets the price, not the model named on the turn. Without a known
    // price the cost stays absent while the tokens are still shown.
    turn.cost_usd = card_.cost(tool_, r.model, prices::Usage{r.input, r.output, r.cache_read, r.cw5, r.cw1h});
}

void Builder::thinking(const Waiting& waiting) {
    // A Codex count that the session does not own has no usage to show, so it makes no turn.
    if (!waiting.record) return;
    if (const auto index = push(waiting.at, "thinking", "", waiting.record->model)) add_usage(*index, *waiting.record);
}

const OwnedRecord* Builder::unshown(const std::string& key) const {
    const auto it = records_.find(key);
    if (it == records_.end() || shown_.contains(key)) return nullptr;
    // The pointer refers into the borrowed records, not into the builder, which is why a `Waiting`
    // can hold it from one line to the next.
    return &it->second;
}

std::optional<std::string_view> Builder::tool_name_of(const std::optional<std::string_view>& call_id) const {
    if (!call_id) return std::nullopt;
    auto it = tool_names_.find(std::string(*call_id));
    if (it == tool_names_.end()) return std::nullopt;
    // A view into the map, to be used before the same call id is stored again; `push` makes its
    // own copy.
    return std::string_view(it->second);
}

void Builder::finish() {
    // Both can run for either tool, since the slot of the tool not being read is never filled.
    claude_flush();
    codex_flush();
}

// ---- Claude Code ----------------------------------------------------------------

// A response whose lines made no turn: a "thinking" step of its own.
void Builder::claude_flush() {
    if (!claude_waiting_) return;
    // Marking the key here means that a later line of the same response still gets its turns, but
    // without a second showing of the usage.
    shown_.insert(claude_waiting_->key);
    thinking(*claude_waiting_);
    claude_waiting_.reset();
}

// Several assistant lines can belong to one response, told by the record key, and its usage goes
// on one turn. Take three lines with one key, holding thinking, text and a tool call: the first
// leaves a waiting entry, the second makes a turn that takes the usage and clears the entry, and
// the third makes a turn without usage because the key is now shown.
void Builder::claude_line(const json::element& line, std::optional<int64_t> at) {
    const auto type = json::get_str(line, "type");
    if (!type) return;
    if (*type == "user") {
        // Done before the user's own turns are pushed, so the waiting response stays ahead of
        // them. It also comes before the meta test: a meta line ends the response too.
        claude_flush();
        if (json::is_true(json::get(line, "isMeta"))) return;
        const auto message = json::get(line, "message");
        if (!message || !is_object(*message)) return;
        const auto content = json::get(*message, "content");
        if (!content) return;
        if (const auto text = json::str(*content)) {
            if (!blank(*text)) push(at, "user", *text);
            return;
        }
        json::array blocks;
        if (content->get_array().get(blocks) != simdjson::SUCCESS) return;
        for (json::element block : blocks) {
            if (!is_object(block)) continue;
            const auto block_type = json::get_str(block, "type");
            if (!block_type) continue;
            if (*block_type == "tool_result") {
                // The name was stored by the tool_use block with this id. A result whose call was
                // not seen gets no name.
                const auto name = tool_name_of(json::get_str(block, "tool_use_id"));
                const auto result = json::get(block, "content");
                // A result without content still gets its turn, with an empty text.
                push(at, "tool_result", result ? result_text(*result) : std::string(), std::nullopt, name);
            } else if (*block_type == "image") {
                push(at, "user", "[image]");
            } else if (*block_type == "text") {
                const std::string_view text = json::get_str(block, "text").value_or("");
                if (!blank(text)) push(at, "user", text);
            }
        }
    } else if (*type == "system") {
        claude_flush();
        // Text content is preferred whenever it is present. If it is blank the line makes no turn,
        // even with the subtype tested below.
        if (const auto content = json::get_str(line, "content")) {
            if (!blank(*content)) push(at, "system", *content);
        } else if (json::get_str(line, "subtype") == std::optional<std::string_view>("compact_boundary")) {
            push(at, "system", "Conversation compacted");
        }
    } else if (*type == "assistant") {
        const auto message = json::get(line, "message");
        if (!message || !is_object(*message)) return;
        // The record key the collector gives the line.
        std::optional<std::string> key;
        // The message id and request id joined by a colon, as in "msg_1:req_2"; a missing request
        // id leaves "msg_1:". Without a message id there is no key, and the line's turns carry no
        // usage.
        if (const auto id = json::get_str(*message, "id")) {
            key.emplace(*id);
            key->push_back(':');
            key->append(json::get_str(line, "requestId").value_or(""));
        }
        // Another key, or none, means that the waiting response is over. It is flushed before this
        // line's turns are pushed, which keeps the turns in log order.
        if (claude_waiting_ && key != claude_waiting_->key) claude_flush();
        const std::string_view model = json::get_str(*message, "model").value_or("");
        std::optional<size_t> first_turn;
        json::array blocks;
        const auto content = json::get(*message, "content");
        if (content && content->get_array().get(blocks) == simdjson::SUCCESS) {
            for (json::element block : blocks) {
                if (!is_object(block)) continue;
                const auto block_type = json::get_str(block, "type");
                // Stays empty for other block types, for blank text and when the trace is full, so
                // `first_turn` is the first block that really made a turn.
                std::optional<size_t> pushed;
                if (block_type == std::optional<std::string_view>("text")) {
                    const std::string_view text = json::get_str(block, "text").value_or("");
                    if (!blank(text)) pushed = push(at, "assistant", text, model);
                } else if (block_type == std::optional<std::string_view>("tool_use")) {
                    const std::string_view name = json::get_str(block, "name").value_or("tool");
                    if (const auto id = json::get_str(block, "id"))
                        tool_names_.insert_or_assign(std::string(*id), std::string(name));
                    const auto input = json::get(block, "input");
                    const std::string summary = input ? tool_summary(*input) : one_line("null", kMaxSummary);
                    pushed = push(at, "tool_call", summary, model, name);
                }
                if (!first_turn) first_turn = pushed;
            }
        }
        if (!key) return;
        // None when the records lack this key or an earlier turn has shown it; either way there is
        // nothing to add or to wait for.
        const OwnedRecord* record = unshown(*key);
        if (!record) return;
        if (first_turn) {
            // The response's first turn shows its record; its later lines add nothing.
            add_usage(*first_turn, *record);
            shown_.insert(*key);
            // An entry still waiting here has this same key, since one with a different key was
            // flushed above.
            claude_waiting_.reset();
        } else if (!claude_waiting_) {
            // Only the first line without a turn fills the slot, so a "thinking" turn made from it
            // carries that line's time. `record` points into the records, so moving the key does
            // not affect it.
            claude_waiting_ = Waiting{std::move(*key), record, at};
        }
    }
}

// ---- Codex -----------------------------------------------------------------------

// An assistant or tool-call turn: a step of a response.
void Builder::codex_step(std::optional<int64_t> at, std::string_view kind, std::string_view text,
                         std::optional<std::string_view> tool_name) {
    response_seen_ = true;
    const auto index = push(at, kind, text, model_, tool_name);
    if (!index) return;
    latest_step_ = index;
    // When counts come first, the first step after a count takes its usage and empties the slot,
    // so the response's later steps show none. A held count without a record is simply dropped.
    if (order_ == Order::CountBeforeItems && codex_held_) {
        if (codex_held_->record) add_usage(*index, *codex_held_->record);
        codex_held_.reset();
    }
}

// A count held for a response that showed no step: a "thinking" turn.
void Builder::codex_flush() {
    if (!codex_held_) return;
    thinking(*codex_held_);
    codex_held_.reset();
}

// Puts the usage of one token count on a turn. Say the first count with a record follows a user
// message, an assistant text and a tool call: the order becomes CountAfterItems and the usage goes
// on the tool call, the latest step. If that count follows the user message directly, the order is
// CountBeforeItems and the usage is held for the next step.
void Builder::codex_count(const json::element& line, const json::element& payload, std::optional<int64_t> at) {
    // Numbered as the collector numbers the session's records: a count needs
    // a readable time and last usage, and one whose total is the previous
    // count's (Codex writes some counts twice, the copy after the tool
    // outputs) is the same request. The total is looked at only for a count
    // whose last usage reads.
    const auto time = json::get_str(line, "timestamp");
    if (!time || !records::norm_ts(*time)) return;
    const auto info = json::get(payload, "info");
    if (!info || !is_object(*info)) return;
    const auto last = json::get(*info, "last_token_usage");
    if (!last || !codex::token_counts(*last)) return;
    // A count without a readable total cannot be compared, so it is numbered like a new one and
    // leaves the remembered total as it was.
    if (const auto total = json::get(*info, "total_token_usage")) {
        if (const auto counts = codex::token_counts(*total)) {
            if (codex_total_ == counts) return;
            codex_total_ = counts;
        }
    }
    // The number goes up for counts without a record too. Otherwise the keys after such a count
    // would point at the wrong records.
    ordinal_ = sat_add(ordinal_, int64_t{1});
    const std::string key = codex::record_key(session_id_, ordinal_);
    Waiting count{key, unshown(key), at};
    if (count.record) shown_.insert(key);
    if (order_ == Order::Unknown && count.record)
        order_ = response_seen_ ? Order::CountAfterItems : Order::CountBeforeItems;
    if (order_ == Order::CountBeforeItems) {
        // A count still held at this point belongs to a response that showed no step. Its
        // "thinking" turn is made first, and then the slot is free for the new count.
        codex_flush();
        codex_held_ = std::move(count);
    } else if (count.record) {
        // There may be no step since the previous count, for example after reasoning alone; the
        // usage then gets a turn of its own instead of replacing what an earlier step shows.
        if (latest_step_) add_usage(*latest_step_, *count.record);
        else thinking(count);
    }
    // Cleared for a count without a record as well, so that the next count cannot put its usage on
    // a step from before this one.
    latest_step_.reset();
}

void Builder::codex_line(const json::element& line, std::optional<int64_t> at) {
    const auto type = json::get_str(line, "type");
    const auto payload = json::get(line, "payload");
    if (!type || !payload) return;
    const bool payload_object = is_object(*payload);
    // A payload that is not an object gets an empty type, which none of the comparisons below
    // match.
    const std::string_view payload_type = payload_object ? json::get_str(*payload, "type").value_or("") : "";
    if (*type == "turn_context") {
        if (!payload_object) return;
        // Applies to the steps that follow until another context names a model.
        if (const auto model = json::get_str(*payload, "model")) model_ = std::string(*model);
    } else if (*type == "event_msg") {
        if (payload_type == "token_count") {
            codex_count(line, *payload, at);
        } else if (payload_type == "user_message") {
            // A new prompt: the previous response is over.
            response_seen_ = false;
            latest_step_.reset();
            // Flushed before the user's turn is pushed, so the turn of the previous response stays
            // ahead of the new prompt.
            codex_flush();
            const auto message = json::get_str(*payload, "message");
            if (message && !blank(*message)) push(at, "user", *message);
        } else if (payload_type == "agent_message") {
            // Assistant text is taken from this event alone: a response item of a type not tested
            // below makes no turn.
            const auto message = json::get_str(*payload, "message");
            if (message && !blank(*message)) codex_step(at, "assistant", *message);
        }
    } else if (*type == "response_item") {
        if (payload_type == "reasoning") {
            // Reasoning makes no turn, but it tells `codex_count` that items of the response came
            // before its count.
            response_seen_ = true;
        } else if (payload_type == "function_call" || payload_type == "custom_tool_call" ||
                   payload_type == "local_shell_call") {
            const std::string_view fallback = payload_type == "local_shell_call" ? "shell" : "tool";
            const std::string_view name = json::get_str(*payload, "name").value_or(fallback);
            if (const auto call_id = json::get_str(*payload, "call_id"))
                tool_names_.insert_or_assign(std::string(*call_id), std::string(name));
            std::optional<json::element> input;
            // Calls carry their input under different names. The first one found in this order is
            // used, and with none of them the summary is "null".
            for (const char* key : {"arguments", "input", "action"})
                if ((input = json::get(*payload, key))) break;
            const std::string summary = input ? tool_summary(*input) : one_line("null", kMaxSummary);
            codex_step(at, "tool_call", summary, name);
        } else if (payload_type == "function_call_output" || payload_type == "custom_tool_call_output") {
            const auto name = tool_name_of(json::get_str(*payload, "call_id"));
            const auto output = json::get(*payload, "output");
            std::string text;
            bool inner = false;
            if (output) {
                if (const auto raw = json::str(*output)) {
                    // The output text may itself be a JSON object with an "output" string:
                    // {"output":"ok","metadata":{}} is shown as "ok". The member is copied within
                    // the callback, while the parsed document is still there. Any other text is
                    // shown as it stands.
                    json::with_document(*raw, [&](const json::element& parsed) {
                        if (!is_object(parsed)) return;
                        if (const auto member = json::get_str(parsed, "output")) {
                            text = *member;
                            inner = true;
                        }
                    });
                }
                if (!inner) text = result_text(*output);
            }
            // Pushed directly and not through `codex_step`, because a result is not a step: it
            // takes no held usage, and a count that follows it still goes to the call.
            push(at, "tool_result", text, std::nullopt, name);
        }
    }
}

}  // namespace

// Keeps at most `n` bytes and then adds the 3-byte ellipsis, so a cut text can be up to n + 3
// bytes long. The cut moves back to the start of a character: with n = 4, "abc€" has its fifth
// byte inside the euro sign, so the cut falls to 3 and the result is "abc…".
bool cap(std::string& text, size_t n) {
    if (text.size() <= n) return false;
    size_t cut = n;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += kEllipsis;
    return true;
}

// Turns a tool result of any JSON type into text. Array items that are neither text nor images are
// left out without a blank line in their place, so a text "a", an image and a text "b" give "a",
// "[image]" and "b" on three lines. Objects, numbers and booleans come out as compact JSON.
std::string result_text(const json::element& value) {
    switch (value.type()) {
        case element_type::NULL_VALUE: return {};
        case element_type::STRING: return std::string(*json::str(value));
        case element_type::ARRAY: {
            std::string out;
            bool first = true;
            for (json::element item : json::array(value)) {
                if (!is_object(item)) continue;
                const auto type = json::get_str(item, "type");
                std::optional<std::string_view> fragment;
                if (type == std::optional<std::string_view>("text")) fragment = json::get_str(item, "text");
                else if (type == std::optional<std::string_view>("image")) fragment = "[image]";
                if (!fragment) continue;
                if (!first) out += '\n';
                first = false;
                out += *fragment;
            }
            return out;
        }
        default: return compact(value);
    }
}

namespace {

// The order of the keys is their preference, not the order in the input:
// {"description":"List","command":"ls"} gives "ls". An array is joined from its strings, so
// {"command":["bash","-lc","ls"]} gives "bash -lc ls". A member that is neither a string nor an
// array with a string in it is passed over for the next key.
std::string summary_of(const json::element& value) {
    if (is_object(value)) {
        for (const char* key :
             {"command", "cmd", "file_path", "path", "pattern", "url", "query", "description", "prompt"}) {
            const auto member = json::get(value, key);
            if (!member) continue;
            if (const auto text = json::str(*member)) return one_line(redacted(*text), kMaxSummary);
            json::array items;
            if (member->get_array().get(items) != simdjson::SUCCESS) continue;
            std::string joined;
            bool any = false;
            for (json::element item : items) {
                const auto text = json::str(item);
                if (!text) continue;
                if (any) joined += ' ';
                joined += *text;
                any = true;
            }
            if (any) return one_line(redacted(joined), kMaxSummary);
        }
    }
    // Reached when the value is not an object or none of the keys gave a text; the whole value is
    // then shown as JSON.
    return one_line(redacted(compact(value)), kMaxSummary);
}

}  // namespace

// Input given as a string is first tried as JSON, so the text {"cmd":"ls"} is summarised as "ls"
// just like the object itself. A string that does not parse is shown as it is, redacted and put on
// one line.
std::string tool_summary(const json::element& input) {
    const auto text = json::str(input);
    if (!text) return summary_of(input);
    std::string summary;
    const bool parsed = json::with_document(*text, [&](const json::element& value) { summary = summary_of(value); });
    if (!parsed) return one_line(redacted(*text), kMaxSummary);
    return summary;
}

Result<Trace> trace(std::string_view tool, std::string_view session_id, const std::filesystem::path& path,
                    const prices::PriceCard& card, const store::OwnedRecords& records) {
    const bool claude = tool == "claude_code";
    // Another tool gives an empty trace, not an error, and its file is not opened.
    if (!claude && tool != "codex") return Trace{};
    auto lines = Lines::open(path);
    // The kind of the error is passed on, but its text is replaced by a fixed sentence.
    if (!lines.ok()) return err(lines.error().kind, "This session's file couldn't be read.");
    Builder builder(tool, session_id, card, records);
    json::Parser parser;
    while (const auto line = lines->next()) {
        // Tested before the line is looked at, so any line after the last turn that fits marks the
        // trace as cut, even one that would make no turn.
        if (builder.full()) {
            builder.set_left_out();
            break;
        }
        const bool worth = claude ? wanted(*line, {"user", "assistant", "system"})
                                  : wanted(*line, {"turn_context", "event_msg", "response_item"});
        if (!worth) continue;
        // The parser is used again for the next line, so the builder keeps strings of its own and
        // no views into this document. A line that does not parse is skipped and reading goes on.
        const auto root = parser.parse(*line);
        if (!root || !is_object(*root)) continue;
        const auto at = timestamp_ms(*root);
        if (claude) builder.claude_line(*root, at);
        else builder.codex_line(*root, at);
    }
    // Can add one more turn, for a response whose usage was still waiting when the lines ended.
    builder.finish();
    parser.release_if_large();
    return builder.take();
}

void write_turn(std::string& out, const Turn& turn) {
    json::ObjectWriter object(out);
    std::string& at = object.key("at");
    // `key` returns the text to append the value to, so the value must be written before the next
    // key. Absent fields are written as null rather than left out, which gives each turn the same
    // keys.
    at += turn.at ? std::to_string(*turn.at) : "null";
    object.text("kind", turn.kind);
    object.text("text", turn.text);
    auto optional_text = [&](std::string_view key, const std::optional<std::string>& value) {
        std::string& slot = object.key(key);
        if (value) json::write_string(slot, *value);
        else slot += "null";
    };
    optional_text("model", turn.model);
    optional_text("tool_name", turn.tool_name);
    std::string& tokens = object.key("tokens");
    if (turn.tokens) {
        // This inner writer goes out of scope with the block, before the outer object gets its
        // next key.
        json::ObjectWriter counts(tokens);
        counts.count("input", turn.tokens->input);
        counts.count("output", turn.tokens->output);
        counts.count("cache_read", turn.tokens->cache_read);
        counts.count("cache_write", turn.tokens->cache_write);
    } else {
        tokens += "null";
    }
    prices::write_cost(object.key("cost_usd"), turn.cost_usd);
}

}  // namespace ambrel::transcript
