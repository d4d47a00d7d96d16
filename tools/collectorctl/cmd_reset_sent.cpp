/*
 * Clears the sent state through `Collector::reset_sent` in the chosen data directory, with a
 * default ToolHomes; stray arguments end with 2, failures with 1.
 */
#include "cli.hpp"
#include "collector/collector.hpp"

namespace ambrel::cli {

int cmd_reset_sent(const Args& args) {
    if (!args.positional.empty()) return usage("reset-sent takes no arguments");
    CollectorOptions options;
    options.data_dir = data_dir(args);
    options.homes = ToolHomes{};
    auto collector = Collector::open(std::move(options));
    if (!collector.ok()) return fail(collector.error().message);
    auto r = collector->reset_sent();
    if (!r.ok()) return fail(r.error().message);
    return 0;
}

}  // namespace ambrel::cli
