// What another local user of the computer can read: a child process that
// becomes uid and gid 65534 ("nobody", no supplementary groups) and reads
// the paths it is given. Only root can become another user.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/file.hpp"

namespace ambrel::test {

inline constexpr uid_t kOtherUser = 65534;

// Whether this process may become the other user.
inline bool can_become_other_user() { return ::geteuid() == 0; }

// One path as the other user found it.
struct Seen {
    int error = 0;      // the errno of the open or of the read; 0 when read
    std::string bytes;  // what was read (at most 64 KiB)
};

// Reads each of `paths` as the other user; none (with a test failure) when
// the child could not become that user.
inline std::optional<std::vector<Seen>> read_as_other_user(const std::vector<std::string>& paths) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return std::nullopt;
    }
    Fd from_child(ends[0]), to_parent(ends[1]);
    // Everything the child touches is made before the fork: after it, only
    // system calls (this process has other threads).
    std::vector<const char*> names;
    for (const std::string& path : paths) names.push_back(path.c_str());
    const pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return std::nullopt;
    }
    if (pid == 0) {
        const int out = to_parent.get();
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
            ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0 || ::geteuid() != kOtherUser ||
            ::getegid() != kOtherUser)
            ::_exit(2);
        static char buffer[65536];
        for (const char* name : names) {
            int32_t header[2] = {0, 0};
            ssize_t got = 0;
            const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                header[0] = errno;
            } else {
                got = ::read(fd, buffer, sizeof(buffer));
                if (got < 0) header[0] = errno;
                header[1] = got < 0 ? 0 : static_cast<int32_t>(got);
                ::close(fd);
            }
            if (::write(out, header, sizeof(header)) != static_cast<ssize_t>(sizeof(header))) ::_exit(3);
            if (header[1] > 0 && ::write(out, buffer, header[1]) != header[1]) ::_exit(3);
        }
        ::_exit(0);
    }
    to_parent.reset();
    std::string all;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(from_child.get(), chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        all.append(chunk, static_cast<size_t>(n));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the child as uid " << kOtherUser << " failed (status " << status << ")";
        return std::nullopt;
    }
    std::vector<Seen> seen;
    size_t at = 0;
    for (size_t i = 0; i < paths.size(); ++i) {
        int32_t header[2];
        if (all.size() - at < sizeof(header)) break;
        std::memcpy(header, all.data() + at, sizeof(header));
        at += sizeof(header);
        seen.push_back({header[0], all.substr(at, static_cast<size_t>(header[1]))});
        at += static_cast<size_t>(header[1]);
    }
    if (seen.size() != paths.size()) {
        ADD_FAILURE() << "the child's answer was cut short";
        return std::nullopt;
    }
    return seen;
}

}  // namespace ambrel::test
