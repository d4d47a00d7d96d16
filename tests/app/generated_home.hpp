// A generated Claude Code home (bench/gen_claude_home.py) scanned to the end
// into a data directory, for tests that check answers against the
// generator's own totals.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "collector/collector.hpp"
#include "support/testutil.hpp"

namespace ambrel::test {

// Writes the home under dir/home (about 2 MB of logs), scans it into
// dir/data and returns the generator's claude_totals.json; null after a
// failure, which is reported to the running test.
inline nlohmann::json scan_generated_claude_home(const std::filesystem::path& dir, int seed) {
    const std::filesystem::path home = dir / "home";
    const std::filesystem::path script = source_dir() / "bench" / "gen_claude_home.py";
    if (run("python3 " + shell_quote(script.string()) + " --out " + shell_quote(home.string()) +
            " --size-mb 2 --seed " + std::to_string(seed) + " --now 2025-06-01T00:00:00Z >/dev/null") != 0) {
        ADD_FAILURE() << "the generator failed";
        return nullptr;
    }
    CollectorOptions options;
    options.data_dir = dir / "data";
    options.homes = ToolHomes::detect([](std::string_view) { return std::optional<std::string>(); }, home);
    options.lookback_days = 3650;
    auto collector = Collector::open(std::move(options));
    if (!collector.ok()) {
        ADD_FAILURE() << collector.error().message;
        return nullptr;
    }
    for (int pass = 0; pass < 1000; ++pass) {
        auto report = collector->scan();
        if (!report.ok()) {
            ADD_FAILURE() << report.error().message;
            return nullptr;
        }
        if (!report->more) return nlohmann::json::parse(read_file(home / "claude_totals.json"));
    }
    ADD_FAILURE() << "the scan did not finish";
    return nullptr;
}

}  // namespace ambrel::test
