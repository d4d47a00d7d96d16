// File descriptors and small files.
//
// `Fd` owns one descriptor and closes it when dropped; it is the only owner
// of a descriptor in the code base. `read_small_file` reads a file that is
// read whole (a settings or account file), `read_prefix` the start of a file
// already open.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"

namespace ambrel {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    // Closes the descriptor now (if any).
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// The bytes of the regular file at `path`, which must hold at most `cap`
// bytes. The path itself is read, never a file a link names, and nothing
// but a regular file is opened for good: a FIFO planted under the name cannot
// stall the caller. Errors: NotFound when nothing is at the path; Corrupt
// ("not a regular file", "file over size cap") for a link, a directory or a
// device, and for a file larger than `cap`, even one that grew while it was
// read; Io (with its errno) when the system refuses the open or a read.
Result<std::string> read_small_file(const std::filesystem::path& path, size_t cap);

// A file's modification time in nanoseconds since the epoch; a time beyond
// what 64 bits of nanoseconds can count (past the year 2262 or before 1677)
// saturates instead of overflowing.
int64_t mtime_ns(const struct stat& st);
// The same for its status change time.
int64_t ctime_ns(const struct stat& st);

// Reads up to `length` bytes at `offset` of `fd` into `buffer`, going on
// after short reads: fewer only where the file ends. The descriptor's own
// offset stays where it was. Errors: Io (with its errno).
Result<size_t> read_at(const Fd& fd, int64_t offset, char* buffer, size_t length);

// Up to `limit` bytes from the start of the open file `fd`, fewer when the
// file is shorter. It reads by position: the descriptor's offset stays where
// it was. Errors: Io (with its errno) from a failed read.
Result<std::string> read_prefix(const Fd& fd, size_t limit);

// Replaces `dir`/`name` with `bytes` through `dir`/`temp_name`: the
// temporary file is written (created with `mode`; a link in its place is
// refused), flushed to disk, closed and renamed over the target, and then
// the directory is flushed, so that neither a crash nor a power loss can
// leave an empty or half-written target. A failure before the rename leaves
// the target as it was (and the temporary file behind). Errors: Io (with its
// errno) from the step that failed, naming its file.
Status replace_file_durably(const std::filesystem::path& dir, std::string_view temp_name, std::string_view name,
                            std::string_view bytes, mode_t mode);

// Whether a replaced file is flushed to disk before it takes the target's
// place: for files a crash must not empty (a user's settings), not for
// readings that the next run writes again.
enum class Flush { No, Yes };

// Replaces the file at `target` with `bytes` so that a reader sees the old
// file or the new one, never a mix. A symbolic link at `target` stays: the
// file it leads to is replaced. Missing parent directories are created. The
// new file gets the permission bits `mode` when given, else those of the
// file it replaces (a new file: the umask's); they are set before a byte is
// written. The bytes go to a temporary file beside the target, named
// after it ("settings.json" gives "settings.vrx-<pid>-<n>.tmp") and created
// exclusively, so that concurrent writers never share one; it is removed
// when any step fails. Errors: Io or NotFound (with its errno) from the step
// that failed.
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes, Flush flush = Flush::No,
                             std::optional<mode_t> mode = std::nullopt);

// Private files. The data directory holds captured prompts, the account and
// the device token: whatever any of the programs writes there is the user's
// alone, whatever the umask: every directory 0700, every file 0600. Every
// writer into the data directory goes through these (or `restrict_to_owner`).
inline constexpr mode_t kPrivateDirMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// Creates `dir` with the mode 0700 exactly (the umask notwithstanding), and
// the missing directories above it as `mkdir -p` would (the umask's mode,
// with the owner's write and search bits; they are not ours alone:
// ~/.local/share); directories already there are left as they are.
// Errors: Io or NotFound (with its errno) naming the directory
// that could not be made, also when something other than a directory
// stands in its place (ENOTDIR).
Status make_private_dir(const std::filesystem::path& dir);

// `write_file_atomically` for a file of the data directory: its directory
// made by `make_private_dir`, the file 0600.
Status write_private_file(const std::filesystem::path& target, std::string_view bytes, Flush flush = Flush::No);

// `replace_file_durably` for a file of the data directory: `dir` made by
// `make_private_dir`, the file 0600.
Status replace_private_file(const std::filesystem::path& dir, std::string_view temp_name, std::string_view name,
                            std::string_view bytes);

// Opens the file at `path` for writing in place (`flags`: O_WRONLY or
// O_RDWR, and O_APPEND...), creating it 0600 exactly when it is missing; a
// file already there loses its group's and others' bits. For a log appended
// to, and for a database before its library opens it, whose companions
// (SQLite's -wal and -shm) then take its mode. Its directory must exist.
// Errors: Io or NotFound (with its errno).
Result<Fd> open_private_file(const std::filesystem::path& path, int flags);

// Makes `dir` the user's alone: creates it (and missing parents, by
// `make_private_dir`) when it is not there, then takes the group's and others' permission bits from it and
// from every directory and regular file below it (a directory 0755 becomes
// 0700, a file 0644 0600). Links are neither followed nor changed, other
// kinds of files are left alone. Errors: Io (with its errno) when `dir`
// cannot be made or changed; what fails below it is skipped.
Status restrict_to_owner(const std::filesystem::path& dir);

// Every descriptor of the program is closed on exec: a program started
// meanwhile (the web view's processes, which GLib starts with every
// descriptor that lacks the flag, the browser) must not keep our
// connections and files open. These two serve the libraries that make
// descriptors without it.
//
// socket(2) with SOCK_CLOEXEC added to `type`, for libraries that let the
// caller make their sockets (libcurl) or take one made (Asio's `assign`):
// they take it over with `release`. Errors: Io (with its errno).
Result<Fd> open_socket_cloexec(int domain, int type, int protocol);

// Accepts a connection on the listening socket `listener`, made
// close-on-exec at once (Asio's accept makes it without the flag). Busy
// when no connection is waiting (or it went before it was taken); Io (with
// its errno) for other failures.
Result<Fd> accept_cloexec(int listener);

}  // namespace ambrel
