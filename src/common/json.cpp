#include "common/json.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "common/text.hpp"

namespace ambrel::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_high_surrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The four hexadecimal digits at `at`, when there are four.
bool hex4(std::string_view s, size_t at, uint32_t& value) {
    // On false, `value` may be untouched or hold the digits read so far, so callers use it only
    // after true.
    if (at + 4 > s.size()) return false;
    value = 0;
    for (size_t i = at; i < at + 4; ++i) {
        const char c = s[i];
        uint32_t digit;
        if (c >= '0' && c <= '9') digit = uint32_t(c - '0');
        else if (c >= 'a' && c <= 'f') digit = uint32_t(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = uint32_t(c - 'A' + 10);
        else return false;
        value = value * 16 + digit;
    }
    return true;
}

// What a \u escape at `at` (the backslash) amounts to: a code point and the
// bytes of the escape, a pair taking twelve. A lone surrogate is U+FFFD; no
// length when no four hexadecimal digits follow.
struct Escape {
    uint32_t code_point = 0;
    size_t length = 0;
    bool lone = false;
};

Escape unicode_escape(std::string_view s, size_t at) {
    Escape e;
    if (!hex4(s, at + 2, e.code_point)) return e;
    e.length = 6;
    uint32_t low = 0;
    // Index `at + 11` is the last byte of a twelve-byte pair. A high surrogate followed by
    // anything but a low one takes just its own six bytes, so the next escape is judged
    // separately.
    if (is_high_surrogate(e.code_point) && at + 11 < s.size() && s[at + 6] == '\\' && s[at + 7] == 'u' &&
        hex4(s, at + 8, low) && is_low_surrogate(low)) {
        e.code_point = 0x10000 + ((e.code_point - 0xD800) << 10) + (low - 0xDC00);
        e.length = 12;
    } else if (is_high_surrogate(e.code_point) || is_low_surrogate(e.code_point)) {
        e.code_point = 0xFFFD;
        e.lone = true;
    }
    return e;
}

// Whether the number literal in[start, end) (its integer digits ending at
// `digits_end`) is one the DOM parser takes.
bool number_fits(std::string_view in, size_t start, size_t digits_end, size_t end) {
    const char* first = in.data() + start;
    // Something follows the integer digits, so the literal is tried as a double: 1e999 is out of
    // range. A malformed one such as 1-2 counts as fitting and stays for the parser to refuse.
    if (digits_end != end) {
        double v;
        return std::from_chars(first, in.data() + end, v).ec != std::errc::result_out_of_range;
    }
    // Negative integers must fit int64_t, others uint64_t: 18446744073709551615 passes, one more
    // does not.
    if (in[start] == '-') {
        int64_t v;
        return std::from_chars(first, in.data() + end, v).ec == std::errc();
    }
    uint64_t v;
    return std::from_chars(first, in.data() + end, v).ec == std::errc();
}

}  // namespace

// Goes through the text once, copying only when something must be replaced. When it returns false,
// `out` is empty and `in` stands as it is. Faults it does not handle, such as a missing bracket,
// are left in place.
bool repair(std::string_view in, std::string& out) {
    out.clear();
    size_t copied = 0;
    bool changed = false;
    // Replacements must come left to right without overlapping: `copied` marks how much of `in` is
    // already accounted for, and the untouched stretch before `from` is appended first.
    auto replace = [&](size_t from, size_t to, std::string_view with) {
        out.append(in.substr(copied, from - copied));
        out.append(with);
        copied = to;
        changed = true;
    };
    const size_t n = in.size();
    size_t i = 0;
    while (i < n) {
        const char c = in[i];
        if (c == '"') {
            for (++i; i < n && in[i] != '"';) {
                const auto b = static_cast<unsigned char>(in[i]);
                if (b < 0x20) {
                    constexpr char kHex[] = "0123456789abcdef";
                    const char escape[] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 15]};
                    replace(i, i + 1, std::string_view(escape, sizeof escape));
                    ++i;
                } else if (b >= 0x80) {
                    // The whole run of non-ASCII bytes is checked at once. An ASCII byte never
                    // occurs inside a UTF-8 sequence, so a run's ends cannot split a valid
                    // character.
                    size_t end = i + 1;
                    while (end < n && static_cast<unsigned char>(in[end]) >= 0x80) ++end;
                    const std::string_view run = in.substr(i, end - i);
                    if (!text::valid_utf8(run)) replace(i, end, text::lossy_utf8(run));
                    i = end;
                } else if (b != '\\') {
                    ++i;
                } else if (i + 1 < n && in[i + 1] == 'u') {
                    const Escape e = unicode_escape(in, i);
                    if (e.lone) replace(i, i + e.length, "\\ufffd");
                    i += e.length ? e.length : 2;
                } else {
                    // Skipping both bytes keeps an escaped quote from ending the string. After a
                    // final backslash `i` passes `n`, which the loop conditions allow.
                    i += 2;
                }
            }
            ++i;
            continue;
        }
        if (c != '-' && !is_digit(c)) {
            ++i;
            continue;
        }
        const size_t start = i;
        if (c == '-') ++i;
        const size_t digits_start = i;
        while (i < n && is_digit(in[i])) ++i;
        const size_t digits_end = i;
        // Takes any mix of number characters, so a malformed literal is judged as one piece
        // instead of being partly replaced.
        while (i < n &&
               (is_digit(in[i]) || in[i] == '.' || in[i] == 'e' || in[i] == 'E' || in[i] == '+' || in[i] == '-'))
            ++i;
        if (digits_end == digits_start || number_fits(in, start, digits_end, i)) continue;
        replace(start, i, "0.0");
    }
    if (changed) out.append(in.substr(copied));
    return changed;
}

