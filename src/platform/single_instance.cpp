#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "common/file.hpp"
#include "platform/thread.hpp"

namespace ambrel::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kRequest = "show\n";
constexpr std::string_view kAnswer = "ok\n";
constexpr size_t kLongestMessage = 64;
constexpr auto kRetryPause = std::chrono::milliseconds(20);

// The address of the socket `name` in the directory open as `dir_fd` (at
// `dir`): its path when that fits a Unix socket's address (108 bytes), else
// the same file reached through the directory's descriptor
// ("/proc/self/fd/N/name"), which fits whatever the directory's path.
Result<sockaddr_un> socket_address(const fs::path& dir, const Fd& dir_fd, const std::string& name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string text = (dir / name).native();
    if (text.size() >= sizeof address.sun_path) {
        const std::string through = "/proc/self/fd/" + std::to_string(dir_fd.get());
        struct stat st {};
        if (::stat(through.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return err(ErrorKind::Invalid,
                       "the instance socket's path is too long (and /proc is not mounted): " + text);
        text = through + "/" + name;
        if (text.size() >= sizeof address.sun_path)
            return err(ErrorKind::Invalid, "the instance socket's name is too long: " + name);
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

int poll_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// Reads one line of at most kLongestMessage bytes (the line end included)
// before the deadline; none on timeout, end of stream or error.
std::optional<std::string> read_line(int fd, Clock::time_point deadline) {
    std::string line;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, poll_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char buffer[kLongestMessage];
        const ssize_t n = ::recv(fd, buffer, kLongestMessage - line.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        line.append(buffer, static_cast<size_t>(n));
        if (line.find('\n') != std::string::npos) return line;
        if (line.size() >= kLongestMessage) return std::nullopt;
    }
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

enum class Locked { Yes, HeldByOther };

Result<Locked> try_lock(const Fd& lock) {
    while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return Locked::HeldByOther;
        return from_errno("locking the instance lock", errno);
    }
    return Locked::Yes;
}

enum class Connected { Yes, NotListening };

// Connects `fd` to the running instance; NotListening while nobody listens
// on the path (not bound yet, or a socket file left behind).
Result<Connected> try_connect(const Fd& fd, const sockaddr_un& address) {
    while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno == EINTR) continue;
        if (errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN) return Connected::NotListening;
        return from_errno("connecting to the running instance", errno);
    }
    return Connected::Yes;
}

Result<Fd> stream_socket() {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.is_open()) return from_errno("creating the instance socket", errno);
    return fd;
}

// The user id of the process at the other end of a connected Unix socket.
Result<uid_t> peer_uid(const Fd& connection) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
        return from_errno("reading the instance socket's peer", errno);
    return peer.uid;
}

Status ask_to_show(const Fd& connection, std::chrono::milliseconds answer_within) {
    // Whoever listens must be this user's own instance: another user's
    // process on a shared directory must not make this launch end.
    TRY_ASSIGN(uid, peer_uid(connection));
    if (uid != ::geteuid())
        return err(ErrorKind::Refused, "the instance socket belongs to another user (uid " + std::to_string(uid) + ")");
    if (!send_all(connection.get(), kRequest))
        return err(ErrorKind::Refused, "the running instance closed the connection");
    const auto answer = read_line(connection.get(), Clock::now() + answer_within);
    if (answer != kAnswer) return err(ErrorKind::Refused, "the running instance did not answer");
    return ok_status();
}

}  // namespace

class SingleInstance::Impl {
public:
    Impl(Fd dir, Fd lock, Fd listener, Fd wake_read, Fd wake_write, std::string socket_name, OnActivate on_activate,
         Timing timing)
        : dir_(std::move(dir)),
          lock_(std::move(lock)),
          listener_(std::move(listener)),
          wake_read_(std::move(wake_read)),
          wake_write_(std::move(wake_write)),
          socket_name_(std::move(socket_name)),
          on_activate_(std::move(on_activate)),
          timing_(timing) {}

    ~Impl() {
        if (thread_.joinable()) {
            const char stop = 1;
            while (::write(wake_write_.get(), &stop, 1) < 0 && errno == EINTR) {}
            thread_.join();
        }
        // The lock is still ours, so nobody else can have bound a new socket
        // under this name.
        ::unlinkat(dir_.get(), socket_name_.c_str(), 0);
    }

    void start() {
        thread_ = std::thread([this] { serve(); });
    }

private:
    void serve() {
        set_thread_name("single instance");
        for (;;) {
            pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            if (fds[0].revents != 0) answer_one();
        }
    }

    void answer_one() {
        Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.is_open()) return;
        auto uid = peer_uid(connection);
        if (!uid.ok() || *uid != ::geteuid()) return;
        if (read_line(connection.get(), Clock::now() + timing_.answer_within) != kRequest) return;
        if (on_activate_) on_activate_();
        send_all(connection.get(), kAnswer);
    }

    Fd dir_;
    Fd lock_;
    Fd listener_;
    Fd wake_read_;
    Fd wake_write_;
    std::string socket_name_;
    OnActivate on_activate_;
    Timing timing_;
    std::thread thread_;
};

