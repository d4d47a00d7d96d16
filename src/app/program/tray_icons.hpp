// The tray's four images (44 x 44 RGBA PNG) and the window's icon (32 x 32
// RGBA PNG), drawn at build time by cmake/tray_icons.py.
#pragma once

#include <string_view>

#include "app/shell/shell.hpp"

namespace ambrel::main {

std::string_view tray_icon_png(TrayIcon icon);

// The main window's icon, as task switchers and window lists show it.
std::string_view window_icon_png();

}  // namespace ambrel::main
