/*
 * Reads rollout logs one line at a time, turning them into session facts, token records, captured
 * content, added patch text and pull-request links in the sink. The first line that parses as JSON
 * must be a session header; it names the session in `State`, and otherwise the file is rejected.
 * Later lines are sorted by kind before their time is read, then handled by one method of `Line`.
 * `State` carries the model, tier, route, last running total, event number and open tool calls
 * from line to line, so lines must come in file order. Its JSON form lets reading resume where it
 * stopped.
 */
#include "collector/tools/codex.hpp"

#include <simdjson.h>

#include <algorithm>
#include <charconv>

#include "common/counters.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace ambrel::codex {
namespace {

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// The position here is the position everywhere: in the five-number arrays of `token_usage`, in the
// saved "last_total", and in the names `token_count` unpacks. Reordering the keys would make an
// older saved total mean something else.
constexpr std::string_view kUsageKeys[5] = {"input_tokens", "cached_input_tokens", "output_tokens",
                                            "reasoning_output_tokens", "total_tokens"};

// Per-thread scratch: the line's document and a second one for the strings
// inside it (tool arguments, tool output) that are JSON themselves.
struct Scratch {
    json::Parser line;
    // `tool_call` and `output_of` parse with this one while `payload` still points into the
    // document of `line`. Parsing the inner text with `line` would invalidate the payload that is
    // being read.
    json::Parser inner;
};

// The views and elements a parser hands out last only until that parser's next parse, so what has
// to outlive the line is copied into strings, as in `State` and `Pending`.
Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

// The last member named `key` (a repeated key: the last one wins).
std::optional<element> member(const object& o, std::string_view key) {
    // A member whose value is JSON null is still found. Callers for whom null means absent test
    // for it themselves, as `tool_call` and `decode_state` do.
    std::optional<element> found;
    for (auto field : o)
        if (field.key == key) found = field.value;
    return found;
}

// An absent element and one of another type both give none. Lookups can therefore be nested,
// `member(as_object(member(...)))`, and a missing step anywhere makes the whole chain none.
std::optional<object> as_object(const std::optional<element>& e) {
    object o;
    if (!e || e->get_object().get(o) != simdjson::SUCCESS) return std::nullopt;
    return o;
}

std::optional<std::string_view> as_string(const std::optional<element>& e) {
    std::string_view s;
    if (!e || e->get_string().get(s) != simdjson::SUCCESS) return std::nullopt;
    return s;
}

std::optional<element> member(const std::optional<object>& o, std::string_view key) {
    return o ? member(*o, key) : std::nullopt;
}

std::optional<std::string_view> member_string(const std::optional<object>& o, std::string_view key) {
    return as_string(member(o, key));
}

// Turns an empty string into none, so that an empty id or parent counts as not given and the next
// candidate is tried.
std::optional<std::string_view> nonempty(std::optional<std::string_view> s) {
    if (s && s->empty()) return std::nullopt;
    return s;
}

// A token-usage value: an object of the five counts (each 0 when absent; a
// repeated count or a count that is no 64-bit integer spoils it) or an array
// of them in the same order.
std::optional<std::array<int64_t, 5>> token_usage(const std::optional<element>& e) {
    if (!e) return std::nullopt;
    std::array<int64_t, 5> v{};
    if (auto o = as_object(e)) {
        bool seen[5] = {};
        for (auto field : *o) {
            size_t k = 0;
            while (k < 5 && field.key != kUsageKeys[k]) ++k;
            // Unknown keys are passed over, so additional counts in the object do no harm. Only
            // the five known ones can spoil the value.
            if (k == 5) continue;
            if (seen[k] || field.value.type() != element_type::INT64) return std::nullopt;
            seen[k] = true;
            v[k] = int64_t(field.value);
        }
        return v;
    }
    array a;
    if (e->get_array().get(a) != simdjson::SUCCESS) return std::nullopt;
    // An array may be shorter than five, the rest staying 0: [10,2,3] gives 10, 2, 3, 0, 0. A
    // sixth item or a number such as 1.5 makes the whole value none.
    size_t k = 0;
    for (auto item : a) {
        if (k == 5 || item.type() != element_type::INT64) return std::nullopt;
        v[k++] = int64_t(item);
    }
    return v;
}

// When `s` is shorter than the prefix, `substr` returns just what there is, and the comparison
// fails without reading past the end.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// First non-empty of "forked_from_id", "parent_thread_id" and
// /source/subagent/thread_spawn/parent_thread_id.
std::optional<std::string_view> parent_of(const std::optional<object>& payload) {
    if (auto s = nonempty(member_string(payload, "forked_from_id"))) return s;
    if (auto s = nonempty(member_string(payload, "parent_thread_id"))) return s;
    // Each step may be missing or, as with a "source" that is a plain string, of another type; the
    // chain then ends in none.
    auto subagent = as_object(member(as_object(member(payload, "source")), "subagent"));
    return nonempty(member_string(as_object(member(subagent, "thread_spawn")), "parent_thread_id"));
}

// Tool-call arguments after decoding: nothing, a plain text, or a JSON value.
struct Args {
    // Text is a string that is not JSON, or that is a JSON string itself. Value covers everything
    // else that parsed. `text` and `value` point into one of the scratch documents and do not own
    // anything.
    enum class Kind { None, Text, Value } kind = Kind::None;
    std::string_view text;
    element value;
};

// The command line of a call, or the empty text when the arguments are not an object with one. An
// array is joined with single spaces and its non-string items are left out:
// {"command":["git","status"]} gives "git status". No quoting is added, so the result serves for
// searching, not for running.
std::string command_text(const Args& args) {
    if (args.kind != Args::Kind::Value) return {};
    auto o = as_object(args.value);
    if (!o) return {};
    auto cmd = member(*o, "command");
    // "cmd" is looked up only when there is no "command" member at all; a "command" of an unusable
    // type gives the empty text.
    if (!cmd) cmd = member(*o, "cmd");
    if (!cmd) return {};
    if (auto s = as_string(cmd)) return std::string(*s);
    array a;
    if (cmd->get_array().get(a) != simdjson::SUCCESS) return {};
    std::string out;
    bool first = true;
    for (auto item : a) {
        std::string_view s;
        if (item.get_string().get(s) != simdjson::SUCCESS) continue;
        if (!first) out.push_back(' ');
        out.append(s);
        first = false;
    }
    return out;
}

// A tool's output text: a view into a parsed document, or text joined here.
struct Output {
    std::optional<std::string_view> view;
    std::string joined;
    bool success = true;
    // Chosen on each call rather than stored as a view of `joined`, because such a view could
    // dangle once the `Output` is moved or copied.
    std::string_view text() const { return view ? *view : std::string_view(joined); }
};

// Accepts the output as a string or as an object with "content". The result may point into the
// document of `inner`, so it has to be used before that parser parses again. Success is assumed
// unless the output says otherwise.
Output output_of(const std::optional<element>& value, json::Parser& inner) {
    Output out;
    if (auto s = as_string(value)) {
        out.view = *s;
        // A string may wrap the real output: {"output":"done","metadata":{"exit_code":1}} gives
        // the text "done" and no success. A string that is not a JSON object stays the text as it
        // is.
        if (auto doc = as_object(inner.parse(*s))) {
            if (auto text = member_string(doc, "output")) out.view = *text;
            auto code = member(as_object(member(doc, "metadata")), "exit_code");
            if (code && code->type() == element_type::INT64 && int64_t(*code) != 0) out.success = false;
        }
        return out;
    }
    auto o = as_object(value);
    if (!o) return out;
    auto content = member(*o, "content");
    if (auto s = as_string(content)) {
        out.view = *s;
    } else if (array a; content && content->get_array().get(a) == simdjson::SUCCESS) {
        // Items without a string "text" are skipped and leave no blank line, since the line feed
        // is put in only between texts that were found.
        bool first = true;
        for (auto item : a) {
            auto text = member_string(as_object(item), "text");
            if (!text) continue;
            if (!first) out.joined.push_back('\n');
            out.joined.append(*text);
            first = false;
        }
    }
    auto success = member(*o, "success");
    bool b;
    if (success && success->get_bool().get(b) == simdjson::SUCCESS && !b) out.success = false;
    return out;
}

// The longest 64-bit integer takes 20 characters with its sign, so the buffer holds every value
// and the conversion cannot fail.
void append_number(std::string& out, int64_t v) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    out.append(digits, static_cast<size_t>(end - digits));
}

