// A process that the file modes hold back as they hold back a user: the tests
// run as root in CI, and root opens a file of mode 000 all the same. Here the
// process becomes the user 65534 ("nobody") when it is root, and stays the
// user it is otherwise; either way a file of mode 000 (or one owned by
// another user with mode 600) then refuses to open with EACCES, as it does
// for a user whose assistant left a file behind with `sudo`.
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/testutil.hpp"

namespace ambrel::test {

inline constexpr uid_t kNobody = 65534;

// Makes the calling process the user 65534 when it is root (its groups
// dropped first); true when the process may no longer read what its modes
// forbid. Call it before the process starts threads.
inline bool become_unprivileged() {
    if (::geteuid() != 0) return true;
    return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
           ::setresuid(kNobody, kNobody, kNobody) == 0 && ::geteuid() == kNobody;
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
