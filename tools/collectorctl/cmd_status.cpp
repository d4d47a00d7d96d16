/*
 * Reads the collector's status without scanning and prints it per tool, as JSON or as a text
 * table. The JSON form carries more than the table: homes, file counts, errors and the capture
 * setting appear only there. Nothing is printed if the status can't be read.
 */
#include <iomanip>
#include <iostream>

#include "cli.hpp"
#include "collector/collector.hpp"
#include "output.hpp"

namespace ambrel::cli {

int cmd_status(const Args& args) {
    if (!args.positional.empty()) return usage("status takes no arguments");
    CollectorOptions options;
    options.data_dir = data_dir(args);
    // The same number of days that `scan` uses when it gets no `--lookback-days`.
    options.lookback_days = 90;
    auto collector = Collector::open(std::move(options));
    if (!collector.ok()) return fail(collector.error().message);
    auto read = collector->status();
    if (!read.ok()) return fail(read.error().message);
    const CollectorStatus& status = read.value();
    if (args.has("--json")) {
        Json tools = Json::array();
        for (const auto& t : status.tools) {
            Json j;
            j["tool"] = std::string(t.tool.key());
            j["detected"] = t.detected;
            // Absent values are written as null, so every tool object has the same keys.
            j["home"] = t.home ? Json(t.home->string()) : Json(nullptr);
            j["last_scan"] = opt(t.last_scan);
            j["last_error"] = opt(t.last_error);
            j["sessions"] = t.sessions;
            j["done"] = t.done;
            j["seen"] = t.seen;
            j["pending"] = t.pending;
            j["errors"] = t.errors;
            j["skipped_lines"] = t.skipped_lines;
            tools.push_back(std::move(j));
        }
        Json out;
        out["tools"] = std::move(tools);
        out["capture"] = status.capture;
        print_json(out);
        return 0;
    }
    // The widths must match those of the rows below. `setw` holds for the next value only and is
    // therefore repeated, while `left` stays set. A value wider than its column is not cut; it
    // pushes the rest to the right.
    std::cout << std::left << std::setw(13) << "tool" << std::setw(10) << "detected" << std::setw(10) << "sessions"
              << std::setw(10) << "pending" << std::setw(10) << "skipped"
              << "last error\n";
    for (const auto& t : status.tools) {
        std::cout << std::left << std::setw(13) << t.tool.key() << std::setw(10) << (t.detected ? "yes" : "no")
                  << std::setw(10) << t.sessions << std::setw(10) << t.pending << std::setw(10) << t.skipped_lines
                  << t.last_error.value_or("-") << "\n";
    }
    // Takes the time from the first tool alone; the line is left out when there are no tools or
    // that one has no scan time.
    if (!status.tools.empty() && status.tools.front().last_scan)
        std::cout << "last scan: " << *status.tools.front().last_scan << "\n";
    return 0;
}

}  // namespace ambrel::cli