// `State::route` may come from saved text, where `decode_state` accepts any string. This keeps a
// record's route to the four known words.
std::string_view route_word(std::string_view route) {
    if (route == "openai" || route == "azure" || route == "other") return route;
    return "unknown";
}

// Bundles what the handlers of one line share. It holds references only and must not outlive the
// `parse_line` call that builds it; `session` refers to the string inside `st`, which therefore
// must not be replaced meanwhile.
struct Line {
    State& st;
    records::Sink& sink;
    Scratch& scratch;
    const std::string& session;
    const std::optional<object>& payload;
    const records::Times& t;

    // Model and tier go into the state, where later `token_count` events pick them up, since those
    // events are not asked for a model themselves. A missing field leaves the earlier value in
    // force.
    void turn_context() {
        if (auto model = member_string(payload, "model")) st.model = *model;
        if (auto tier = member_string(payload, "service_tier")) st.tier = tier_of(*tier);
        if (auto cwd = member_string(payload, "cwd"); cwd && sink.touch(session, t.ts))
            sink.session(session).cwd = std::string(*cwd);
    }

    void token_count() {
        auto info = as_object(member(payload, "info"));
        auto last = token_usage(member(info, "last_token_usage"));
        // Without usable last counts the event leaves the state untouched: the running total is
        // not stored and the event number does not advance.
        if (!last) return;
        if (auto total = token_usage(member(info, "total_token_usage"))) {
            // An event repeating the running total of the one before reports nothing new. It has
            // to be dropped before the ordinal advances, or the repeat would be counted twice and
            // shift the key of each later record. Events without a total cannot be compared and
            // count each time.
            if (st.last_total == total) return;
            st.last_total = total;
        }
        // Advanced before the model is checked, so an event that gives no record still uses up a
        // number. With one such event first, the next record has ordinal 2, provided the count
        // began at 0.
        st.ordinal = sat_add(st.ordinal, 1);
        if (st.model.empty() || st.model == "<synthetic>") return;
        const auto [input, cached, output, reasoning, total] = *last;
        (void)total;
        const int64_t input0 = clamp0(input);
        const int64_t output0 = clamp0(output);
        // Cached tokens are taken as a part of the input and cannot exceed it. With input 100 and
        // cached 30 the record gets input 70 and cache_read 30; with cached 150 it gets 0 and 100,
        // so neither is ever negative.
        const int64_t cache_read = std::clamp<int64_t>(cached, 0, input0);
        records::Rec r;
        r.key = record_key(session, st.ordinal);
        append_number(r.fp, input);
        r.fp.push_back(':');
        append_number(r.fp, cache_read);
        r.fp.push_back(':');
        append_number(r.fp, output);
        r.fp.push_back(':');
        append_number(r.fp, reasoning);
        r.session_id = session;
        r.ts = t.ts;
        r.hour = t.hour;
        r.model = st.model;
        r.tier = tier_of(st.tier);
        r.route = route_word(st.route);
        r.input = input0 - cache_read;
        r.output = output0;
        r.cache_read = cache_read;
        // Reasoning is limited to the output in the same way but, unlike cached input, is not
        // subtracted: output 20 with reasoning 5 is recorded as 20 and 5.
        r.reasoning = std::clamp<int64_t>(reasoning, 0, output0);
        r.ordinal = st.ordinal;
        sink.add_record(std::move(r));
    }

