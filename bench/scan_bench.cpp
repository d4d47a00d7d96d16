// Times the scan: a first import of a home until nothing is left, then
// repeated passes over the unchanged home.
//
//   scan_bench HOME DATA_DIR [--runs N] [--capture] [--lookback-days D] [--installed-at TIME]
//              [--import-threads N]
//
// --installed-at sets the store's installation time first (for example
// 2000-01-01T00:00:00.000Z), so that with --capture every item is captured
// rather than only the two weeks of prompts before installation.
//
// HOME is a fake home (see gen_claude_home.py, gen_codex_home.py); DATA_DIR
// must be new for the import figure to mean anything. --import-threads: the
// threads that read ahead during the import (default 0: the pass's own
// thread alone, as in the figures of docs/benchmarks.md before they existed).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "collector/collector.hpp"
#include "collector/store.hpp"

using namespace ambrel;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: scan_bench HOME DATA_DIR [--runs N] [--capture] [--lookback-days D]\n");
        return 2;
    }
    int runs = 20;
    bool capture = false;
    uint32_t days = 3650;
    const char* installed_at = nullptr;
    unsigned threads = 0;
    for (int i = 3; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--capture")) capture = true;
        else if (!std::strcmp(argv[i], "--lookback-days") && i + 1 < argc)
            days = static_cast<uint32_t>(std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--installed-at") && i + 1 < argc) installed_at = argv[++i];
        else if (!std::strcmp(argv[i], "--import-threads") && i + 1 < argc)
            threads = static_cast<unsigned>(std::atoi(argv[++i]));
    }
    CollectorOptions o;
    o.data_dir = argv[2];
    o.homes = ToolHomes::detect([](std::string_view) { return std::optional<std::string>(); }, argv[1]);
    o.lookback_days = days;
    o.capture = capture;
    o.import_threads = threads;
    if (installed_at) {
        auto db = store::open(o.data_dir);
        if (!db.ok() || !store::meta_set(*db, "installed_at", installed_at).ok()) return 1;
    }
    auto c = Collector::open(std::move(o));
    if (!c.ok()) {
        std::fprintf(stderr, "open: %s\n", c.error().message.c_str());
        return 1;
    }
    const auto start = Clock::now();
    uint64_t bytes = 0;
    int passes = 0;
    for (;;) {
        auto r = c->scan();
        if (!r.ok()) {
            std::fprintf(stderr, "scan: %s\n", r.error().message.c_str());
            return 1;
        }
        bytes += r->bytes;
        passes += static_cast<int>(r->passes);
        if (!r->more) break;
    }
    const double import_s = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("import: %d passes, %.1f MiB in %.3f s = %.1f MiB/s\n", passes, bytes / 1048576.0, import_s,
                bytes / 1048576.0 / import_s);
    std::vector<double> ms;
    uint32_t files = 0;
    for (int i = 0; i < runs; ++i) {
        const auto t = Clock::now();
        auto r = c->scan();
        if (!r.ok()) return 1;
        files = r->files_seen;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
    std::sort(ms.begin(), ms.end());
    if (!ms.empty())
        std::printf("unchanged pass over %u files: min %.2f ms, median %.2f ms, max %.2f ms\n", files, ms.front(),
                    ms[ms.size() / 2], ms.back());
    return 0;
}
