#include "app/insights/local_time.hpp"

#include <chrono>
#include <cstdlib>
#include <exception>

#include "app/insights/filter.hpp"

namespace ambrel::insights {

namespace {

constexpr int64_t kHourMs = 3'600'000;
constexpr int64_t kDayMs = 86'400'000;
// The calendar's span: 1 January of year -262144 to the end of year 262143.
constexpr int64_t kCalendarFirstMs = -8'334'632'937'600'000;
constexpr int64_t kCalendarLastMs = 8'210'298'412'799'999;

int64_t floor_div(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b < 0) ? q - 1 : q;
}

// Rounding down an instant far outside the calendar: clamped first, so that
// the multiple below it still fits in 64 bits.
int64_t utc_floor(int64_t ms, int64_t unit) { return floor_div(clamp_instant(ms), unit) * unit; }

bool in_calendar(int64_t ms) { return ms >= kCalendarFirstMs && ms <= kCalendarLastMs; }

int64_t offset_seconds(int64_t epoch_seconds, const date::time_zone* zone) {
    if (!zone) return 0;
    return zone->get_info(date::sys_seconds{std::chrono::seconds{epoch_seconds}}).offset.count();
}

// The epoch second of local midnight `local_day` (days since 1970-01-01 on
// the local calendar): none when skipped, else the earlier of its instants.
// `resume` gives, for a skipped midnight, where the clock resumes instead.
std::optional<int64_t> midnight_seconds(int64_t local_day, const date::time_zone* zone, bool resume) {
    const int64_t local = local_day * 86400;
    if (!zone) return local;
    const auto info = zone->get_info(date::local_seconds{std::chrono::seconds{local}});
    if (info.result == date::local_info::nonexistent) {
        if (!resume) return std::nullopt;
        return info.second.begin.time_since_epoch().count();
    }
    return local - info.first.offset.count();
}

}  // namespace

const date::time_zone* zone_named(std::string_view name) {
    if (name.starts_with(':')) name.remove_prefix(1);
    if (name.empty()) return nullptr;
    try {
        return date::locate_zone(name);
    } catch (const std::exception&) { return nullptr; }
}

const date::time_zone* local_zone() {
    if (const char* tz = std::getenv("TZ"); tz && *tz)
        if (const auto* zone = zone_named(tz)) return zone;
    try {
        return date::current_zone();
    } catch (const std::exception&) { return zone_named("UTC"); }
}

int64_t local_hour_start(int64_t epoch_ms, const date::time_zone* zone) {
    if (!in_calendar(epoch_ms)) return utc_floor(epoch_ms, kHourMs);
    const int64_t seconds = floor_div(epoch_ms, 1000);
    const int64_t local = seconds + offset_seconds(seconds, zone);
    return (seconds - (local - floor_div(local, 3600) * 3600)) * 1000;
}

std::optional<int64_t> local_midnight(date::year_month_day day, const date::time_zone* zone) {
    if (!day.ok()) return std::nullopt;
    const int64_t days = date::local_days(day).time_since_epoch().count();
    auto seconds = midnight_seconds(days, zone, false);
    if (!seconds) return std::nullopt;
    return *seconds * 1000;
}

int64_t local_day_start(int64_t epoch_ms, const date::time_zone* zone) {
    if (!in_calendar(epoch_ms)) return utc_floor(epoch_ms, kDayMs);
    const int64_t seconds = floor_div(epoch_ms, 1000);
    const int64_t local_day = floor_div(seconds + offset_seconds(seconds, zone), 86400);
    return *midnight_seconds(local_day, zone, true) * 1000;
}

int64_t ZoneCalendar::next_day(int64_t start) const {
    // Two hours in, the local date is that of the day even when the
    // bucket began at a midnight that a clock change moved.
    const int64_t probe = start + 2 * kHourMs;
    if (in_calendar(start) && in_calendar(probe)) {
        const int64_t seconds = floor_div(probe, 1000);
        const int64_t local_day = floor_div(seconds + offset_seconds(seconds, zone_), 86400);
        const date::year_month_day next{date::local_days{date::days{local_day + 1}}};
        if (const auto midnight = local_midnight(next, zone_); midnight && *midnight > start) return *midnight;
    }
    return start + kDayMs;
}

}  // namespace ambrel::insights