    // The suffix keeps a user and an agent message with the same time apart, as the key is
    // otherwise only session and time. The session is touched even when content is not captured.
    void message(std::string_view suffix, std::string_view kind) {
        sink.touch(session, t.ts);
        if (!sink.capture) return;
        std::string key = session;
        key.append(":").append(t.ts).append(suffix);
        sink.add_content(session, key, t.ts, kind, std::nullopt, member_string(payload, "message").value_or(""));
    }

    void thread_settings() {
        auto settings = as_object(member(payload, "thread_settings"));
        if (auto tier = member_string(settings, "service_tier")) st.tier = tier_of(*tier);
    }

    void tool_call() {
        const std::string_view call_id = member_string(payload, "call_id").value_or("");
        sink.touch(session, t.ts);
        const std::string_view name = member_string(payload, "name").value_or("shell");

        // The arguments as written: the first non-null of three keys. A string
        // holding JSON is decoded; one that is not JSON stays text.
        std::optional<element> raw;
        // A null value is passed over like a missing one. `raw` is reset after each failed try, so
        // a null from the last key is not mistaken for arguments.
        for (std::string_view key : {"arguments", "input", "action"}) {
            raw = member(payload, key);
            if (raw && !raw->is_null()) break;
            raw.reset();
        }
        Args args;
        const std::optional<std::string_view> raw_text = as_string(raw);
        if (raw_text) {
            // "{\"command\":\"ls\"}" becomes a Value, "\"abc\"" with its inner quotes becomes the
            // Text abc, and a bare patch, not being JSON, stays Text. The decoded parts live in
            // the inner document, so nothing below may parse with it before `patch` has been used.
            if (auto doc = scratch.inner.parse(*raw_text)) {
                if (auto s = as_string(doc)) {
                    args.kind = Args::Kind::Text;
                    args.text = *s;
                } else {
                    args.kind = Args::Kind::Value;
                    args.value = *doc;
                }
            } else {
                args.kind = Args::Kind::Text;
                args.text = *raw_text;
            }
        } else if (raw) {
            args.kind = Args::Kind::Value;
            args.value = *raw;
        }

        const std::string command = command_text(args);
        // Where a patch may stand, in order of preference: plain text arguments, a string "input"
        // member, and otherwise the command, which may carry the patch inside a shell call.
        // `patch` can be a view of `command`, which therefore must stay alive.
        std::string_view patch = command;
        if (args.kind == Args::Kind::Text) patch = args.text;
        else if (args.kind == Args::Kind::Value)
            if (auto input = member_string(as_object(args.value), "input")) patch = *input;
        if (const std::string added = patch_added(patch); !added.empty()) sink.add_ai_text(session, added);

        // Every alternative of the create pattern names "create": skip the
        // regular expression for the many commands that do not.
        const bool creates_pr =
            (contains(command, "create") && records::is_pr_create(command)) || contains(name, "create_pull_request");
        // A call is remembered only if its result will be needed, for a pull-request link or for
        // captured content. A full map is emptied whole, which bounds the saved state; outputs of
        // the forgotten calls are then ignored by `tool_result`.
        if (!call_id.empty() && (creates_pr || sink.capture)) {
            if (st.pending.size() >= kMaxPending) st.pending.clear();
            Pending& p = st.pending[std::string(call_id)];
            p.tool = name;
            p.creates_pr = creates_pr;
        }

        if (!sink.capture) return;
        std::string key = session;
        key.append(":").append(call_id).append(":call");
        std::string text;
        // Content keeps the arguments as the log wrote them, not the decoded form; arguments that
        // are not a string are written back out as JSON.
        if (raw_text) text = *raw_text;
        else if (raw) text = simdjson::to_string(*raw);
        sink.add_content(session, key, t.ts, "tool_call", std::string(name), text);
    }

