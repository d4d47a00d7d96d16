#include "platform/watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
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
// A directory that a missing root waits in: only entries that appear, and
// the directory itself leaving.
constexpr uint32_t kAppearing = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK;
// A directory above a watched root: only its own removal or move, which takes
// the root away from its place.
constexpr uint32_t kLeaving = IN_DELETE_SELF | IN_MOVE_SELF;
// How often one arming may find the next step made meanwhile before it
// settles for waiting; a path made and removed over and over cannot hold
// the thread.
constexpr int kArmSteps = 64;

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

// The directory part and the last name of an absolute path text without a
// trailing slash ("/a/b": "/a" and "b"; "/a": "/" and "a").
std::pair<std::string, std::string> split_last(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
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
        TRY_ASSIGN(wd, watch_tree(text, /*follow_top=*/true));
        std::lock_guard lock(mutex_);
        roots_.push_back(Root{text, false, Root::State::Tree, wd, {}, {}});
        return ok_status();
    }

    Status watch_when_present(const std::filesystem::path& path) {
        size_t index = 0;
        {
            std::lock_guard lock(mutex_);
            index = roots_.size();
            roots_.push_back(Root{root_text(path), true, Root::State::Unarmed, -1, {}, {}});
        }
        TRY(arm(index));
        return ok_status();
    }

    size_t watched() const {
        std::lock_guard lock(mutex_);
        return dirs_.size();
    }

