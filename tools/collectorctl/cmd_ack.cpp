/*
 * Acknowledges one batch, named by its id, in the collector of the chosen data directory, opened
 * with a default ToolHomes; bad arguments end with 2, failures with 1.
 */
#include "cli.hpp"
#include "collector/collector.hpp"

namespace ambrel::cli {

int cmd_ack(const Args& args) {
    if (args.positional.size() != 1) return usage("usage: collectorctl ack BATCH_ID [--data-dir D]");
    CollectorOptions options;
    options.data_dir = data_dir(args);
    options.homes = ToolHomes{};
    auto collector = Collector::open(std::move(options));
    if (!collector.ok()) return fail(collector.error().message);
    auto r = collector->ack(args.positional[0]);
    if (!r.ok()) return fail(r.error().message);
    return 0;
}

}  // namespace ambrel::cli