    // Pairs an output with its call through the call id. The entry is removed before anything else
    // happens, so a second output with the same id finds nothing and adds nothing.
    void tool_result() {
        const std::string_view call_id = member_string(payload, "call_id").value_or("");
        auto it = st.pending.find(call_id);
        if (it == st.pending.end()) return;
        // Moved out first because `erase` destroys the entry, while the tool name is still needed
        // for the content below.
        const Pending call = std::move(it->second);
        st.pending.erase(it);
        const Output out = output_of(member(payload, "output"), scratch.inner);
        // The link is looked for only in the output of a call that was to create a pull request
        // and did not report failure, so links printed by other commands are not taken.
        if (call.creates_pr && out.success)
            if (auto pr = records::exact_pr(session, out.text())) sink.add_pr(std::move(*pr));
        if (!sink.capture) return;
        std::string key = session;
        key.append(":").append(call_id).append(":result");
        sink.add_content(session, key, t.ts, "tool_result", call.tool, out.text());
    }
};

// Starts the session from its header. The state is filled before the time is looked at, so a
// header without a usable time still lets the following lines be read; only the session facts are
// then left out.
void session_header(const std::optional<object>& payload, std::string_view id, std::optional<records::Times> t,
                    State& st, records::Sink& sink) {
    st.session = std::string(id);
    st.route = route_of(member_string(payload, "model_provider"));
    st.tier = "standard";
    // Comes before `touch` and the facts below, so that they are added after the reset and not
    // wiped by it.
    sink.reset_session(id);
    // The line's own time is preferred; the one inside the payload is used only when that is
    // missing or unreadable.
    if (!t)
        if (auto ts = member_string(payload, "timestamp")) t = records::norm_ts(*ts);
    if (!t || !sink.touch(id, t->ts)) return;
    records::SessInfo& info = sink.session(id);
    auto text = [&](std::string_view key) -> std::optional<std::string> {
        if (auto s = nonempty(member_string(payload, key))) return std::string(*s);
        return std::nullopt;
    };
    // Every fact is assigned or cleared, so a value the header lacks does not survive from what
    // the session info held before.
    info.cwd = text("cwd");
    info.tool_version = text("cli_version");
    info.entrypoint = std::string(entrypoint_of(member_string(payload, "originator").value_or("")));
    if (auto branch = member_string(as_object(member(payload, "git")), "branch")) info.branch = std::string(*branch);
    else info.branch.reset();
    if (auto parent = parent_of(payload)) info.parent_session_id = std::string(*parent);
    else info.parent_session_id.reset();
    // Presence alone decides; the shape of "subagent" does not matter here, while `parent_of`
    // needs an object to find a parent in it.
    info.is_subagent = member(as_object(member(payload, "source")), "subagent").has_value();
}

