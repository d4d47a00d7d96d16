/*
 * Turns one thread document into usage records: parse_file walks its "messages" array, read_usage
 * gathers the fields of a "usage" object and message_number supplies the number for the record
 * key. A message without a usable usage object or timestamp is passed over by itself, while a
 * document that does not parse or has no "messages" array ends the read with nothing added. The
 * elements kept in Usage point into the DOM, so they are good only while the parser in parse_file
 * lives.
 */
#include "collector/tools/amp.hpp"

#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/text.hpp"

namespace ambrel::amp {
namespace {

using simdjson::dom::element_type;

// "messageId" in decimal when it is an integer of either sign, else none.
std::optional<std::string> message_number(const json::element& message) {
    const auto id = json::get(message, "messageId");
    if (!id) return std::nullopt;
    if (id->type() == element_type::INT64) return std::to_string(int64_t(*id));
    if (id->type() == element_type::UINT64) return std::to_string(uint64_t(*id));
    return std::nullopt;
}

struct Usage {
    std::optional<json::element> timestamp;
    std::optional<json::element> model;
    records::TokenCounts tokens;
};

// On a repeated key the last wins.
Usage read_usage(const json::object& object) {
    Usage u;
    for (auto field : object) {
        const std::string_view k = field.key;
        if (k == "timestamp") u.timestamp = field.value;
        else if (k == "model") u.model = field.value;
        else if (k == "inputTokens") u.tokens.input = json::count(field.value);
        else if (k == "outputTokens") u.tokens.output = json::count(field.value);
        else if (k == "cacheReadInputTokens") u.tokens.cache_read = json::count(field.value);
        else if (k == "cacheCreationInputTokens") u.tokens.cache_write = json::count(field.value);
    }
    return u;
}

}  // namespace

void parse_file(const std::filesystem::path& path, std::string_view bytes, records::Sink& sink) {
    json::Parser parser;
    const auto root = parser.parse(bytes);
    if (!root) return;

    const auto id = json::get_str(*root, "id");
    const std::string session = id ? std::string(*id) : text::utf8_or_empty(path.stem().native());

    const auto list = json::get(*root, "messages");
    json::array messages;
    if (!list || list->get_array().get(messages) != simdjson::SUCCESS) return;

    size_t position = 0;
    for (const json::element message : messages) {
        // Counted before any check, so a message that is passed over takes a number too: the
        // second message without a "messageId" is keyed "<session>:1" whether or not the first had
        // usage.
        const size_t here = position++;
        const auto usage_value = json::get(message, "usage");
        json::object usage_object;
        if (!usage_value || usage_value->get_object().get(usage_object) != simdjson::SUCCESS) continue;
        const Usage u = read_usage(usage_object);
        const auto stamp = u.timestamp ? json::str(*u.timestamp) : std::nullopt;
        const auto times = stamp ? records::norm_ts(*stamp) : std::nullopt;
        if (!times) continue;

        const std::string number = message_number(message).value_or(std::to_string(here));
        const std::string_view model = u.model ? json::str(*u.model).value_or("") : "";
        // The session is looked up and marked only when usage() returns true, so a message it
        // refuses does not set an entrypoint.
        if (sink.usage(session, session + ":" + number, *times, model, "other", u.tokens))
            sink.session(session).entrypoint = "cli";
    }
}

}  // namespace ambrel::amp
