// The statistics filter: decoding the commands' argument "filter", the check
// of its range, and whether a row is inside it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "app/base/args.hpp"
#include "collector/insights/insights.hpp"
#include "common/result.hpp"

namespace ambrel::insights {

// The statistics filter: rows of `tool` (all when none) whose bucket overlaps
// [from, to) in epoch ms, counted under `project` (all when none).
struct Filter {
    std::optional<std::string> tool;
    int64_t from = 0;
    int64_t to = 0;
    std::optional<std::string> project;
};

// Decoded instants are clamped to this span (about 146 million years each
// way), so that differences and sums of a filter's bounds fit in 64 bits;
// no stored row lies anywhere near its ends.
inline constexpr int64_t kEarliestInstant = -(int64_t{1} << 62);
inline constexpr int64_t kLatestInstant = (int64_t{1} << 62) - 1;

// The instant clamped to kEarliestInstant..kLatestInstant.
inline int64_t clamp_instant(int64_t ms) { return std::clamp(ms, kEarliestInstant, kLatestInstant); }

// Reads the command's argument "filter": an object {"tool", "from", "to",
// "project"} (other keys ignored) or an array of those four values in that
// order. "from" and "to" must be integers that fit 64 bits, written without
// fraction or exponent; "tool" and "project" text, null or absent. A missing
// or refused filter is the arguments' Invalid error naming it.
Result<Filter> decode_filter(const args::Args& args);

// Fails with "The date range is empty." unless from < to. Its kind is
// Refused, not Invalid: the arguments decoded and the command itself turns
// the range down, so a caller reports it as the command's error rather than
// as a usage error.
Status check_range(const Filter& filter);

// Whether the row is inside the filter: its tool, its bucket overlapping the
// window, and the project its session counts under (a row without one never
// matches a project filter).
bool matches(const Data& data, const Row& row, const Filter& filter);

}  // namespace ambrel::insights
