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

constexpr const char* kName = "com.quorvel.ambrel";

sockaddr_un address_of(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

TEST(SingleInstance, ASecondLaunchHandsOverAndTheFirstIsActivated) {
    test::TempDir dir;
    std::atomic<int> activations{0};
    auto first = SingleInstance::claim(dir.path(), kName, [&] { ++activations; });
    ASSERT_TRUE(first.ok()) << first.error().message;
    ASSERT_EQ(first->outcome, Outcome::First);
    ASSERT_TRUE(first->instance);
    EXPECT_TRUE(fs::exists(dir / "com.quorvel.ambrel.sock"));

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
        ASSERT_EQ(::bind(stale.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    ASSERT_TRUE(fs::is_socket(socket_path));

    std::atomic<int> activations{0};
    auto first = SingleInstance::claim(dir.path(), kName, [&] { ++activations; });
    ASSERT_TRUE(first.ok()) << first.error().message;
    ASSERT_EQ(first->outcome, Outcome::First);
    auto second = SingleInstance::claim(dir.path(), kName, [] {});
    ASSERT_TRUE(second.ok()) << second.error().message;
    EXPECT_EQ(second->outcome, Outcome::HandedOver);
    EXPECT_EQ(activations.load(), 1);
}

TEST(SingleInstance, AnotherProcessHandsOver) {
    test::TempDir dir;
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
        if (!claim.ok() || claim->outcome != Outcome::First) ::_exit(2);
        (void)!::write(to_parent[1], "r", 1);
        char c;
        while (::read(to_child[0], &c, 1) > 0) {}
        claim->instance.reset();
        ::_exit(0);
    }
    ::close(to_parent[1]);
    ::close(to_child[0]);
    char c = 0;
    ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
    ASSERT_EQ(c, 'r');

    auto second = SingleInstance::claim(dir.path(), kName, [] {});
    ASSERT_TRUE(second.ok()) << second.error().message;
    EXPECT_EQ(second->outcome, Outcome::HandedOver);
    ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
    EXPECT_EQ(c, 'a');

    ::close(to_child[1]);
    int status = 0;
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
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
    auto claim = SingleInstance::claim(dir.path(), kName, [] {}, {.connect_for = 100ms, .answer_within = 100ms});
    ASSERT_FALSE(claim.ok());
    EXPECT_EQ(claim.error().kind, ErrorKind::Refused);
}

TEST(SingleInstance, StrangeOrSilentPeersActivateNothing) {
    test::TempDir dir;
    std::atomic<int> activations{0};
    auto first = SingleInstance::claim(dir.path(), kName, [&] { ++activations; },
                                       {.connect_for = 3000ms, .answer_within = 200ms});
    ASSERT_TRUE(first.ok());
    const sockaddr_un address = address_of(dir / "com.quorvel.ambrel.sock");
    const std::vector<std::string> messages = {"quit\n", std::string(100, 'x'), ""};
    for (const auto& message : messages) {
        Fd peer(::socket(AF_UNIX, SOCK_STREAM, 0));
        ASSERT_EQ(::connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        if (!message.empty()) {
            ASSERT_EQ(::send(peer.get(), message.data(), message.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(message.size()));
        }
        // Silent, odd or overlong: the instance closes the connection
        // without an answer (a reset when our bytes were left unread).
        char answer[8];
        EXPECT_LE(::recv(peer.get(), answer, sizeof answer, 0), 0);
    }
    EXPECT_EQ(activations.load(), 0);
    auto second = SingleInstance::claim(dir.path(), kName, [] {});
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->outcome, Outcome::HandedOver);
    EXPECT_EQ(activations.load(), 1);
}

TEST(SingleInstance, ASocketPathTooLongIsRefused) {
    test::TempDir dir;
    const fs::path deep = dir / std::string(120, 'd');
    fs::create_directory(deep);
    auto claim = SingleInstance::claim(deep, kName, [] {});
    ASSERT_FALSE(claim.ok());
    EXPECT_EQ(claim.error().kind, ErrorKind::Invalid);
}

// Sets XDG_RUNTIME_DIR for one test and puts the old value back.
class RuntimeDirVariable {
public:
    RuntimeDirVariable() {
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        if (old) saved_ = old;
    }
    ~RuntimeDirVariable() {
        if (saved_) ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
    }
    void set(const std::string& value) { ::setenv("XDG_RUNTIME_DIR", value.c_str(), 1); }
    void unset() { ::unsetenv("XDG_RUNTIME_DIR"); }

private:
    std::optional<std::string> saved_;
};

constexpr uid_t kOtherUser = 65534;  // "nobody"

TEST(SingleInstance, RuntimeDirIsAPrivateXdgRuntimeDirOrAPrivateFolder) {
    RuntimeDirVariable variable;
    const fs::path fallback = "/tmp/ambrel-" + std::to_string(::geteuid());
    test::TempDir dir;
    const fs::path own = dir / "own", shared = dir / "shared", group = dir / "group", foreign = dir / "foreign";
    for (const fs::path& p : {own, shared, group, foreign}) fs::create_directory(p);
    fs::permissions(own, fs::perms::owner_all);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);  // like /tmp
    fs::permissions(group, fs::perms::owner_all | fs::perms::group_all);
    fs::permissions(foreign, fs::perms::owner_all);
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
        variable.set(c.variable);
        auto chosen = SingleInstance::runtime_dir();
        ASSERT_TRUE(chosen.ok()) << c.variable << ": " << chosen.error().message;
        EXPECT_EQ(*chosen, c.expected) << c.variable;
    }
    if (can_chown) {
        variable.set(foreign.string());
        EXPECT_EQ(SingleInstance::runtime_dir().value(), fallback);
    }
    variable.unset();
    auto chosen = SingleInstance::runtime_dir();
    ASSERT_TRUE(chosen.ok()) << chosen.error().message;
    EXPECT_EQ(*chosen, fallback);
    EXPECT_EQ(fs::status(*chosen).permissions() & fs::perms::all, fs::perms::owner_all);
}

// Another user's process on a shared directory: it holds the lock and
// answers "ok" to everything, or it knocks on our socket. Neither side takes
// the other for its own instance. Needs root to become another user.
TEST(SingleInstance, AnInstanceOfAnotherUserIsNeitherHandedOverToNorHeard) {
    if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
    test::TempDir dir;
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
        if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(3);
        auto claim = SingleInstance::claim(dir.path(), "stranger", [] {});
        if (!claim.ok() || claim->outcome != Outcome::First) ::_exit(2);
        ::chmod((dir / "stranger.sock").c_str(), 0777);
        ::chmod((dir / "stranger.lock").c_str(), 0666);
        (void)!::write(to_parent[1], "r", 1);
        // Then it knocks on the parent's socket once asked to.
        char c;
        if (::read(to_child[0], &c, 1) == 1) {
            Fd peer(::socket(AF_UNIX, SOCK_STREAM, 0));
            const sockaddr_un address = address_of(dir / "ours.sock");
            const bool connected =
                ::connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
            (void)!::send(peer.get(), "show\n", 5, MSG_NOSIGNAL);
            char answer[8];
            const ssize_t n = connected ? ::recv(peer.get(), answer, sizeof answer, 0) : -1;
            (void)!::write(to_parent[1], connected ? (n > 0 ? "A" : "n") : "x", 1);
        }
        while (::read(to_child[0], &c, 1) > 0) {}
        claim->instance.reset();
        ::_exit(0);
    }
    ::close(to_parent[1]);
    ::close(to_child[0]);
    char c = 0;
    ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
    ASSERT_EQ(c, 'r');

    // The stranger holds the lock and would answer: this launch is refused
    // rather than told to exit.
    auto handed = SingleInstance::claim(dir.path(), "stranger", [] {}, {.connect_for = 200ms, .answer_within = 500ms});
    ASSERT_FALSE(handed.ok());
    EXPECT_EQ(handed.error().kind, ErrorKind::Refused);
    EXPECT_NE(handed.error().message.find("another user"), std::string::npos) << handed.error().message;

    // Our own instance does not show itself for the stranger.
    std::atomic<int> activations{0};
    auto ours = SingleInstance::claim(dir.path(), "ours", [&] { ++activations; },
                                      {.connect_for = 200ms, .answer_within = 500ms});
    ASSERT_TRUE(ours.ok()) << ours.error().message;
    ASSERT_EQ(ours->outcome, Outcome::First);
    ::chmod((dir / "ours.sock").c_str(), 0777);
    ASSERT_EQ(::write(to_child[1], "k", 1), 1);
    ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
    EXPECT_EQ(c, 'n') << "the stranger's knock was connected ('n'), answered ('A') or not connected ('x')";
    EXPECT_EQ(activations.load(), 0);

    ::close(to_child[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(to_parent[0]);
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::platform