// Expects the text between the quotes. The output never outgrows the input, since a six-byte
// escape gives at most three bytes and a pair gives four. A lone backslash at the end is kept.
std::string unescape(std::string_view inside) {
    std::string out;
    out.reserve(inside.size());
    for (size_t i = 0; i < inside.size(); ++i) {
        const char c = inside[i];
        if (c != '\\' || i + 1 >= inside.size()) {
            out += c;
            continue;
        }
        const char e = inside[i + 1];
        switch (e) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                const Escape u = unicode_escape(inside, i);
                if (u.length == 0) break;
                text::put_utf8(out, u.code_point);
                // The two increments that follow cover the other two bytes of the escape.
                i += u.length - 2;
                break;
            }
            default: out += e;  // '"', '\\', '/'
        }
        ++i;
    }
    return out;
}

// Counts brackets without recursion or checking that they match, and stops at the first one too
// deep: with a limit of 2, [[[ is true and [[]] false. Surplus closing brackets are ignored, so
// `depth` cannot wrap below zero.
bool nested_deeper_than(std::string_view text, size_t limit) {
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;  // the escaped byte cannot end the string
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

void write_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
    out += '"';
}

std::optional<element> Parser::parse_exact(std::string_view bytes) {
    // Both buffers at least double while they stay under kKeepBytes, so a
    // file of slowly longer lines does not reallocate at every line.
    const size_t need = bytes.size() + simdjson::SIMDJSON_PADDING;
    if (need > capacity_) {
        capacity_ = std::max({need, std::min(capacity_ * 2, kKeepBytes), size_t{1} << 16});
        buffer_ = std::make_unique_for_overwrite<char[]>(capacity_);
    }
    if (bytes.size() > parser_.capacity() &&
        parser_.allocate(std::max(bytes.size(), std::min(parser_.capacity() * 2, kKeepBytes)), kMaxDepth + 1) !=
            simdjson::SUCCESS)
        return std::nullopt;
    // An empty view may hold a null pointer, which memcpy must not be given.
    if (!bytes.empty()) std::memcpy(buffer_.get(), bytes.data(), bytes.size());
    // simdjson may read past the end of the text, and a reused buffer still holds older bytes
    // there. The `false` below tells it that the padding exists, so it makes no copy of its own.
    std::memset(buffer_.get() + bytes.size(), 0, simdjson::SIMDJSON_PADDING);
    element root;
    if (parser_.parse(reinterpret_cast<const uint8_t*>(buffer_.get()), bytes.size(), false).get(root) !=
        simdjson::SUCCESS)
        return std::nullopt;
    return root;
}

// The caller must provide SIMDJSON_PADDING readable bytes after the end of `bytes`.
std::optional<element> Parser::parse_padded(std::string_view bytes) {
    if (bytes.size() > parser_.capacity() &&
        parser_.allocate(std::max(bytes.size(), std::min(parser_.capacity() * 2, kKeepBytes)), kMaxDepth + 1) !=
            simdjson::SUCCESS)
        return std::nullopt;
    element root;
    if (parser_.parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), false).get(root) ==
        simdjson::SUCCESS)
        return root;
    // If nothing was changed, a second parse would fail the same way. The repaired string has no
    // promised padding, hence `parse_exact`.
    if (!repair(bytes, repaired_)) return std::nullopt;
    return parse_exact(repaired_);
}

void Parser::release_if_large() {
    // Swapped with an empty string because `clear` would keep the memory; done before the early
    // return, which looks only at the other two.
    if (repaired_.capacity() > kKeepBytes) std::string().swap(repaired_);
    if (capacity_ <= kKeepBytes && parser_.capacity() <= kKeepBytes) return;
    buffer_.reset();
    // Must be zeroed along with the buffer, or the next `parse_exact` would copy into a null
    // pointer.
    capacity_ = 0;
    parser_ = simdjson::dom::parser{};
}

}  // namespace ambrel::json
