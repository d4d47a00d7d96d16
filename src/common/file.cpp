#include "common/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace ambrel {
namespace {

// The first read of a file is sized by what fstat says it holds; a file that
// is still growing gets room in steps of at least this much.
constexpr size_t kGrowth = size_t{1} << 16;

Error not_regular() { return err(ErrorKind::Corrupt, "not a regular file"); }
Error over_cap() { return err(ErrorKind::Corrupt, "file over size cap"); }

}  // namespace

Result<std::string> read_small_file(const std::filesystem::path& path, size_t cap) {
    // The look before the open keeps devices and FIFOs from being opened at
    // all; the flags and the second look cover a path swapped in between.
    struct stat own {};
    if (::lstat(path.c_str(), &own) != 0) return from_errno("", errno);
    if (!S_ISREG(own.st_mode)) return not_regular();
    if (static_cast<uint64_t>(own.st_size) > cap) return over_cap();
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.is_open()) return errno == ELOOP ? not_regular() : from_errno("", errno);
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return from_errno("", errno);
    if (!S_ISREG(opened.st_mode)) return not_regular();
    // One byte past the cap tells a file that grew beyond it from one that
    // fills it exactly.
    TRY_ASSIGN(bytes, read_prefix(fd, cap < SIZE_MAX ? cap + 1 : cap));
    if (bytes.size() > cap) return over_cap();
    return bytes;
}

