// The overview statistics of a data set: totals, hour or day buckets for the
// chart, one line per tool and each tool's latest activity.
//
// The computation belongs to one call on one thread: it reads the `Data`
// (which must outlive the `Overview`, whose texts point into it), prices
// through the caller's `Pricer`, and takes the local calendar from the
// caller, so that the zone is chosen (and injected by tests) above this layer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/insights/insights.hpp"
#include "collector/insights/prices.hpp"

namespace ambrel::insights {

// The local hour and day boundaries the buckets follow.
class LocalCalendar {
public:
    virtual ~LocalCalendar() = default;
    // The start of the local clock hour holding the instant.
    virtual int64_t hour_start(int64_t epoch_ms) const = 0;
    // The start of the local day holding the instant.
    virtual int64_t day_start(int64_t epoch_ms) const = 0;
    // The start of the day after the day bucket that starts at `start`: local
    // midnight of the next date when it exists and is later, else start plus
    // 24 hours.
    virtual int64_t next_day(int64_t start) const = 0;
};

// Which rows the overview counts: those of `tool` (of every tool when none)
// whose bucket overlaps [from, to), and of those, when `matches` is given,
// the rows it accepts (a project, say).
struct OverviewScope {
    std::optional<std::string_view> tool;
    std::function<bool(const Row&)> matches;
    int64_t from = 0;
    int64_t to = 0;
};

struct OverviewBucket {
    int64_t start = 0;
    prices::Money money;
    int64_t tokens = 0;
    int64_t requests = 0;
    // Dollars of each tool's priced rows, 0 for a tool with none priced.
    std::map<std::string_view, double> by_tool;
};

struct OverviewTool {
    std::string_view tool;
    prices::Money money;
    int64_t tokens = 0;
    uint64_t sessions = 0;
    int64_t requests = 0;
    uint64_t active_hours = 0;
    int64_t cache_read = 0;
};

struct Overview {
    prices::Money money;
    int64_t input = 0, output = 0, cache_read = 0, cache_write = 0, reasoning = 0, requests = 0;
    uint64_t sessions = 0;      // distinct (tool, root session) pairs
    uint64_t active_hours = 0;  // distinct local clock hours
    bool hourly = false;
    std::vector<OverviewBucket> buckets;  // ascending start
    std::vector<OverviewTool> tools;      // ascending tool key
    std::map<std::string_view, int64_t> last_active;
};

// Sums the matching rows. Windows up to two days get hour buckets, longer
// ones day buckets; at most 2000 empty buckets are made ahead, and a row
// beyond them gets a bucket of its own. `last_active` is left to the caller.
Overview overview(const Data& data, const OverviewScope& scope, prices::Pricer& pricer, const LocalCalendar& calendar);

// The latest activity of each tool whatever the window: a session's last
// activity (else its start) and every row's bucket start, for the sessions
// and rows of `tool` and counted under `project` when those are given. The
// rows the data set did not read (it may hold a window's only) are read
// through `db`, which must be in the data set's read transaction.
Result<std::map<std::string_view, int64_t>> last_active(sqlite::Db& db, const Data& data,
                                                        std::optional<std::string_view> tool,
                                                        std::optional<std::string_view> project);

// The answer as compact JSON; `tools_detected` is the data set's tools list.
std::string overview_json(const Overview& overview, const std::vector<std::string>& tools_detected);

}  // namespace ambrel::insights
