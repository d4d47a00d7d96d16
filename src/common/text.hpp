// Unicode white space (the White_Space property) over UTF-8 text.
#pragma once

#include <cstddef>
#include <string_view>

namespace ambrel::text {

// The length in bytes of the white-space character at `at`, or 0.
size_t white_space_at(std::string_view s, size_t at);
// Trims Unicode white space from both ends.
std::string_view trim(std::string_view s);
// Valid UTF-8 (no overlong forms, no surrogates).
bool valid_utf8(std::string_view s);

}  // namespace ambrel::text