namespace {

int64_t nanoseconds(const struct timespec& t) {
    int64_t ns = 0;
    if (__builtin_mul_overflow(static_cast<int64_t>(t.tv_sec), int64_t{1'000'000'000}, &ns) ||
        __builtin_add_overflow(ns, static_cast<int64_t>(t.tv_nsec), &ns))
        ns = t.tv_sec < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return ns;
}

}  // namespace

int64_t mtime_ns(const struct stat& st) { return nanoseconds(st.st_mtim); }

int64_t ctime_ns(const struct stat& st) { return nanoseconds(st.st_ctim); }

Result<size_t> read_at(const Fd& fd, int64_t offset, char* buffer, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n =
            ::pread(fd.get(), buffer + done, length - done, static_cast<off_t>(offset + static_cast<int64_t>(done)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return from_errno("", errno);
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

Result<std::string> read_prefix(const Fd& fd, size_t limit) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return from_errno("", errno);
    // Room for one byte more than the file's size lets the end show as a read
    // of nothing instead of costing a second allocation.
    const auto size = static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
    std::string bytes(static_cast<size_t>(std::min<uint64_t>(limit, size + 1)), '\0');
    size_t done = 0;
    for (;;) {
        if (done == bytes.size()) {
            if (done == limit) break;
            bytes.resize(done + std::min(limit - done, std::max(kGrowth, done)));
        }
        TRY_ASSIGN(n, read_at(fd, static_cast<int64_t>(done), bytes.data() + done, bytes.size() - done));
        const bool short_read = n < bytes.size() - done;
        done += n;
        if (short_read) break;
    }
    bytes.resize(done);
    return bytes;
}

namespace {

Status write_all(const Fd& fd, std::string_view bytes, std::string_view name) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return from_errno(name, errno);
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return ok_status();
}

}  // namespace

Status replace_file_durably(const std::filesystem::path& dir, std::string_view temp_name, std::string_view name,
                            std::string_view bytes, mode_t mode) {
    const std::filesystem::path temp = dir / temp_name;
    {
        Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd.is_open()) return from_errno(temp_name, errno);
        // A temporary file left by an earlier failure keeps its own mode.
        if (::fchmod(fd.get(), mode) != 0) return from_errno(temp_name, errno);
        TRY(write_all(fd, bytes, temp_name));
        // On disk before the rename, so a crash cannot leave an empty file in
        // place of the old one.
        if (::fsync(fd.get()) != 0) return from_errno(temp_name, errno);
        if (::close(fd.release()) != 0) return from_errno(temp_name, errno);
    }
    if (::rename(temp.c_str(), (dir / name).c_str()) != 0) return from_errno(name, errno);
    // The rename itself lasts only once the directory is on disk.
    Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd.is_open() || ::fsync(dir_fd.get()) != 0) return from_errno(dir.native(), errno);
    return ok_status();
}

namespace {

// A fresh temporary file beside `target`, created exclusively: a name taken
// by another writer (or left by a process that had our id) gives the next.
Result<std::pair<Fd, std::filesystem::path>> create_temp_beside(const std::filesystem::path& target) {
    static std::atomic<uint64_t> counter{0};
    const std::string prefix = target.filename().stem().string() + ".vrx-" + std::to_string(::getpid()) + "-";
    for (int attempt = 0;; ++attempt) {
        std::filesystem::path temp = target;
        temp.replace_filename(prefix + std::to_string(counter.fetch_add(1)) + ".tmp");
        Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (fd.is_open()) return std::pair{std::move(fd), std::move(temp)};
        if (errno != EEXIST || attempt == 100) return from_errno(temp.native(), errno);
    }
}

}  // namespace

Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes, Flush flush,
                             std::optional<mode_t> mode) {
    std::error_code error;
    std::filesystem::path path = std::filesystem::canonical(target, error);
    if (error) path = target;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), error);
        if (error) return from_errno(path.parent_path().native(), error.value());
    }
    // The mode is read before the temporary file exists and set before a
    // byte is written, so the content is never readable by more users than
    // the old file's.
    if (!mode) {
        struct stat old {};
        if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) mode = old.st_mode & 07777;
    }
    TRY_ASSIGN(created, create_temp_beside(path));
    Fd& fd = created.first;
    const std::filesystem::path& temp = created.second;
    const auto failed = [&temp](Error e) {
        ::unlink(temp.c_str());
        return e;
    };
    if (mode && ::fchmod(fd.get(), *mode) != 0) return failed(from_errno(temp.native(), errno));
    if (auto written = write_all(fd, bytes, temp.native()); !written.ok()) return failed(std::move(written).error());
    if (flush == Flush::Yes && ::fsync(fd.get()) != 0) return failed(from_errno(temp.native(), errno));
    if (::close(fd.release()) != 0) return failed(from_errno(temp.native(), errno));
    if (::rename(temp.c_str(), path.c_str()) != 0) return failed(from_errno(path.native(), errno));
    if (flush == Flush::Yes) {
        Fd dir(::open(path.has_parent_path() ? path.parent_path().c_str() : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.is_open()) ::fsync(dir.get());  // the rename has happened: nothing to undo
    }
    return ok_status();
}

