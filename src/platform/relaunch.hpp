// The running program's own file, and starting it afresh in place of this
// process: what installing an update needs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace ambrel::platform {

// Where the running program lies: the one rule that the login item, the
// Claude Code hook and the updater follow, so that an installed program
// names its installed place and one started from the build tree names the
// build tree.
struct ProgramPlace {
    // This process's executable (/proc/self/exe).
    std::filesystem::path executable;
    // The AppImage the program runs from, when it runs from one.
    std::optional<std::filesystem::path> image;

    // The file that stands for the program: the image, else the executable.
    const std::filesystem::path& file() const { return image ? *image : executable; }
};

// The rule over given values. An AppImage's runtime passes APPIMAGE (the
// image) and APPDIR (its mount) to the program and on to every child, so a
// program started from a terminal of another AppImage inherits both: the
// image is ours only when both are absolute paths and `executable` lies
// inside APPDIR (compared lexically, as normalised paths).
ProgramPlace program_place(const std::filesystem::path& executable, const char* appimage, const char* appdir);

// The executable named by the text of /proc/self/exe's link: the kernel
// appends " (deleted)" once the file was removed or replaced (a package
// upgrade, an update); then the path without it, when a file is there.
std::filesystem::path executable_from_link(std::string_view link);

// The rule for this process: /proc/self/exe, APPIMAGE and APPDIR (APPDIR
// resolved through links first). Errors: Io when /proc/self/exe cannot be
// read.
Result<ProgramPlace> program_place();

// program_place().file(): the file an update replaces and that the login
// item starts.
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
