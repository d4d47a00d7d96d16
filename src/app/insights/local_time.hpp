// Local time for the statistics: the zone by name or from the environment,
// the local hour and day that hold an instant, and the overview's calendar
// in a zone.
#pragma once

#include <date/tz.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "collector/insights/insights_overview.hpp"

namespace ambrel::insights {

// The zone of the given name (a leading ":" is ignored), or null when the
// time-zone database has none by that name.
const date::time_zone* zone_named(std::string_view name);
// The local zone: the one named by TZ when it is set and known, else the
// system's. Null (taken as UTC by the functions below) only when neither can
// be found. TZ is read on each call, so the caller decides how long to keep
// the answer.
const date::time_zone* local_zone();

// Every function below takes its zone as an argument (null meaning UTC) and
// gives an answer for every instant: one outside the calendar (years -262144
// to 262143) is rounded down to the UTC hour or day, after clamping to
// kEarliestInstant..kLatestInstant.

// The start of the local clock hour that holds the instant (on the half hour
// of UTC in a zone with a half-hour offset).
int64_t local_hour_start(int64_t epoch_ms, const date::time_zone* zone);
// Local 00:00 of the date: the earlier instant when it occurs twice, none when
// a daylight-saving change skips it or the date is not valid.
std::optional<int64_t> local_midnight(date::year_month_day day, const date::time_zone* zone);
// The first instant of the local day that holds the instant: its midnight, or
// where the clock resumes when a change skips midnight.
int64_t local_day_start(int64_t epoch_ms, const date::time_zone* zone);

// The overview's buckets in a zone's local time, through the functions above.
class ZoneCalendar final : public LocalCalendar {
public:
    explicit ZoneCalendar(const date::time_zone* zone) : zone_(zone) {}

    int64_t hour_start(int64_t epoch_ms) const override { return local_hour_start(epoch_ms, zone_); }
    int64_t day_start(int64_t epoch_ms) const override { return local_day_start(epoch_ms, zone_); }

    int64_t next_day(int64_t start) const override;

private:
    const date::time_zone* zone_;
};

}  // namespace ambrel::insights
