#include "app/insights.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <utility>

#include "collector/store.hpp"

namespace ambrel::insights {

// ---- The current price card --------------------------------------------------

namespace {

// The one current card of the process: the only state the statistics keep
// between calls, so it lives behind the slot's lock rather than in a caller.
PriceSlot& process_slot() {
    static PriceSlot slot;
    return slot;
}

}  // namespace

PriceSlot::PriceSlot() : card_(std::make_shared<const prices::PriceCard>(prices::PriceCard::bundled())) {}

PriceSlot::PriceSlot(std::shared_ptr<const prices::PriceCard> card) : card_(std::move(card)) {
    if (!card_) card_ = std::make_shared<const prices::PriceCard>(prices::PriceCard::bundled());
}

std::shared_ptr<const prices::PriceCard> PriceSlot::current() const {
    std::shared_lock guard(lock_);
    return card_;
}

void PriceSlot::set(std::shared_ptr<const prices::PriceCard> card) {
    if (!card) return;
    // The old card is released after the lock, so that freeing it (when this
    // was its last handle) never runs under the lock.
    {
        std::unique_lock guard(lock_);
        card_.swap(card);
    }
}

std::shared_ptr<const prices::PriceCard> current_prices() { return process_slot().current(); }

void set_current_prices(std::shared_ptr<const prices::PriceCard> card) { process_slot().set(std::move(card)); }

// ---- Local time and the filter check -------------------------------------------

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

int64_t clamp_instant(int64_t ms) { return std::clamp(ms, kEarliestInstant, kLatestInstant); }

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

Error not_a_filter(const std::string& why) { return err(ErrorKind::Corrupt, "invalid filter: " + why); }

Result<std::optional<std::string>> optional_text(const std::optional<json::element>& value, const char* name) {
    if (!value || value->is_null()) return std::optional<std::string>();
    if (auto s = json::str(*value)) return std::optional<std::string>(std::string(*s));
    return not_a_filter(std::string("\"") + name + "\" is neither text nor null");
}

Result<int64_t> instant(const std::optional<json::element>& value, const char* name) {
    if (!value) return not_a_filter(std::string("\"") + name + "\" is missing");
    // Only an integer literal within 64 bits reads as INT64: a fraction or an
    // exponent reads as a double, a larger number as unsigned.
    auto n = json::int64(*value);
    if (!n) return not_a_filter(std::string("\"") + name + "\" is not a 64-bit integer");
    return clamp_instant(*n);
}

}  // namespace

Result<Filter> decode_filter(const json::element& value) {
    std::optional<json::element> tool, from, to, project;
    json::array list;
    if (value.get_array().get(list) == simdjson::SUCCESS) {
        if (list.size() != 4) return not_a_filter("an array form holds exactly four values");
        auto it = list.begin();
        tool = *it;
        from = *++it;
        to = *++it;
        project = *++it;
    } else if (value.is_object()) {
        tool = json::get(value, "tool");
        from = json::get(value, "from");
        to = json::get(value, "to");
        project = json::get(value, "project");
    } else {
        return not_a_filter("neither an object nor an array");
    }
    Filter f;
    TRY_ASSIGN(tool_text, optional_text(tool, "tool"));
    TRY_ASSIGN(from_ms, instant(from, "from"));
    TRY_ASSIGN(to_ms, instant(to, "to"));
    TRY_ASSIGN(project_text, optional_text(project, "project"));
    f.tool = std::move(tool_text);
    f.from = from_ms;
    f.to = to_ms;
    f.project = std::move(project_text);
    return f;
}

Status check_range(const Filter& filter) {
    if (filter.from < filter.to) return {};
    return err(ErrorKind::Corrupt, "The date range is empty.");
}

bool matches(const Data& data, const Row& row, const Filter& filter) {
    if (filter.tool && row.tool != *filter.tool) return false;
    // A row's start comes from a four-digit year, so the sum cannot overflow.
    if (!(filter.from < row.t + kBucketMs && row.t < filter.to)) return false;
    if (filter.project) {
        const auto key = data.project_key(row.tool, row.session_id);
        return key && *key == *filter.project;
    }
    return true;
}

Result<Loaded> load_data(const std::filesystem::path& data_dir) {
    auto db = store::open_read_only(data_dir, std::chrono::seconds(2));
    if (!db.ok()) return err(db.error().kind, "Ambrel's local data couldn't be opened.");
    auto data = Data::load(*db);
    if (!data.ok()) return std::move(data).error();
    return Loaded{std::move(db).value(), std::move(data).value()};
}

const date::time_zone* zone_named(std::string_view name) {
    if (name.starts_with(':')) name.remove_prefix(1);
    if (name.empty()) return nullptr;
    try {
        return date::locate_zone(name);
    } catch (const std::exception&) {
        return nullptr;
    }
}

const date::time_zone* local_zone() {
    if (const char* tz = std::getenv("TZ"); tz && *tz)
        if (const auto* zone = zone_named(tz)) return zone;
    try {
        return date::current_zone();
    } catch (const std::exception&) {
        return zone_named("UTC");
    }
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

}  // namespace ambrel::insights
