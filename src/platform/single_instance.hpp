// One running instance per user: a second launch hands over to the first
// and ends.
//
// The first process to `claim` a name holds an exclusive lock on
// `<dir>/<name>.lock` for its whole life and listens on the Unix socket
// `<dir>/<name>.sock` (reached through the directory's descriptor when the
// path is longer than a socket's address may be). A later launch finds the lock taken, connects to the
// socket, asks the first instance to show itself and waits for its answer;
// its claim then reports `HandedOver` and it should exit with status 0. A
// socket file left behind by an instance that ended without cleaning up
// holds no lock, so the next launch replaces it. Both ends check the user of
// the other (SO_PEERCRED): the instance hears only processes of its own
// user, and a launch hands over only to an instance of its own user.
//
// The first instance's `on_activate` runs on the instance's own listening
// thread, once per handover, before the second launch gets its answer: it
// should only post work (to the main loop) and return. Destroying the
// `SingleInstance` stops that thread, removes the socket and releases the
// lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "common/result.hpp"

namespace ambrel::platform {

class SingleInstance {
    class Impl;
    struct Key {
        explicit Key() = default;
    };

public:
    using OnActivate = std::function<void()>;

    struct Timing {
        // How long a second launch keeps trying to reach an instance that
        // holds the lock but does not listen yet (it is just starting).
        std::chrono::milliseconds connect_for{3000};
        // How long either side waits for the other's message.
        std::chrono::milliseconds answer_within{3000};
    };

    enum class Outcome {
        First,       // this process is the instance; keep `instance`
        HandedOver,  // the running instance was asked to show itself: exit 0
    };
    struct Claim {
        Outcome outcome = Outcome::First;
        std::unique_ptr<SingleInstance> instance;  // set for First
    };

    // Claims `name` in `dir` (an existing directory private to the user),
    // whatever the length of its path. Errors: Invalid when `name` itself is
    // too long for a socket's address, or the path is and /proc is not
    // mounted; Io from the directory, the lock, the socket or the listening
    // thread; Refused when the
    // lock is held but the running instance could not be reached, did not
    // answer in time or runs as another user.
    static Result<Claim> claim(const std::filesystem::path& dir, std::string_view name, OnActivate on_activate,
                               Timing timing);
    static Result<Claim> claim(const std::filesystem::path& dir, std::string_view name, OnActivate on_activate) {
        return claim(dir, name, std::move(on_activate), Timing{});
    }

    // The user's runtime directory: $XDG_RUNTIME_DIR when it is an absolute
    // path naming a directory that the user owns and that neither group nor
    // others may write, else `<cache>/ambrel-<uid>` in the user's cache
    // directory ($XDG_CACHE_HOME when absolute, else ~/.cache; made when
    // missing), a place no other user can take first: each directory on its
    // real path must be the user's or root's and writable by no other user
    // (unless sticky), and the folder itself is made with mode 0700, must be
    // the user's and is made 0700 again when it was opened up. Errors:
    // Refused when another user owns or may change the folder or a directory
    // on its way; NotFound without XDG_CACHE_HOME and HOME; Io from the
    // folder's making.
    static Result<std::filesystem::path> runtime_dir();

    SingleInstance(Key, std::unique_ptr<Impl> impl);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace ambrel::platform
