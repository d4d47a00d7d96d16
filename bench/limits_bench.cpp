// Time of usage_limits on a store written by gen_stats_store.py, with the
// Codex app-server probe's result already cached (the first call is not
// counted); for comparison, the time to load the statistics' whole data set
// from the same store.
//
//   limits_bench DATA_DIR [--runs N]
//
//   bench/gen_stats_store.py --data-dir D --rows 1000000
//   taskset -c 2 build/release/limits_bench D --runs 21
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/insights/load_share.hpp"
#include "app/insights/limits.hpp"
#include "bench_util.hpp"

int main(int argc, char** argv) {
    using namespace ambrel;
    const std::optional<int> runs_given = bench::runs_option(argc, argv, 11, "limits_bench DATA_DIR [--runs N]");
    if (!runs_given) return 2;
    const int runs = *runs_given;
    const std::filesystem::path data_dir = argv[1];
    const auto arguments = args::Args::parse("usage_limits", "");
    if (!arguments.ok()) return 1;
    std::vector<double> ms;
    std::string answer;
    for (int run = 0; run <= runs; ++run) {
        const auto start = bench::Clock::now();
        auto rows = limits::usage_limits(data_dir, *arguments);
        const double took = bench::ms_since(start);
        if (!rows.ok()) {
            std::fprintf(stderr, "%s\n", rows.error().message.c_str());
            return 1;
        }
        if (run > 0) ms.push_back(took);
        answer = std::move(rows).value();
    }
    bench::print_times("usage_limits", ms, ", " + std::to_string(answer.size()) + " bytes");

    std::vector<double> load_ms;
    for (int run = 0; run < std::min(runs, 5); ++run) {
        const auto start = bench::Clock::now();
        auto loaded = insights::load_data(data_dir);
        load_ms.push_back(bench::ms_since(start));
        if (!loaded.ok()) return 1;
    }
    bench::print_times("whole data set", load_ms);
    return 0;
}
