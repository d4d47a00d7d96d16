/*
 * Starts xdg-open on an address in a detached child, and keeps private pages on disk for a browser
 * to read. open_url checks the address, searches the path, spawns the program and leaves the
 * reaping to a thread, so its caller learns of a failed start but not of the program's exit. A
 * PrivatePage owns one directory and the file in it: create makes them, file_url gives an address
 * for them, and destruction removes them. The object must therefore live until the browser has
 * read the page. remove_left works without an object, recognising directories by name, type and
 * owner.
 */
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
#include <utility>

#include "common/file.hpp"
#include "platform/thread.hpp"

extern char** environ;

namespace ambrel::platform {
namespace {

constexpr std::string_view kProgram = "xdg-open";

std::optional<std::string> find_on_path(std::string_view search_path) {
    std::string_view rest = search_path;
    for (;;) {
        const size_t colon = rest.find(':');
        // With no colon left, `colon` is npos and substr takes the whole remainder, so the last
        // entry needs no case of its own.
        const std::string_view dir = rest.substr(0, colon);
        // A relative entry would resolve against our working directory,
        // which is no place to take a program from.
        if (!dir.empty() && dir[0] == '/') {
            std::string candidate = (std::filesystem::path(dir) / kProgram).string();
            struct stat st {};
            // Directories usually carry execute permission too, hence the regular-file test; stat
            // follows links, so a link to the program counts.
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
    // The bytes are taken as unsigned: as signed chars, those from 0x80 up would be negative and
    // fail the test against 0x20, refusing UTF-8 text.
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7f) return err(ErrorKind::Invalid, "the address to open holds a control character");
    return ok_status();
}

// posix_spawn's helper objects, destroyed with their owner.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    // Zero means both objects are initialised. The destructor relies on this, as destroying an
    // uninitialised one is undefined.
    int status = 0;
    SpawnSetup() {
        status = posix_spawn_file_actions_init(&actions);
        if (status != 0) return;
        status = posix_spawnattr_init(&attributes);
        // The destructor skips a failed set-up, so the half that succeeded is released here.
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
    // The first failure stays in `rc` and the later steps are skipped. These functions return the
    // error number instead of setting errno.
    int rc = 0;
    for (int fd : {0, 1, 2}) {
        if (rc == 0)
            rc = posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    // File actions run in the order they were added: the three standard streams are in place
    // before everything from 3 up is closed.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    // A session of its own: the browser it may start must not share our
    // process group (a signal to our group would end it too).
    sigset_t none, all;
    // A child inherits blocked and ignored signals, and exec keeps both. The empty mask and the
    // full default set give the program a fresh signal state whatever the calling thread had.
    sigemptyset(&none);
    sigfillset(&all);
    if (rc == 0)
        rc = posix_spawnattr_setflags(&setup.attributes,
                                      POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attributes, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attributes, &all);
    if (rc != 0) return from_errno("posix_spawn set-up", rc);

    // argv needs writable, NUL-terminated strings, and a string_view promises neither, so both
    // words are copied.
    std::string arg0 = program;
    std::string argument(url);
    char* argv[] = {arg0.data(), argument.data(), nullptr};
    pid_t pid = 0;
    rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv, environ);
    if (rc != 0) return from_errno("cannot start " + program, rc);
    return pid;
}

bool plain_name(std::string_view name) {
    // Keeps `dir / name` directly inside `dir`: a slash or ".." could lead elsewhere, and a NUL
    // would cut the name short in system calls.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// The start of the directory names of the pages `name`: its stem and "-".
std::string directory_prefix(std::string_view name) { return std::filesystem::path(name).stem().string() + "-"; }

// Writes all of `bytes` to `fd`.
Status write_all(const Fd& fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return from_errno("writing the page", errno);
        // write may take fewer bytes than offered: if 4 of 10 go out, the next round offers the
        // remaining 6.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return ok_status();
}

}  // namespace

Status open_url(std::string_view url) {
    const char* path = std::getenv("PATH");
    // The fallback is for an unset PATH. One that is set but empty is searched as it is, and finds
    // nothing.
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
        // `pid` is captured by value because the thread outlives this call. It must be detached:
        // destroying a joinable std::thread ends the process.
        std::thread([pid] {
            set_thread_name("link opener");
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        }).detach();
    } catch (const std::system_error&) {}
    return ok_status();
}

PrivatePage::PrivatePage(std::filesystem::path dir, std::filesystem::path path)
    : dir_(std::move(dir)), path_(std::move(path)) {}

// The source is emptied explicitly, since a moved-from path has no guaranteed value and a leftover
// one would let the source's destructor delete the page now owned here.
PrivatePage::PrivatePage(PrivatePage&& other) noexcept
    : dir_(std::exchange(other.dir_, {})), path_(std::exchange(other.path_, {})) {}

PrivatePage& PrivatePage::operator=(PrivatePage&& other) noexcept {
    // Without this test a self-move would delete the object's own page. Otherwise the page held so
    // far is removed before the new one is taken over.
    if (this != &other) {
        remove();
        dir_ = std::exchange(other.dir_, {});
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

PrivatePage::~PrivatePage() { remove(); }

void PrivatePage::remove() {
    // An empty `dir_` marks an object that owns nothing. Clearing it below makes a second call, or
    // the destructor after a call, do nothing. The file goes first because rmdir takes only empty
    // directories.
    if (dir_.empty()) return;
    // Whatever fails here leaves a file that only this user can read.
    (void)::unlink(path_.c_str());
    (void)::rmdir(dir_.c_str());
    dir_.clear();
    path_.clear();
}

Result<PrivatePage> PrivatePage::create(const std::filesystem::path& parent, std::string_view name,
                                        std::string_view bytes) {
    if (!plain_name(name)) return err(ErrorKind::Invalid, "a page's name must be one plain file name");
    std::error_code absolute_error;
    // An absolute path keeps the later removal right if the working directory changes, and
    // file_url needs the leading slash.
    const std::filesystem::path base = std::filesystem::absolute(parent, absolute_error);
    if (absolute_error) return from_errno("finding " + parent.string(), absolute_error.value());
    struct stat st {};
    if (::stat(base.c_str(), &st) != 0) return from_errno("checking " + base.string(), errno);
    // 022 covers the write bits of group and others: mode 0755 passes, while 0775 leaves 020 and
    // is refused.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
        return err(ErrorKind::Refused, base.string() + " is not a private directory of this user");

    // For "page.html" the template ends in "page-XXXXXX". mkdtemp overwrites the six X in place,
    // so `made` then holds the real name.
    std::string made = (base / (directory_prefix(name) + "XXXXXX")).string();
    if (::mkdtemp(made.data()) == nullptr) return from_errno("making a directory in " + base.string(), errno);
    // From here on the directory goes again when anything fails.
    PrivatePage page(made, std::filesystem::path(made) / std::string(name));
    // The steps below go through this descriptor, so they stay with the directory opened here
    // whatever its path names later.
    Fd dir(::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.is_open()) return from_errno("opening " + made, errno);
    // mkdtemp asks for 0700, which the umask could only narrow: make it exact.
    if (::fchmod(dir.get(), 0700) != 0) return from_errno("setting the mode of " + made, errno);
    const std::string file_name(name);
    // O_EXCL insists on a new file: an existing entry of that name, even a link, makes the call
    // fail.
    Fd file(::openat(dir.get(), file_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.is_open()) return from_errno("creating " + page.path_.string(), errno);
    if (::fchmod(file.get(), 0600) != 0) return from_errno("setting the mode of " + page.path_.string(), errno);
    TRY(write_all(file, bytes));
    // Closed by hand because a write error may surface only at close. release() gives up the
    // descriptor first, so `file` does not close it again.
    if (::close(file.release()) != 0) return from_errno("writing " + page.path_.string(), errno);
    return page;
}

void PrivatePage::remove_left(const std::filesystem::path& parent, std::string_view name) {
    if (!plain_name(name)) return;
    const std::string prefix = directory_prefix(name);
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(parent, ignored)) {
        const std::string found = entry.path().filename().string();
        // The prefix "page-" has 5 characters, so a match has exactly 11: "page-a1B2c3" goes on to
        // the next test, "page-a1B2c3d" does not.
        if (!found.starts_with(prefix) || found.size() != prefix.size() + 6) continue;
        const std::string_view random = std::string_view(found).substr(prefix.size());
        if (random.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") !=
            std::string_view::npos)
            continue;
        struct stat st {};
        // lstat looks at the entry itself, so a link to a directory is passed over and nothing
        // behind it is touched.
        if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        // The page, then the directory if that left it empty.
        (void)::unlink((entry.path() / std::string(name)).c_str());
        (void)::rmdir(entry.path().c_str());
    }
}

std::string PrivatePage::file_url() const {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string url = "file://";
    // Unsigned bytes keep `c >> 4` within 0 to 15; a negative char would index outside kHex.
    for (unsigned char c : path_.native()) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            url += static_cast<char>(c);
        } else {
            url += '%';
            // High half first: a space, 0x20, becomes %20. A "%" in the path becomes %25, so it
            // cannot be mistaken for an escape.
            url += kHex[c >> 4];
            url += kHex[c & 15];
        }
    }
    return url;
}

}  // namespace ambrel::platform
