// Discovery: the walk over every tool's homes that finds the candidate files
// of a scan pass, routing each found file through its tool's adapter.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "collector/collector.hpp"
#include "common/file.hpp"
#include "common/utc.hpp"

namespace ambrel {
namespace fs = std::filesystem;

namespace {

constexpr int64_t kDayMs = 86400000;
constexpr auto kFreshWalkEvery = std::chrono::hours(1);

// One regular file met by the walk. Its status is read relative to an open
// directory above it (`rel` from `at_fd`), which spares the kernel a lookup of
// the whole path per file.
struct Entry {
    int at_fd;
    const char* rel;
    std::string_view name;
    const std::string& dir;
    int depth;  // 1 = a direct child of the walk's root

    std::string path() const {
        std::string p;
        p.reserve(dir.size() + 1 + name.size());
        p += dir;
        p += '/';
        p += name;
        return p;
    }
};

// getdents64 straight into one buffer: no DIR stream and its extra calls.
// A directory's entries are used up before its subdirectories are walked, so
// one buffer serves every level.
struct DirBuffer {
    std::unique_ptr<char[]> bytes = std::make_unique<char[]>(kSize);
    static constexpr size_t kSize = 32768;
};

// One walk over the homes. Directory listings of the last walk are reused
// for directories whose modification time has not changed: creating,
// removing or renaming an entry moves that time. A listing is kept only when
// the directory's time lies a second or more before the walk started, so a
// change within the file system's timestamp granularity cannot hide.
struct Walk {
    DirBuffer buffer;
    DirListings previous;
    DirListings current;
    int64_t trust_before_ns;
};

void list_dir(int fd, DirBuffer& buf, DirListing& out) {
    char* buffer = buf.bytes.get();
    for (;;) {
        const ssize_t n = getdents64(fd, buffer, DirBuffer::kSize);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const dirent64*>(buffer + at);
            at += e->d_reclen;
            const char* name = e->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            unsigned char type = e->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st;
                if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
            }
            if (type == DT_DIR) out.dirs.emplace_back(name);
            else if (type == DT_REG) out.files.emplace_back(name);
        }
    }
}

