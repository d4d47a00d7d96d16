#include "app/insights/insights.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <utility>

#include "collector/insights/insights_models.hpp"
#include "collector/insights/insights_overview.hpp"
#include "collector/store.hpp"
#include "common/json.hpp"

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

Result<sqlite::Db> open_store(const std::filesystem::path& data_dir) {
    auto db = store::open_read_only(data_dir, std::chrono::seconds(2));
    if (!db.ok()) return err(db.error().kind, "Ambrel's local data couldn't be opened.");
    return db;
}

Result<Loaded> load_data(const std::filesystem::path& data_dir, std::optional<Span> span) {
    TRY_ASSIGN(db, open_store(data_dir));
    TRY_ASSIGN(data, Data::load(db, span));
    return Loaded{std::move(db), std::move(data)};
}

// ---- Shared loads ------------------------------------------------------------------

struct LoadShare::Entry {
    std::mutex lock;
    std::condition_variable ready;
    bool done = false;
    std::optional<Error> failed;
    Snapshot snapshot;
};

namespace {

// Opens the store and reads the span's rows in a read transaction that stays
// open with the snapshot.
Status read_snapshot(const std::filesystem::path& data_dir, Span span, Snapshot& snapshot) {
    TRY_ASSIGN(db, open_store(data_dir));
    snapshot.db = std::move(db);
    auto reading = sqlite::Transaction::begin(snapshot.db);
    if (!reading.ok()) return err(reading.error().kind, "Ambrel's local data couldn't be read.");
    snapshot.reading.emplace(std::move(reading).value());
    TRY_ASSIGN(data, Data::load(snapshot.db, span));
    snapshot.data = std::move(data);
    return {};
}

}  // namespace

Result<std::shared_ptr<Snapshot>> LoadShare::load(const std::filesystem::path& data_dir, Span span) {
    const auto [from_q, to_q] = q_bounds(span);
    std::string key = data_dir.string();
    key.append(1, '\0').append(from_q).append(1, '\0').append(to_q);
    std::shared_ptr<Entry> entry;
    bool reads = false;
    {
        std::lock_guard guard(lock_);
        std::erase_if(entries_, [](const auto& item) { return item.second.expired(); });
        std::weak_ptr<Entry>& slot = entries_[key];
        entry = slot.lock();
        if (!entry) {
            entry = std::make_shared<Entry>();
            slot = entry;
            reads = true;
        }
    }
    if (reads) {
        Status read;
        std::exception_ptr thrown;
        try {
            read = read_snapshot(data_dir, span, entry->snapshot);
        } catch (...) {
            // Callers waiting for this read must not wait forever.
            thrown = std::current_exception();
            read = err(ErrorKind::Internal, "Ambrel's local data couldn't be read.");
        }
        {
            std::lock_guard guard(entry->lock);
            if (!read.ok()) entry->failed = read.error();
            entry->done = true;
        }
        entry->ready.notify_all();
        if (thrown) std::rethrow_exception(thrown);
    } else {
        std::unique_lock guard(entry->lock);
        entry->ready.wait(guard, [&] { return entry->done; });
    }
    if (entry->failed) {
        // A failure is not kept: the next call reads again.
        std::lock_guard guard(lock_);
        if (auto it = entries_.find(key); it != entries_.end() && it->second.lock() == entry) entries_.erase(it);
        return *entry->failed;
    }
    // The snapshot lives as long as its entry.
    return std::shared_ptr<Snapshot>(entry, &entry->snapshot);
}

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

// ---- stats_overview ---------------------------------------------------------------

namespace {

// The overview's buckets in a zone's local time, through the functions above.
class ZoneCalendar final : public LocalCalendar {
public:
    explicit ZoneCalendar(const date::time_zone* zone) : zone_(zone) {}

    int64_t hour_start(int64_t epoch_ms) const override { return local_hour_start(epoch_ms, zone_); }
    int64_t day_start(int64_t epoch_ms) const override { return local_day_start(epoch_ms, zone_); }

