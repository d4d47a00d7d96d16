// Another local user of the computer: uid and gid 65534 ("nobody", no
// supplementary groups). A child process that becomes that user reads the
// paths it is given, or runs a body held back by the file modes as a user
// is (the tests run as root in CI, and root opens a file of mode 000 all the
// same). Only root can become another user.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/file.hpp"
#include "support/testutil.hpp"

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

// Makes the calling process the user 65534 when it is root (its groups
// dropped first); true when the process may no longer read what its modes
// forbid. Call it before the process starts threads.
inline bool become_unprivileged() {
    if (::geteuid() != 0) return true;
    return ::setgroups(0, nullptr) == 0 && ::setresgid(kOtherUser, kOtherUser, kOtherUser) == 0 &&
           ::setresuid(kOtherUser, kOtherUser, kOtherUser) == 0 && ::geteuid() == kOtherUser;
}

// Runs `body` in a forked child that became unprivileged, in a fresh
// directory it may write (`dir`). The body notes what did not hold in
// `complaints`; gives them, one a line, empty when everything held. The
// child starts no gtest assertion of its own and ends with _exit.
inline std::string in_unprivileged_child(
    const std::function<void(const std::filesystem::path& dir, std::vector<std::string>& complaints)>& body) {
    TempDir shared;
    std::filesystem::permissions(shared.path(), std::filesystem::perms::all);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid < 0) return "no fork";
    if (pid == 0) {
        ::close(pipe_fds[0]);
        std::vector<std::string> complaints;
        if (!become_unprivileged()) {
            complaints.push_back("cannot become the user 65534");
        } else {
            try {
                body(shared.path() / "child", complaints);
            } catch (const std::exception& e) { complaints.push_back(std::string("exception: ") + e.what()); }
        }
        std::string text;
        for (const auto& c : complaints) text += c + "\n";
        for (size_t at = 0; at < text.size();) {
            const ssize_t n = ::write(pipe_fds[1], text.data() + at, text.size() - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        out += "the child did not end normally\n";
    return out;
}

}  // namespace ambrel::test
