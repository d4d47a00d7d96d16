#include "collector/tools/cline.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "common/file.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace ambrel::cline {
namespace {

using simdjson::dom::element_type;

// The route word of a provider id; the word is ours, never the input's.
std::string_view route_for(std::string_view id) {
    if (id.empty()) return "unknown";
    if (id == "anthropic") return "anthropic";
    if (id == "openai" || id == "openai-native") return "openai";
    if (id == "bedrock") return "bedrock";
    if (id == "vertex") return "vertex";
    return "other";
}

std::string_view route_of(const std::optional<json::element>& provider) {
    const auto id = provider ? json::str(*provider) : std::nullopt;
    return route_for(id.value_or(""));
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

// A task's metadata lists the files in its context too, which grows with a
// long task; anything larger is not a metadata file.
constexpr size_t kMetadataCap = size_t{64} << 20;

// A model named by a string that is not blank.
std::optional<std::string_view> model_name(const std::optional<json::element>& value) {
    const auto name = value ? json::str(*value) : std::nullopt;
    if (!name || text::trim(*name).empty()) return std::nullopt;
    return name;
}

// The models in use by time, from the metadata beside the messages file. The
// parser cannot report a failure, and the file will not be read again until
// it changes: a metadata file that cannot be read leaves the models unknown,
// which is what they are, rather than losing the requests.
std::vector<ModelUse> task_models(const std::filesystem::path& messages_file) {
    auto bytes = read_small_file(messages_file.parent_path() / "task_metadata.json", kMetadataCap);
    return bytes.ok() ? model_usage(*bytes) : std::vector<ModelUse>{};
}

}  // namespace

std::vector<ModelUse> model_usage(std::string_view metadata) {
    std::vector<ModelUse> out;
    json::Parser parser;
    const auto root = parser.parse(metadata);
    const auto list = root ? json::get(*root, "model_usage") : std::nullopt;
    json::array entries;
    if (!list || list->get_array().get(entries) != simdjson::SUCCESS) return out;
    for (const json::element entry : entries) {
        const auto ts = json::get(entry, "ts");
        const auto ms = ts ? json::int64(*ts) : std::nullopt;
        const auto model = model_name(json::get(entry, "model_id"));
        if (!ms || !model) continue;
        out.push_back({*ms, std::string(*model), std::string(json::get_str(entry, "model_provider_id").value_or(""))});
    }
    return out;
}

const ModelUse* model_at(const std::vector<ModelUse>& uses, int64_t ts) {
    const ModelUse* at = nullptr;
    for (const ModelUse& u : uses)
        if (u.ts <= ts && (!at || u.ts >= at->ts)) at = &u;
    if (at) return at;
    // Before every entry: the one that began first.
    for (const ModelUse& u : uses)
        if (!at || u.ts < at->ts) at = &u;
    return at;
}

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
    std::optional<std::vector<ModelUse>> models;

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
        const std::string key = session + ":" + times->ts;
        if (const auto model = model_name(model_id)) {
            sink.usage(session, key, *times, *model, route_of(provider_id), counts);
            continue;
        }
        // No model named here: the one the task's metadata names for the
        // time, read once per file and only for a request that counts.
        if (counts.input <= 0 && counts.output <= 0 && counts.cache_read <= 0 && counts.cache_write <= 0) continue;
        if (!models) models = task_models(path);
        if (const ModelUse* use = model_at(*models, *ms)) {
            sink.usage(session, key, *times, use->model, route_for(use->provider), counts);
        } else {
            sink.usage(session, key, *times, kUnknownModel, route_of(provider_id), counts);
        }
    }
}

}  // namespace ambrel::cline
