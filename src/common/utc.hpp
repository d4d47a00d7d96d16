// The fixed UTC time texts of the store and a fast RFC 3339 parser.
// Epoch milliseconds in, fixed-width text out; years 0000..9999 only (the
// texts are compared byte by byte, so every text must have the same width).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ambrel::utc {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);
void civil_from_days(int64_t days, int64_t& year, unsigned& month, unsigned& day);

// Smallest and largest epoch milliseconds whose year lies in 0000..9999.
constexpr int64_t kMinMs = -62167219200000LL;
constexpr int64_t kMaxMs = 253402300799999LL;

// "%Y-%m-%dT%H:%M:%S.mmmZ" (24 characters); none outside the year range.
std::optional<std::string> format_ms(int64_t epoch_ms);
// "%Y-%m-%dT%H:%M:%SZ" (20 characters).
std::optional<std::string> format_seconds(int64_t epoch_ms);

// Writes the stored time text (24 bytes) and the hour text (20 bytes) of an
// instant into the given buffers; false outside the year range.
bool write_ms_and_hour(int64_t epoch_ms, char* ms_out, char* hour_out);

// RFC 3339 date-time with "Z" or a numeric offset ("T", "t" or a blank between
// date and time; any number of fraction digits, truncated to milliseconds).
// Gives epoch milliseconds, or none when the text does not parse exactly.
std::optional<int64_t> parse_rfc3339(std::string_view text);

// Wall-clock now in epoch milliseconds.
int64_t now_ms();

// A time written as a number by a tool that may give seconds or
// milliseconds: below 10^11 it counts as seconds, from there as milliseconds.
// Epoch milliseconds, or none when they do not fit 64 bits.
std::optional<int64_t> ms_from_seconds_or_ms(int64_t n);

}  // namespace ambrel::utc
