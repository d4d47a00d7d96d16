/*
 * Works on text as UTF-8 bytes: finds and trims white space, decodes, encodes, checks and repairs
 * sequences, and escapes HTML. `trim` asks `white_space_at` at both ends, while `utf8_or_empty`
 * and `lossy_utf8` first ask `valid_utf8`, which simdjson answers. The functions share no state,
 * and the byte offsets they take and return count bytes, not characters.
 */
#include "common/text.hpp"

#include <simdjson.h>

#include <cstdint>

namespace ambrel::text {

size_t white_space_at(std::string_view s, size_t i) {
    if (i >= s.size()) return 0;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c < 0x80) return 0;
    // Reading past the end gives 0, which matches none of the bytes tested below, so a character
    // cut off by the end of the text is not white space.
    auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    if (c == 0xC2) return (at(1) == 0x85 || at(1) == 0xA0) ? 2 : 0;
    if (c == 0xE1) return (at(1) == 0x9A && at(2) == 0x80) ? 3 : 0;
    if (c == 0xE2) {
        // E2 80 80 to E2 80 8A are U+2000 to U+200A; A8, A9 and AF as the last byte give U+2028,
        // U+2029 and U+202F. The zero-width space U+200B, ending in 8B, is not among them.
        if (at(1) == 0x80) {
            const unsigned d = at(2);
            return ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) ? 3 : 0;
        }
        return (at(1) == 0x81 && at(2) == 0x9F) ? 3 : 0;
    }
    if (c == 0xE3) return (at(1) == 0x80 && at(2) == 0x80) ? 3 : 0;
    return 0;
}

// The result is a view into the caller's bytes and lives no longer than they do.
std::string_view trim(std::string_view s) {
    while (size_t n = white_space_at(s, 0)) s.remove_prefix(n);
    // Every white-space character is one to three bytes long: try each length
    // at the end (a byte of 0xC0 or more always starts a character).
    for (bool more = true; more;) {
        more = false;
        for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
            // The character must end exactly at the end of the text. In " b", the try with n = 2
            // finds a space of length 1, not 2, so nothing is cut.
            if (white_space_at(s, s.size() - n) == n) {
                s.remove_suffix(n);
                more = true;
                break;
            }
        }
    }
    return s;
}

std::string utf8_or_empty(std::string s) {
    // An empty result therefore means either empty or invalid input.
    if (!valid_utf8(s)) s.clear();
    return s;
}

// Call it only on the first byte of a character: a continuation byte such as 0x80 would give 2.
size_t utf8_length(unsigned char lead) { return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

std::pair<char32_t, size_t> decode_utf8(std::string_view s, size_t i) {
    // Read before any length check, so `i` must be below `s.size()`.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1};
    const size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (n == 0 || i + n > s.size()) return {0, 0};
    // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. E2 82 AC
    // starts with 2, becomes 130 after 82 and 8364 after AC, which is U+20AC.
    char32_t c = b0 & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return {0, 0};
        c = (c << 6) | (b & 0x3F);
    }
    return {c, n};
}

void put_utf8(std::string& out, char32_t code_point) {
    const auto c = static_cast<uint32_t>(code_point);
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

bool valid_utf8(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

std::string lossy_utf8(std::string_view s) {
    if (valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // The length a lead byte announces and the range its second byte
        // must lie in (narrower after E0, ED, F0 and F4: no overlong forms,
        // surrogates or code points above U+10FFFF).
        size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) len = 3, lo = 0xA0;
        else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) len = 3;
        else if (c == 0xED) len = 3, hi = 0x9F;
        else if (c == 0xF0) len = 4, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        else if (c == 0xF4) len = 4, hi = 0x8F;
        size_t j = i + 1;
        // A byte that can't lead a sequence leaves `len` at 0: the loop is skipped and `j` stays
        // at `i + 1`, so the scan still advances.
        bool whole = len > 0;
        for (size_t k = 1; whole && k < len; ++k, ++j) {
            const unsigned char low = k == 1 ? lo : 0x80, high = k == 1 ? hi : 0xBF;
            whole = j < s.size() && static_cast<unsigned char>(s[j]) >= low && static_cast<unsigned char>(s[j]) <= high;
            // Leaves `j` on the byte that did not fit, to be read again as a possible lead. For E2
            // 82 41, one U+FFFD replaces E2 82 and the "A" is kept.
            if (!whole) break;
        }
        if (whole) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            // The bytes up to the first one that does not fit, one at least,
            // become one replacement character.
            out += "\xEF\xBF\xBD";
            i = j;
        }
    }
    return out;
}

// Escape a text once only: "&lt;" passed in comes out as "&amp;lt;".
std::string html_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace ambrel::text