enum class Kind {
    Ignored,
    SessionMeta,
    TurnContext,
    TokenCount,
    UserMessage,
    AgentMessage,
    ThreadSettings,
    ToolCall,
    ToolResult
};

// Two levels decide: the line's type and, for events and response items, the payload's own "type".
// An "event_msg" holding "token_count" is TokenCount, but the same inner type under
// "response_item" is Ignored.
Kind kind_of(std::string_view type, const std::optional<object>& payload) {
    if (type == "turn_context") return Kind::TurnContext;
    if (type == "session_meta") return Kind::SessionMeta;
    if (type != "event_msg" && type != "response_item") return Kind::Ignored;
    const std::string_view inner = member_string(payload, "type").value_or("");
    if (type == "event_msg") {
        if (inner == "token_count") return Kind::TokenCount;
        if (inner == "user_message") return Kind::UserMessage;
        if (inner == "agent_message") return Kind::AgentMessage;
        if (inner == "thread_settings_applied") return Kind::ThreadSettings;
        return Kind::Ignored;
    }
    if (inner == "function_call" || inner == "custom_tool_call" || inner == "local_shell_call") return Kind::ToolCall;
    if (inner == "function_call_output" || inner == "custom_tool_call_output") return Kind::ToolResult;
    return Kind::Ignored;
}

// All or nothing: one field of the wrong shape gives none, and `from_json` then starts from the
// empty state instead of a half-filled one. "session", "last_total" and "pending" may be absent;
// the others are required.
std::optional<State> decode_state(const element& root) {
    auto o = as_object(root);
    if (!o) return std::nullopt;
    State st;
    if (auto session = member(*o, "session"); session && !session->is_null()) {
        auto s = as_string(session);
        if (!s) return std::nullopt;
        st.session = std::string(*s);
    }
    auto rejected = member(*o, "rejected");
    if (!rejected || rejected->get_bool().get(st.rejected) != simdjson::SUCCESS) return std::nullopt;
    for (auto [key, field] : {std::pair{"model", &st.model}, {"tier", &st.tier}, {"route", &st.route}}) {
        auto s = as_string(member(*o, key));
        if (!s) return std::nullopt;
        *field = *s;
    }
    if (auto total = member(*o, "last_total"); total && !total->is_null()) {
        array a;
        // Stricter than `token_usage`: the saved total must have exactly five numbers, as
        // `to_json` writes them. The size check also keeps `v[k++]` within the array.
        if (total->get_array().get(a) != simdjson::SUCCESS || a.size() != 5) return std::nullopt;
        std::array<int64_t, 5> v{};
        size_t k = 0;
        for (auto item : a) {
            if (item.type() != element_type::INT64) return std::nullopt;
            v[k++] = int64_t(item);
        }
        st.last_total = v;
    }
    auto ordinal = member(*o, "ordinal");
    // A count of events: a negative one would make keys like "S:0000000-6".
    if (!ordinal || ordinal->type() != element_type::INT64 || int64_t(*ordinal) < 0) return std::nullopt;
    st.ordinal = int64_t(*ordinal);
    if (auto pending = member(*o, "pending")) {
        auto calls = as_object(pending);
        if (!calls) return std::nullopt;
        for (auto field : *calls) {
            array a;
            if (field.value.get_array().get(a) != simdjson::SUCCESS || a.size() != 2) return std::nullopt;
            std::string_view tool;
            bool creates_pr;
            if (a.at(0).get_string().get(tool) != simdjson::SUCCESS ||
                a.at(1).get_bool().get(creates_pr) != simdjson::SUCCESS)
                return std::nullopt;
            st.pending[std::string(field.key)] = Pending{std::string(tool), creates_pr};
        }
    }
    return st;
}

}  // namespace