Status make_private_dir(const std::filesystem::path& dir) {
    // The missing directories, deepest first, found by walking up to one
    // that is there.
    std::vector<std::filesystem::path> missing;
    std::filesystem::path at = dir.lexically_normal();
    if (!at.has_filename() && at.has_parent_path()) at = at.parent_path();  // "a/b/" is "a/b"
    for (;;) {
        struct stat st {};
        if (::stat(at.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return from_errno(at.native(), ENOTDIR);
            break;
        }
        if (errno != ENOENT) return from_errno(at.native(), errno);
        missing.push_back(at);
        if (!at.has_relative_path() || !at.has_parent_path() || at.parent_path() == at) break;
        at = at.parent_path();
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        const bool own = &*it == &missing.front();
        if (::mkdir(it->c_str(), own ? kPrivateDirMode : 0777) != 0) {
            const int error = errno;
            struct stat st {};
            // Made meanwhile by another writer: taken as it is.
            if (error == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            return from_errno(it->native(), error);
        }
        // The umask may have narrowed it; nothing but this program knows it
        // yet. A parent keeps the umask's mode, but (as with `mkdir -p`) the
        // owner may always write and enter it, or nothing could go below.
        if (own && ::chmod(it->c_str(), kPrivateDirMode) != 0) return from_errno(it->native(), errno);
        struct stat st {};
        if (!own && ::stat(it->c_str(), &st) == 0 && (st.st_mode & 0300) != 0300 &&
            ::chmod(it->c_str(), (st.st_mode & 07777) | 0300) != 0)
            return from_errno(it->native(), errno);
    }
    return ok_status();
}

Status write_private_file(const std::filesystem::path& target, std::string_view bytes, Flush flush) {
    if (target.has_parent_path()) TRY(make_private_dir(target.parent_path()));
    return write_file_atomically(target, bytes, flush, kPrivateFileMode);
}

Status replace_private_file(const std::filesystem::path& dir, std::string_view temp_name, std::string_view name,
                            std::string_view bytes) {
    TRY(make_private_dir(dir));
    return replace_file_durably(dir, temp_name, name, bytes, kPrivateFileMode);
}

Result<Fd> open_private_file(const std::filesystem::path& path, int flags) {
    for (int attempt = 0;; ++attempt) {
        Fd made(::open(path.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode));
        if (made.is_open()) {
            if (::fchmod(made.get(), kPrivateFileMode) != 0) return from_errno(path.native(), errno);
            return made;
        }
        if (errno != EEXIST) return from_errno(path.native(), errno);
        Fd fd(::open(path.c_str(), flags | O_CLOEXEC));
        if (!fd.is_open()) {
            // Removed between the two opens: made again.
            if (errno == ENOENT && attempt < 10) continue;
            return from_errno(path.native(), errno);
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return from_errno(path.native(), errno);
        if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), st.st_mode & 07700) != 0)
            return from_errno(path.native(), errno);
        return fd;
    }
}

namespace {

constexpr mode_t kOthersBits = 077;
// Deeper than any storage the program or its web view makes; a deeper tree
// is not walked further.
constexpr int kDeepestWalk = 32;

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// Takes the group's and others' bits from the open directory `fd` and from
// what lies below it. Owns `fd`.
void restrict_tree(Fd fd, int depth) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return;
    if ((st.st_mode & kOthersBits) != 0) (void)::fchmod(fd.get(), st.st_mode & 07700);
    if (depth >= kDeepestWalk) return;
    std::unique_ptr<DIR, DirCloser> listing(::fdopendir(fd.get()));
    if (!listing) return;
    const int dir_fd = fd.release();  // the listing owns it now
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat child {};
        if (::fstatat(dir_fd, entry->d_name, &child, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(child.st_mode)) {
            Fd sub(::openat(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.is_open()) restrict_tree(std::move(sub), depth + 1);
        } else if (S_ISREG(child.st_mode) && (child.st_mode & kOthersBits) != 0) {
            // The directory above is already the user's alone: nobody else
            // can swap the file for a link between the look and the change.
            (void)::fchmodat(dir_fd, entry->d_name, child.st_mode & 07700, 0);
        }
    }
}

}  // namespace

Status restrict_to_owner(const std::filesystem::path& dir) {
    TRY(make_private_dir(dir));
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.is_open()) return from_errno(dir.native(), errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return from_errno(dir.native(), errno);
    // The directory itself is 0700 exactly (bar the set-id and sticky bits).
    const mode_t wanted = (st.st_mode & 07700) | 0700;
    if ((st.st_mode & 07777) != wanted && ::fchmod(fd.get(), wanted) != 0) return from_errno(dir.native(), errno);
    restrict_tree(std::move(fd), 0);
    return ok_status();
}

Result<Fd> open_socket_cloexec(int domain, int type, int protocol) {
    Fd fd(::socket(domain, type | SOCK_CLOEXEC, protocol));
    if (!fd.is_open()) return from_errno("creating a socket", errno);
    return fd;
}

Result<Fd> accept_cloexec(int listener) {
    Fd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (fd.is_open()) return fd;
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED)
        return err(ErrorKind::Busy, "no connection waiting");
    return from_errno("accepting a connection", error);
}

}  // namespace ambrel
