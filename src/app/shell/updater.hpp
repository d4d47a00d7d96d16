// Update checks and installation. A check reads the release manifest at the
// configured address and offers its release only when its version is higher
// than the running one; the offer is kept in the engine's state, which the
// window shows. Installing (only when the user asks) downloads the package
// with its progress in the state document, checks its minisign signature
// against the configured public key, puts it in place of the program's file,
// sends the last "stop" heartbeat and starts the new program with this
// process's arguments. A background loop checks 30 s after start and then
// every 6 hours while automatic checks are on and no download runs.
//
// The manifest is a JSON object: "version" (a semantic version, a leading
// "v" allowed), "notes" (text or null, optional), "platforms" with one
// member per platform ("linux-x86_64"), each {"url": the package's https
// address, "signature": the base64 of its minisign signature file}; other
// members are ignored. On Linux the package is a tar archive of `ambrel` and
// `ambrel-statusline`, or the new AppImage for a program run from one
// (app/shell/update_install.hpp); a program that the package manager installed is
// left to it.
//
// The package streams to a file beside the program it replaces (an unnamed
// one, O_TMPFILE, where the file system has them), never held in memory. A
// download fails, like any other, with the install message when fewer than
// `Options::min_window_bytes` arrive in one `Options::rate_window` on the
// engine's clock (windows back to back from the request on; a stall is the
// case of none): a crawling or stalled download ends, its progress is
// cleared and the background checks go on.
//
// Every coroutine runs on the engine's runtime; locks of the engine are
// taken only for a copy or one update.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/app_state.hpp"
#include "app/shell/update_install.hpp"
#include "app/sync/sync.hpp"
#include "common/result.hpp"
#include "infra/api.hpp"

namespace ambrel::updater {

inline constexpr std::string_view kCheckFailed = "Couldn't check for updates. Check your connection and try again.";
inline constexpr std::string_view kNothingToInstall = "No update to install. Check for updates again.";

// What the updater works with. The set-up reads the address and the key from
// the application configuration; tests give their own, a temporary file
// as the program and a restart that does not replace the process.
struct Options {
    std::string endpoint;         // the manifest's https address
    std::string public_key;       // the base64 of the minisign public key file
    std::string current_version;  // default: the build's
    std::string platform;         // the manifest's platform key; default: "linux-x86_64" for this build
    // Where the program runs, which decides what an install replaces
    // (update_install.hpp); none: this process's (`platform::program_place`).
    std::optional<platform::ProgramPlace> place;
    // dpkg's file lists, which tell whether the package manager owns the
    // program.
    std::filesystem::path package_lists{kPackageLists};
    // Starts the installed program in place of this one; returns only when
    // that fails. Empty: the program's own arguments, `platform::relaunch`.
    std::function<Status(const std::filesystem::path& program)> restart;
    std::chrono::seconds first_check{30};
    std::chrono::seconds check_period{21'600};
    size_t max_package_bytes = size_t{1} << 30;
    // The download's floor: at least this many bytes in every window (about
    // 1 KiB a second, which any real connection exceeds).
    std::chrono::seconds rate_window{60};
    uint64_t min_window_bytes = 64 * 1024;
    // Whether the package may download to an unnamed file (O_TMPFILE); off,
    // it takes the named file that file systems without them get (tests).
    bool unnamed_package_file = true;

    Options();
};

// The options from the application configuration's "updater" object
// ("endpoint", "public_key"); what is missing or not a text stays empty,
// so that every check fails.
Options options_from_config(std::string_view app_config_json);

// The install failure text, naming the service's website host.
std::string install_failed_text();

// ---- the rules, as pure functions ----------------------------------------------

// Whether `candidate` is a higher semantic version than `running`: major,
// minor and patch, then the pre-release (none ranks above any), then the
// build metadata (none ranks below any). False when either is not a
// semantic version.
bool is_newer(std::string_view candidate, std::string_view running);

// The manifest's offer for `platform`: none when its version is not higher
// than `current_version`. Errors (Corrupt): a manifest without a valid
// version, or a higher version without an entry for the platform whose
// "url" is an https address and whose "signature" is a text.
Result<std::optional<sync::UpdateOffer>> read_manifest(const api::Json& manifest, std::string_view current_version,
                                                       std::string_view platform);

// The download's percent after `received` bytes: received * 100 / the
// Content-Length (at least 1), remainder dropped, at most 100; 0 while the
// answer has no Content-Length.
int download_percent(uint64_t received, std::optional<uint64_t> content_length);

// ---- checks and installation -----------------------------------------------------

// One check: the manifest fetched with the engine's HTTP client (no
// credentials), the offer stored in the state (none clears a pending one)
// and the window refreshed. Errors: kCheckFailed (the pending offer stays).
asio::awaitable<Result<std::optional<main::UpdateInfo>>> check_for_update(sync::Engine& engine);

// The background checks; never ends (but when cancelled).
asio::awaitable<void> update_check_loop(sync::Engine& engine);

// The window's commands. `check_update` answers {"version", "notes"} or
// null. `install_update` answers kNothingToInstall without a pending
// offer, the install failure text when the program may not be replaced
// (before any download: a package manager's program), or when the
// download (also one that falls below the floor), the signature or the file
// fails (progress cleared, the offer kept), and null only when a restart
// returned without failing (as the
// tests' does).
asio::awaitable<Result<std::string>> check_update_command(sync::Engine& engine);
asio::awaitable<Result<std::string>> install_update_command(sync::Engine& engine);

}  // namespace ambrel::updater
