/*
 * Exercises the file-backed keyring and the desktop keyring's fallback to it, with no Secret
 * Service running. The tests go through the public handles and also look at the directory itself:
 * which files exist, their modes and their bytes. Cases that set a damaged file aside pass a fixed
 * clock, so the dated name can be predicted. The desktop cases change environment variables for
 * the whole process, and each sets up the bus state it needs before it makes a keyring.
 */
#include "platform/keyring.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support/local.hpp"
#include "support/testutil.hpp"

namespace ambrel::platform {
namespace AMBREL_TEST_LOCAL {

constexpr std::string_view kService = "com.quorvel.ambrel";

TEST(FileKeyring, KeepsItemsByServiceAndAccountInAPrivateFile) {
    test::TempDir dir;
    // Not created here, so the read and the removal below must accept a missing directory, and the
    // first write must create it.
    const auto data = dir.path() / "data";
    auto keyring = file_keyring(data);
    EXPECT_EQ(keyring->read(kService, "dev-1").value(), std::nullopt);
    EXPECT_TRUE(keyring->remove(kService, "dev-1").ok());

    ASSERT_TRUE(keyring->write(kService, "dev-1", "token-a").ok());
    ASSERT_TRUE(keyring->write(kService, "dev-2", "token-b").ok());
    // Same service and account as the first write, so it replaces "token-a"; the next write shares
    // only the account and must stay a separate item.
    ASSERT_TRUE(keyring->write(kService, "dev-1", "token-c").ok());
    ASSERT_TRUE(keyring->write("other.service", "dev-1", "x").ok());
    // A second handle on the same directory reads what the first wrote.
    auto again = file_keyring(data);
    EXPECT_EQ(again->read(kService, "dev-1").value(), "token-c");
    EXPECT_EQ(again->read(kService, "dev-2").value(), "token-b");
    EXPECT_EQ(again->read("other.service", "dev-1").value(), "x");

    struct stat st {};
    ASSERT_EQ(::stat((data / "keyring.json").c_str(), &st), 0);
    // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
    // the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Removed through one handle and checked through the other: a handle may not answer from items
    // it remembers.
    ASSERT_TRUE(again->remove(kService, "dev-1").ok());
    EXPECT_EQ(keyring->read(kService, "dev-1").value(), std::nullopt);
    EXPECT_EQ(keyring->read(kService, "dev-2").value(), "token-b");
}

// 2026-12-13T09:15:00Z
constexpr int64_t kNow = 1'797'153'300'000;
// The name kNow leads to: 1'797'153'300 seconds are 20800 whole days plus 33300 seconds, which is
// 09:15:00. Change the two constants together.
constexpr std::string_view kAside = "keyring.damaged-20261213T091500Z.json";

TEST(FileKeyring, DamagedNamesAreDatedInUtc) {
    EXPECT_EQ(damaged_keyring_name(kNow), kAside);
    EXPECT_EQ(damaged_keyring_name(0), "keyring.damaged-19700101T000000Z.json");
}

// A damaged file fails a read (it is never an empty keyring), and the next
// write or removal keeps it aside, byte for byte, under a dated name and
// starts a new file: a sign-in is never blocked by it.
TEST(FileKeyring, ADamagedFileIsAnErrorUntilAWriteSetsItAside) {
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    // An empty file counts as damaged, unlike a missing one, which reads as no items. The fourth
    // text is valid JSON whose item lacks its secret; the last is 1,048,577 spaces, one byte over
    // 1 MiB.
    const std::string damaged[] = {"",
                                   "{}",
                                   "[1]",
                                   R"([{"service":"s","account":"a"}])",
                                   R"([{"service":"com.quorvel.ambrel","account":"a","secret":"t"})",  // cut short
                                   deep,
                                   std::string((1 << 20) + 1, ' ')};
    for (const bool removal : {false, true}) {
        for (const std::string& text : damaged) {
            // Cut to 60 characters so that a failure doesn't print the megabyte of spaces.
            SCOPED_TRACE(text.substr(0, 60) + (removal ? " (removal)" : " (write)"));
            test::TempDir dir;
            test::write_file(dir.path() / "keyring.json", text);
            auto keyring = file_keyring(dir.path(), [] { return kNow; });
            auto got = keyring->read(kService, "a");
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().kind, ErrorKind::Corrupt);
            EXPECT_EQ(test::read_file(dir.path() / "keyring.json"), text);  // a read moves nothing

            if (removal) {
                ASSERT_TRUE(keyring->remove(kService, "a").ok());
                // Nothing is left to store after a removal, so no new file appears, while a write
                // creates one.
                EXPECT_FALSE(std::filesystem::exists(dir / "keyring.json"));
            } else {
                ASSERT_TRUE(keyring->write(kService, "a", "t2").ok());
                EXPECT_EQ(keyring->read(kService, "a").value(), "t2");
                struct stat st {};
                ASSERT_EQ(::stat((dir / "keyring.json").c_str(), &st), 0);
                // The replacement file must be private in its own right, whatever mode the damaged
                // one had.
                EXPECT_EQ(st.st_mode & 0777, 0600u);
            }
            EXPECT_EQ(test::read_file(dir / std::string(kAside)), text);
        }
    }
}

TEST(FileKeyring, SettingAsideNeverReplacesAFile) {
    test::TempDir dir;
    // Takes the undated-suffix name and "-2" in advance, so the first free number is 3.
    test::write_file(dir / std::string(kAside), "earlier");
    test::write_file(dir / "keyring.damaged-20261213T091500Z-2.json", "earlier 2");
    auto keyring = file_keyring(dir.path(), [] { return kNow; });
    // Two damaged files in the same second: "-3", then "-4".
    for (const char* text : {"[{", "{\"x\""}) {
        // On the second pass this overwrites the good file that the previous write left, so the
        // keyring meets damage again.
        test::write_file(dir / "keyring.json", text);
        ASSERT_TRUE(keyring->write(kService, "a", "t").ok());
    }
    EXPECT_EQ(test::read_file(dir / std::string(kAside)), "earlier");
    EXPECT_EQ(test::read_file(dir / "keyring.damaged-20261213T091500Z-2.json"), "earlier 2");
    EXPECT_EQ(test::read_file(dir / "keyring.damaged-20261213T091500Z-3.json"), "[{");
    EXPECT_EQ(test::read_file(dir / "keyring.damaged-20261213T091500Z-4.json"), "{\"x\"");
    EXPECT_EQ(keyring->read(kService, "a").value(), "t");
}

// What is not a regular file is set aside too (the link itself, not what it
// names); a file the system refuses to read is an error that moves nothing.
TEST(FileKeyring, OnlyADamagedFileIsSetAsideNotAnUnreadableOne) {
    {
        test::TempDir dir;
        // The target is a valid empty keyring, so only the link itself can make the read Corrupt.
        test::write_file(dir / "elsewhere.json", "[]");
        std::filesystem::create_symlink(dir / "elsewhere.json", dir / "keyring.json");
        auto keyring = file_keyring(dir.path(), [] { return kNow; });
        EXPECT_EQ(keyring->read(kService, "a").error().kind, ErrorKind::Corrupt);
        ASSERT_TRUE(keyring->write(kService, "a", "t").ok());
        EXPECT_TRUE(std::filesystem::is_symlink(dir / std::string(kAside)));
        EXPECT_EQ(test::read_file(dir / "elsewhere.json"), "[]");
        EXPECT_EQ(keyring->read(kService, "a").value(), "t");
    }
    {
        // Unreadable for this user: mode 000 (root reads anything, so the
        // check runs as another user).
        test::TempDir dir;
        test::write_file(dir / "keyring.json", R"([{"service":"s","account":"a","secret":"kept"}])");
        ::chmod((dir / "keyring.json").c_str(), 0);
        // Returns a bool instead of using EXPECT because it may run in a forked child, whose
        // recorded failures the parent would never see.
        auto check = [&]() -> bool {
            auto keyring = file_keyring(dir.path(), [] { return kNow; });
            auto read = keyring->read("s", "a");
            if (read.ok() || read.error().kind != ErrorKind::Io) return false;
            // Renaming needs rights on the directory, not on the file, so a move would be possible
            // here; both calls must fail and leave the file in place.
            return !keyring->write("s", "b", "t").ok() && !keyring->remove("s", "a").ok() &&
                   std::filesystem::exists(dir / "keyring.json") && !std::filesystem::exists(dir / std::string(kAside));
        };
        if (::geteuid() != 0) {
            EXPECT_TRUE(check());
        } else {
            // The other user has to own the directory and the file, so that mode 000 is the only
            // thing in its way.
            ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
            ASSERT_EQ(::chown((dir / "keyring.json").c_str(), 65534, 65534), 0);
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                // The group goes first, since giving up root's user id also gives up the right to
                // change groups. Code 3 tells a failed switch from a failed check, and _exit skips
                // destructors, so the child doesn't delete the directory the parent still uses.
                if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
                ::_exit(check() ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            // A child killed by a signal fails too. The printed status is raw: on Linux exit code
            // 1 shows as 256 and 3 as 768.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        ::chmod((dir / "keyring.json").c_str(), 0600);
        // The item survived the refused write and removal.
        EXPECT_EQ(file_keyring(dir.path())->read("s", "a").value(), "kept");
    }
}

// Where no Secret Service answers, the desktop keyring is the file: with no
// session bus at all, and with a bus address where nothing listens.
TEST(DesktopKeyring, WithoutASecretServiceTheFileHoldsTheItems) {
    ::unsetenv("XDG_RUNTIME_DIR");
    // The cast gives both list elements the type const char*, without which the list's type can't
    // be deduced. XDG_RUNTIME_DIR is cleared as well because D-Bus clients can find a bus there
    // when no address is set.
    for (const char* bus : {static_cast<const char*>(nullptr), "unix:path=/nonexistent/ambrel-test-bus"}) {
        SCOPED_TRACE(bus ? bus : "no bus");
        if (bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", bus, 1);
        else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        test::TempDir dir;
        auto keyring = desktop_keyring(dir.path());
        EXPECT_EQ(keyring->read(kService, "dev-1").value(), std::nullopt);
        ASSERT_TRUE(keyring->write(kService, "dev-1", "token-a").ok());
        EXPECT_EQ(keyring->read(kService, "dev-1").value(), "token-a");
        // Reading through a plain file handle proves where the desktop keyring put the item.
        EXPECT_EQ(file_keyring(dir.path())->read(kService, "dev-1").value(), "token-a");
        ASSERT_TRUE(keyring->remove(kService, "dev-1").ok());
        EXPECT_EQ(file_keyring(dir.path())->read(kService, "dev-1").value(), std::nullopt);

        // The Secret Service alone says that none answers.
        auto secret = secret_service_keyring();
        auto read = secret->read(kService, "dev-1");
        ASSERT_FALSE(read.ok());
        // A missing service is an error here, distinct from a missing item, whereas the desktop
        // keyring turned the same situation into an empty result.
        EXPECT_EQ(read.error().kind, ErrorKind::Refused);
        EXPECT_FALSE(secret->write(kService, "dev-1", "t").ok());
    }
}

TEST(DesktopKeyring, TextsThatAreNotUtf8AreRefused) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("XDG_RUNTIME_DIR");
    test::TempDir dir;
    auto keyring = desktop_keyring(dir.path());
    EXPECT_EQ(keyring->write(kService, "dev-\xff", "t").error().kind, ErrorKind::Invalid);
    // The explicit length 3 keeps the NUL; from the literal alone the string would end at "a". NUL
    // is valid UTF-8 but is refused as well.
    EXPECT_EQ(keyring->write(kService, "dev-1", std::string("a\0b", 3)).error().kind, ErrorKind::Invalid);
    EXPECT_EQ(keyring->read(kService, "dev-\xff").error().kind, ErrorKind::Invalid);
    // The refusal comes before anything is stored, so no file was created.
    EXPECT_FALSE(std::filesystem::exists(dir / "keyring.json"));
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::platform
