// Secret redaction: fifteen ordered rules replace secrets in captured text
// with "[REDACTED:<rule>]". Patterns are compiled once on first use and shared
// read-only by all threads; every call works on its own copy of the text.
// Redaction never fails: any byte string yields a result.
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
// "…[truncated]" appended. `cap` must exceed the 14-byte marker; a smaller
// cap gives the text cut to a character boundary at or below it, unmarked.
// The count is that of the redaction, whatever the cut removed.
Redacted redact_and_cap_to(std::string_view text, size_t cap);

// The validator of the "env" rule, over the matched value.
bool env_value(std::string_view value);
// The validator of the "assignment" rule, over what follows the ":" or "="
// before the value (`separator`) and the matched value.
bool assignment_value(std::string_view separator, std::string_view value);

// `redact` searching every pattern over the whole text, without the literal
// prefilter. Always gives the same result as `redact`; tests, fuzzing and
// the benchmark compare the two.
Redacted redact_unfiltered(std::string_view text);

}  // namespace ambrel::redact
