/*
 * Builds, writes and reads back the desktop entry behind the login item. The text depends only on
 * the program path, so `repoint` can build it afresh, compare it with the file and rewrite the
 * file only when they differ. `enabled` and `repoint` read the file on every call and judge it by
 * the same scan, so an item holds two paths and no cached state.
 */
#include "platform/autostart.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/file.hpp"
#include "platform/relaunch.hpp"

namespace ambrel::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEntryName = "com.quorvel.ambrel.desktop";
constexpr std::string_view kAppName = "Quorvel Ambrel";
constexpr size_t kEntryCap = 1 << 20;

// A HOME that is unset or relative falls through to the password database, whose directory must be
// absolute too.
std::optional<fs::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return fs::path(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no size to suggest; the buffer is then 16384 bytes.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A user without an entry gives 0 with `found` null, so both are checked. `pw_dir` points into
    // `buffer` and is copied into the path before that is freed.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return fs::path(found->pw_dir);
    return std::nullopt;
}

// One argument of an Exec line: always quoted, with the characters that are
// special inside quotes escaped, then the string escapes of the value
// applied (a backslash doubles again) and "%" doubled for the field codes.
std::string exec_argument(std::string_view argument) {
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    // This pass also doubles the backslashes the first one added: a$b is "a\$b" after the first
    // pass and "a\\$b" here, and a single backslash in the path ends up as four.
    std::string out;
    for (char c : quoted) {
        if (c == '\\') out += "\\\\";
        else if (c == '%') out += "%%";
        else out += c;
    }
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Whether the [Desktop Entry] group of `text` switches the entry off.
bool switched_off(std::string_view text) {
    bool in_entry = false;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = trim(text.substr(0, end));
        // A last line without a newline empties `text`, which ends the loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.starts_with('[')) {
            // Any other group header clears the flag, so a Hidden=true under an action group does
            // not count.
            in_entry = line == "[Desktop Entry]";
            continue;
        }
        const size_t eq = line.find('=');
        if (!in_entry || eq == std::string_view::npos) continue;
        const std::string_view key = trim(line.substr(0, eq));
        const std::string_view value = trim(line.substr(eq + 1));
        if (key == "Hidden" && value == "true") return true;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") return true;
    }
    return false;
}

}  // namespace

LoginItem::LoginItem(fs::path entry, fs::path program) : entry_(std::move(entry)), program_(std::move(program)) {}

Result<fs::path> LoginItem::autostart_dir() {
    // A relative XDG_CONFIG_HOME is invalid and ignored, as other
    // XDG-aware programs do.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
        return fs::path(config) / "autostart";
    if (auto home = home_dir()) return *home / ".config" / "autostart";
    return err(ErrorKind::NotFound, "no configuration directory: neither XDG_CONFIG_HOME nor a home directory is set");
}

Result<LoginItem> LoginItem::for_current_user() {
    TRY_ASSIGN(dir, autostart_dir());
    TRY_ASSIGN(program, program_file());
    return LoginItem(dir / kEntryName, std::move(program));
}

Result<std::string> LoginItem::entry_text(const fs::path& program) {
    const std::string path = program.string();
    // A line break would end the Exec value early and turn the rest of the path into a line of its
    // own.
    if (path.find_first_of("\n\r") != std::string::npos)
        return err(ErrorKind::Invalid, "the program's path holds a line break, which a login item cannot start");
    std::string text = "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Version=1.0\n";
    text += "Name=" + std::string(kAppName) + "\n";
    text += "Exec=" + exec_argument(path) + " --minimized\n";
    text += "Terminal=false\n";
    text += "X-GNOME-Autostart-enabled=true\n";
    return text;
}

Status LoginItem::enable() const {
    TRY_ASSIGN(text, entry_text(program_));
    const fs::path dir = entry_.parent_path();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return from_errno("creating " + dir.string(), ec.value());
    const std::string name = entry_.filename().string();
    return replace_file_durably(dir, "." + name + ".tmp", name, text, 0644);
}

Status LoginItem::disable() const {
    if (::unlink(entry_.c_str()) != 0 && errno != ENOENT) return from_errno("removing " + entry_.string(), errno);
    return ok_status();
}

Status LoginItem::repoint() const {
    auto text = read_small_file(entry_, kEntryCap);
    if (!text.ok()) return text.error().kind == ErrorKind::NotFound ? ok_status() : Status(text.error());
    // This must come before the comparison: `enable` writes X-GNOME-Autostart-enabled=true and
    // would undo the user's choice.
    if (switched_off(*text)) return ok_status();
    TRY_ASSIGN(ours, entry_text(program_));
    // The whole text is compared, so an entry that differs in any other line is rewritten too,
    // even when its Exec line already matches.
    return *text == ours ? ok_status() : enable();
}

Result<bool> LoginItem::enabled() const {
    auto text = read_small_file(entry_, kEntryCap);
    if (!text.ok()) {
        if (text.error().kind == ErrorKind::NotFound) return false;
        return with_context(std::move(text), "reading " + entry_.string()).error();
    }
    return !switched_off(*text);
}

}  // namespace ambrel::platform