private:
    // A path given to watch. A tree root (`watch_recursive`) is watched once.
    // A root that may come and go (`watch_when_present`) is in one of these
    // states, and armed again whenever what it waits on changes.
    struct Root {
        enum class State {
            Unarmed,  // not armed yet, or it could not be watched
            Tree,     // a directory, watched with everything below it; `wd` its own watch
            File,     // not a directory: its parent is watched (`wd`) for the name `name`
            Waiting,  // missing: the nearest directory above it is watched (`wd`) for the name `name` leading to it
        };
        std::string path;
        bool waits = false;  // given to `watch_when_present`
        State state = State::Unarmed;
        int wd = -1;
        std::string name;
        std::vector<int> above;  // Tree: the watches of the directories above it, for their leaving
    };

    // A watched directory: its path, and whether it is part of a tree (whose
    // changes are reported) or only waited in (whose entries are not).
    struct Dir {
        std::string path;
        bool tree = false;
    };

    // Watches `top` and the directories below it, each before it is listed so
    // that nothing made in it meanwhile goes unseen. The walk keeps a list of
    // paths instead of open directories: one descriptor at a time, however
    // deep the tree. It ends early when no more watches can be added or the
    // watcher is stopping. Gives the watch of `top`. Errors: only those of
    // `top` itself.
    Result<int> watch_tree(const std::string& top, bool follow_top) {
        std::vector<std::string> pending{top};
        bool is_top = true;
        int top_wd = -1;
        while (!pending.empty() && !stopping_.load()) {
            const std::string dir = std::move(pending.back());
            pending.pop_back();
            const bool follow = is_top && follow_top;
            Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
            if (!fd.is_open()) {
                if (is_top) return from_errno(dir, errno);
                continue;
            }
            auto added = add_watch(dir, follow, Watched::Tree);
            if (!added.ok()) {
                if (is_top) return std::move(added).error();
                if (added.error().kind == ErrorKind::Busy) return top_wd;  // no room for more
                continue;
            }
            if (is_top) top_wd = *added;
            is_top = false;
            for (const auto& name : subdirectories(std::move(fd))) pending.push_back(join(dir, name));
        }
        if (is_top) return err(ErrorKind::Io, top + ": the file watcher is stopping");
        return top_wd;
    }

    // What a directory is watched for: as part of a tree (every change,
    // reported), as the parent of a root that is a file (every change, only
    // those of that file reported), or to wait in for a missing root
    // (entries that appear).
    enum class Watched { Tree, FileParent, Waiting, Above };

    // Adds (or renews) the watch of one directory; a directory watched for
    // several reasons keeps them all. Gives its watch descriptor. Errors:
    // Busy when the cap or the system's limit is reached (and reported once
    // through the handler), Io otherwise.
    Result<int> add_watch(const std::string& dir, bool follow, Watched why) {
        const bool tree = why == Watched::Tree;
        // IN_MASK_ADD: a directory already watched keeps what it was watched for.
        const uint32_t events = why == Watched::Waiting ? kAppearing : why == Watched::Above ? kLeaving : kChanges;
        const uint32_t mask = events | IN_MASK_ADD | IN_ONLYDIR | (follow ? 0 : IN_DONT_FOLLOW);
        std::lock_guard lock(mutex_);
        const int wd = ::inotify_add_watch(inotify_.get(), dir.c_str(), mask);
        if (wd < 0) {
            const int number = errno;
            if (number == ENOSPC) return at_limit(dir, "the system's limit of watched directories is reached", number);
            return from_errno(dir, number);
        }
        auto [it, inserted] = dirs_.try_emplace(wd, Dir{dir, tree});
        if (!inserted) {
            it->second.path = dir;  // the same directory, perhaps moved or reached another way
            it->second.tree = it->second.tree || tree;
        } else if (dirs_.size() > max_watches_) {
            dirs_.erase(it);
            ::inotify_rm_watch(inotify_.get(), wd);
            return at_limit(dir, "the file watcher's cap of watched directories is reached", 0);
        }
        return wd;
    }

    // Watches the root at `index` as it is now: a directory with its tree
    // (and the directories above it, for their leaving); a file through its
    // parent; missing, through the nearest directory above it, for the next
    // name on the way. Each step is checked again once its watch is in
    // place, so a step made meanwhile is followed rather than missed. Gives
    // whether the root is now present (a tree or a file) and was not before.
    // Errors: those of the tree's or the parent's watch (the root then stays
    // unarmed).
    Result<bool> arm(size_t index) {
        std::string path;
        Root::State before = Root::State::Unarmed;
        {
            std::lock_guard lock(mutex_);
            path = roots_[index].path;
            before = roots_[index].state;
        }
        auto settle = [&](Root::State state, int wd, std::string name, std::vector<int> above = {}) {
            std::lock_guard lock(mutex_);
            Root& root = roots_[index];
            root.state = state;
            root.wd = wd;
            root.name = std::move(name);
            root.above = std::move(above);
            const bool present = state == Root::State::Tree || state == Root::State::File;
            return present && before != state;
        };
        for (int step = 0; step < kArmSteps && !stopping_.load(); ++step) {
            if (is_directory(path)) {
                // The directories above first: one that leaves from now on is seen.
                std::vector<int> above;
                for (auto [dir, name] = split_last(path); dir != "/" && dir != ".";
                     std::tie(dir, name) = split_last(dir))
                    if (auto wd = add_watch(dir, /*follow=*/true, Watched::Above); wd.ok()) above.push_back(*wd);
                auto wd = watch_tree(path, /*follow_top=*/true);
                if (!wd.ok()) {
                    if (!is_directory(path)) continue;  // gone meanwhile
                    settle(Root::State::Unarmed, -1, {});
                    return std::move(wd).error();
                }
                return settle(Root::State::Tree, *wd, {}, std::move(above));
            }
            auto [dir, name] = split_last(path);
            const bool file = exists(path);
            // The nearest directory above the path.
            while (!is_directory(dir) && dir != "/" && dir != ".") std::tie(dir, name) = split_last(dir);
            auto wd = add_watch(dir, /*follow=*/true, file ? Watched::FileParent : Watched::Waiting);
            if (!wd.ok()) {
                if (!is_directory(dir)) continue;  // gone meanwhile
                settle(Root::State::Unarmed, -1, {});
                return std::move(wd).error();
            }
            if (file) return settle(Root::State::File, *wd, std::move(name));
            // The next step made since the look (a directory on the way; the
            // root itself, whatever it is): go on down. A file in the way is
            // waited past: its name's next entry made is the next look.
            const std::string next = join(dir, name);
            if (next == path ? exists(next) : is_directory(next)) continue;
            return settle(Root::State::Waiting, *wd, std::move(name));
        }
        return settle(Root::State::Unarmed, -1, {});
    }

    // Forgets where the root at `index` was watched, before it is armed
    // again after its directory, or one above it, left: what is watched under
    // its old path is watched no more, and its coming back is reported.
    void disarm(size_t index) {
        std::string path;
        bool tree = false;
        {
            std::lock_guard lock(mutex_);
            Root& root = roots_[index];
            tree = root.state == Root::State::Tree;
            path = root.path;
            root.state = Root::State::Unarmed;
            root.wd = -1;
            root.above.clear();
        }
        if (tree) unwatch_tree(path);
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
            const std::string& dir = entry.second.path;
            if (dir != top && dir.compare(0, prefix.size(), prefix) != 0) return false;
            ::inotify_rm_watch(inotify_.get(), entry.first);
            return true;
        });
    }

    // Walks every root again after lost events, to watch the directories
    // whose creation was among them; a root that appeared meanwhile is
    // reported.
    void rewatch_roots(std::vector<Result<WatchEvent>>& out) {
        std::vector<Root> roots;
        {
            std::lock_guard lock(mutex_);
            roots = roots_;
        }
        for (size_t i = 0; i < roots.size(); ++i) {
            if (!roots[i].waits) {
                (void)watch_tree(roots[i].path, /*follow_top=*/true);
            } else if (auto appeared = arm(i); appeared.ok() && *appeared) {
                out.emplace_back(WatchEvent{Kind::Created, std::filesystem::path(roots[i].path)});
            }
        }
    }

    // The roots that stand on the watch `wd`: when `self` is set (that
    // directory itself left or its watch ended), every root watched through
    // it or below it; otherwise the missing roots and the file roots that
    // wait there for the name `name`.
    std::vector<size_t> roots_on(int wd, std::string_view name, bool self) {
        std::vector<size_t> found;
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < roots_.size(); ++i) {
            const Root& root = roots_[i];
            if (!root.waits || root.state == Root::State::Unarmed) continue;
            const bool on = root.wd == wd;
            const bool under = std::find(root.above.begin(), root.above.end(), wd) != root.above.end();
            if (self ? (on || under) : (on && root.state != Root::State::Tree && !name.empty() && root.name == name))
                found.push_back(i);
        }
        return found;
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
    // and keeps the watches in step with directories made, moved and removed,
    // and with roots that appear, change or go.
    void read_events(const char* bytes, size_t length, std::vector<Result<WatchEvent>>& out) {
        std::unordered_set<std::string> seen;  // kind letter + path
        bool overflow = false;
        auto report = [&](Kind kind, std::string path) {
            if (!seen.insert(char('a' + static_cast<int>(kind)) + path).second) return;
            out.emplace_back(WatchEvent{kind, std::filesystem::path(std::move(path))});
        };
        // Arms the roots again (afresh, when what they stood on left);
        // reports those that appeared.
        auto rearm = [&](const std::vector<size_t>& roots, bool left) {
            for (size_t index : roots) {
                if (left) disarm(index);
                if (auto appeared = arm(index); appeared.ok() && *appeared) {
                    std::string path;
                    {
                        std::lock_guard lock(mutex_);
                        path = roots_[index].path;
                    }
                    report(Kind::Created, std::move(path));
                }
            }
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
            const std::string_view name =
                event.len > 0 ? std::string_view(name_bytes, ::strnlen(name_bytes, event.len)) : std::string_view();
            std::string path;
            bool tree = false;
            {
                std::lock_guard lock(mutex_);
                auto it = dirs_.find(event.wd);
                if (event.mask & IN_IGNORED) {
                    if (it != dirs_.end()) dirs_.erase(it);
                    it = dirs_.end();
                }
                if (it != dirs_.end()) {
                    path = it->second.path;
                    tree = it->second.tree;
                }
            }
            // The watch is gone (its directory removed, or moved away, or
            // unwatched here): the roots that stood on it find their way again.
            const bool self = (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0;
            const std::vector<size_t> roots = roots_on(event.wd, name, self);
            if (event.mask & IN_IGNORED) {
                rearm(roots, true);
                continue;
            }
            // A watch removed here already: the directory has left the tree.
            if (path.empty()) continue;
            if (!name.empty()) path = join(path, name);
            if (tree) {
                if (event.mask & IN_ISDIR) {
                    // A directory moved within the tree is unwatched at its old
                    // place and watched afresh at its new one.
                    if (event.mask & IN_MOVED_FROM) unwatch_tree(path);
                    if (event.mask & (IN_CREATE | IN_MOVED_TO)) (void)watch_tree(path, /*follow_top=*/false);
                }
                report(kind_of(event.mask), path);
            } else if (!name.empty() && roots_waiting_for_file(event.wd, name)) {
                report(kind_of(event.mask), path);  // a root that is a file changed
            }
            rearm(roots, self);
        }
        if (overflow) {
            rewatch_roots(out);
            out.emplace_back(WatchEvent{Kind::Overflow, {}});
        }
    }

    // Whether a root that is a file is named `name` in the directory of `wd`.
    bool roots_waiting_for_file(int wd, std::string_view name) {
        std::lock_guard lock(mutex_);
        return std::any_of(roots_.begin(), roots_.end(), [&](const Root& root) {
            return root.waits && root.state == Root::State::File && root.wd == wd && root.name == name;
        });
    }

    const Handler handler_;
    const size_t max_watches_;
    const Fd inotify_;
    const Fd wake_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;

    mutable std::mutex mutex_;           // guards what follows
    std::unordered_map<int, Dir> dirs_;  // watch descriptor -> directory
    std::vector<Root> roots_;            // only ever added to: an index stays valid
    std::vector<Error> errors_;          // for the handler, from any thread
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

Status Watcher::watch_when_present(const std::filesystem::path& path) { return impl_->watch_when_present(path); }

size_t Watcher::watched_directories() const { return impl_->watched(); }

}  // namespace ambrel::platform
