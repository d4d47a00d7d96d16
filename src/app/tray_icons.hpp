// The tray's four images (44 x 44 RGBA PNG), drawn at build time by
// cmake/tray_icons.py.
#pragma once

#include <string_view>

#include "app/shell.hpp"

namespace ambrel::main {

std::string_view tray_icon_png(TrayIcon icon);

}  // namespace ambrel::main
