// Secret redaction: fifteen ordered rules replace secrets in captured text
// with "[REDACTED:<rule>]". Patterns are compiled once and shared by threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ambrel::redact {

struct Redacted {
    std::string text;
    uint32_t count = 0;
};

// The text with every secret replaced, and the number of replacements.
Redacted redact(std::string_view text);

// As `redact`, then cut to at most `cap` bytes on a character boundary with
// "…[truncated]" appended. `cap` must exceed the 14-byte marker.
Redacted redact_and_cap_to(std::string_view text, size_t cap);

}  // namespace ambrel::redact
