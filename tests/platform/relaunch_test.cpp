// The running program's file and arguments, and starting a program in place
// of the process (in a child, so the test itself goes on).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/relaunch.hpp"
#include "support/local.hpp"
#include "support/testutil.hpp"

namespace ambrel::platform {
namespace AMBREL_TEST_LOCAL {

// APPIMAGE and APPDIR pass from an AppImage to every child: the image is
// the program's only when this executable runs from inside its mount.
TEST(RelaunchTest, TheAppImageIsTheProgramOnlyWhenTheExecutableRunsFromItsMount) {
    const std::filesystem::path image = "/home/u/Apps/Quorvel_Ambrel.AppImage";
    const std::filesystem::path mounted = "/tmp/.mount_QuorveXy/usr/bin/ambrel";
    const std::filesystem::path installed = "/home/u/.local/bin/ambrel";
    struct Case {
        const char* what;
        std::filesystem::path executable;
        const char* appimage;
        const char* appdir;
        bool ours;
    } cases[] = {
        {"run from the image", mounted, image.c_str(), "/tmp/.mount_QuorveXy", true},
        {"APPDIR with a trailing slash", mounted, image.c_str(), "/tmp/.mount_QuorveXy/", true},
        {"APPDIR with dots", mounted, image.c_str(), "/tmp/./x/../.mount_QuorveXy", true},
        {"another image's variables (an editor's terminal)", installed, "/home/u/Apps/Editor.AppImage",
         "/tmp/.mount_EditorAb", false},
        {"a mount whose name is a prefix of ours", mounted, image.c_str(), "/tmp/.mount_Quorve", false},
        {"the mount itself is no executable in it", "/tmp/.mount_QuorveXy", image.c_str(), "/tmp/.mount_QuorveXy",
         false},
        {"APPIMAGE without APPDIR", mounted, image.c_str(), nullptr, false},
        {"APPDIR without APPIMAGE", mounted, nullptr, "/tmp/.mount_QuorveXy", false},
        {"a relative APPIMAGE", mounted, "Quorvel_Ambrel.AppImage", "/tmp/.mount_QuorveXy", false},
        {"a relative APPDIR", mounted, image.c_str(), "tmp/.mount_QuorveXy", false},
        {"nothing set", installed, nullptr, nullptr, false},
    };
    for (const Case& c : cases) {
        const ProgramPlace place = program_place(c.executable, c.appimage, c.appdir);
        EXPECT_EQ(place.executable, c.executable) << c.what;
        EXPECT_EQ(place.image.has_value(), c.ours) << c.what;
        EXPECT_EQ(place.file(), c.ours ? std::filesystem::path(c.appimage) : c.executable) << c.what;
    }
}

TEST(RelaunchTest, TheProgramIsThisExecutableUnlessItRunsFromTheAppImage) {
    test::TempDir dir;
    const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe");
    ::unsetenv("APPIMAGE");
    ::unsetenv("APPDIR");
    auto file = program_file();
    ASSERT_TRUE(file.ok()) << file.error().message;
    EXPECT_EQ(*file, self);

    // A leaked image: ignored.
    ::setenv("APPIMAGE", "/opt/Editor.AppImage", 1);
    ::setenv("APPDIR", (dir / "mount").c_str(), 1);
    EXPECT_EQ(*program_file(), self);
    // This executable's folder as the mount, reached through a link: ours.
    std::filesystem::create_directory_symlink(self.parent_path(), dir / "mount");
    auto place = program_place();
    ASSERT_TRUE(place.ok());
    EXPECT_EQ(place->executable, self);
    EXPECT_EQ(place->image, std::filesystem::path("/opt/Editor.AppImage"));
    EXPECT_EQ(*program_file(), "/opt/Editor.AppImage");
    ::unsetenv("APPIMAGE");
    ::unsetenv("APPDIR");
}

// After a package upgrade the link reads "<path> (deleted)": the program
// is the new file at the path.
TEST(RelaunchTest, AReplacedExecutableIsNamedByItsPath) {
    test::TempDir dir;
    const std::filesystem::path program = dir / "ambrel";
    EXPECT_EQ(executable_from_link(program.string() + " (deleted)"), program.string() + " (deleted)");  // no file
    test::write_file(program, "new");
    EXPECT_EQ(executable_from_link(program.string() + " (deleted)"), program);
    EXPECT_EQ(executable_from_link(program.string()), program);
    // A file whose name really ends so is left alone.
    test::write_file(dir / "odd (deleted)", "");
    EXPECT_EQ(executable_from_link((dir / "odd (deleted)").string()), dir / "odd (deleted)");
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

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::platform
