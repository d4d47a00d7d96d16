// collectorctl read PATH [--offset N] [--budget BYTES] [--zstd]: reads one
// log file as the scan would on its first pass and prints where the read
// stopped and how many lines it handed over.
#include <cstdio>
#include <limits>

#include "cli.hpp"
#include "collector/reader.hpp"

namespace ambrel::cli {

int cmd_read(const Args& args) {
    if (args.positional.size() != 1) return usage("read takes one PATH");
    bool bad = false;
    const auto offset = unsigned_value(args, "--offset", bad);
    const auto budget = unsigned_value(args, "--budget", bad);
    if (bad) return usage("--offset and --budget take a whole number of bytes");
    if (offset && *offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return usage("--offset is too large");
    const bool compressed = args.has("--zstd");
    const std::string& path = args.positional[0];

    auto opened = reader::open_regular(path);
    if (!opened.ok()) return fail(path + ": " + opened.error().message + ".");
    // Without stored state the plan is always a full read; --offset then
    // says where that read starts.
    (void)reader::plan(opened->file, opened->meta, nullptr, compressed);
    uint64_t lines = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::hours(24 * 365);
    auto progress = reader::read_lines(opened->file, static_cast<int64_t>(offset.value_or(0)), compressed,
                                       budget.value_or(std::numeric_limits<uint64_t>::max()), deadline,
                                       [&](std::string_view) { ++lines; });
    if (!progress.ok()) return fail(path + ": " + progress.error().message + ".");
    std::printf("{\"offset\":%lld,\"bytes\":%llu,\"finished\":%s,\"lines\":%llu}\n",
                static_cast<long long>(progress->offset), static_cast<unsigned long long>(progress->bytes),
                progress->finished ? "true" : "false", static_cast<unsigned long long>(lines));
    return 0;
}

}  // namespace ambrel::cli
