// The Claude Code status-line hook: this program as the command that Claude
// Code runs to draw its status line, so that every redraw records the plan
// limits Claude Code reports (app/insights/statusline.hpp).
//
// The hook is the `statusLine` entry of Claude Code's settings.json (in its
// first home): {"type": "command", "command": <command_line>}, which runs
// '<program>' --claude-statusline '<data dir>/claude-statusline.json' while
// the program is there. Installing it over a status line that is not ours
// first copies the settings file to claude-settings.backup.json and saves
// the replaced entry (or null) as {"previous": ...} in
// claude-statusline.json, both in the data directory; the status-line mode
// runs that saved command, and removing the hook puts it back. While the
// hook is ours, installing only re-points its command.
//
// The command also names the user's previous command itself: once the
// program is removed (a package removed, a prefix's files deleted, a build
// tree gone) Claude Code runs that instead, so the user's own status line
// comes back without a step of theirs, and without one there is no line and
// no error. `ambrel --remove-claude-hook` (kRemoveOption) puts the saved
// entry back without the window, signed in or not.
//
// The settings file is read and rewritten as an order-keeping JSON object:
// every other member keeps its content and place, and a file that is not a
// JSON object is never written. Writes are atomic and keep the file's mode.
// Install, removal and the start-up refresh of one process run one at a
// time; readers need no lock.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/args.hpp"
#include "collector/homes.hpp"
#include "common/result.hpp"

namespace ambrel::claude_hook {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kSavedFile = "claude-statusline.json";
inline constexpr std::string_view kBackupFile = "claude-settings.backup.json";
// The program the hook names, beside the running executable.
inline constexpr std::string_view kStatuslineProgram = "ambrel-statusline";

inline constexpr std::string_view kNotSetUp = "Claude Code isn't set up on this computer.";
inline constexpr std::string_view kCantRead = "Couldn't read Claude Code's settings file.";
inline constexpr std::string_view kNotJson = "Claude Code's settings file isn't valid JSON, so Ambrel left it alone.";
inline constexpr std::string_view kCantSave = "Couldn't save Claude Code's settings file.";
inline constexpr std::string_view kCantBackUp = "Couldn't back up Claude Code's settings file.";

// Claude Code's settings file: settings.json in its first home; none
// without a Claude Code home (Claude Code is then not detected).
std::optional<std::filesystem::path> settings_path(const ToolHomes& homes);
std::optional<std::filesystem::path> settings_path();  // of the detected homes

// Writes the object pretty-printed (two spaces) with a final newline,
// atomically and flushed. Errors: kCantSave.
Status write_settings(const std::filesystem::path& path, const Json& settings);

// The bytes as one word for a POSIX shell, in UTF-8 text: in single quotes,
// each quote inside as '\'', and each byte that is not part of valid UTF-8
// made by the shell outside the quotes, "$(printf '\ooo')" with its octal
// number. So a path is named with exactly its bytes, whatever they are.
std::string shell_quote(std::string_view bytes);
// The hook's command, for a POSIX shell (Claude Code runs it with sh -c):
//   [ -x 'P' ] && exec 'P' --claude-statusline 'D/claude-statusline.json' || FALLBACK
// with P the program and D the data directory, each quoted; FALLBACK is
// `exec sh -c 'C'` with C the command of the previous status line
// (statusline::previous_command), or `true` when it had none.
std::string command_line(const std::filesystem::path& program, const std::filesystem::path& data_dir,
                         const std::optional<Json>& previous);
// Whether a statusLine value is ours: an object whose "command" is text
// that contains "--claude-statusline" (the command above, and the bare
// "'P' --claude-statusline 'D/...'" of earlier versions, which the start-up
// refresh re-points to the command above).
bool is_hook_command(const Json& status_line);
// Whether the settings file holds our hook; false when it can't be read or
// is no JSON object.
bool hook_installed(const std::filesystem::path& settings);

// Installs or re-points the hook (see above). Errors: those of reading the
// settings (nothing is touched), the data directory or claude-statusline.json
// that can't be written (the system's text), kCantBackUp, kCantSave.
Status install(const std::filesystem::path& settings, const std::filesystem::path& data_dir,
               const std::filesystem::path& program);
// What a removal did.
enum class Removal {
    NotOurs,   // the status line was not ours (or there was none): nothing written
    Restored,  // the saved status line is back in its place
    Deleted,   // none was saved: our entry is gone
};
// Removes our hook: the saved status line goes back in its place, or the
// entry is removed when none was saved. A status line that is not ours is
// left alone. Errors: those of reading and writing the settings, and a
// claude-statusline.json that exists but can't be read (the system's text;
// nothing is written, so the user's line is not lost).
Result<Removal> remove(const std::filesystem::path& settings, const std::filesystem::path& data_dir);

// The start-up refresh: when Claude Code is found, installs the hook if it
// is on, or if it was never installed (claude-statusline.json is missing),
// so that it always names the current program. Errors are dropped.
void refresh(const std::filesystem::path& data_dir);
void refresh(const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& settings,
             const std::filesystem::path& program);

// The program the hook runs: ambrel-statusline beside the running
// executable, else the running executable itself when it is `ambrel`.
// Run from an AppImage (platform::program_place), the executable's folder is
// a mount that goes away with the program: the hook runs the image itself.
// Errors: the system's, or NotFound when neither is there.
Result<std::filesystem::path> hook_program();
Result<std::filesystem::path> hook_program(const std::filesystem::path& running_executable);

// The commands' answer {"detected": a settings path is known, "on": the
// hook is installed in it}, as compact JSON.
std::string hook_state(const std::optional<std::filesystem::path>& settings);

// The option of `ambrel` that removes the hook and exits, without the
// window, the tray or the service: what the README's removal steps start
// with.
inline constexpr std::string_view kRemoveOption = "--remove-claude-hook";
// Its work: removes the hook from the detected settings as set_claude_hook
// off does, and gives the line to print. Claude Code not found, or a status
// line that is not ours, is no failure: there is nothing to restore.
// Errors: those of remove.
Result<std::string> remove_for_option(const std::filesystem::path& data_dir);
Result<std::string> remove_for_option(const std::filesystem::path& data_dir,
                                      const std::optional<std::filesystem::path>& settings);

// The commands `claude_hook` (no arguments) and `set_claude_hook`
// ("enabled": required boolean), answering hook_state. set_claude_hook fails
// with kNotSetUp without a Claude Code home, with install's or remove's
// error otherwise.
Result<std::string> claude_hook_command(const std::filesystem::path& data_dir, const args::Args& args);
Result<std::string> set_claude_hook_command(const std::filesystem::path& data_dir, const args::Args& args);

}  // namespace ambrel::claude_hook
