#include "platform/keyring.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/local.hpp"
#include "support/testutil.hpp"

namespace ambrel::platform {
namespace AMBREL_TEST_LOCAL {

constexpr std::string_view kService = "com.quorvel.ambrel";

TEST(FileKeyring, KeepsItemsByServiceAndAccountInAPrivateFile) {
    test::TempDir dir;
    const auto data = dir.path() / "data";
    auto keyring = file_keyring(data);
    EXPECT_EQ(keyring->read(kService, "dev-1").value(), std::nullopt);
    EXPECT_TRUE(keyring->remove(kService, "dev-1").ok());

    ASSERT_TRUE(keyring->write(kService, "dev-1", "token-a").ok());
    ASSERT_TRUE(keyring->write(kService, "dev-2", "token-b").ok());
    ASSERT_TRUE(keyring->write(kService, "dev-1", "token-c").ok());
    ASSERT_TRUE(keyring->write("other.service", "dev-1", "x").ok());
    // A second handle on the same directory reads what the first wrote.
    auto again = file_keyring(data);
    EXPECT_EQ(again->read(kService, "dev-1").value(), "token-c");
    EXPECT_EQ(again->read(kService, "dev-2").value(), "token-b");
    EXPECT_EQ(again->read("other.service", "dev-1").value(), "x");

    struct stat st {};
    ASSERT_EQ(::stat((data / "keyring.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_TRUE(again->remove(kService, "dev-1").ok());
    EXPECT_EQ(keyring->read(kService, "dev-1").value(), std::nullopt);
    EXPECT_EQ(keyring->read(kService, "dev-2").value(), "token-b");
}

TEST(FileKeyring, ADamagedFileIsAnErrorNotAnEmptyKeyring) {
    const char* damaged[] = {"", "{}", "[1]", R"([{"service":"s","account":"a"}])", "[{\"service\":"};
    for (const char* text : damaged) {
        SCOPED_TRACE(text);
        test::TempDir dir;
        std::ofstream(dir.path() / "keyring.json") << text;
        auto keyring = file_keyring(dir.path());
        auto got = keyring->read(kService, "a");
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().kind, ErrorKind::Corrupt);
        // Nothing is written over a file that could not be read.
        EXPECT_FALSE(keyring->write(kService, "a", "t").ok());
        EXPECT_EQ(test::read_file(dir.path() / "keyring.json"), text);
    }
}

// Where no Secret Service answers, the desktop keyring is the file: with no
// session bus at all, and with a bus address where nothing listens.
TEST(DesktopKeyring, WithoutASecretServiceTheFileHoldsTheItems) {
    ::unsetenv("XDG_RUNTIME_DIR");
    for (const char* bus : {static_cast<const char*>(nullptr), "unix:path=/nonexistent/ambrel-test-bus"}) {
        SCOPED_TRACE(bus ? bus : "no bus");
        if (bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", bus, 1);
        else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        test::TempDir dir;
        auto keyring = desktop_keyring(dir.path());
        EXPECT_EQ(keyring->read(kService, "dev-1").value(), std::nullopt);
        ASSERT_TRUE(keyring->write(kService, "dev-1", "token-a").ok());
        EXPECT_EQ(keyring->read(kService, "dev-1").value(), "token-a");
        EXPECT_EQ(file_keyring(dir.path())->read(kService, "dev-1").value(), "token-a");
        ASSERT_TRUE(keyring->remove(kService, "dev-1").ok());
        EXPECT_EQ(file_keyring(dir.path())->read(kService, "dev-1").value(), std::nullopt);

        // The Secret Service alone says that none answers.
        auto secret = secret_service_keyring();
        auto read = secret->read(kService, "dev-1");
        ASSERT_FALSE(read.ok());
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
    EXPECT_EQ(keyring->write(kService, "dev-1", std::string("a\0b", 3)).error().kind, ErrorKind::Invalid);
    EXPECT_EQ(keyring->read(kService, "dev-\xff").error().kind, ErrorKind::Invalid);
    EXPECT_FALSE(std::filesystem::exists(dir / "keyring.json"));
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::platform
