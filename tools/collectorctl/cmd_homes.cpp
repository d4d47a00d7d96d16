/*
 * Detects each tool's home directories and prints them, as one JSON object with `--json` and as an
 * indented list otherwise. It opens no collector and takes no data directory.
 */
#include <iostream>

#include "cli.hpp"
#include "collector/homes.hpp"
#include "output.hpp"

namespace ambrel::cli {

// The homes detected in this process's environment, as `Collector::open`
// receives them before it canonicalises them.
int cmd_homes(const Args& args) {
    if (!args.positional.empty()) return usage("homes takes no arguments");
    const ToolHomes homes = ToolHomes::detect();
    if (args.has("--json")) {
        Json out = Json::object();
        for (Tool tool : Tool::all()) {
            Json list = Json::array();
            for (const auto& p : homes.of(tool)) list.push_back(p.string());
            // A tool without homes keeps its key with an empty array here, where the text form
            // says "not detected".
            out[std::string(tool.key())] = std::move(list);
        }
        print_json(out);
        return 0;
    }
    for (Tool tool : Tool::all()) {
        const auto& list = homes.of(tool);
        std::cout << tool.key() << ":";
        if (list.empty()) std::cout << " not detected";
        std::cout << "\n";
        for (const auto& p : list) std::cout << "  " << p.string() << "\n";
    }
    return 0;
}

}  // namespace ambrel::cli
