#include "platform/opener.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "platform/thread.hpp"

extern char** environ;

namespace ambrel::platform {
namespace {

constexpr std::string_view kProgram = "xdg-open";

std::optional<std::string> find_on_path(std::string_view search_path) {
    std::string_view rest = search_path;
    for (;;) {
        const size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        // A relative entry would resolve against our working directory,
        // which is no place to take a program from.
        if (!dir.empty() && dir[0] == '/') {
            std::string candidate = (std::filesystem::path(dir) / kProgram).string();
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

Status check_url(std::string_view url) {
    if (url.empty()) return err(ErrorKind::Invalid, "the address to open is empty");
    if (url[0] == '-') return err(ErrorKind::Invalid, "the address to open starts with \"-\"");
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7f) return err(ErrorKind::Invalid, "the address to open holds a control character");
    return ok_status();
}

// posix_spawn's helper objects, destroyed with their owner.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    int status = 0;
    SpawnSetup() {
        status = posix_spawn_file_actions_init(&actions);
        if (status != 0) return;
        status = posix_spawnattr_init(&attributes);
        if (status != 0) posix_spawn_file_actions_destroy(&actions);
    }
    ~SpawnSetup() {
        if (status != 0) return;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

Result<pid_t> spawn_detached(const std::string& program, std::string_view url) {
    SpawnSetup setup;
    if (setup.status != 0) return from_errno("posix_spawn set-up", setup.status);
    int rc = 0;
    for (int fd : {0, 1, 2}) {
        if (rc == 0)
            rc = posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    // A session of its own: the browser it may start must not share our
    // process group (a signal to our group would end it too).
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if (rc == 0)
        rc = posix_spawnattr_setflags(&setup.attributes,
                                      POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attributes, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attributes, &all);
    if (rc != 0) return from_errno("posix_spawn set-up", rc);

    std::string arg0 = program;
    std::string argument(url);
    char* argv[] = {arg0.data(), argument.data(), nullptr};
    pid_t pid = 0;
    rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv, environ);
    if (rc != 0) return from_errno("cannot start " + program, rc);
    return pid;
}

}  // namespace

Status open_url(std::string_view url) {
    const char* path = std::getenv("PATH");
    return open_url(url, path ? std::string_view(path) : std::string_view("/usr/local/bin:/usr/bin:/bin"));
}

Status open_url(std::string_view url, std::string_view search_path) {
    TRY(check_url(url));
    const std::optional<std::string> program = find_on_path(search_path);
    if (!program) return err(ErrorKind::NotFound, "xdg-open was not found on PATH");
    TRY_ASSIGN(pid, spawn_detached(*program, url));
    // Only the reaping waits; a browser that xdg-open keeps in the
    // foreground holds nothing of ours but this thread. Without a thread
    // the started program still runs and the address still opens; only
    // its exit is left unreaped.
    try {
        std::thread([pid] {
            set_thread_name("link opener");
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        }).detach();
    } catch (const std::system_error&) {}
    return ok_status();
}

}  // namespace ambrel::platform