SingleInstance::SingleInstance(Key, std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SingleInstance::~SingleInstance() = default;

Result<SingleInstance::Claim> SingleInstance::claim(const fs::path& dir, std::string_view name, OnActivate on_activate,
                                                    Timing timing) {
    const std::string lock_name = std::string(name) + ".lock";
    const std::string socket_name = std::string(name) + ".sock";
    const fs::path socket_path = dir / socket_name;
    // Every file is reached through the directory's descriptor: the socket's
    // address fits whatever the directory's path.
    Fd dir_fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd.is_open()) return from_errno("opening " + dir.string(), errno);
    TRY_ASSIGN(address, socket_address(dir, dir_fd, socket_name));

    Fd lock(::openat(dir_fd.get(), lock_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.is_open()) return from_errno("opening " + (dir / lock_name).string(), errno);

    // While another process holds the lock, hand over to it; should it end
    // meanwhile, its lock frees and this process takes over.
    const auto give_up = Clock::now() + timing.connect_for;
    for (;;) {
        TRY_ASSIGN(locked, try_lock(lock));
        if (locked == Locked::Yes) break;
        TRY_ASSIGN(connection, stream_socket());
        TRY_ASSIGN(connected, try_connect(connection, address));
        if (connected == Connected::Yes) {
            TRY(ask_to_show(connection, timing.answer_within));
            return Claim{Outcome::HandedOver, nullptr};
        }
        if (Clock::now() >= give_up)
            return err(ErrorKind::Refused,
                       "another instance is running but does not listen on " + socket_path.string());
        std::this_thread::sleep_for(kRetryPause);
    }

    // The lock is ours: a socket file still there was left by an instance
    // that ended without removing it.
    if (::unlinkat(dir_fd.get(), socket_name.c_str(), 0) != 0 && errno != ENOENT)
        return from_errno("removing the old " + socket_path.string(), errno);
    TRY_ASSIGN(listener, stream_socket());
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return from_errno("binding " + socket_path.string(), errno);
    if (::listen(listener.get(), 8) != 0) return from_errno("listening on " + socket_path.string(), errno);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return from_errno("creating the instance's wake pipe", errno);
    Fd wake_read(ends[0]), wake_write(ends[1]);

    auto impl = std::make_unique<Impl>(std::move(dir_fd), std::move(lock), std::move(listener), std::move(wake_read),
                                       std::move(wake_write), socket_name, std::move(on_activate), timing);
    try {
        impl->start();
    } catch (const std::system_error& e) {
        return from_errno("starting the instance's listening thread", e.code().value());
    }
    return Claim{Outcome::First, std::make_unique<SingleInstance>(Key{}, std::move(impl))};
}

namespace {

// A directory that this user owns and nobody else may write into: no other
// user can then have put a lock or a socket there.
bool private_to_user(const char* dir) {
    struct stat st {};
    return ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

// Whether no other user can replace `dir` or a directory on its way from
// "/": each is this user's or root's, and no other user may write into it
// (the group may write into the user's own, as where each user has a group
// of their own), unless it is sticky like /tmp, where nobody may move
// another's entry.
Status nobody_else_can_replace(const fs::path& dir) {
    fs::path at = "/";
    for (const fs::path& part : dir.relative_path()) {
        at /= part;
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) return from_errno("checking " + at.string(), errno);
        const bool ours = st.st_uid == ::geteuid();
        const mode_t foreign_write = ours ? S_IWOTH : (S_IWGRP | S_IWOTH);
        const bool shared = (st.st_mode & foreign_write) != 0 && (st.st_mode & S_ISVTX) == 0;
        if (!S_ISDIR(st.st_mode) || !(ours || st.st_uid == 0) || shared)
            return err(ErrorKind::Refused, at.string() + " is a directory that another user may change");
    }
    return ok_status();
}

// The user's cache directory: $XDG_CACHE_HOME when it is an absolute path,
// else ~/.cache.
Result<fs::path> cache_home() {
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/') return fs::path(cache);
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return err(ErrorKind::NotFound, "neither XDG_CACHE_HOME nor HOME is set");
    return fs::path(home) / ".cache";
}

// Makes each missing directory of `dir` (mode 0700).
Status make_directories(const fs::path& dir) {
    fs::path at = "/";
    for (const fs::path& part : dir.relative_path()) {
        at /= part;
        if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return from_errno("creating " + at.string(), errno);
    }
    return ok_status();
}

}  // namespace

Result<fs::path> SingleInstance::runtime_dir() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/' && private_to_user(runtime))
        return fs::path(runtime);
    // A folder of the user's cache directory, which no other user can make
    // first (a folder of /tmp anyone can).
    TRY_ASSIGN(cache, cache_home());
    TRY(make_directories(cache));
    std::error_code error;
    const fs::path real = fs::canonical(cache, error);
    if (error) return from_errno("resolving " + cache.string(), error.value());
    TRY(nobody_else_can_replace(real));
    const fs::path dir = real / ("ambrel-" + std::to_string(::geteuid()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return from_errno("creating " + dir.string(), errno);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return from_errno("checking " + dir.string(), errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return err(ErrorKind::Refused, dir.string() + " is not a private directory of this user");
    // Ours, but opened to others (by hand): ours alone again.
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        return from_errno("restricting " + dir.string(), errno);
    return dir;
}

}  // namespace ambrel::platform
