// The window's commands that answer from the data directory alone, by name:
// each takes the decoded argument object and gives its answer as JSON text,
// or an error whose kind Invalid means the arguments were refused (the
// command did not run) and any other kind that the command failed.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "app/insights/load_share.hpp"
#include "app/base/args.hpp"
#include "common/result.hpp"

namespace ambrel::commands {

struct Command {
    std::string_view name;
    Result<std::string> (*run)(const std::filesystem::path& data_dir, const args::Args& args);
    // The same for a caller that shares the reads of concurrent statistics
    // calls (the window); null for the commands that read no data set.
    Result<std::string> (*run_shared)(insights::LoadShare& loads, const std::filesystem::path& data_dir,
                                      const args::Args& args) = nullptr;
};

// Every such command, one entry each, in no particular order.
std::span<const Command> commands();
// The command of that name, or null.
const Command* find(std::string_view name);

}  // namespace ambrel::commands
