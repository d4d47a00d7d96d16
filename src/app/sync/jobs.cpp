#include "app/sync/jobs.hpp"

#include "collector/store.hpp"
#include "platform/thread.hpp"

namespace ambrel::sync {

namespace {

// The store as the window reads it: through a connection of its own. When
// its files were changed under the running collector (its -wal deleted),
// the collector's own connection goes on working, but no other does, and
// what it wrote since its last checkpoint is gone once it closes: the
// passes must not say all is well. A lock held elsewhere is no failure.
Status readable_by_others(const Collector& collector) {
    auto db = store::open_read_only(collector.options().data_dir, collector.options().busy_timeout);
    Status read = db.ok() ? db->exec("SELECT count(*) FROM sqlite_master") : Status(db.error());
    if (read.ok() || read.error().kind == ErrorKind::Busy) return ok_status();
    return err(read.error().kind,
               "collector.sqlite can't be read (" + read.error().message + "); quit Quorvel Ambrel and open it again");
}

}  // namespace

Result<Collector> open_collector(const std::filesystem::path& data_dir, uint32_t lookback_days, bool capture) {
    CollectorOptions options;
    options.data_dir = data_dir;
    options.lookback_days = lookback_days;
    options.capture = capture;
    options.import_threads = import_threads_for(platform::usable_cpus());
    return Collector::open(std::move(options));
}

Result<StatusAnswer> job_status(Collector& collector) {
    TRY_ASSIGN(status, collector.status());
    StatusAnswer answer;
    answer.statuses = std::move(status.tools);
    answer.usage = local_stats::tool_usage(collector.db());
    return answer;
}

Result<ScanAnswer> job_scan(Collector& collector) {
    TRY_ASSIGN(report, collector.scan());
    TRY(readable_by_others(collector));
    TRY_ASSIGN(status, job_status(collector));
    const bool wrote = report.records > 0 || report.rows_rewritten > 0;
    return ScanAnswer{std::move(status), report.elapsed_ms, report.more, wrote};
}

std::vector<std::filesystem::path> job_watch_roots(Collector& collector) { return collector.watch_paths(); }

Status job_reopen_collector(Collector& collector, const std::filesystem::path& data_dir, uint32_t lookback_days,
                            bool capture) {
    if (collector.options().lookback_days != lookback_days) {
        TRY_ASSIGN(fresh, open_collector(data_dir, lookback_days, capture));
        collector = std::move(fresh);
    }
    collector.set_capture(capture);
    return {};
}

void job_set_capture(Collector& collector, bool capture) { collector.set_capture(capture); }

}  // namespace ambrel::sync
