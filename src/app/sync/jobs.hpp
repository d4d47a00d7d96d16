// The sync's collector jobs: what the cycle, the driver, set-up and the
// commands run on the collector thread (collector_thread.hpp) with the open
// `Collector`, and what they answer.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "app/insights/local_stats.hpp"
#include "collector/collector.hpp"
#include "common/result.hpp"

namespace ambrel::sync {

using ToolUsages = std::array<local_stats::ToolUsage, Tool::kCount>;

// The collector's status and each tool's usage.
struct StatusAnswer {
    std::vector<ToolStatus> statuses;
    ToolUsages usage{};
};
// One scan pass: the status after it, and of its report the time it took
// and whether work is left.
struct ScanAnswer {
    StatusAnswer status;
    uint64_t elapsed_ms = 0;
    bool more = false;
    bool wrote = false;  // the pass stored records or rebuilt usage rows
};

// `Collector::open` with the homes detected; the error's text on failure.
Result<Collector> open_collector(const std::filesystem::path& data_dir, uint32_t lookback_days, bool capture);

// A scan pass, then the status and usage. Errors: the scan's or the status's,
// or "collector.sqlite can't be read (...)..." when a connection of another
// reader (the window's statistics) can't read the store.
Result<ScanAnswer> job_scan(Collector& collector);
// The status and usage. Errors: the status's.
Result<StatusAnswer> job_status(Collector& collector);
// What a file watcher observes: the watch roots of every place a tool's
// home may be, present or not (`Collector::watch_paths`).
std::vector<std::filesystem::path> job_watch_roots(Collector& collector);
// When the open collector uses another look-back than `lookback_days`,
// replaces it by a newly opened one (the old one stays on failure, and the
// error is answered); in every case then sets the capture flag.
Status job_reopen_collector(Collector& collector, const std::filesystem::path& data_dir, uint32_t lookback_days,
                            bool capture);
void job_set_capture(Collector& collector, bool capture);

}  // namespace ambrel::sync
