// Unicode white space (the White_Space property) over UTF-8 text, and the
// UTF-8 checks and encoding the parsers share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace ambrel::text {

// The length in bytes of the white-space character at `at`, or 0.
size_t white_space_at(std::string_view s, size_t at);
// Trims Unicode white space from both ends.
std::string_view trim(std::string_view s);
// `s` itself when it is valid UTF-8, else the empty text: a name taken from
// the file system becomes a key only when it is text.
std::string utf8_or_empty(std::string s);
// The length in bytes of the sequence that starts with `lead` in valid UTF-8.
size_t utf8_length(unsigned char lead);
// The code point that starts at s[i] and its length in bytes; length 0 when
// the bytes there are not a UTF-8 sequence.
std::pair<char32_t, size_t> decode_utf8(std::string_view s, size_t i);
// Appends the UTF-8 encoding of a code point up to U+10FFFF.
void put_utf8(std::string& out, char32_t code_point);
// Valid UTF-8 (no overlong forms, no surrogates).
bool valid_utf8(std::string_view s);
// The text with each maximal invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);
// `text` as it may stand in HTML text or in a quoted attribute value.
std::string html_escape(std::string_view text);
// Calls `f` with each line of the text without its "\n"; the last line
// needs none, and an empty text has no line.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find('\n', i);
        if (j == std::string_view::npos) j = text.size();
        f(text.substr(i, j - i));
        i = j + 1;
    }
}

}  // namespace ambrel::text
