/*
 * Turns a command's JSON argument into a `Filter` and tests rows against it. Both accepted shapes
 * are first reduced to four pointers in which null means not given, so the checks on types and
 * values are written once. Decoding doesn't compare the two bounds, so `check_range` has to run
 * before the filter is used on rows.
 */
#include "app/insights/filter.hpp"

#include <limits>

namespace ambrel::insights {

namespace {

using args::Json;

// The filter's value under `name`: none when absent or null.
const Json* member(const Json& filter, const char* name) {
    auto it = filter.find(name);
    return it == filter.end() || it->is_null() ? nullptr : &*it;
}

std::optional<int64_t> whole_ms(const Json* value) {
    // A fraction or an exponent parses as a float and is refused even when
    // whole; a number beyond 64 bits parses as a float as well.
    if (!value) return std::nullopt;
    // Must come before the signed test, which also accepts unsigned numbers: a value above the
    // signed maximum would otherwise be converted to a wrong instant instead of being refused.
    if (value->is_number_unsigned()) {
        const auto n = value->get<uint64_t>();
        if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return clamp_instant(static_cast<int64_t>(n));
    }
    if (value->is_number_integer()) return clamp_instant(value->get<int64_t>());
    return std::nullopt;
}

}  // namespace

Result<Filter> decode_filter(const args::Args& args) {
    constexpr const char* kKey = "filter";
    const Json* value = args.value(kKey);
    if (!value) return args.missing(kKey);
    const Json *tool = nullptr, *from = nullptr, *to = nullptr, *project = nullptr;
    if (value->is_array()) {
        if (value->size() != 4) return args.invalid(kKey, "an array of four values (tool, from, to, project)");
        // A null element becomes a null pointer, just as `member` does for objects.
        auto at = [&](size_t i) { return (*value)[i].is_null() ? nullptr : &(*value)[i]; };
        tool = at(0), from = at(1), to = at(2), project = at(3);
    } else if (value->is_object()) {
        tool = member(*value, "tool"), from = member(*value, "from"), to = member(*value, "to");
        project = member(*value, "project");
    } else {
        return args.invalid(kKey, "an object or an array");
    }
    Filter f;
    const auto from_ms = whole_ms(from), to_ms = whole_ms(to);
    // Both bounds are required: one that is absent or null arrives as a null pointer, gives no
    // value and is refused here.
    if (!from_ms || !to_ms) return args.invalid(kKey, "integer epoch milliseconds in \"from\" and \"to\"");
    if ((tool && !tool->is_string()) || (project && !project->is_string()))
        return args.invalid(kKey, "text or null in \"tool\" and \"project\"");
    if (tool) f.tool = tool->get<std::string>();
    f.from = *from_ms;
    f.to = *to_ms;
    if (project) f.project = project->get<std::string>();
    return f;
}

Status check_range(const Filter& filter) {
    if (filter.from < filter.to) return {};
    return err(ErrorKind::Refused, "The date range is empty.");
}

// Bucket and window are both half-open, so touching is not overlapping: a row that starts exactly
// `kBucketMs` before `from` is out, and so is one that starts at `to`.
bool matches(const Data& data, const Row& row, const Filter& filter) {
    if (filter.tool && row.tool != *filter.tool) return false;
    // A row's start comes from a four-digit year, so the sum cannot overflow.
    if (!(filter.from < row.t + kBucketMs && row.t < filter.to)) return false;
    // The project lookup comes last, so it runs only for rows that passed the tool and time tests.
    if (filter.project) {
        const auto key = data.project_key(row.tool, row.session_id);
        return key && *key == *filter.project;
    }
    return true;
}

}  // namespace ambrel::insights
