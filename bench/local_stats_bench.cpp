// Time of the per-tool totals and the recent sessions over a store written by
// gen_stats_store.py, on one read-write connection kept open across calls as
// the collector thread keeps its own (prepared statements stay cached).
//
//   local_stats_bench DATA_DIR [--runs N] [--now TIME] [--zone NAME]
//
// TIME is the current time as a UTC text (default 2026-12-12T00:00:00Z, the
// generator's --now below); NAME the local zone (default: the process's).
// Prints min, median and max ms of `tool_usage` (both windows), of the 7-day
// window alone and of `recent_sessions` (rows and JSON answer) over N runs
// (default 20, after one warm-up call each), what they found, and the
// process's peak resident memory.
//
//   bench/gen_stats_store.py --data-dir D --rows 1000000 --now 2026-12-12T00:00:00Z
//   taskset -c 2 build/release/local_stats_bench D --runs 50
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/insights/local_time.hpp"
#include "app/insights/local_stats.hpp"
#include "bench_util.hpp"
#include "collector/store.hpp"
#include "common/utc.hpp"

namespace {

using namespace ambrel;
using bench::Clock;

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: local_stats_bench DATA_DIR [--runs N] [--now TIME] [--zone NAME]\n");
    std::exit(2);
}

// Runs `call` once to warm up and then `runs` times; gives the times.
template <class Call>
std::vector<double> time_runs(int runs, Call call) {
    call();
    std::vector<double> ms;
    for (int run = 0; run < runs; ++run) {
        const auto start = Clock::now();
        call();
        ms.push_back(bench::ms_since(start));
    }
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) usage();
    const std::filesystem::path data_dir = argv[1];
    int runs = 20;
    std::string now_text = "2026-12-12T00:00:00Z";
    const date::time_zone* zone = insights::local_zone();
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--now") == 0 && i + 1 < argc) {
            now_text = argv[++i];
        } else if (std::strcmp(argv[i], "--zone") == 0 && i + 1 < argc) {
            zone = insights::zone_named(argv[++i]);
            if (!zone) usage();
        } else {
            usage();
        }
    }
    const auto now = utc::parse_rfc3339(now_text);
    if (!now) usage();
    if (!std::filesystem::exists(data_dir / "collector.sqlite")) {
        std::fprintf(stderr, "no collector.sqlite in %s\n", data_dir.c_str());
        return 1;
    }
    const long start_kib = bench::peak_rss_kib();
    auto opened = store::open(data_dir);
    if (!opened.ok()) {
        std::fprintf(stderr, "%s\n", opened.error().message.c_str());
        return 1;
    }
    sqlite::Db db = std::move(opened).value();

    std::array<local_stats::ToolUsage, Tool::kCount> usage_answer{};
    const auto usage_ms = time_runs(runs, [&] { usage_answer = local_stats::tool_usage(db, *now, zone); });
    const std::string week_start = *utc::format_seconds(*now - 7 * 86'400'000LL);
    const auto week_ms = time_runs(runs, [&] { local_stats::local_usage_by_tool(db, week_start); });
    size_t answer_bytes = 0;
    const auto recent_ms = time_runs(runs, [&] {
        auto answer = local_stats::recent_sessions(db);
        if (!answer.ok()) {
            std::fprintf(stderr, "%s\n", answer.error().message.c_str());
            std::exit(1);
        }
        answer_bytes = answer->size();
    });

    uint64_t sessions_today = 0, sessions_7d = 0, tokens_today = 0, tokens_7d = 0;
    for (const auto& u : usage_answer) {
        sessions_today += u.sessions_today, tokens_today += u.tokens_today;
        sessions_7d += u.sessions_7d, tokens_7d += u.tokens_7d;
    }
    bench::print_times("tool_usage", usage_ms,
                       ", today " + std::to_string(sessions_today) + " sessions " + std::to_string(tokens_today) +
                           " tokens, 7 days " + std::to_string(sessions_7d) + " sessions " + std::to_string(tokens_7d) +
                           " tokens");
    bench::print_times("7-day window", week_ms, ", from " + week_start);
    bench::print_times("recent_sessions", recent_ms, ", answer " + std::to_string(answer_bytes) + " bytes");
    const long peak_kib = bench::peak_rss_kib();
    std::printf("peak RSS %.1f MiB (%.1f MiB above the start)\n", peak_kib / 1024.0, (peak_kib - start_kib) / 1024.0);
    return 0;
}
