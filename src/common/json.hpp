// Small helpers over simdjson's DOM API for reading the tools' JSON.
// Token counts are signed 64-bit integers: a float, a string, or a number
// beyond that range counts as 0.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ambrel::json {

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::object;

// Copies `in` to `out` with every number literal that the DOM parser refuses
// for its size (an integer below INT64_MIN or above UINT64_MAX, a float
// beyond the double range) replaced by "0.0"; false (and `out` unspecified)
// when there is none. Strings are skipped.
bool widen_big_numbers(std::string_view in, std::string& out);

// A reusable parser with its own padded copy buffer: parse any bytes without
// caring about simdjson's padding rule. Keep one per parser module/pass.
//
// simdjson refuses a whole document for one integer beyond 64 bits; the tools'
// data is read leniently instead: such a number reads as the float 0.0, which
// counts as 0 (or makes a strictly typed object unreadable) like any other
// out-of-range count, and the rest of the document stays readable.
class Parser {
public:
    // The parsed root, or none when the bytes are not one JSON document.
    std::optional<element> parse(std::string_view bytes) {
        if (auto root = parse_exact(bytes)) return root;
        if (!widen_big_numbers(bytes, widened_)) return std::nullopt;
        return parse_exact(widened_);
    }

private:
    std::optional<element> parse_exact(std::string_view bytes) {
        const size_t need = bytes.size() + simdjson::SIMDJSON_PADDING;
        if (capacity_ < need) {
            capacity_ = need + need / 2;
            buffer_ = std::make_unique_for_overwrite<char[]>(capacity_);
        }
        if (!bytes.empty()) std::memcpy(buffer_.get(), bytes.data(), bytes.size());
        element root;
        if (parser_.parse(buffer_.get(), bytes.size(), false).get(root) != simdjson::SUCCESS) return std::nullopt;
        return root;
    }

    simdjson::dom::parser parser_;
    std::unique_ptr<char[]> buffer_;
    size_t capacity_ = 0;
    std::string widened_;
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
