// The running program's own file, and starting it afresh in place of this
// process: what installing an update needs.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace ambrel::platform {

// The file an update of the running program replaces: the AppImage named by
// APPIMAGE (an absolute path) when the program runs from one, else the
// executable of this process. Errors: Io when /proc/self/exe cannot be read.
Result<std::filesystem::path> program_file();

// The arguments this process was started with, without the program name
// (from /proc/self/cmdline). Errors: Io.
Result<std::vector<std::string>> program_arguments();

// Replaces this process with `file` run with `arguments` (the program name
// is the file's path), the current environment, no blocked signals and
// none of this process's descriptors but the standard three. Returns only
// when that fails: Io with the system's reason.
Status relaunch(const std::filesystem::path& file, const std::vector<std::string>& arguments);

}  // namespace ambrel::platform
