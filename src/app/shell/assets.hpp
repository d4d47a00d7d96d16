// The web UI's files and the application configuration, built into the
// executable: nothing here reads a file at run time. The build runs the UI's
// build (ui/) and embeds its output, so the table always holds the current
// page: /index.html, its script, its style sheet, the sample backend and the
// four font files under /assets/ with content-hashed names.
//
// Everything is immutable data with static storage; any thread may call
// these functions at any time, and the views stay valid for the whole run.
#pragma once

#include <span>
#include <string_view>

namespace ambrel::assets {

// One embedded file: its path as the web view requests it ("/index.html",
// "/assets/index-CpVi5i76.css"), the Content-Type to serve it with, and its
// bytes.
struct Asset {
    std::string_view path;
    std::string_view content_type;
    std::string_view bytes;
};

// Every embedded file, in ascending byte order of their paths.
std::span<const Asset> embedded_assets();

// The file with exactly this path, or null. No path is rewritten: "/"
// and "index.html" are not "/index.html".
const Asset* find_asset(std::string_view path);

// The text of ui/app-config.json: the application's identity, the window
// "main", the content-security policy, the updater's endpoint and key, and
// the commands the page may call.
std::string_view app_config_json();

}  // namespace ambrel::assets
