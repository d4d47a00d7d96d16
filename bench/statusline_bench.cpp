// Whole-process time of the status-line mode as Claude Code runs it: the
// program started with "--claude-statusline DIR/claude-statusline.json", a
// typical status JSON on standard input, its line read back. Without a saved
// previous command it prints its own line; with --previous it runs a small
// one through sh.
//
//   statusline_bench PROGRAM [--runs N] [--previous]
//
//   statusline_bench build/release/ambrel-statusline --runs 500
//   statusline_bench build/release/ambrel --runs 50      (the desktop program)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "common/process.hpp"

namespace {

using namespace ambrel;

constexpr const char* kStatus =
    R"({"hook_event_name":"Status","session_id":"0f9a5c1e-2b7d-4c11-9a43-5d7e2f1b8c90",)"
    R"("transcript_path":"/home/dev/.claude/projects/-work-app/0f9a5c1e.jsonl","cwd":"/work/app",)"
    R"("model":{"id":"claude-opus-4-1","display_name":"Opus 4.1"},"workspace":{"current_dir":"/work/app",)"
    R"("project_dir":"/work/app"},"version":"2.0.10","output_style":{"name":"default"},)"
    R"("cost":{"total_cost_usd":0.42,"total_duration_ms":120000,"total_api_duration_ms":30000,)"
    R"("total_lines_added":120,"total_lines_removed":8},"rate_limits":{"five_hour":{"used_percentage":23.5,)"
    R"("resets_at":1760000000},"seven_day":{"used_percentage":61,"resets_at":"2025-10-14T00:00:00Z"}}})";

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: statusline_bench PROGRAM [--runs N] [--previous]\n");
        return 2;
    }
    const std::filesystem::path program = std::filesystem::absolute(argv[1]);
    int runs = 200;
    bool previous = false;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--previous") == 0) {
            previous = true;
        } else {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    char pattern[] = "/tmp/statusline_bench.XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const std::filesystem::path dir = pattern;
    if (previous)
        std::ofstream(dir / "claude-statusline.json")
            << R"({"previous":{"type":"command","command":"cat >/dev/null; printf mine"}})";

    process::Invocation invocation;
    invocation.program = program.string();
    invocation.arguments = {"--claude-statusline", (dir / "claude-statusline.json").string()};
    invocation.environment = process::inherited_environment({}, {});
    invocation.input = kStatus;
    std::vector<double> ms;
    std::string line;
    for (int run = 0; run <= runs; ++run) {  // the first run warms the caches and is not counted
        const auto start = bench::Clock::now();
        auto finished = process::run(invocation, process::Clock::now() + std::chrono::seconds(30));
        const double took = bench::ms_since(start);
        if (!finished.ok() || !finished->succeeded()) {
            std::fprintf(stderr, "the program failed\n");
            return 1;
        }
        if (run > 0) ms.push_back(took);
        line = finished->output;
    }
    std::filesystem::remove_all(dir);
    bench::print_times("statusline", ms, ", line \"" + line + "\"");
    return 0;
}