std::string record_key(std::string_view session, int64_t ordinal) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, ordinal).ptr;
    const size_t width = static_cast<size_t>(end - digits);
    std::string key;
    key.reserve(session.size() + 1 + std::max<size_t>(width, 9));
    key.append(session);
    key.push_back(':');
    // Padded to nine digits, so 7 gives "S:000000007" and the keys of a session sort as text in
    // number order up to 999999999. Larger numbers are written in full.
    if (width < 9) key.append(9 - width, '0');
    key.append(digits, width);
    return key;
}

FileKind rollout_kind(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    if (!text::valid_utf8(name)) return FileKind::None;
    const std::string_view n = name;
    if (!starts_with(n, "rollout-")) return FileKind::None;
    if (n.ends_with(".jsonl")) return FileKind::Lines;
    if (n.size() >= 10 && n.ends_with(".jsonl.zst")) return FileKind::ZstdLines;
    return FileKind::None;
}

std::string_view tier_of(std::string_view text) {
    // Must come before the loop, which fills a buffer of eight characters. The longest known
    // words, "standard" and "priority", just fit, so longer text cannot match anyway.
    if (text.size() > 8) return "unknown";
    char lower[8];
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view t(lower, text.size());
    if (t.empty() || t == "auto" || t == "default" || t == "standard") return "standard";
    if (t == "fast") return "fast";
    if (t == "batch") return "batch";
    if (t == "priority") return "priority";
    return "unknown";
}

// "openai" must match exactly, while "azure" is found anywhere and in any letter case: "My-Azure"
// gives "azure" and "OpenAI" gives "other". Only a missing provider is "unknown".
std::string_view route_of(std::optional<std::string_view> provider) {
    if (!provider) return "unknown";
    if (*provider == "openai") return "openai";
    std::string lower(*provider);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return contains(lower, "azure") ? "azure" : "other";
}

// The first match wins, so the order counts: an originator with both "sdk" and "cli" in it is
// "sdk". The search is case-sensitive apart from the two spellings of desktop.
std::string_view entrypoint_of(std::string_view originator) {
    if (contains(originator, "vscode")) return "vscode";
    if (contains(originator, "sdk")) return "sdk";
    if (contains(originator, "desktop") || contains(originator, "Desktop")) return "desktop";
    if (contains(originator, "cli") || contains(originator, "exec")) return "cli";
    return "unknown";
}

