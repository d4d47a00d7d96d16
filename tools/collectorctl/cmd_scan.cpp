/*
 * Runs one scan pass, or with `--until-done` repeats passes while the summed report says there is
 * more, and prints the totals as one JSON object. The collector is opened once and shared by the
 * passes and by the status query that follows them. A failed pass ends the command at once,
 * without printing the sums gathered before it.
 */
#include <chrono>

#include "cli.hpp"
#include "collector/collector.hpp"
#include "output.hpp"
#include "platform/thread.hpp"

namespace ambrel::cli {

int cmd_scan(const Args& args) {
    if (!args.positional.empty()) return usage("scan takes no arguments");
    bool bad = false;
    const auto days = unsigned_value(args, "--lookback-days", bad);
    // The bound keeps the cast to 32 bits below from wrapping: 4294967296 days would become 0.
    if (bad || (days && *days > 0xFFFFFFFFu)) return usage("--lookback-days needs a whole number of days");
    CollectorOptions options;
    options.data_dir = data_dir(args);
    options.lookback_days = days ? static_cast<uint32_t>(*days) : 90;
    options.capture = args.has("--capture");
    const auto threads = unsigned_value(args, "--import-threads", bad);
    if (bad || (threads && *threads > 64)) return usage("--import-threads needs a number of threads up to 64");
    // Without the flag the thread count follows from the CPUs this process can use.
    options.import_threads = threads ? static_cast<unsigned>(*threads) : import_threads_for(platform::usable_cpus());
    auto collector = Collector::open(std::move(options));
    if (!collector.ok()) return fail(collector.error().message);

    const auto start = std::chrono::steady_clock::now();
    ScanReport sum;
    for (;;) {
        auto r = collector->scan();
        if (!r.ok()) return fail("the scan pass failed: " + r.error().message);
        sum.add(r.value());
        // Tested after the pass, so at least one always runs.
        if (!args.has("--until-done") || !sum.more) break;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Json out;
    out["bytes"] = sum.bytes;
    out["records"] = sum.records;
    out["rows_rewritten"] = sum.rows_rewritten;
    out["files_done"] = sum.files_done;
    out["files_seen"] = sum.files_seen;
    out["elapsed_ms"] = sum.elapsed_ms;
    out["files_new"] = sum.files_new;
    out["files_failed"] = sum.files_failed;
    out["more"] = sum.more;
    out["passes"] = sum.passes;
    // Uses the wall time around the whole loop, not `elapsed_ms`. For example, 52428800 bytes in 2
    // seconds give 25; a zero duration gives 0 instead of a division by zero.
    out["mib_per_s"] = seconds > 0 ? static_cast<double>(sum.bytes) / (1024.0 * 1024.0) / seconds : 0.0;
    auto status = collector->status();
    if (!status.ok()) return fail(status.error().message);
    Json errors = Json::object();
    Json unreadable = Json::object();
    for (const auto& t : status->tools) {
        // Only tools with something to report get a key, so an empty object means that none had
        // any.
        if (t.last_error) errors[std::string(t.tool.key())] = *t.last_error;
        if (!t.unreadable.empty()) unreadable[std::string(t.tool.key())] = t.unreadable;
    }
    out["last_error"] = errors;
    // The files of the last pass that could not be read (skipped until they change).
    out["unreadable"] = unreadable;
    print_json(out);
    return 0;
}

}  // namespace ambrel::cli
