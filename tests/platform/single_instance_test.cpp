/*
 * Checks that one launch in a runtime directory becomes the instance and that later ones hand over
 * to it and leave. claim() is called repeatedly on a temporary directory. The first call holds a
 * lock file and a socket there, and a later call reaches that socket, which runs the first one's
 * callback. Peers that crashed, stay silent, talk nonsense or belong to another user are played by
 * raw sockets and forked children, with pipes to keep both sides in step. The remaining tests
 * cover how runtime_dir() picks the directory from the environment. Several need root and are
 * skipped or reduced without it.
 */
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/file.hpp"
#include "platform/single_instance.hpp"
#include "support/local.hpp"
#include "support/testutil.hpp"

namespace ambrel::platform {
namespace AMBREL_TEST_LOCAL {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = SingleInstance::Outcome;

// The files in the directory take their names from this: the socket adds ".sock" and the lock adds
// ".lock". The paths spelled out in the tests must change along with it.
constexpr const char* kName = "com.quorvel.ambrel";

sockaddr_un address_of(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte less than the array is copied and the struct starts zeroed, so the path is always
    // terminated. A longer path would be cut here, so this helper suits only short directories.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

TEST(SingleInstance, ASecondLaunchHandsOverAndTheFirstIsActivated) {
    test::TempDir dir;
    // Atomic, because the callback need not run on the thread that reads the counter.
    std::atomic<int> activations{0};
    auto first = SingleInstance::claim(dir.path(), kName, [&] { ++activations; });
    ASSERT_TRUE(first.ok()) << first.error().message;
    ASSERT_EQ(first->outcome, Outcome::First);
    ASSERT_TRUE(first->instance);
    EXPECT_TRUE(fs::exists(dir / "com.quorvel.ambrel.sock"));

    // Three launches in a row show that the instance goes on listening after a handover. The first
    // counter must read 1, 2 and 3 in turn, while the callback of the launch that hands over never
    // runs.
    for (int launch = 1; launch <= 3; ++launch) {
        std::atomic<int> second_activations{0};
        auto second = SingleInstance::claim(dir.path(), kName, [&] { ++second_activations; });
        ASSERT_TRUE(second.ok()) << second.error().message;
        EXPECT_EQ(second->outcome, Outcome::HandedOver);
        EXPECT_FALSE(second->instance);
        // The first instance was activated before the second got its answer.
        EXPECT_EQ(activations.load(), launch);
        EXPECT_EQ(second_activations.load(), 0);
    }

    // Once the first instance ends, its socket is gone and the next launch
    // is the instance.
    first->instance.reset();
    // Destroying the instance must delete the socket before reset() returns, as this is checked
    // without waiting.
    EXPECT_FALSE(fs::exists(dir / "com.quorvel.ambrel.sock"));
    auto next = SingleInstance::claim(dir.path(), kName, [] {});
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next->outcome, Outcome::First);
}

TEST(SingleInstance, AStaleSocketIsReplaced) {
    test::TempDir dir;
    const fs::path socket_path = dir / "com.quorvel.ambrel.sock";
    {
        // What a crashed instance leaves: a bound socket file nobody listens on.
        Fd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
        const sockaddr_un address = address_of(socket_path);
        // bind creates the file, and closing the descriptor at the end of the block does not
        // delete it. As listen was never called, a connection to it is refused.
        ASSERT_EQ(::bind(stale.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    ASSERT_TRUE(fs::is_socket(socket_path));

    std::atomic<int> activations{0};
    auto first = SingleInstance::claim(dir.path(), kName, [&] { ++activations; });
    ASSERT_TRUE(first.ok()) << first.error().message;
    ASSERT_EQ(first->outcome, Outcome::First);
    auto second = SingleInstance::claim(dir.path(), kName, [] {});
    ASSERT_TRUE(second.ok()) << second.error().message;
    // Being first is not enough: this launch shows that the new socket really listens at the path
    // where the stale one was.
    EXPECT_EQ(second->outcome, Outcome::HandedOver);
    EXPECT_EQ(activations.load(), 1);
}

TEST(SingleInstance, AnotherProcessHandsOver) {
    test::TempDir dir;
    // Each pipe carries one direction: the child reports its progress on the first and learns from
    // the end of the second that it may stop.
    int to_parent[2], to_child[2];
    ASSERT_EQ(::pipe(to_parent), 0);
    ASSERT_EQ(::pipe(to_child), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The running instance: reports "r" when ready and "a" when
        // activated, and ends when the parent closes its pipe.
        ::close(to_parent[0]);
        ::close(to_child[1]);
        auto claim = SingleInstance::claim(dir.path(), kName, [&] { (void)!::write(to_parent[1], "a", 1); });
        // Exit status 2 tells the parent that the child did not become the instance; the check of
        // the status at the end would then fail.
        if (!claim.ok() || claim->outcome != Outcome::First) ::_exit(2);
        (void)!::write(to_parent[1], "r", 1);
        char c;
        // Blocks until the last write end of the pipe is closed. The child closed its own copy
        // above for that reason; with it open, the end would never come and both processes would
        // wait forever.
        while (::read(to_child[0], &c, 1) > 0) {}
        // _exit runs no destructors, so the instance has to be ended by hand for its socket to be
        // removed.
        claim->instance.reset();
        ::_exit(0);
    }
    ::close(to_parent[1]);
    ::close(to_child[0]);
    char c = 0;
    // The claim below must not start before the child holds the instance, or the parent could
    // become the first itself. The parent has closed its copy of the write end, so a child that
    // dies early makes this read return 0 instead of hanging.
    ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
    ASSERT_EQ(c, 'r');

    auto second = SingleInstance::claim(dir.path(), kName, [] {});
    ASSERT_TRUE(second.ok()) << second.error().message;
    EXPECT_EQ(second->outcome, Outcome::HandedOver);
    ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
    EXPECT_EQ(c, 'a');

    ::close(to_child[1]);
    int status = 0;
    // Waiting for the child makes sure its lock and socket are gone before the next claim is
    // tried.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(to_parent[0]);

    // It ended: the next launch is the instance.
    auto next = SingleInstance::claim(dir.path(), kName, [] {});
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next->outcome, Outcome::First);
}

TEST(SingleInstance, ALockHolderThatDoesNotListenIsRefusedAfterTheWait) {
    test::TempDir dir;
    Fd lock(::open((dir / "com.quorvel.ambrel.lock").c_str(), O_RDWR | O_CREAT, 0600));
    // The lock is taken by hand in this same process. That works because flock ties a lock to the
    // open file, so another open of the same path is kept out just as another process would be.
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
    // The short limits keep the test quick: with nobody listening, the claim goes on trying to
    // connect until its time is up and then gives an error.
    auto claim = SingleInstance::claim(dir.path(), kName, [] {}, {.connect_for = 100ms, .answer_within = 100ms});
    ASSERT_FALSE(claim.ok());
    EXPECT_EQ(claim.error().kind, ErrorKind::Refused);
}

TEST(SingleInstance, StrangeOrSilentPeersActivateNothing) {
    test::TempDir dir;
    std::atomic<int> activations{0};
    // The 200 ms limit how long the instance waits for a peer that says nothing, which is what the
    // empty message below relies on.
    auto first = SingleInstance::claim(dir.path(), kName, [&] { ++activations; },
                                       {.connect_for = 3000ms, .answer_within = 200ms});
    ASSERT_TRUE(first.ok());
    const sockaddr_un address = address_of(dir / "com.quorvel.ambrel.sock");
    // A wrong word, a message far longer than a real one, and no message at all.
    const std::vector<std::string> messages = {"quit\n", std::string(100, 'x'), ""};
    for (const auto& message : messages) {
        Fd peer(::socket(AF_UNIX, SOCK_STREAM, 0));
        ASSERT_EQ(::connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        if (!message.empty()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE
            // could end the whole test program.
            ASSERT_EQ(::send(peer.get(), message.data(), message.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(message.size()));
        }
        // Silent, odd or overlong: the instance closes the connection
        // without an answer (a reset when our bytes were left unread).
        char answer[8];
        // 0 is an orderly close and -1 a reset, and both are accepted. A positive count would mean
        // that the instance had answered.
        EXPECT_LE(::recv(peer.get(), answer, sizeof answer, 0), 0);
    }
    EXPECT_EQ(activations.load(), 0);
    // A proper launch still gets through afterwards, so the odd peers neither blocked the instance
    // nor stopped it.
    auto second = SingleInstance::claim(dir.path(), kName, [] {});
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->outcome, Outcome::HandedOver);
    EXPECT_EQ(activations.load(), 1);
}

// A runtime directory whose path is longer than a socket's address may be
// (108 bytes) still holds the instance: its socket is reached through the
// directory's descriptor.
TEST(SingleInstance, ARuntimeDirectoryOfAnyLengthHoldsTheInstance) {
    test::TempDir dir;
    // Two parts of 100 characters each stay below the usual limit of 255 for a single name, yet
    // with the separators they add more than 200 to the path.
    const fs::path deep = dir / std::string(100, 'd') / std::string(100, 'e');
    ASSERT_GT(deep.native().size(), 200u);
    fs::create_directories(deep);
    std::atomic<int> activations{0};
    auto first = SingleInstance::claim(deep, kName, [&] { ++activations; });
    ASSERT_TRUE(first.ok()) << first.error().message;
    ASSERT_EQ(first->outcome, Outcome::First);
    // The socket must lie in the deep directory itself and not in some shorter place chosen
    // instead.
    EXPECT_TRUE(fs::is_socket(deep / "com.quorvel.ambrel.sock"));
    for (int launch = 1; launch <= 2; ++launch) {
        auto second = SingleInstance::claim(deep, kName, [] {});
        ASSERT_TRUE(second.ok()) << second.error().message;
        EXPECT_EQ(second->outcome, Outcome::HandedOver);
        EXPECT_EQ(activations.load(), launch);
    }
    // Removal has to cope with the long path too, or the socket would be left behind.
    first->instance.reset();
    EXPECT_FALSE(fs::exists(deep / "com.quorvel.ambrel.sock"));
    auto next = SingleInstance::claim(deep, kName, [] {});
    ASSERT_TRUE(next.ok()) << next.error().message;
    EXPECT_EQ(next->outcome, Outcome::First);

    // Only a name that no address can hold is refused.
    auto long_name = SingleInstance::claim(dir.path(), std::string(120, 'n'), [] {});
    // The 120 characters of the name alone exceed the 108 bytes, so a short way to the directory
    // does not help.
    ASSERT_FALSE(long_name.ok());
    EXPECT_EQ(long_name.error().kind, ErrorKind::Invalid);
}

// Sets an environment variable for one test and puts the old value back.
class Variable {
public:
    // The value is copied at once, as the pointer getenv gives may no longer hold after a later
    // setenv.
    explicit Variable(std::string name) : name_(std::move(name)) {
        const char* old = std::getenv(name_.c_str());
        if (old) saved_ = old;
    }
    // A variable that was not set is removed again rather than set to an empty string, since
    // programs can tell the two apart. This runs when a test stops at a failed assertion as well,
    // so the next test finds the old environment.
    ~Variable() {
        if (saved_) ::setenv(name_.c_str(), saved_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    // With a copy, the old value would be put back twice, the first time while the test still
    // needs its own.
    Variable(const Variable&) = delete;
    Variable& operator=(const Variable&) = delete;
    void set(const std::string& value) { ::setenv(name_.c_str(), value.c_str(), 1); }
    void unset() { ::unsetenv(name_.c_str()); }

private:
    std::string name_;
    // Empty when the variable was not set at the start.
    std::optional<std::string> saved_;
};

constexpr uid_t kOtherUser = 65534;  // "nobody"

// The user id keeps the folders of two users apart: for id 1000 the name is "ambrel-1000".
std::string own_folder() { return "ambrel-" + std::to_string(::geteuid()); }

// XDG_RUNTIME_DIR is taken only if it is an absolute path to an existing directory that belongs to
// the user and is closed to everyone else. In the other cases the answer is a folder of the user's
// cache, and without a cache or a home it is an error.
TEST(SingleInstance, RuntimeDirIsAPrivateXdgRuntimeDirOrAFolderOfTheCache) {
    Variable runtime("XDG_RUNTIME_DIR"), cache("XDG_CACHE_HOME"), home("HOME");
    test::TempDir dir;
    // Neither this folder nor the cache above it exists yet, so the first fallback must create
    // both.
    const fs::path fallback = dir / "cache" / own_folder();
    cache.set((dir / "cache").string());
    const fs::path own = dir / "own", shared = dir / "shared", group = dir / "group", foreign = dir / "foreign";
    for (const fs::path& p : {own, shared, group, foreign}) fs::create_directory(p);
    fs::permissions(own, fs::perms::owner_all);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);  // like /tmp
    // Mode 0770: shared with the group only, and still too open to be accepted.
    fs::permissions(group, fs::perms::owner_all | fs::perms::group_all);
    fs::permissions(foreign, fs::perms::owner_all);
    // Works only as root. Otherwise the directory stays the user's own and would rightly be
    // accepted, so the check for a foreign one is left out below.
    const bool can_chown = ::chown(foreign.c_str(), kOtherUser, kOtherUser) == 0;

    struct Case {
        std::string variable;
        fs::path expected;
    } cases[] = {
        {own.string(), own},        {shared.string(), fallback},
        {group.string(), fallback}, {(dir / "missing").string(), fallback},
        {"relative/dir", fallback},
    };
    for (const Case& c : cases) {
        runtime.set(c.variable);
        auto chosen = SingleInstance::runtime_dir();
        ASSERT_TRUE(chosen.ok()) << c.variable << ": " << chosen.error().message;
        EXPECT_EQ(*chosen, c.expected) << c.variable;
    }
    if (can_chown) {
        runtime.set(foreign.string());
        EXPECT_EQ(SingleInstance::runtime_dir().value(), fallback);
    }
    runtime.unset();
    auto chosen = SingleInstance::runtime_dir();
    ASSERT_TRUE(chosen.ok()) << chosen.error().message;
    EXPECT_EQ(*chosen, fallback);
    // Mode 0700, whatever the umask of the test run is.
    EXPECT_EQ(fs::status(*chosen).permissions() & fs::perms::all, fs::perms::owner_all);

    // Without XDG_CACHE_HOME (or with a relative one): ~/.cache, made as
    // needed, its missing directories the user's alone.
    home.set((dir / "home").string());
    // First without the variable, then with a relative value, which must count as not set. The
    // second round also finds the folder already made and has to accept it.
    for (const bool relative : {false, true}) {
        if (relative) cache.set("relative/cache");
        else cache.unset();
        auto in_home = SingleInstance::runtime_dir();
        ASSERT_TRUE(in_home.ok()) << in_home.error().message;
        EXPECT_EQ(*in_home, dir / "home" / ".cache" / own_folder());
        EXPECT_EQ(fs::status(dir / "home" / ".cache").permissions() & fs::perms::all, fs::perms::owner_all);
    }
    home.unset();
    cache.unset();
    // With none of the three variables there is no place left to choose, and that is an error
    // rather than a guess such as /tmp.
    EXPECT_FALSE(SingleInstance::runtime_dir().ok());
}

// The cache's folder is used only where no other user can have made it or
// can replace it.
TEST(SingleInstance, TheCachesFolderIsRefusedWhereAnotherUserCouldHaveMadeIt) {
    Variable runtime("XDG_RUNTIME_DIR"), cache("XDG_CACHE_HOME");
    // Leaves the cache as the only candidate, so that each case below really tests it.
    runtime.unset();
    // Decides what the last two cases expect: without root the folders cannot be given away, stay
    // the user's own and are therefore usable.
    const bool root = ::geteuid() == 0;
    struct Case {
        std::string name;
        std::function<void(const fs::path& parent)> prepare;  // `parent` holds the cache "c"
        bool usable;
    } cases[] = {
        {"a folder of the user's", [](const fs::path&) {}, true},
        {"a sticky shared parent",
         [](const fs::path& parent) { fs::permissions(parent, fs::perms::all | fs::perms::sticky_bit); }, true},
        {"the folder opened up by hand",
         [](const fs::path& parent) {
             fs::create_directories(parent / "c" / own_folder());
             // Mode 0777 on a folder the user owns is no ground for refusal: it is set back to
             // 0700, which the check after the loop's call confirms.
             fs::permissions(parent / "c" / own_folder(), fs::perms::all);
         },
         true},
        {"a parent others may write into", [](const fs::path& parent) { fs::permissions(parent, fs::perms::all); },
         false},
        {"the folder a link",
         [](const fs::path& parent) {
             fs::create_directories(parent / "c");
             fs::create_directory(parent / "elsewhere");
             // The target is the user's own directory, so the link itself must be the reason for
             // the refusal.
             fs::create_directory_symlink(parent / "elsewhere", parent / "c" / own_folder());
         },
         false},
        // Another user's folder or cache (only root can make one).
        {"the folder another user's",
         [root](const fs::path& parent) {
             fs::create_directories(parent / "c" / own_folder());
             // A failed ASSERT returns from this lambda only; the loop goes on and its own
             // expectations then report the case.
             if (root) { ASSERT_EQ(::chown((parent / "c" / own_folder()).c_str(), kOtherUser, kOtherUser), 0); }
         },
         !root},
        {"the cache another user's",
         [root](const fs::path& parent) {
             fs::create_directories(parent / "c");
             if (root) { ASSERT_EQ(::chown((parent / "c").c_str(), kOtherUser, kOtherUser), 0); }
         },
         !root},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        // The cases change the mode of this directory, one level below the temporary one, so the
        // temporary directory keeps its own. Write access for all lets others replace the cache in
        // it, unless the sticky bit limits renaming and deleting to the owners.
        const fs::path parent = dir / "p";
        fs::create_directory(parent);
        c.prepare(parent);
        cache.set((parent / "c").string());
        auto chosen = SingleInstance::runtime_dir();
        EXPECT_EQ(chosen.ok(), c.usable) << (chosen.ok() ? chosen->string() : chosen.error().message);
        if (!chosen.ok()) {
            EXPECT_EQ(chosen.error().kind, ErrorKind::Refused) << chosen.error().message;
            continue;
        }
        EXPECT_EQ(*chosen, parent / "c" / own_folder());
        // symlink_status looks at the entry itself, so a link would not pass by showing its
        // target's mode.
        EXPECT_EQ(fs::symlink_status(*chosen).permissions() & fs::perms::all, fs::perms::owner_all);
        // The directory must also work: a claim in it has to succeed and be the first.
        auto claim = SingleInstance::claim(*chosen, kName, [] {});
        ASSERT_TRUE(claim.ok()) << claim.error().message;
        EXPECT_EQ(claim->outcome, Outcome::First);
    }
}

// Another user made /tmp/ambrel-<uid> first (mode 0700, theirs), where the
// instance used to live without XDG_RUNTIME_DIR: the start goes on all the
// same. Both users are made up (a fork each), so the files of the user
// running the test are left alone. Needs root to become them.
TEST(SingleInstance, AFolderAnotherUserMadeInTmpDoesNotStopTheStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "becoming other users needs root";
    constexpr uid_t kUser = 61'234;
    // The path must be built like the folder name of that user, or nothing would stand in the way
    // and the test would prove little.
    const fs::path squatted = "/tmp/ambrel-" + std::to_string(kUser);
    std::error_code ignored;
    // Clears what an aborted run may have left. Usually there is nothing to remove, so an error is
    // of no interest.
    fs::remove_all(squatted, ignored);
    // Runs the body in a child under the given user id and returns its result as the exit status.
    // 90 means the ids could not be changed and -1 that the child was not started or did not exit
    // normally. Only that number comes back: variables the body changes keep their old values in
    // the parent.
    const auto as_user = [](uid_t uid, const std::function<int()>& body) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The group has to change first, since the process loses the right to do so with its
            // root user id. Setting the real, effective and saved ids together leaves no way back
            // to root.
            if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(90);
            ::_exit(body());
        }
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    };
    ASSERT_EQ(as_user(kOtherUser, [&] { return ::mkdir(squatted.c_str(), 0700) == 0 ? 0 : 1; }), 0);
    struct stat st {};
    ASSERT_EQ(::lstat(squatted.c_str(), &st), 0);
    // Confirms the obstacle is really there and foreign before the actual test begins.
    ASSERT_EQ(st.st_uid, kOtherUser);

    test::TempDir home;
    // Root created the home directory, so it must be handed over before the made-up user can
    // create a cache in it.
    ASSERT_EQ(::chown(home.path().c_str(), kUser, kUser), 0);
    Variable runtime("XDG_RUNTIME_DIR"), cache("XDG_CACHE_HOME"), home_variable("HOME");
    // The environment is set in the parent before the fork, and the child inherits it.
    runtime.unset();
    cache.unset();
    home_variable.set(home.path().string());
    // 0: the instance is claimed in the user's own folder; else the step
    // that failed.
    const int outcome = as_user(kUser, [&] {
        auto dir = SingleInstance::runtime_dir();
        if (!dir.ok()) return 1;
        if (*dir != home.path() / ".cache" / ("ambrel-" + std::to_string(kUser))) return 2;
        auto claim = SingleInstance::claim(*dir, kName, [] {});
        if (!claim.ok() || claim->outcome != Outcome::First) return 3;
        // Claimed a second time while the first claim is still alive in the same child, so the
        // answer must be a handover.
        auto second = SingleInstance::claim(*dir, kName, [] {});
        return second.ok() && second->outcome == Outcome::HandedOver ? 0 : 4;
    });
    // Done before the result is checked, so the folder in /tmp goes away whichever way the test
    // ends from here.
    fs::remove_all(squatted, ignored);
    EXPECT_EQ(outcome, 0);
}

// Another user's process on a shared directory: it holds the lock and
// answers "ok" to everything, or it knocks on our socket. Neither side takes
// the other for its own instance. Needs root to become another user.
TEST(SingleInstance, AnInstanceOfAnotherUserIsNeitherHandedOverToNorHeard) {
    if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
    test::TempDir dir;
    // Mode 01777, as /tmp has: the other user can create a lock and a socket here, but cannot
    // remove ours.
    fs::permissions(dir.path(), fs::perms::all | fs::perms::sticky_bit);
    int to_parent[2], to_child[2];
    ASSERT_EQ(::pipe(to_parent), 0);
    ASSERT_EQ(::pipe(to_child), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A stranger's "instance" that answers "ok" without being ours.
        ::close(to_parent[0]);
        ::close(to_child[1]);
        // Group before user again, as the process may no longer change its group once it has given
        // up root.
        if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(3);
        auto claim = SingleInstance::claim(dir.path(), "stranger", [] {});
        if (!claim.ok() || claim->outcome != Outcome::First) ::_exit(2);
        ::chmod((dir / "stranger.sock").c_str(), 0777);
        ::chmod((dir / "stranger.lock").c_str(), 0666);
        (void)!::write(to_parent[1], "r", 1);
        // Then it knocks on the parent's socket once asked to.
        char c;
        // One byte is the order to knock. If the parent gives up and closes the pipe, the read
        // returns 0 and the child goes straight to its end.
        if (::read(to_child[0], &c, 1) == 1) {
            Fd peer(::socket(AF_UNIX, SOCK_STREAM, 0));
            const sockaddr_un address = address_of(dir / "ours.sock");
            const bool connected =
                ::connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
            (void)!::send(peer.get(), "show\n", 5, MSG_NOSIGNAL);
            char answer[8];
            // An answer gives a positive count and is reported as "A"; a connection closed without
            // one is reported as "n". Keeping "x" apart matters, because a failed connection would
            // say nothing about how the instance treats strangers.
            const ssize_t n = connected ? ::recv(peer.get(), answer, sizeof answer, 0) : -1;
            (void)!::write(to_parent[1], connected ? (n > 0 ? "A" : "n") : "x", 1);
        }
        // Keeps the stranger's lock and socket in place until the parent has finished its checks.
        while (::read(to_child[0], &c, 1) > 0) {}
        claim->instance.reset();
        ::_exit(0);
    }
    ::close(to_parent[1]);
    ::close(to_child[0]);
    char c = 0;
    // The parent's claim on "stranger" must find the lock taken, so it waits until the child
    // reports that it is ready.
    ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
    ASSERT_EQ(c, 'r');

    // The stranger holds the lock and would answer: this launch is refused
    // rather than told to exit.
    auto handed = SingleInstance::claim(dir.path(), "stranger", [] {}, {.connect_for = 200ms, .answer_within = 500ms});
    ASSERT_FALSE(handed.ok());
    EXPECT_EQ(handed.error().kind, ErrorKind::Refused);
    // The same error kind also stands for a holder that does not listen, so the message is checked
    // to tell the two reasons apart.
    EXPECT_NE(handed.error().message.find("another user"), std::string::npos) << handed.error().message;

    // Our own instance does not show itself for the stranger.
    std::atomic<int> activations{0};
    auto ours = SingleInstance::claim(dir.path(), "ours", [&] { ++activations; },
                                      {.connect_for = 200ms, .answer_within = 500ms});
    ASSERT_TRUE(ours.ok()) << ours.error().message;
    // The name is free, so this launch becomes an instance of its own beside the stranger's in the
    // same directory.
    ASSERT_EQ(ours->outcome, Outcome::First);
    ::chmod((dir / "ours.sock").c_str(), 0777);
    // Sent only after our socket was opened to everyone. With its usual mode the connection could
    // fail on permissions, and the check of who is knocking would not be reached.
    ASSERT_EQ(::write(to_child[1], "k", 1), 1);
    // Blocks until the knock is over, so the counter checked below can no longer change because of
    // it.
    ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
    EXPECT_EQ(c, 'n') << "the stranger's knock was connected ('n'), answered ('A') or not connected ('x')";
    EXPECT_EQ(activations.load(), 0);

    ::close(to_child[1]);
    int status = 0;
    // Reaps the child and makes sure it has left the directory before that is deleted.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(to_parent[0]);
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::platform
