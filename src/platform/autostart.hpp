// The login item: an XDG autostart entry that starts the program with
// "--minimized" when the user logs in to the desktop.
//
// The entry is the file `com.quorvel.ambrel.desktop` in the autostart
// folder of the user's configuration directory ($XDG_CONFIG_HOME when it is
// an absolute path, else ~/.config). Enabling writes the whole entry anew
// (atomically), disabling removes it. The item counts as enabled while the
// file is there, unless the desktop's own settings switched it off in the
// file (Hidden=true or X-GNOME-Autostart-enabled=false). Any thread may use
// a `LoginItem`; calls on one item are not serialised against each other.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace ambrel::platform {

class LoginItem {
public:
    // The item of the current user for the running program
    // (platform::program_file: its AppImage, else its executable, wherever
    // it was installed or built). Errors: NotFound when neither
    // XDG_CONFIG_HOME nor a home directory is known, Io when the
    // executable's path cannot be read.
    static Result<LoginItem> for_current_user();

    // An item whose entry file is `entry` and that starts `program`.
    LoginItem(std::filesystem::path entry, std::filesystem::path program);

    const std::filesystem::path& entry() const { return entry_; }

    // Writes the entry, creating its folder. Errors: Invalid for a program
    // path the entry cannot express (a line break in it), Io from the write.
    Status enable() const;
    // Removes the entry; an entry that is not there is no error.
    Status disable() const;
    // Whether the entry is there and not switched off. A read that fails for
    // another reason than a missing file is an error, never "off".
    Result<bool> enabled() const;
    // While the item is on, makes its entry start this item's program: a
    // program started from another place (installed after a run from the
    // build tree, or the other way round) takes the item over, as the
    // Claude Code hook is re-pointed at each start. An entry that is
    // missing, switched off or already ours is left alone.
    Status repoint() const;

    // The entry's text for `program` (Exec quoted as desktop entries want).
    static Result<std::string> entry_text(const std::filesystem::path& program);
    // The autostart folder of the user's configuration directory.
    static Result<std::filesystem::path> autostart_dir();

private:
    std::filesystem::path entry_;
    std::filesystem::path program_;
};

}  // namespace ambrel::platform
