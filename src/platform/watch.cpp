#include "platform/watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/file.hpp"

namespace ambrel::platform {

namespace {

using Kind = WatchEvent::Kind;

// Every change; never IN_ACCESS, IN_OPEN or IN_CLOSE_NOWRITE. IN_EXCL_UNLINK
// keeps files unlinked while still open from reporting later writes.
constexpr uint32_t kChanges = IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                              IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF | IN_EXCL_UNLINK;

// Room for well over a thousand events per read.
constexpr size_t kReadBytes = 64 * 1024;

Kind kind_of(uint32_t mask) {
    if (mask & IN_CREATE) return Kind::Created;
    if (mask & (IN_DELETE | IN_DELETE_SELF | IN_UNMOUNT)) return Kind::Removed;
    if (mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) return Kind::Moved;
    if (mask & IN_ATTRIB) return Kind::Metadata;
    return Kind::Modified;
}

std::string join(const std::string& dir, std::string_view name) {
    std::string path;
    path.reserve(dir.size() + 1 + name.size());
    path += dir;
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return path;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The names of the subdirectories of the directory open as `fd`; links are
// not directories here. A listing that fails part way gives what it read.
std::vector<std::string> subdirectories(Fd fd) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd.get()));
    if (!dir) return names;
    fd.release();  // the stream owns it now
    while (const dirent* entry = ::readdir(dir.get())) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        bool is_dir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            is_dir = ::fstatat(::dirfd(dir.get()), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_dir) names.emplace_back(name);
    }
    return names;
}

// A root as given, made absolute (the thread outlives any change of the
// working directory) and without trailing slashes.
std::string root_text(const std::filesystem::path& root) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(root, ec);
    std::string text = ec ? root.string() : absolute.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

class Watcher::Impl {
public:
    Impl(Handler handler, size_t max_watches, Fd inotify, Fd wake)
        : handler_(std::move(handler)),
          max_watches_(max_watches),
          inotify_(std::move(inotify)),
          wake_(std::move(wake)) {}

    ~Impl() {
        if (!thread_.joinable()) return;
        stopping_.store(true);
        wake();
        thread_.join();
    }

    Status start() {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            return from_errno("cannot start the file watcher's thread", e.code().value());
        }
        return ok_status();
    }

    Status watch_root(const std::filesystem::path& root) {
        const std::string text = root_text(root);
        TRY(watch_tree(text, /*follow_top=*/true));
        std::lock_guard lock(mutex_);
        roots_.push_back(text);
        return ok_status();
    }

    size_t watched() const {
        std::lock_guard lock(mutex_);
        return dirs_.size();
    }

