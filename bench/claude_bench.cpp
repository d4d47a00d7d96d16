// Parse-only throughput of the Claude Code line parser: the session logs of
// a home (e.g. one written by gen_claude_home.py) are read into memory first,
// then every line is handed to claude::parse_line with a fresh sink and state
// per file, as the scan does. Reports the median of several runs.
//
//   claude_bench HOME_OR_CLAUDE_DIR [--capture] [--runs N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "collector/tools/adapter.hpp"
#include "collector/tools/claude.hpp"
#include "collector/records/records.hpp"

namespace fs = std::filesystem;
using namespace ambrel;

namespace {

// Measures how fast claude::parse_line works through session logs held in memory. load() collects
// the files once and main then walks the same buffers in every run, so disk reads stay outside the
// timed part. A sink and a state live for one file of one run. What outlasts a run is its rate and
// the counts of the latest run, printed at the end to show how much the parser produced.
struct LogFile {
    std::string session_id;
    std::string bytes;
};

std::vector<LogFile> load(const fs::path& root) {
    fs::path projects = root / "projects";
    // The argument may be the Claude directory itself or the home above it. If neither place
    // exists, the iterator starts at its end and the result is an empty list.
    if (!fs::is_directory(projects)) projects = root / ".claude" / "projects";
    std::vector<LogFile> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(projects, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (ec) break;
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        // depth() is 0 for the direct entries of projects, so they are routed with 1, and a file
        // two folders down with 3.
        if (adapter::route(Tool::ClaudeCode, it->path().native(), it.depth() + 1) == FileKind::None) continue;
        auto ref = claude::session_for(it->path());
        if (!ref) continue;
        std::ifstream in(it->path(), std::ios::binary);
        LogFile f{ref->id, std::string(size_t(it->file_size(ec)), '\0')};
        in.read(f.bytes.data(), std::streamsize(f.bytes.size()));
        // Cuts off the preset zero bytes when the read gave fewer bytes than the size asked for.
        f.bytes.resize(size_t(in.gcount()));
        files.push_back(std::move(f));
    }
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: claude_bench HOME_OR_CLAUDE_DIR [--capture] [--runs N]\n");
        return 2;
    }
    bool capture = false;
    int runs = 5;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--capture") == 0) capture = true;
        else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    }
    const auto files = load(argv[1]);
    size_t total = 0;
    for (const auto& f : files) total += f.bytes.size();
    std::printf("%zu files, %.1f MiB, capture %s\n", files.size(), double(total) / 1048576.0, capture ? "on" : "off");

    std::vector<double> rates;
    size_t recs = 0, contents = 0, prs = 0, ai = 0;
    for (int run = 0; run < runs; ++run) {
        // Reset for each run, so that the last line shows the counts of one run and not their sum
        // over all runs.
        recs = contents = prs = ai = 0;
        const auto start = std::chrono::steady_clock::now();
        for (const auto& f : files) {
            records::Sink sink = records::Sink::make("2000-01-01T00:00:00.000Z", "2000-01-01T00:00:00.000Z", capture);
            claude::State state = claude::State::from_json("");
            std::string_view rest = f.bytes;
            while (true) {
                // A tail without a newline ends the loop unparsed: of "a\nbc" only "a" reaches the
                // parser, though all four bytes count in the total.
                const void* nl = std::memchr(rest.data(), '\n', rest.size());
                if (!nl) break;
                const size_t n = size_t(static_cast<const char*>(nl) - rest.data());
                claude::parse_line(rest.substr(0, n), f.session_id, state, sink);
                rest.remove_prefix(n + 1);
            }
            // Turning the state back into JSON happens before the clock is read, so its cost is
            // part of the measured rate.
            const std::string saved = state.to_json();
            recs += sink.recs.size();
            contents += sink.contents.size();
            prs += sink.prs.size();
            ai += sink.ai_lines.size();
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        rates.push_back(double(total) / 1048576.0 / s);
        std::printf("run %d: %.3f s, %.0f MiB/s\n", run + 1, s, rates.back());
    }
    std::sort(rates.begin(), rates.end());
    // With an even number of runs this is the upper of the two middle rates: for 4 runs, index 2.
    // At least one run is guaranteed above, so the index is valid.
    std::printf("median %.0f MiB/s; %zu records, %zu content items, %zu PR links, %zu AI lines\n",
                rates[rates.size() / 2], recs, contents, prs, ai);
    return 0;
}
