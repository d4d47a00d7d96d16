// Small helpers over simdjson's DOM API for reading the tools' JSON.
// Token counts are signed 64-bit integers: a float, a string, or a number
// beyond that range counts as 0.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ambrel::json {

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::object;

// A reusable parser with its own padded copy buffer: parse any bytes without
// caring about simdjson's padding rule. Keep one per parser module/pass.
class Parser {
public:
    // The parsed root, or none when the bytes are not one JSON document.
    std::optional<element> parse(std::string_view bytes) {
        if (buffer_.size() < bytes.size() + simdjson::SIMDJSON_PADDING)
            buffer_.resize(bytes.size() + simdjson::SIMDJSON_PADDING + bytes.size() / 2);
        if (!bytes.empty()) std::memcpy(buffer_.data(), bytes.data(), bytes.size());
        element root;
        if (parser_.parse(buffer_.data(), bytes.size(), false).get(root) != simdjson::SUCCESS) return std::nullopt;
        return root;
    }

private:
    simdjson::dom::parser parser_;
    std::vector<char> buffer_;
};

// The member of an object (the last one when a key repeats), or none.
inline std::optional<element> get(const element& e, std::string_view key) {
    object o;
    if (e.get_object().get(o) != simdjson::SUCCESS) return std::nullopt;
    std::optional<element> found;
    for (auto field : o)
        if (field.key == key) found = field.value;
    return found;
}

inline std::optional<std::string_view> str(const element& e) {
    std::string_view s;
    if (e.get_string().get(s) != simdjson::SUCCESS) return std::nullopt;
    return s;
}

inline std::optional<std::string_view> get_str(const element& e, std::string_view key) {
    auto v = get(e, key);
    return v ? str(*v) : std::nullopt;
}

// A signed 64-bit integer value, or none for any other type (floats included).
inline std::optional<int64_t> int64(const element& e) {
    if (e.type() == simdjson::dom::element_type::INT64) return int64_t(e);
    return std::nullopt;
}

// A token count: an integer within signed 64 bits, else 0.
inline int64_t count(const std::optional<element>& e) {
    if (!e) return 0;
    return int64(*e).value_or(0);
}

inline int64_t get_count(const element& e, std::string_view key) { return count(get(e, key)); }

}  // namespace ambrel::json
