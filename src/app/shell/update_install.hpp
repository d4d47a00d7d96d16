// The install step of an update: what it replaces, whether it may, and
// putting a verified package in place.
//
// Where the program runs decides (platform::program_place):
// - from an AppImage, the package is the new AppImage, and it replaces the
//   image;
// - from a folder (the build tree, a user prefix such as ~/.local/bin), the
//   package is a tar archive (ustar, uncompressed) holding the two programs
//   as `bin/ambrel` and `bin/ambrel-statusline` (under one top folder or
//   none, as `tar -cf P.tar -C PREFIX bin/ambrel bin/ambrel-statusline` or
//   a prefix's archive writes them); both replace their files beside each
//   other, so the Claude Code hook never runs a status-line program of
//   another version. Other members are ignored.
// A program that the package manager installed (listed in dpkg's file list
// of the package `ambrel`), or whose folder this process may not write, is
// not replaced: the package manager updates it.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "platform/relaunch.hpp"

namespace ambrel::updater {

// Where dpkg keeps the file lists of installed packages, and the name of
// ours (cmake/install.cmake).
inline constexpr std::string_view kPackageLists = "/var/lib/dpkg/info";
inline constexpr std::string_view kPackageName = "ambrel";

// The files an install replaces.
struct Target {
    // The AppImage, or `ambrel`; links are followed to the file they name.
    std::filesystem::path program;
    // `ambrel-statusline` beside `ambrel`; none for an AppImage.
    std::optional<std::filesystem::path> statusline;
};

// The target for a program place.
Target install_target(const platform::ProgramPlace& place);

// Whether the install may replace the target's files. Errors: Refused when
// `package_lists`/ambrel.list names one of them (the package manager owns
// it) or this process may not write into their folder.
Status check_replaceable(const Target& target, const std::filesystem::path& package_lists);

// Puts the verified package `package` (a file in the target's folder, which
// this takes over: it is gone afterwards, whatever happens) in place of the
// target's files, each written under a temporary name beside its target,
// flushed, made 0755 and renamed over it (the status-line program first).
// Errors: Corrupt for a package of
// the wrong kind (not an archive of both programs for a folder, an archive
// for an AppImage) or a damaged archive, Io from the file steps; the
// target's files are then as they were (but for the status-line program
// when only the last rename, of `ambrel`, failed).
Status install_package(const Target& target, const std::filesystem::path& package);

}  // namespace ambrel::updater
