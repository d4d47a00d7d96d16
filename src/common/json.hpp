// Small helpers over simdjson's DOM API for reading the tools' JSON, and the
// one writer of JSON strings for documents built by hand. Token counts are
// signed 64-bit integers: a float, a string, or a number beyond that range
// counts as 0.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ambrel::json {

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::object;

// The deepest nesting of arrays and objects that a reader of JSON from
// outside the program accepts (the tools' logs and files, Claude Code's
// settings, our own files a user may edit): a document nested deeper is
// unreadable. Real files nest a few levels; without a bound, a small file
// nested thousands deep costs the parser's stack and, written back
// pretty-printed, grows with the square of its depth.
// Parser allocates its simdjson parser with kMaxDepth + 1 (the library's
// bound is one more than the nesting it accepts); other readers ask
// `nested_deeper_than` first.
inline constexpr size_t kMaxDepth = 64;
// Readable bytes past a document's end that Parser::parse_padded needs.
inline constexpr size_t kPadding = 64;
static_assert(kPadding >= simdjson::SIMDJSON_PADDING);

// Whether `text` nests arrays and objects deeper than `limit` (brackets
// inside strings do not count). A scan of the bytes, no parse: callers of
// parsers without a depth bound (nlohmann) ask it first.
bool nested_deeper_than(std::string_view text, size_t limit = kMaxDepth);

// Copies `in` to `out` with what the DOM parser refuses in otherwise valid
// JSON made readable: a number literal beyond its range (an integer below
// INT64_MIN or above UINT64_MAX, a float beyond the double range) becomes
// 0.0, a lone UTF-16 surrogate escape (JavaScript writes one when it cuts
// a text inside a pair) becomes \ufffd, each maximal invalid UTF-8 sequence
// inside a string U+FFFD; a control character written raw inside a
// string (a NUL byte among them) becomes its \u00XX escape. False (and `out`
// unspecified) when there is nothing to repair. Nothing else changes.
bool repair(std::string_view in, std::string& out);

// The text a JSON string stands for, from its inside as written (between the
// quotes, escapes and all); a lone surrogate escape becomes U+FFFD, as in
// `repair`.
std::string unescape(std::string_view inside);

// Appends `text` as a JSON string: in quotes, with quotation marks and
// backslashes escaped and control characters written as \u00XX; every other
// byte as it is, so the text should be UTF-8.
void write_string(std::string& out, std::string_view text);

// A reusable parser with its own padded copy buffer: parse any bytes without
// caring about simdjson's padding rule. A document nested deeper than
// kMaxDepth is not one. Keep one per parser module, pass or
// thread; a root is valid until the next parse or release.
//
// simdjson refuses a whole document for one integer beyond 64 bits, one
// lone surrogate escape, one byte that is not UTF-8 or one raw control
// character in a string; the tools' data is read leniently instead, through
// `repair`: such a number reads as the float 0.0, which counts as 0 (or makes
// a strictly typed object unreadable) like any other out-of-range count, and
// the rest of the document stays readable.
//
// The buffers grow to the longest document seen and are kept, so that a pass
// does not fault in fresh pages for every line; `release_if_large` gives back
// what a document longer than kKeepBytes took.
class Parser {
public:
    static constexpr size_t kKeepBytes = size_t{4} << 20;

    // The parsed root, or none when the bytes are not one JSON document.
    std::optional<element> parse(std::string_view bytes) {
        if (auto root = parse_exact(bytes)) return root;
        if (!repair(bytes, repaired_)) return std::nullopt;
        return parse_exact(repaired_);
    }

    // The same for bytes followed in memory by at least SIMDJSON_PADDING
    // readable bytes (of any value): parsed where they lie, without the copy.
    std::optional<element> parse_padded(std::string_view bytes);

    void release_if_large();

private:
    std::optional<element> parse_exact(std::string_view bytes);

    simdjson::dom::parser parser_;
    std::unique_ptr<char[]> buffer_;
    size_t capacity_ = 0;
    std::string repaired_;
};

// Parses `bytes` and, when they are one JSON document, hands its root to
// `fn`; false when they are not. Documents up to 1 MiB reuse a parser of the
// calling thread (one per call site), a larger one gets a parser of its own,
// so that one huge line or file does not keep its buffers for the life of the
// thread.
template <class Fn>
bool with_document(std::string_view bytes, Fn&& fn) {
    constexpr size_t kSharedParserLimit = size_t{1} << 20;
    if (bytes.size() > kSharedParserLimit) {
        Parser own;
        auto root = own.parse(bytes);
        if (root) fn(*root);
        return root.has_value();
    }
    thread_local Parser shared;
    auto root = shared.parse(bytes);
    if (root) fn(*root);
    return root.has_value();
}

// One JSON object being written by hand into `out`: members in the order
// they are added, the closing brace when the writer goes.
class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
    ~ObjectWriter() { out_ += '}'; }
    ObjectWriter(const ObjectWriter&) = delete;
    ObjectWriter& operator=(const ObjectWriter&) = delete;

    // Writes the member's key; the caller appends its value to the result.
    std::string& key(std::string_view name) {
        if (!first_) out_ += ',';
        first_ = false;
        write_string(out_, name);
        out_ += ':';
        return out_;
    }
    void integer(std::string_view name, int64_t n) { key(name) += std::to_string(n); }
    void count(std::string_view name, uint64_t n) { key(name) += std::to_string(n); }
    void text(std::string_view name, std::string_view value) { write_string(key(name), value); }

private:
    std::string& out_;
    bool first_ = true;
};

// Writes `items` into `out` as a JSON array, each item through `write`.
template <class Items, class Write>
void write_array(std::string& out, const Items& items, Write write) {
    out += '[';
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ',';
        first = false;
        write(item);
    }
    out += ']';
}

// The member of an object (the last one when a key repeats), or none.
inline std::optional<element> get(const element& e, std::string_view key) {
    object o;
    if (e.get_object().get(o) != simdjson::SUCCESS) return std::nullopt;
    std::optional<element> found;
    for (auto field : o)
        if (field.key == key) found = field.value;
    return found;
}

inline bool is_object(const element& e) { return e.type() == simdjson::dom::element_type::OBJECT; }

// Whether the value is there and is JSON true.
inline bool is_true(const std::optional<element>& e) {
    bool b = false;
    return e && e->get_bool().get(b) == simdjson::SUCCESS && b;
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

// Any JSON number as a double (integers convert too), or none.
inline std::optional<double> number(const std::optional<element>& e) {
    double d = 0;
    if (!e || e->get_double().get(d) != simdjson::SUCCESS) return std::nullopt;
    return d;
}

// A token count: an integer within signed 64 bits, else 0.
inline int64_t count(const std::optional<element>& e) {
    if (!e) return 0;
    return int64(*e).value_or(0);
}

inline int64_t get_count(const element& e, std::string_view key) { return count(get(e, key)); }

}  // namespace ambrel::json
