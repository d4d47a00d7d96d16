// The application's side of the local statistics: the process's current
// price card, the check of a filter's range, the local-time boundaries, and
// the statistics commands as functions of (data directory, arguments).
#pragma once

#include <date/tz.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "app/shell/args.hpp"
#include "collector/insights/insights.hpp"
#include "collector/insights/prices.hpp"
#include "common/result.hpp"
#include "common/sqlite.hpp"

namespace ambrel::insights {

// ---- The current price card --------------------------------------------------

// The price card every statistics call of the process prices with. A reader
// takes one handle per call and keeps computing with that card after a
// replacement; the card it holds is freed with its last handle. Replacing
// (start-up, the daily refresh) swaps the handle and never changes a card in
// place. The lock is held only to copy or swap the handle, so any thread may
// call these at any time. Before the first replacement the card is the
// built-in list.
class PriceSlot {
public:
    PriceSlot();
    explicit PriceSlot(std::shared_ptr<const prices::PriceCard> card);
    PriceSlot(const PriceSlot&) = delete;
    PriceSlot& operator=(const PriceSlot&) = delete;

    std::shared_ptr<const prices::PriceCard> current() const;
    // A null card is ignored: the slot always holds one.
    void set(std::shared_ptr<const prices::PriceCard> card);

private:
    mutable std::shared_mutex lock_;
    std::shared_ptr<const prices::PriceCard> card_;
};

// The process's one slot, made from the built-in list on first use.
std::shared_ptr<const prices::PriceCard> current_prices();
void set_current_prices(std::shared_ptr<const prices::PriceCard> card);

// ---- Local time and the filter check -------------------------------------------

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

// A read-only connection to the store and the data set read through it;
// callers that run no further query drop the connection at once.
struct Loaded {
    sqlite::Db db;
    Data data;
};

// The rows of a span read in one snapshot of the store, with the connection
// that keeps that snapshot open for further queries (the latest activity of
// the overview). The data set is read-only and may be used by several
// threads at once; the connection serves one query at a time, under
// `db_lock`.
struct Snapshot {
    sqlite::Db db;
    std::optional<sqlite::Transaction> reading;
    Data data;
    std::mutex db_lock;
};

// Statistics calls that run at the same time share their reads: a call whose
// rows are those of a data set that another call of the same store is still
// reading or using gets that data set rather than reading its own (a refresh
// of the overview asks for the current period's overview, models and
// projects at once). Nothing outlives its last user, so no call ever sees
// data older than the moment it was asked for plus the time of a read in
// progress. Any thread may call `load`; a failed read fails every call that
// waited for it and is not kept.
class LoadShare {
public:
    LoadShare() = default;
    LoadShare(const LoadShare&) = delete;
    LoadShare& operator=(const LoadShare&) = delete;

    // The snapshot of the rows that may fall in the span. Fails with the
    // texts of `load_data` ("Ambrel's local data couldn't be opened." or
    // "... couldn't be read.").
    Result<std::shared_ptr<Snapshot>> load(const std::filesystem::path& data_dir, Span span);

private:
    struct Entry;
    std::mutex lock_;
    std::map<std::string, std::weak_ptr<Entry>> entries_;
};
// A read-only connection to the store of the data directory. Fails with
// "Ambrel's local data couldn't be opened."; a locked store is waited for 2 s.
Result<sqlite::Db> open_store(const std::filesystem::path& data_dir);
// Fails with "Ambrel's local data couldn't be opened." when the store cannot
// be opened, or with the loader's error; a locked store is waited for 2 s.
// With a span, only the rows that may fall in it are read (`Data::load`).
Result<Loaded> load_data(const std::filesystem::path& data_dir, std::optional<Span> span = std::nullopt);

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

// ---- stats_overview ---------------------------------------------------------------

// The overview of the argument "filter": totals, hour or day buckets in the
// zone's local time (null meaning UTC), one line per tool, the tools with
// data and each tool's latest activity, as compact JSON. Fails with the
// range check's or the loader's text.
Result<std::string> stats_overview(const std::filesystem::path& data_dir, const args::Args& args,
                                   const date::time_zone* zone);
// The same reading through the share.
Result<std::string> stats_overview(LoadShare& loads, const std::filesystem::path& data_dir, const args::Args& args,
                                   const date::time_zone* zone);
Result<std::string> stats_overview(LoadShare& loads, const std::filesystem::path& data_dir, const args::Args& args);
// The same in the local zone.
Result<std::string> stats_overview(const std::filesystem::path& data_dir, const args::Args& args);

// ---- stats_models and stats_projects ----------------------------------------------

// The models and projects tables of the filter's range, as compact JSON
// arrays. The argument "filter" is decoded (Invalid when refused) and its
// range checked before the store is opened; the store's errors come with the
// texts of `load_data`.
Result<std::string> stats_models(const std::filesystem::path& data_dir, const args::Args& args);
Result<std::string> stats_projects(const std::filesystem::path& data_dir, const args::Args& args);
// The same reading through the share.
Result<std::string> stats_models(LoadShare& loads, const std::filesystem::path& data_dir, const args::Args& args);
Result<std::string> stats_projects(LoadShare& loads, const std::filesystem::path& data_dir, const args::Args& args);

}  // namespace ambrel::insights
