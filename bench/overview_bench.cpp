// Time of stats_overview over the last 30 days (or N days), load included, on
// a store written by gen_stats_store.py.
//
//   overview_bench DATA_DIR [--runs N] [--days N]
//       runs the command N times (default 5) and prints min/median/max ms and
//       the process's peak resident memory
//
// On one core, warm cache:
//   bench/gen_stats_store.py --data-dir D --rows 1000000
//   taskset -c 2 build/release/overview_bench D --runs 9
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/insights/stats_commands.hpp"
#include "app/insights/load_share.hpp"
#include "app/insights/local_time.hpp"
#include "bench_util.hpp"
#include "common/utc.hpp"

namespace {

using namespace ambrel;
using bench::Clock;

}  // namespace

int main(int argc, char** argv) {
    // --days is taken out before the common options are read.
    int days = 30;
    for (int i = 2; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--days") == 0) {
            days = std::max(1, std::atoi(argv[i + 1]));
            for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
            argc -= 2;
            break;
        }
    const std::optional<int> runs_given =
        bench::runs_option(argc, argv, 5, "overview_bench DATA_DIR [--runs N] [--days N]");
    if (!runs_given) return 2;
    const int runs = *runs_given;
    const std::filesystem::path data_dir = argv[1];
    const int64_t to = utc::now_ms();
    const int64_t from = to - int64_t{days} * 86'400'000;
    const std::string text = "{\"filter\":{\"tool\":null,\"from\":" + std::to_string(from) +
                             ",\"to\":" + std::to_string(to) + ",\"project\":null}}";
    auto arguments = args::Args::parse("stats_overview", text);
    if (!arguments.ok()) return 1;
    const auto* zone = insights::local_zone();
    const long rss_before = bench::peak_rss_kib();

    // The load alone as well, so that the computation's share shows.
    std::vector<double> ms, load_ms;
    size_t answer_bytes = 0;
    for (int run = 0; run < runs; ++run) {
        auto start = Clock::now();
        auto answer = insights::stats_overview(data_dir, *arguments, zone);
        ms.push_back(bench::ms_since(start));
        if (!answer.ok()) {
            std::fprintf(stderr, "%s\n", answer.error().message.c_str());
            return 1;
        }
        answer_bytes = answer->size();
        start = Clock::now();
        auto loaded = insights::load_data(data_dir, insights::Span{from, to});
        load_ms.push_back(bench::ms_since(start));
        if (!loaded.ok()) return 1;
    }
    bench::print_times("stats_overview", ms, ", answer " + std::to_string(answer_bytes) + " bytes");
    bench::print_times("load_data alone", load_ms);
    std::printf("peak RSS %.1f MiB (%.1f MiB before the first run)\n", bench::peak_rss_kib() / 1024.0,
                rss_before / 1024.0);
    return 0;
}