private:
    // Watches `top` and the directories below it, each before it is listed so
    // that nothing made in it meanwhile goes unseen. The walk keeps a list of
    // paths instead of open directories: one descriptor at a time, however
    // deep the tree. It ends early when no more watches can be added or the
    // watcher is stopping. Errors: only those of `top` itself.
    Status watch_tree(const std::string& top, bool follow_top) {
        std::vector<std::string> pending{top};
        bool is_top = true;
        while (!pending.empty() && !stopping_.load()) {
            const std::string dir = std::move(pending.back());
            pending.pop_back();
            const bool follow = is_top && follow_top;
            Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
            if (!fd.is_open()) {
                if (is_top) return from_errno(dir, errno);
                continue;
            }
            auto added = add_watch(dir, follow);
            if (!added.ok()) {
                if (is_top) return std::move(added).error();
                if (added.error().kind == ErrorKind::Busy) return ok_status();  // no room for more
                continue;
            }
            is_top = false;
            for (const auto& name : subdirectories(std::move(fd))) pending.push_back(join(dir, name));
        }
        return ok_status();
    }

    // Adds (or renews) the watch of one directory. Errors: Busy when the cap
    // or the system's limit is reached (and reported once through the
    // handler), Io otherwise.
    Status add_watch(const std::string& dir, bool follow) {
        const uint32_t mask = kChanges | IN_ONLYDIR | (follow ? 0 : IN_DONT_FOLLOW);
        std::lock_guard lock(mutex_);
        const int wd = ::inotify_add_watch(inotify_.get(), dir.c_str(), mask);
        if (wd < 0) {
            const int number = errno;
            if (number == ENOSPC) return at_limit(dir, "the system's limit of watched directories is reached", number);
            return from_errno(dir, number);
        }
        auto [it, inserted] = dirs_.try_emplace(wd, dir);
        if (!inserted) {
            it->second = dir;  // the same directory, perhaps moved or reached another way
        } else if (dirs_.size() > max_watches_) {
            dirs_.erase(it);
            ::inotify_rm_watch(inotify_.get(), wd);
            return at_limit(dir, "the file watcher's cap of watched directories is reached", 0);
        }
        return ok_status();
    }

    // The error for a directory left unwatched for want of room; the first
    // one goes to the handler too. Called with the lock held.
    Error at_limit(const std::string& dir, std::string_view why, int number) {
        Error error{ErrorKind::Busy,
                    std::string(why) + " (" + std::to_string(dirs_.size()) + " watched); changes in " + dir +
                        " and other directories are not seen",
                    number};
        if (!limit_reported_) {
            limit_reported_ = true;
            errors_.push_back(error);
            wake();
        }
        return error;
    }

    // Stops watching `top` and everything below it: it has left the tree.
    void unwatch_tree(const std::string& top) {
        const std::string prefix = top + '/';
        std::lock_guard lock(mutex_);
        std::erase_if(dirs_, [&](const auto& entry) {
            const std::string& dir = entry.second;
            if (dir != top && dir.compare(0, prefix.size(), prefix) != 0) return false;
            ::inotify_rm_watch(inotify_.get(), entry.first);
            return true;
        });
    }

    // Walks every root again after lost events, to watch the directories
    // whose creation was among them.
    void rewatch_roots() {
        std::vector<std::string> roots;
        {
            std::lock_guard lock(mutex_);
            roots = roots_;
        }
        for (const auto& root : roots) (void)watch_tree(root, /*follow_top=*/true);
    }

    void wake() {
        const uint64_t one = 1;
        // A failed write leaves the counter non-zero already (it can only
        // overflow), so the thread wakes anyway.
        (void)!::write(wake_.get(), &one, sizeof one);
    }

    void run() {
        std::vector<char> buffer(kReadBytes);
        std::vector<Result<WatchEvent>> out;
        for (;;) {
            pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                handler_(from_errno("the file watcher stopped", errno));
                return;
            }
            if (fds[1].revents & POLLIN) {
                uint64_t count = 0;
                (void)!::read(wake_.get(), &count, sizeof count);
            }
            if (stopping_.load()) return;
            bool failed = false;
            if (fds[0].revents & POLLIN) {
                const ssize_t n = ::read(inotify_.get(), buffer.data(), buffer.size());
                if (n > 0) {
                    read_events(buffer.data(), static_cast<size_t>(n), out);
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    out.push_back(from_errno("the file watcher stopped", n == 0 ? EIO : errno));
                    failed = true;
                }
            } else if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                out.push_back(from_errno("the file watcher stopped", EIO));
                failed = true;
            }
            {
                std::lock_guard lock(mutex_);
                for (auto& error : errors_) out.emplace_back(std::move(error));
                errors_.clear();
            }
            for (auto& result : out) handler_(std::move(result));
            out.clear();
            if (failed) return;
        }
    }

    // Turns one read's events into `out`, each distinct (kind, path) once,
    // and keeps the watches in step with directories made, moved and removed.
    void read_events(const char* bytes, size_t length, std::vector<Result<WatchEvent>>& out) {
        std::unordered_set<std::string> seen;  // kind letter + path
        bool overflow = false;
        auto report = [&](Kind kind, std::string path) {
            if (!seen.insert(char('a' + static_cast<int>(kind)) + path).second) return;
            out.emplace_back(WatchEvent{kind, std::filesystem::path(std::move(path))});
        };
        for (size_t at = 0; at + sizeof(inotify_event) <= length;) {
            inotify_event event;
            std::memcpy(&event, bytes + at, sizeof event);
            const char* name_bytes = bytes + at + sizeof event;
            at += sizeof event + event.len;
            if (at > length) break;  // the system never splits an event; this keeps a bad one out
            if (event.mask & IN_Q_OVERFLOW) {
                overflow = true;
                continue;
            }
            std::string path;
            {
                std::lock_guard lock(mutex_);
                auto it = dirs_.find(event.wd);
                if (event.mask & IN_IGNORED) {
                    if (it != dirs_.end()) dirs_.erase(it);
                    continue;
                }
                // A watch removed here already: the directory has left the tree.
                if (it == dirs_.end()) continue;
                path = it->second;
            }
            if (event.len > 0) path = join(path, std::string_view(name_bytes, ::strnlen(name_bytes, event.len)));
            if (event.mask & IN_ISDIR) {
                // A directory moved within the tree is unwatched at its old
                // place and watched afresh at its new one.
                if (event.mask & IN_MOVED_FROM) unwatch_tree(path);
                if (event.mask & (IN_CREATE | IN_MOVED_TO)) (void)watch_tree(path, /*follow_top=*/false);
            }
            report(kind_of(event.mask), std::move(path));
        }
        if (overflow) {
            rewatch_roots();
            out.emplace_back(WatchEvent{Kind::Overflow, {}});
        }
    }

    const Handler handler_;
    const size_t max_watches_;
    const Fd inotify_;
    const Fd wake_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;

    mutable std::mutex mutex_;                   // guards what follows
    std::unordered_map<int, std::string> dirs_;  // watch descriptor -> directory path
    std::vector<std::string> roots_;
    std::vector<Error> errors_;  // for the handler, from any thread
    bool limit_reported_ = false;
};

Result<std::unique_ptr<Watcher>> Watcher::create(Handler handler, size_t max_watches) {
    Fd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify.is_open()) return from_errno("cannot create a file watcher", errno);
    Fd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake.is_open()) return from_errno("cannot create a file watcher", errno);
    auto impl = std::make_unique<Impl>(std::move(handler), max_watches, std::move(inotify), std::move(wake));
    TRY(impl->start());
    return std::make_unique<Watcher>(Key{}, std::move(impl));
}

Watcher::Watcher(Key, std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Watcher::~Watcher() = default;

Status Watcher::watch_recursive(const std::filesystem::path& root) { return impl_->watch_root(root); }

size_t Watcher::watched_directories() const { return impl_->watched(); }

}  // namespace ambrel::platform
