// Micro-benchmarks of the per-line helpers of the record sink: the time
// normaliser and the line hash.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "collector/records/records.hpp"

using namespace ambrel;

static void BM_NormTs(benchmark::State& state) {
    const std::vector<std::string> inputs = {"2025-01-02T03:04:05.123456+02:00", "2025-06-01T10:00:00Z",
                                             "2025-11-30T23:59:59.999Z", "2024-02-29T12:30:00-05:30"};
    size_t i = 0;
    for (auto _ : state) {
        auto t = records::norm_ts(inputs[i++ & 3]);
        benchmark::DoNotOptimize(t);
    }
}
BENCHMARK(BM_NormTs);

static void BM_LineHash80(benchmark::State& state) {
    const std::string line = "    const auto result = compute_something(first_argument, second_argument, 42);\t";
    for (auto _ : state) {
        auto h = records::line_hash(line);
        benchmark::DoNotOptimize(h);
    }
}
BENCHMARK(BM_LineHash80);

BENCHMARK_MAIN();
