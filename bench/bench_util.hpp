// What the statistics benchmarks share: elapsed milliseconds, the
// min/median/max line of a set of runs, and the process's peak resident
// memory.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace ambrel::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Prints "<name> min A ms  median B ms  max C ms  (N runs<note>)"; `ms` must
// not be empty.
inline void print_times(const char* name, std::vector<double> ms, const std::string& note = "") {
    std::sort(ms.begin(), ms.end());
    std::printf("%-15s min %.2f ms  median %.2f ms  max %.2f ms  (%zu runs%s)\n", name, ms.front(), ms[ms.size() / 2],
                ms.back(), ms.size(), note.c_str());
}

// CPU time of the calling thread so far, in ms: on a shared machine it
// varies less than the elapsed time.
inline double thread_cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// The arguments of a benchmark that takes "PROGRAM ARG [--runs N]": the
// run count (`runs` when not given), or none after printing `usage` (a
// missing argument or an unknown one).
inline std::optional<int> runs_option(int argc, char** argv, int runs, const char* usage) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s\n", usage);
        return std::nullopt;
    }
    for (int i = 2; i < argc; ++i) {
        if (std::string(argv[i]) == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return std::nullopt;
        }
    }
    return runs;
}

inline long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace ambrel::bench