    int64_t next_day(int64_t start) const override {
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

private:
    const date::time_zone* zone_;
};

}  // namespace

Result<std::string> stats_overview(LoadShare& loads, const std::filesystem::path& data_dir, const args::Args& args,
                                   const date::time_zone* zone) {
    TRY_ASSIGN(filter, decode_filter(args));
    TRY(check_range(filter));
    TRY_ASSIGN(snapshot, loads.load(data_dir, Span{filter.from, filter.to}));
    const Data& data = snapshot->data;
    std::map<std::string_view, int64_t> latest;
    {
        // The window's rows and the latest activity of all history come from
        // one snapshot of the store.
        std::lock_guard guard(snapshot->db_lock);
        std::optional<std::string_view> tool, project;
        if (filter.tool) tool = *filter.tool;
        if (filter.project) project = *filter.project;
        auto found = last_active(snapshot->db, data, tool, project);
        if (!found.ok()) return err(found.error().kind, "Ambrel's local data couldn't be read.");
        latest = std::move(found).value();
    }
    const auto card = current_prices();
    prices::Pricer pricer(*card);
    OverviewScope scope;
    scope.matches = [&](const Row& row) { return matches(data, row, filter); };
    scope.from = filter.from;
    scope.to = filter.to;
    const ZoneCalendar calendar(zone);
    Overview answer = overview(data, scope, pricer, calendar);
    answer.last_active = std::move(latest);
    return overview_json(answer, data.tools);
}

Result<std::string> stats_overview(const std::filesystem::path& data_dir, const args::Args& args,
                                   const date::time_zone* zone) {
    LoadShare own;
    return stats_overview(own, data_dir, args, zone);
}

Result<std::string> stats_overview(LoadShare& loads, const std::filesystem::path& data_dir, const args::Args& args) {
    return stats_overview(loads, data_dir, args, local_zone());
}

Result<std::string> stats_overview(const std::filesystem::path& data_dir, const args::Args& args) {
    return stats_overview(data_dir, args, local_zone());
}

// ---- stats_models and stats_projects ----------------------------------------------

namespace {

// A models or projects answer: the filter decoded and checked before the
// store is read, one data set and one handle to the current card, the lines
// that `compute` gives, each written as an object by `write_line`.
template <class Compute, class WriteLine>
Result<std::string> table_answer(LoadShare& loads, const std::filesystem::path& data_dir, const args::Args& args,
                                 Compute compute, WriteLine write_line) {
    TRY_ASSIGN(filter, decode_filter(args));
    TRY(check_range(filter));
    TRY_ASSIGN(snapshot, loads.load(data_dir, Span{filter.from, filter.to}));
    const auto card = current_prices();
    const Data& data = snapshot->data;
    const RowMatch match = [&](const Row& row) { return matches(data, row, filter); };
    const auto lines = compute(data, *card, match, filter);
    std::string out;
    json::write_array(out, lines, [&](const auto& line) {
        json::ObjectWriter object(out);
        write_line(object, line);
    });
    return out;
}

}  // namespace

Result<std::string> stats_models(LoadShare& loads, const std::filesystem::path& data_dir, const args::Args& args) {
    return table_answer(
        loads, data_dir, args,
        [](const Data& data, const prices::PriceCard& card, const RowMatch& match, const Filter&) {
            return models(data, card, match);
        },
        [](json::ObjectWriter& object, const ModelRow& line) {
            object.text("model", line.model);
            object.text("tool", line.tool);
            prices::write_cost(object.key("cost_usd"), line.cost_usd);
            object.integer("tokens", line.tokens);
            object.integer("requests", line.requests);
            // A share is written by the rule of a cost: shortest form, null
            // when not finite.
            prices::write_cost(object.key("share"), line.share);
        });
}

Result<std::string> stats_projects(LoadShare& loads, const std::filesystem::path& data_dir, const args::Args& args) {
    return table_answer(
        loads, data_dir, args,
        [](const Data& data, const prices::PriceCard& card, const RowMatch& match, const Filter& filter) {
            return projects(data, card, match, filter.to);
        },
        [](json::ObjectWriter& object, const ProjectRow& line) {
            object.text("project", line.project);
            std::string& out = object.key("tools");
            json::write_array(out, line.tools, [&](const std::string& tool) { json::write_string(out, tool); });
            prices::write_cost(object.key("cost_usd"), line.cost_usd);
            object.count("sessions", line.sessions);
            object.integer("requests", line.requests);
            object.integer("tokens", line.tokens);
            object.integer("last_active", line.last_active);
        });
}

Result<std::string> stats_models(const std::filesystem::path& data_dir, const args::Args& args) {
    LoadShare own;
    return stats_models(own, data_dir, args);
}

Result<std::string> stats_projects(const std::filesystem::path& data_dir, const args::Args& args) {
    LoadShare own;
    return stats_projects(own, data_dir, args);
}

}  // namespace ambrel::insights
