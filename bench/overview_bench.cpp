// Time of stats_overview over the last 30 days, load included, on a store
// written by gen_stats_store.py.
//
//   overview_bench DATA_DIR [--runs N]   runs the command N times (default 5)
//                                        and prints min/median/max ms and the
//                                        process's peak resident memory
//
// On one core, warm cache:
//   bench/gen_stats_store.py --data-dir D --rows 1000000
//   taskset -c 2 build/release/overview_bench D --runs 9
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/insights.hpp"
#include "common/utc.hpp"

namespace {

using namespace ambrel;

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: overview_bench DATA_DIR [--runs N]\n");
        return 2;
    }
    const std::filesystem::path data_dir = argv[1];
    int runs = 5;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    const int64_t to = utc::now_ms();
    const int64_t from = to - int64_t{30} * 86'400'000;
    const std::string text = "{\"filter\":{\"tool\":null,\"from\":" + std::to_string(from) +
                             ",\"to\":" + std::to_string(to) + ",\"project\":null}}";
    auto arguments = args::Args::parse("stats_overview", text);
    if (!arguments.ok()) return 1;
    const auto* zone = insights::local_zone();
    const long rss_before = peak_rss_kib();

    // The load alone as well, so that the computation's share shows.
    std::vector<double> ms, load_ms;
    size_t answer_bytes = 0;
    for (int run = 0; run < runs; ++run) {
        auto start = std::chrono::steady_clock::now();
        auto answer = insights::stats_overview(data_dir, *arguments, zone);
        auto end = std::chrono::steady_clock::now();
        if (!answer.ok()) {
            std::fprintf(stderr, "%s\n", answer.error().message.c_str());
            return 1;
        }
        answer_bytes = answer->size();
        ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        start = std::chrono::steady_clock::now();
        auto loaded = insights::load_data(data_dir, insights::Span{from, to});
        end = std::chrono::steady_clock::now();
        if (!loaded.ok()) return 1;
        load_ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(ms.begin(), ms.end());
    std::sort(load_ms.begin(), load_ms.end());
    std::printf("runs %d  answer %zu bytes  min %.1f ms  median %.1f ms  max %.1f ms\n", runs, answer_bytes,
                ms.front(), ms[ms.size() / 2], ms.back());
    std::printf("load_data alone: min %.1f ms  median %.1f ms  max %.1f ms\n", load_ms.front(),
                load_ms[load_ms.size() / 2], load_ms.back());
    std::printf("peak RSS %.1f MiB (%.1f MiB before the first run)\n", peak_rss_kib() / 1024.0,
                rss_before / 1024.0);
    return 0;
}
