/*
 * Detects the tool homes, canonicalises them and prints the directories that `watch_roots` derives
 * from them, one per line or as a JSON array; no collector is opened.
 */
#include <iostream>

#include "cli.hpp"
#include "collector/collector.hpp"
#include "output.hpp"

namespace ambrel::cli {

int cmd_watch_roots(const Args& args) {
    if (!args.positional.empty()) return usage("watch-roots takes no arguments");
    const auto roots = watch_roots(canonical_homes(ToolHomes::detect()));
    if (args.has("--json")) {
        Json out = Json::array();
        for (const auto& r : roots) out.push_back(r.string());
        print_json(out);
    } else {
        for (const auto& r : roots) std::cout << r.string() << "\n";
    }
    return 0;
}

}  // namespace ambrel::cli