// Walks a directory tree without following links (the root itself may be
// one); unreadable directories are skipped. `visit(Entry)` gets every regular
// file; a directory's files come before its subdirectories.
//
// The directory is `rel` below the open `base_fd` (or `base_fd` itself when
// `rel` is empty). A directory whose kept listing still holds is not opened:
// it and its files are looked at through `rel`. Each level was checked to be
// a directory (links not followed) before its entries are used.
template <class Visit>
void walk_dir(int base_fd, const std::string& rel, const std::string& dir, Visit& visit, int depth, Walk& w) {
    struct stat st;
    if (rel.empty()) {
        if (::fstat(base_fd, &st) != 0) return;
    } else if (fstatat(base_fd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
        return;
    }
    const int64_t mtime = mtime_ns(st);
    DirListing listing;
    int fd = base_fd;
    std::string prefix = rel;  // of this directory's entries, relative to fd
    Fd opened;
    auto old = w.previous.find(dir);
    // Relative paths stay far below the system's limit.
    if (old != w.previous.end() && old->second.mtime_ns == mtime && mtime < w.trust_before_ns && rel.size() < 2048) {
        // Taken out, not copied: a directory walked twice in one pass (homes
        // of two tools may overlap) is listed afresh the second time.
        listing = std::move(old->second);
        w.previous.erase(old);
    } else {
        if (!rel.empty()) {
            opened.reset(openat(base_fd, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!opened.is_open()) return;
            fd = opened.get();
            prefix.clear();
        }
        listing.mtime_ns = mtime;
        list_dir(fd, w.buffer, listing);
    }
    auto below = [&](const std::string& name) { return prefix.empty() ? name : prefix + "/" + name; };
    for (const auto& name : listing.files) {
        const std::string r = below(name);
        visit(Entry{fd, r.c_str(), name, dir, depth});
    }
    for (const auto& sub : listing.dirs) walk_dir(fd, below(sub), dir + "/" + sub, visit, depth + 1, w);
    if (mtime < w.trust_before_ns) w.current[dir] = std::move(listing);
}

template <class Visit>
void walk(Walk& w, const fs::path& root, Visit&& visit) {
    const Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.is_open()) return;
    walk_dir(fd.get(), std::string(), root.native(), visit, 1, w);
}

// File-system identity of a database: its own identity and both
// modification times, so that a write-ahead log rewritten at the same size
// after a checkpoint still reads as a change.
std::string stat_id(const struct stat& st) {
    std::string id = std::to_string(static_cast<uint64_t>(st.st_dev));
    id += ':';
    id += std::to_string(static_cast<uint64_t>(st.st_ino));
    return id;
}

std::string database_id(const struct stat& own, const struct stat* wal) {
    std::string id = stat_id(own);
    id += ':';
    id += std::to_string(mtime_ns(own));
    if (wal) {
        id += ':';
        id += std::to_string(mtime_ns(*wal));
    }
    return id;
}

struct Discovery {
    int64_t file_cutoff_ns;
    std::vector<Candidate>* out;

    // `rel` is the file's path relative to `at_fd` (or its whole path with AT_FDCWD).
    void push(int at_fd, std::string path, const char* rel, FileKind kind, Tool tool) const {
        struct stat st;
        if (fstatat(at_fd, rel, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        Candidate c;
        c.path = std::move(path);
        c.kind = kind;
        c.tool = tool;
        c.size = st.st_size;
        c.mtime_ns = mtime_ns(st);
        c.ctime_ns = ctime_ns(st);
        if (kind == FileKind::Database) {
            struct stat wal;
            const bool has_wal = ::stat(adapter::wal_path(c.path).c_str(), &wal) == 0;
            if (has_wal) {
                c.size += wal.st_size;
                c.mtime_ns = std::max(c.mtime_ns, mtime_ns(wal));
                c.ctime_ns = std::max(c.ctime_ns, ctime_ns(wal));
            }
            c.file_id = database_id(st, has_wal ? &wal : nullptr);
        } else {
            c.file_id = stat_id(st);
        }
        if (c.mtime_ns < file_cutoff_ns) return;
        out->push_back(std::move(c));
    }

    // A walked folder of a home, or the home itself when it is one file.
    void walk_root(Walk& w, const adapter::Adapter& a, const fs::path& root) const {
        struct stat st;
        if (::stat(root.c_str(), &st) != 0) return;
        if (S_ISREG(st.st_mode)) {
            const adapter::Found file{root.native(), adapter::file_name(root.native()), 0};
            if (const FileKind kind = a.route(file); kind != FileKind::None)
                push(AT_FDCWD, root.native(), root.c_str(), kind, a.tool);
        } else if (S_ISDIR(st.st_mode)) {
            walk(w, root, [&](const Entry& e) {
                std::string path = e.path();
                if (const FileKind kind = a.route(adapter::Found{path, e.name, e.depth}); kind != FileKind::None)
                    push(e.at_fd, std::move(path), e.rel, kind, a.tool);
            });
        }
    }
};

}  // namespace

std::vector<Candidate> Collector::discover() {
    const auto now = options_.clock();
    if (!fresh_walk_at_ || now - *fresh_walk_at_ >= kFreshWalkEvery) {
        listings_.clear();
        fresh_walk_at_ = now;
    }
    const int64_t days = std::max<uint32_t>(options_.lookback_days, 1);
    std::vector<Candidate> out;
    Walk w;
    w.previous = std::move(listings_);
    w.trust_before_ns = (utc::now_ms() - 1000) * 1000000;
    const Discovery d{(utc::now_ms() - days * kDayMs) * 1000000, &out};
    for (const adapter::Adapter& a : adapter::all())
        for (const fs::path& home : homes_.of(a.tool))
            for (const std::string_view folder : a.folders) d.walk_root(w, a, folder.empty() ? home : home / folder);
    listings_ = std::move(w.current);
    return out;
}

}  // namespace ambrel
