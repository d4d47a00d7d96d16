// Time of the models and projects statistics over the last 30 days of a
// store, each call as the window makes it: decode the filter, load the data
// set, price, total and write the answer.
//
//   models_bench DATA_DIR [--runs N]
//
// DATA_DIR holds a collector.sqlite, for example one written by
// bench/gen_stats_store.py. Prints min, median and max ms per command over N
// runs (default 10, after one warm-up call each), the same for loading the
// data set alone (the part both commands share), then the process's peak
// resident memory and how much of it came after the start.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/insights/commands.hpp"
#include "app/insights/stats_commands.hpp"
#include "app/insights/load_share.hpp"
#include "app/base/args.hpp"
#include "bench_util.hpp"

namespace {

using namespace ambrel;
using bench::Clock;
using bench::ms_since;
using bench::peak_rss_kib;

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: models_bench DATA_DIR [--runs N]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) usage();
    const std::filesystem::path data_dir = argv[1];
    int runs = 10;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else usage();
    }
    const long start_kib = peak_rss_kib();
    const int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::string arguments = "{\"filter\":{\"tool\":null,\"from\":" + std::to_string(now - 30 * 86'400'000LL) +
                                  ",\"to\":" + std::to_string(now) + ",\"project\":null}}";
    for (const char* name : {"stats_models", "stats_projects"}) {
        const commands::Command* command = commands::find(name);
        auto args = args::Args::parse(name, arguments);
        if (!command || !args.ok()) return 1;
        std::vector<double> ms;
        size_t answer_bytes = 0;
        for (int run = -1; run < runs; ++run) {
            const auto t0 = Clock::now();
            auto answer = command->run(data_dir, *args);
            const double took = ms_since(t0);
            if (!answer.ok()) {
                std::fprintf(stderr, "%s: %s\n", name, answer.error().message.c_str());
                return 1;
            }
            answer_bytes = answer->size();
            if (run >= 0) ms.push_back(took);
        }
        bench::print_times(name, ms, ", answer " + std::to_string(answer_bytes) + " bytes");
    }
    std::vector<double> load_ms;
    size_t rows = 0;
    for (int run = 0; run < runs; ++run) {
        const auto t0 = Clock::now();
        auto loaded = insights::load_data(data_dir, insights::Span{now - 30 * 86'400'000LL, now});
        load_ms.push_back(ms_since(t0));
        if (!loaded.ok()) return 1;
        rows = loaded->data.rows.size();
    }
    bench::print_times("load alone", load_ms, ", " + std::to_string(rows) + " rows of the window");
    const long peak_kib = peak_rss_kib();
    std::printf("peak RSS %.1f MiB (%.1f MiB above the start)\n", peak_kib / 1024.0, (peak_kib - start_kib) / 1024.0);
    return 0;
}
