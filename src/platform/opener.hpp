// Opens a web address in the user's default browser, as a link in the
// window or the dashboard item of the tray does, and keeps a page for the
// browser where only this user can read it.
//
// The address goes to `xdg-open`, found on PATH, as its only argument. The
// child runs detached from us (its own session, standard streams on
// /dev/null, none of our other descriptors) and nothing waits for the
// browser: a background thread only reaps the child when it ends, so no
// zombie stays behind. Any thread may call these.
//
// A command line is no secret: every local user reads it in
// /proc/<pid>/cmdline, for xdg-open and for the browser it starts. An
// address that must stay between the user and the browser (one that carries
// a one-time secret) is therefore written into a `PrivatePage` and the
// browser is given the page's file address instead.
#pragma once

#include <filesystem>
#include <string>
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

// A file that only this user can read, in a directory of its own that only
// this user can enter; both are removed when the object goes (a process that
// is killed leaves them behind, still private: `remove_left` finds them).
class PrivatePage {
public:
    // Makes in `parent` a new directory STEM-XXXXXX (STEM: `name` without
    // its extension; six random letters and digits; mode 0700) and in it the
    // file `name` (mode 0600) holding `bytes`.
    // `parent` must be a directory that this user owns and that neither
    // group nor others may write (nobody else can then move the new
    // directory away and put another in its place); a link to one is
    // followed. `name` is one plain file name. Errors: Invalid for a `name`
    // that is empty, ".", ".." or holds "/" or a NUL; Refused for a parent
    // that is not private as above; Io (with its errno) from the system.
    static Result<PrivatePage> create(const std::filesystem::path& parent, std::string_view name,
                                      std::string_view bytes);
    // Removes the pages `name` that `create` made in `parent` and nobody
    // removed (their process ended first): in each directory of this user
    // named as above (not a link), the file `name`, then the directory when
    // that left it empty. Anything else is left alone; errors are ignored.
    // Pages still in use go too: call it only where no other page of that
    // name is needed.
    static void remove_left(const std::filesystem::path& parent, std::string_view name);

    PrivatePage(PrivatePage&& other) noexcept;
    PrivatePage& operator=(PrivatePage&& other) noexcept;
    PrivatePage(const PrivatePage&) = delete;
    PrivatePage& operator=(const PrivatePage&) = delete;
    ~PrivatePage();

    const std::filesystem::path& path() const { return path_; }
    // "file://" and the page's absolute path, every byte other than ASCII
    // letters, digits, "-", ".", "_", "~" and "/" as "%XX": a browser reads
    // the same bytes back whatever the path holds.
    std::string file_url() const;
    // Removes the page and its directory now (errors ignored); nothing is
    // left to remove later.
    void remove();

private:
    PrivatePage(std::filesystem::path dir, std::filesystem::path path);

    std::filesystem::path dir_;   // empty once moved from
    std::filesystem::path path_;  // dir_ / name
};

}  // namespace ambrel::platform
