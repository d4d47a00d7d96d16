// Opens a web address in the user's default browser, as a link in the
// window or the dashboard item of the tray does.
//
// The address goes to `xdg-open`, found on PATH, as its only argument. The
// child runs detached from us (its own session, standard streams on
// /dev/null, none of our other descriptors) and nothing waits for the
// browser: a background thread only reaps the child when it ends, so no
// zombie stays behind. Any thread may call these.
#pragma once

#include <string_view>

#include "common/result.hpp"

namespace ambrel::platform {

// Starts `xdg-open URL` with the program taken from the process's PATH.
// Errors: Invalid for an address that is empty, holds a control character
// or starts with "-" (xdg-open would read it as an option, and it refuses
// the "--" that would prevent that); NotFound when no directory of PATH
// holds an executable xdg-open; Io when it cannot be started. What the
// program does with the address afterwards is not reported.
Status open_url(std::string_view url);

// The same, searching the given PATH value instead of the process's.
// Only absolute directories are searched.
Status open_url(std::string_view url, std::string_view search_path);

}  // namespace ambrel::platform
