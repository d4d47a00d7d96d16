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
#include <string>
#include <vector>

#include "common/file.hpp"
#include "platform/single_instance.hpp"
#include "support/testutil.hpp"

namespace ambrel::platform {
namespace {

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
        while (::read(to_child[0], &c, 1) > 0) {
        }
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

TEST(SingleInstance, RuntimeDirIsXdgRuntimeDirOrAPrivateFolder) {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved = old ? old : "";
    ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
    auto dir = SingleInstance::runtime_dir();
    ASSERT_TRUE(dir.ok());
    EXPECT_EQ(*dir, "/run/user/4242");
    ::unsetenv("XDG_RUNTIME_DIR");
    dir = SingleInstance::runtime_dir();
    ASSERT_TRUE(dir.ok()) << dir.error().message;
    EXPECT_EQ(*dir, "/tmp/ambrel-" + std::to_string(::geteuid()));
    EXPECT_EQ(fs::status(*dir).permissions() & fs::perms::all, fs::perms::owner_all);
    if (old) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

}  // namespace
}  // namespace ambrel::platform
