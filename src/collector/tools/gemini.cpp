/*
 * Turns Gemini CLI and Qwen Code chat logs into session facts and usage records in a sink. Both
 * Gemini forms, the whole document and the JSON lines, end in the same two helpers, one for a
 * session header and one for a message, so a message gives the same record either way. A Qwen line
 * carries session facts and usage together and is handled in one function. Gemini lines must come
 * in file order with the same State, because the first readable one picks the session id for the
 * rest; Qwen lines need no state.
 */
#include "collector/tools/gemini.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/counters.hpp"
#include "common/text.hpp"

namespace ambrel::gemini {
namespace fs = std::filesystem;
namespace {

std::optional<records::Times> time_of(const json::element& e, std::string_view key) {
    auto text = json::get_str(e, key);
    return text ? records::norm_ts(*text) : std::nullopt;
}

// Session "s1" and message "m2" give "s1:m2". A message met again, for instance in a later "$set"
// list, gets the same key.
std::string record_key(std::string_view session, std::string_view id) {
    std::string key;
    key.reserve(session.size() + 1 + id.size());
    key.append(session).push_back(':');
    key.append(id);
    return key;
}

// A session header: its start time opens the session.
void header(const json::element& h, const std::string& session, records::Sink& sink) {
    auto start = time_of(h, "startTime");
    // Without a readable start time, or when touch returns false, no session facts are set.
    if (!start || !sink.touch(session, start->ts)) return;
    records::SessInfo& info = sink.session(session);
    info.entrypoint = "cli";
    // An absent "kind" compares unequal to the text, so it counts as not a subagent.
    info.is_subagent = json::get_str(h, "kind") == "subagent";
}

// One message: every timed message widens the session, those with an id and
// token counts also give a usage record.
void message_usage(const json::element& m, const std::string& session, records::Sink& sink) {
    auto t = time_of(m, "timestamp");
    if (!t) return;
    // The result is not tested, unlike in header: no session facts are set here, and the usage
    // call below passes the message's own time.
    sink.touch(session, t->ts);
    auto id = json::get_str(m, "id");
    auto tokens = json::get(m, "tokens");
    if (!id || !tokens) return;
    const int64_t input = json::get_count(*tokens, "input");
    const int64_t output = json::get_count(*tokens, "output");
    const int64_t cached = json::get_count(*tokens, "cached");
    const int64_t thoughts = json::get_count(*tokens, "thoughts");
    const int64_t tool = json::get_count(*tokens, "tool");
    // The prompt count includes the cached part; tool-result tokens are sent
    // as input too, and thinking is billed as output. The cache part never
    // exceeds the prompt, so taking it off first cannot overflow, and the sum
    // saturates only when the true result is out of range.
    const int64_t cache_read = std::clamp<int64_t>(cached, 0, std::max<int64_t>(input, 0));
    // With input 1000, cached 300, tool 50, output 200 and thoughts 80, the record holds input
    // 750, cache_read 300, output 280 and reasoning 80. Reasoning is a part of output, so adding
    // the two would count thinking twice.
    sink.usage(session, record_key(session, *id), *t, json::get_str(m, "model").value_or(""), "other",
               {.input = sat_add(input - cache_read, tool),
                .output = sat_add(output, thoughts),
                .cache_read = cache_read,
                .reasoning = thoughts});
}

// The "$patch" test comes on top of the id because a patch line may carry an id as well, and it
// must not be taken for a message.
bool is_message_record(const json::element& root) { return json::get_str(root, "id") && !json::get(root, "$patch"); }

}  // namespace

FileKind session_kind(const fs::path& path) {
    const std::string name = path.filename().native();
    if (!name.starts_with("session-") || !text::valid_utf8(name)) return FileKind::None;
    if (path.parent_path().filename() != "chats") return FileKind::None;
    if (name.ends_with(".jsonl")) return FileKind::Lines;
    if (name.ends_with(".json")) return FileKind::WholeJson;
    return FileKind::None;
}

// A Gemini "chats/session-1.jsonl" passes too, so this test alone does not tell the two tools'
// logs apart.
bool is_qwen_session(const fs::path& path) {
    if (path.extension() != ".jsonl") return false;
    const fs::path parent = path.parent_path();
    return parent.filename() == "chats" || parent.parent_path().filename() == "chats";
}

std::string State::to_json() const {
    nlohmann::ordered_json j;
    if (session) j["session"] = *session;
    else j["session"] = nullptr;
    // By default dump throws on bytes that are not UTF-8; the replace handler writes a replacement
    // character instead.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

State State::from_json(std::string_view text) {
    json::Parser parser;
    auto root = parser.parse(text);
    json::object fields;
    if (!root || root->get_object().get(fields) != simdjson::SUCCESS) return {};
    State state;
    bool seen = false;
    for (auto field : fields) {
        if (field.key != "session") continue;
        // A null counts as seen too, so {"session":null,"session":"a"} gives the initial state.
        // Keys other than "session" are ignored.
        if (seen) return {};
        seen = true;
        if (field.value.is_null()) continue;
        auto id = json::str(field.value);
        if (!id) return {};
        // The id is copied because the view points into the local parser's buffer, which is gone
        // on return.
        state.session = std::string(*id);
    }
    return state;
}

void parse_gemini_json(const fs::path& path, std::string_view bytes, records::Sink& sink) {
    json::with_document(bytes, [&](const json::element& doc) {
        const auto named = json::get_str(doc, "sessionId");
        // The document's own id wins; without one, "session-7.json" becomes session "session-7".
        // Messages are read even when the header has no usable start time.
        const std::string session = named ? std::string(*named) : file_stem(path);
        header(doc, session, sink);
        json::array messages;
        if (auto list = json::get(doc, "messages"); list && list->get_array().get(messages) == simdjson::SUCCESS)
            for (auto m : messages) message_usage(m, session, sink);
    });
}

void parse_gemini_line(std::string_view line, const fs::path& path, State& state, records::Sink& sink) {
    const bool parsed = json::with_document(line, [&](const json::element& root) {
        const bool object = root.is_object();
        const bool message = object && is_message_record(root);
        // The first readable line fixes the session for the whole file: later
        // headers may name other ids (a resumed or copied chat), but the
        // records already taken must stay together.
        if (!state.session) {
            // Only a header-like first line can name the session. A message, or JSON that is not
            // an object, fixes the file name's stem instead, and a "sessionId" on a later line no
            // longer changes that.
            std::optional<std::string_view> named;
            if (object && !message) named = json::get_str(root, "sessionId");
            state.session = named ? std::string(*named) : file_stem(path);
        }
        const std::string& session = *state.session;
        if (message) {
            message_usage(root, session, sink);
            return;
        }
        if (!object) {
            sink.unreadable_line(line);
            return;
        }
        // A "$set" line can carry a list of messages, each handled like a message line. It ends
        // here, so a "sessionId" beside "$set" is not read as a header.
        if (auto set = json::get(root, "$set")) {
            json::array messages;
            if (auto list = json::get(*set, "messages"); list && list->get_array().get(messages) == simdjson::SUCCESS)
                for (auto m : messages) message_usage(m, session, sink);
            return;
        }
        // The header's facts go to the session fixed above, even when this line names another id.
        if (json::get(root, "sessionId")) header(root, session, sink);
    });
    if (!parsed) sink.unreadable_line(line);
}

void parse_qwen_line(std::string_view line, const fs::path& path, records::Sink& sink) {
    const bool parsed = json::with_document(line, [&](const json::element& root) {
        if (!root.is_object()) {
            sink.unreadable_line(line);
            return;
        }
        auto t = time_of(root, "timestamp");
        if (!t) return;
        const auto named = json::get_str(root, "sessionId");
        const std::string session = named ? std::string(*named) : file_stem(path);
        // When touch returns false, the line gives neither facts nor usage.
        if (!sink.touch(session, t->ts)) return;
        records::SessInfo& info = sink.session(session);
        info.entrypoint = "cli";
        // A field missing from this line leaves the value of an earlier line in place, so the last
        // line that carries one decides.
        if (auto v = json::get_str(root, "cwd")) info.cwd = std::string(*v);
        if (auto v = json::get_str(root, "gitBranch")) info.branch = std::string(*v);
        if (auto v = json::get_str(root, "version")) info.tool_version = std::string(*v);

        auto meta = json::get(root, "usageMetadata");
        auto uuid = json::get_str(root, "uuid");
        if (!meta || !uuid || json::get_str(root, "type") != "assistant") return;
        const int64_t prompt = json::get_count(*meta, "promptTokenCount");
        const int64_t candidates = json::get_count(*meta, "candidatesTokenCount");
        const int64_t total = json::get_count(*meta, "totalTokenCount");
        const int64_t cached = json::get_count(*meta, "cachedContentTokenCount");
        const int64_t thoughts = json::get_count(*meta, "thoughtsTokenCount");
        // The total minus the prompt also covers what the candidates count
        // leaves out (thinking, tool-use prompts); older logs lack a total.
        const int64_t output = prompt < total ? sat_sub(total, prompt) : sat_add(candidates, thoughts);
        // With prompt 1000, cached 400, candidates 200, thoughts 50 and total 1300, output is 300,
        // cache_read 400 and input 600; without a total, output is 250. The inner max keeps the
        // upper bound from falling below 0 on a negative prompt, which std::clamp does not allow.
        const int64_t cache_read = std::clamp<int64_t>(cached, 0, std::max<int64_t>(prompt, 0));
        sink.usage(session, record_key(session, *uuid), *t, json::get_str(root, "model").value_or(""), "other",
                   {.input = prompt - cache_read, .output = output, .cache_read = cache_read, .reasoning = thoughts});
    });
    if (!parsed) sink.unreadable_line(line);
}

}  // namespace ambrel::gemini
