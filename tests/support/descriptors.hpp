// The descriptors of the test process that a program it starts would
// inherit: those without FD_CLOEXEC. A library that starts programs with
// every such descriptor (GLib's subprocesses do, and so WebKit's processes)
// would keep our connections and files open in them.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace ambrel::test {

// "N -> target" for each descriptor above 2 without FD_CLOEXEC.
inline std::set<std::string> inheritable_descriptors_now() {
    std::set<std::string> out;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const std::string name = entry.path().filename().string();
        const int fd = std::stoi(name);
        if (fd <= 2) continue;
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0 || (flags & FD_CLOEXEC) != 0) continue;  // the listing's own, closed meanwhile, or fine
        std::error_code unreadable;
        out.insert(name + " -> " + std::filesystem::read_symlink(entry.path(), unreadable).string());
    }
    return out;
}

// Those the test program was started with (a launcher's, a job server's):
// not ours. Taken before any test runs.
inline const std::set<std::string> kInheritableAtStart = inheritable_descriptors_now();

// Whether `fd` is a TCP socket bound to `port` on our side (a server's end).
inline bool local_port_is(int fd, uint16_t port) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port) == port;
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port) == port;
    return false;
}

// Whether `fd` is open on a file below `dir`.
inline bool opens_file_under(int fd, const std::filesystem::path& dir) {
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    const std::string prefix = dir.string() + "/";
    return !error && target.string().starts_with(prefix);
}

// The inheritable descriptors opened since the program started, but those
// `foreign` names (the test's own stand-ins).
inline std::vector<std::string> inheritable_descriptors(const std::function<bool(int fd)>& foreign = {}) {
    std::vector<std::string> out;
    for (const std::string& entry : inheritable_descriptors_now()) {
        if (kInheritableAtStart.contains(entry)) continue;
        if (foreign && foreign(std::stoi(entry))) continue;
        out.push_back(entry);
    }
    return out;
}

}  // namespace ambrel::test
