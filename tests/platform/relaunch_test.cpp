// The running program's file and arguments, and starting a program in place
// of the process (in a child, so the test itself goes on).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/relaunch.hpp"
#include "support/testutil.hpp"

namespace ambrel::platform {
namespace {

TEST(RelaunchTest, TheProgramIsThisExecutableOrItsAppImage) {
    ::unsetenv("APPIMAGE");
    auto file = program_file();
    ASSERT_TRUE(file.ok()) << file.error().message;
    EXPECT_EQ(*file, std::filesystem::canonical("/proc/self/exe"));

    ::setenv("APPIMAGE", "/opt/Quorvel-Ambrel.AppImage", 1);
    EXPECT_EQ(*program_file(), "/opt/Quorvel-Ambrel.AppImage");
    ::setenv("APPIMAGE", "relative.AppImage", 1);  // not a path to trust
    EXPECT_EQ(*program_file(), std::filesystem::canonical("/proc/self/exe"));
    ::unsetenv("APPIMAGE");
}

TEST(RelaunchTest, TheArgumentsAreThoseThisProcessWasStartedWith) {
    std::vector<std::string> expected = ::testing::internal::GetArgvs();
    expected.erase(expected.begin());
    auto arguments = program_arguments();
    ASSERT_TRUE(arguments.ok()) << arguments.error().message;
    EXPECT_EQ(*arguments, expected);
}

// Runs `relaunch` in a child and gives its exit status (99: it returned).
int relaunched_status(const std::filesystem::path& file, const std::vector<std::string>& arguments) {
    const pid_t child = ::fork();
    if (child == 0) {
        // As the runtime's threads do, the child blocks a signal first.
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR1);
        ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
        (void)relaunch(file, arguments);
        ::_exit(99);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(RelaunchTest, TheNewProgramGetsTheArgumentsAndNoneOfOurDescriptors) {
    EXPECT_EQ(relaunched_status("/bin/sh", {"-c", "exit 7"}), 7);
    // A descriptor opened without close-on-exec is not handed on.
    const int open = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(open, 3);
    const std::string check = "[ -e /proc/$$/fd/" + std::to_string(open) + " ] && exit 1; exit 7";
    EXPECT_EQ(relaunched_status("/bin/sh", {"-c", check}), 7);
    ::close(open);
    // Signals the process blocks are not blocked in the new program.
    // (grep itself is the new program: a shell may block signals of its own.)
    EXPECT_EQ(relaunched_status("/bin/grep", {"-q", "^SigBlk:\t0*$", "/proc/self/status"}), 0);
}

TEST(RelaunchTest, AProgramThatCannotStartIsReportedAndChangesNothing) {
    struct sigaction before {};
    ::sigaction(SIGPIPE, nullptr, &before);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);

    test::TempDir dir;
    test::write_file(dir / "not-executable", "#!/bin/sh\n");
    for (const auto& file : {dir / "missing", dir / "not-executable"}) {
        Status started = relaunch(file, {});
        ASSERT_FALSE(started.ok()) << file;
        EXPECT_EQ(started.error().kind, file.filename() == "missing" ? ErrorKind::NotFound : ErrorKind::Io);
        struct sigaction now {};
        ::sigaction(SIGPIPE, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_IGN) << file;
    }
    ::sigaction(SIGPIPE, &before, nullptr);
}

}  // namespace
}  // namespace ambrel::platform
