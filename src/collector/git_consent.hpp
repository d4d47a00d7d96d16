// Where git never runs: the user's Desktop, Documents and Downloads folders,
// cloud-storage folders and mounted volumes. The git step asks before it
// starts git in a working directory and again for the top level git names.
#pragma once

#include <filesystem>
#include <vector>

#include "collector/homes.hpp"

namespace ambrel::git {

using Path = std::filesystem::path;
using Env = homes::Env;

// The places where git never runs: the Desktop, Documents and Downloads
// folders (their xdg-user-dirs names when set, found through
// $XDG_CONFIG_HOME or home/.config), the cloud-storage folders, and the
// mount roots /media, /mnt and /run/media (plus gvfs under
// $XDG_RUNTIME_DIR). Without a home only the mount places remain.
std::vector<Path> protected_places(const Path& home, const Env& env);
// True when the path, as written or with its links resolved, lies inside
// (component-wise) one of the places, or holds a NUL byte.
bool consent_protected(const Path& path, const std::vector<Path>& places);
bool consent_protected(const Path& path, const Path& home, const Env& env);
// With the user's home and the process environment.
bool consent_protected(const Path& path);

}  // namespace ambrel::git