// Collects the added lines between the patch markers, without their plus sign and each ended by a
// line feed. "*** Begin Patch\n-x\n+y\n*** End Patch" gives "y\n". Several patches in one text are
// joined, and lines outside the markers are ignored even when they begin with a plus.
std::string patch_added(std::string_view patch) {
    std::string out;
    // Most tool calls are no patch at all.
    if (!contains(patch, "*** Begin Patch")) return out;
    bool inside = false;
    size_t start = 0;
    for (;;) {
        const size_t nl = patch.find('\n', start);
        std::string_view line = patch.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (starts_with(line, "*** Begin Patch")) {
            inside = true;
        } else if (starts_with(line, "*** End Patch")) {
            inside = false;
        } else if (inside && starts_with(line, "+")) {
            // Apply-patch hunks have no "+++" file headers: a line added as
            // "++i;" is written "+++i;" and is kept like any other.
            out.append(line.substr(1));
            out.push_back('\n');
        }
        // Tested after the line is handled, so a last line without a line feed still counts.
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

// Writes the fields `decode_state` reads back. The two must change together: a required field
// missing here would make every saved state decode as empty.
std::string State::to_json() const {
    std::string out;
    out.reserve(160 + model.size() + (session ? session->size() : 0) + pending.size() * 48);
    out.append("{\"session\":");
    if (session) json::write_string(out, *session);
    else out.append("null");
    out.append(",\"rejected\":").append(rejected ? "true" : "false");
    out.append(",\"model\":");
    json::write_string(out, model);
    out.append(",\"tier\":");
    json::write_string(out, tier);
    out.append(",\"route\":");
    json::write_string(out, route);
    out.append(",\"last_total\":");
    if (last_total) {
        out.push_back('[');
        for (size_t k = 0; k < 5; ++k) {
            if (k) out.push_back(',');
            append_number(out, (*last_total)[k]);
        }
        out.push_back(']');
    } else {
        out.append("null");
    }
    out.append(",\"ordinal\":");
    append_number(out, ordinal);
    out.append(",\"pending\":{");
    bool first = true;
    for (const auto& [id, call] : pending) {
        if (!first) out.push_back(',');
        first = false;
        json::write_string(out, id);
        out.append(":[");
        json::write_string(out, call.tool);
        out.append(call.creates_pr ? ",true]" : ",false]");
    }
    out.append("}}");
    return out;
}

State State::from_json(std::string_view text) {
    // A separate parser from the line scratch: a state may be decoded while
    // a line's document is still in use.
    json::Parser parser;
    auto root = parser.parse(text);
    if (!root) return State{};
    return decode_state(*root).value_or(State{});
}

std::optional<std::array<int64_t, 5>> token_counts(const json::element& value) { return token_usage(value); }

// Does nothing once the file is rejected. A line that is not JSON is reported to the sink but
// neither rejects the file nor counts as its first line.
void parse_line(std::string_view line, State& st, records::Sink& sink, bool padded) {
    if (st.rejected) return;
    Scratch& sc = scratch();
    auto root = padded ? sc.line.parse_padded(line) : sc.line.parse(line);
    if (!root) {
        sink.unreadable_line(line);
        return;
    }
    object top;
    if (root->get_object().get(top) != simdjson::SUCCESS) {
        // The first line that is JSON decides: anything but a session header
        // rejects the file.
        if (!st.session) st.rejected = true;
        sink.unreadable_line(line);
        return;
    }
    std::optional<element> type_value, payload_value, time_value;
    for (auto field : top) {
        if (field.key == "type") type_value = field.value;
        else if (field.key == "payload") payload_value = field.value;
        else if (field.key == "timestamp") time_value = field.value;
    }
    const std::string_view type = as_string(type_value).value_or("");
    const std::optional<object> payload = as_object(payload_value);

    if (!st.session) {
        auto id = nonempty(member_string(payload, "id"));
        // Judges the first JSON object of the file: without the header type and a non-empty id the
        // file is rejected for good, as the flag is saved with the state.
        if (type != "session_meta" || !id) {
            st.rejected = true;
            return;
        }
        std::optional<records::Times> t;
        if (auto ts = as_string(time_value)) t = records::norm_ts(*ts);
        session_header(payload, *id, std::move(t), st, sink);
        return;
    }

    // Decide first whether the line matters at all: most lines of a rollout
    // (reasoning, response messages, other events) do not.
    const Kind kind = kind_of(type, payload);
    // A further session header is ignored, so the session, route and tier set by the first one
    // stay. Checking the kind here also spares ignored lines the work of reading their time.
    if (kind == Kind::Ignored || kind == Kind::SessionMeta) return;
    auto ts = as_string(time_value);
    if (!ts) return;
    const std::optional<records::Times> t = records::norm_ts(*ts);
    if (!t) return;

    Line l{st, sink, sc, *st.session, payload, *t};
    switch (kind) {
        case Kind::TurnContext: l.turn_context(); break;
        case Kind::TokenCount: l.token_count(); break;
        case Kind::UserMessage: l.message(":user", "user_prompt"); break;
        case Kind::AgentMessage: l.message(":agent", "assistant_text"); break;
        case Kind::ThreadSettings: l.thread_settings(); break;
        case Kind::ToolCall: l.tool_call(); break;
        case Kind::ToolResult: l.tool_result(); break;
        case Kind::Ignored:
        case Kind::SessionMeta: break;
    }
}

}  // namespace ambrel::codex
