#include "collector/tools/cline.hpp"

#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/text.hpp"

namespace ambrel::cline {
namespace {

using simdjson::dom::element_type;

// The route word of a request's provider; the word is ours, never the input's.
std::string_view route_of(const std::optional<json::element>& provider) {
    const auto id = provider ? json::str(*provider) : std::nullopt;
    if (!id || id->empty()) return "unknown";
    if (*id == "anthropic") return "anthropic";
    if (*id == "openai" || *id == "openai-native") return "openai";
    if (*id == "bedrock") return "bedrock";
    if (*id == "vertex") return "vertex";
    return "other";
}

// The keys of one chat message that matter; on a repeated key the last wins.
struct Message {
    std::optional<json::element> ts;
    std::optional<json::element> say;
    std::optional<json::element> partial;
    std::optional<json::element> text;
    std::optional<json::element> model_info;
};

Message read_message(const json::object& object) {
    Message m;
    for (auto field : object) {
        const std::string_view k = field.key;
        if (k == "ts") m.ts = field.value;
        else if (k == "say") m.say = field.value;
        else if (k == "partial") m.partial = field.value;
        else if (k == "text") m.text = field.value;
        else if (k == "modelInfo") m.model_info = field.value;
    }
    return m;
}

records::TokenCounts read_counters(const json::element& request) {
    records::TokenCounts c;
    json::object object;
    if (request.get_object().get(object) != simdjson::SUCCESS) return c;
    for (auto field : object) {
        const std::string_view k = field.key;
        if (k == "tokensIn") c.input = json::count(field.value);
        else if (k == "tokensOut") c.output = json::count(field.value);
        else if (k == "cacheReads") c.cache_read = json::count(field.value);
        else if (k == "cacheWrites") c.cache_write = json::count(field.value);
    }
    return c;
}

}  // namespace

void parse_file(const std::filesystem::path& path, std::string_view bytes, records::Sink& sink) {
    json::Parser parser;
    const auto root = parser.parse(bytes);
    if (!root) return;
    json::array messages;
    if (root->get_array().get(messages) != simdjson::SUCCESS) return;

    const std::string session = text::utf8_or_empty(path.parent_path().filename().native());
    // The request text is a JSON document of its own; parsing it with the
    // outer parser would invalidate the messages being walked.
    std::optional<json::Parser> request_parser;

    for (const json::element element : messages) {
        json::object object;
        if (element.get_object().get(object) != simdjson::SUCCESS) continue;
        const Message m = read_message(object);

        const auto ms = m.ts ? json::int64(*m.ts) : std::nullopt;
        if (!ms) continue;
        const auto times = records::ms_ts(*ms);
        if (!times || !sink.touch(session, times->ts)) continue;
        auto& info = sink.session(session);
        if (!info.entrypoint) info.entrypoint = "vscode";

        if (!m.say || json::str(*m.say).value_or("") != "api_req_started") continue;
        if (m.partial && m.partial->type() == element_type::BOOL && bool(*m.partial)) continue;
        const auto text = m.text ? json::str(*m.text) : std::nullopt;
        if (!text) continue;
        if (!request_parser) request_parser.emplace();
        const auto request = request_parser->parse(*text);
        if (!request) continue;

        const records::TokenCounts counts = read_counters(*request);
        std::optional<json::element> model_id, provider_id;
        if (m.model_info) {
            model_id = json::get(*m.model_info, "modelId");
            provider_id = json::get(*m.model_info, "providerId");
        }
        const std::string_view model = model_id ? json::str(*model_id).value_or("") : "";
        sink.usage(session, session + ":" + times->ts, *times, model, route_of(provider_id), counts);
    }
}

}  // namespace ambrel::cline
