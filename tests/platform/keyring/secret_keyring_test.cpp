// The keyring against a real Secret Service (GNOME Keyring on a session bus
// of the test's own; see tests/support/with_secret_service.sh), checked
// from outside with `secret-tool`, the desktop's own client.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/keyring.hpp"
#include "support/testutil.hpp"

namespace ambrel::platform {
namespace {

constexpr std::string_view kService = "com.quorvel.ambrel";

std::string q(std::string_view text) { return test::shell_quote(text); }

// What `secret-tool lookup` prints for the item (the secret, no newline).
std::string lookup(std::string_view account) {
    return test::run_output("secret-tool lookup service " + q(kService) + " account " + q(account) + " 2>/dev/null");
}

// The number of items `secret-tool search` lists for the item.
size_t items(std::string_view account) {
    const std::string listed =
        test::run_output("secret-tool search --all service " + q(kService) + " account " + q(account) + " 2>&1");
    size_t count = 0;
    for (size_t at = listed.find("\n["); at != std::string::npos; at = listed.find("\n[", at + 1)) ++count;
    return count + (listed.starts_with("[") ? 1 : 0);
}

void store_with_secret_tool(std::string_view account, std::string_view secret) {
    ASSERT_EQ(test::run("printf %s " + q(secret) + " | secret-tool store --label=other service " + q(kService) +
                        " account " + q(account)),
              0);
}

TEST(SecretService, ItemsAreTheDesktopsGenericItems) {
    auto keyring = secret_service_keyring();
    EXPECT_EQ(keyring->read(kService, "dev-1").value(), std::nullopt);

    ASSERT_TRUE(keyring->write(kService, "dev-1", "token-a").ok());
    EXPECT_EQ(lookup("dev-1"), "token-a");
    EXPECT_EQ(keyring->read(kService, "dev-1").value(), "token-a");
    // Writing again replaces the secret of the one item.
    ASSERT_TRUE(keyring->write(kService, "dev-1", "token-b").ok());
    EXPECT_EQ(lookup("dev-1"), "token-b");
    EXPECT_EQ(items("dev-1"), 1u);

    // An item that another program stored with the two attributes is found
    // and replaced, not doubled.
    store_with_secret_tool("dev-2", "from-secret-tool");
    EXPECT_EQ(keyring->read(kService, "dev-2").value(), "from-secret-tool");
    ASSERT_TRUE(keyring->write(kService, "dev-2", "token-c").ok());
    EXPECT_EQ(lookup("dev-2"), "token-c");
    EXPECT_EQ(items("dev-2"), 1u);
    // Another service's item is another item.
    EXPECT_EQ(keyring->read("other.service", "dev-2").value(), std::nullopt);

    ASSERT_TRUE(keyring->remove(kService, "dev-1").ok());
    ASSERT_TRUE(keyring->remove(kService, "dev-1").ok());  // nothing left: no error
    EXPECT_EQ(items("dev-1"), 0u);
    EXPECT_EQ(keyring->read(kService, "dev-2").value(), "token-c");
    ASSERT_TRUE(keyring->remove(kService, "dev-2").ok());
}

TEST(SecretService, TheDesktopKeyringUsesItAndRetiresTheFilesCopy) {
    test::TempDir dir;
    auto keyring = desktop_keyring(dir.path());
    ASSERT_TRUE(keyring->write(kService, "dev-3", "token-a").ok());
    EXPECT_EQ(lookup("dev-3"), "token-a");
    EXPECT_FALSE(std::filesystem::exists(dir / "keyring.json"));
    EXPECT_EQ(keyring->read(kService, "dev-3").value(), "token-a");

    // A copy the file got while no Secret Service answered is the newer one:
    // it is read first, and the next write moves the item over.
    ASSERT_TRUE(file_keyring(dir.path())->write(kService, "dev-3", "token-file").ok());
    EXPECT_EQ(keyring->read(kService, "dev-3").value(), "token-file");
    ASSERT_TRUE(keyring->write(kService, "dev-3", "token-b").ok());
    EXPECT_EQ(lookup("dev-3"), "token-b");
    EXPECT_EQ(file_keyring(dir.path())->read(kService, "dev-3").value(), std::nullopt);

    ASSERT_TRUE(file_keyring(dir.path())->write(kService, "dev-3", "token-file").ok());
    ASSERT_TRUE(keyring->remove(kService, "dev-3").ok());  // both places
    EXPECT_EQ(items("dev-3"), 0u);
    EXPECT_EQ(keyring->read(kService, "dev-3").value(), std::nullopt);
}

// A keyring file cut short does not keep the token out of the Secret
// Service: the write stores it there, and the file's copy is cleared by
// setting the damaged file aside (kept under a dated name).
TEST(SecretService, ADamagedFileIsSetAsideByAWriteToTheService) {
    test::TempDir dir;
    const std::string damaged = R"([{"service":"com.quorvel.ambrel","account":"dev-6","secr)";
    test::write_file(dir / "keyring.json", damaged);
    auto keyring = desktop_keyring(dir.path());
    EXPECT_EQ(keyring->read(kService, "dev-6").error().kind, ErrorKind::Corrupt);
    ASSERT_TRUE(keyring->write(kService, "dev-6", "token-a").ok());
    EXPECT_EQ(lookup("dev-6"), "token-a");
    EXPECT_FALSE(std::filesystem::exists(dir / "keyring.json"));
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        kept.push_back(test::read_file(entry.path()));
    EXPECT_EQ(kept, std::vector<std::string>{damaged});
    EXPECT_EQ(keyring->read(kService, "dev-6").value(), "token-a");
    ASSERT_TRUE(keyring->remove(kService, "dev-6").ok());
}

// Last: the collection stays locked (unlocking needs a prompt, and there is
// no display to show one).
TEST(SecretService, ALockedCollectionThatCannotBeUnlockedLeavesTheFile) {
    test::TempDir dir;
    auto keyring = desktop_keyring(dir.path());
    ASSERT_TRUE(keyring->write(kService, "dev-4", "in-the-service").ok());
    ASSERT_EQ(test::run("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
                        "--method org.freedesktop.Secret.Service.Lock "
                        "\"[objectpath '/org/freedesktop/secrets/collection/login']\" >/dev/null"),
              0);

    EXPECT_FALSE(secret_service_keyring()->write(kService, "dev-5", "t").ok());
    ASSERT_TRUE(keyring->write(kService, "dev-5", "token-file").ok());
    EXPECT_EQ(file_keyring(dir.path())->read(kService, "dev-5").value(), "token-file");
    EXPECT_EQ(keyring->read(kService, "dev-5").value(), "token-file");
    // The locked item cannot be read; it counts as absent, not as a failure.
    EXPECT_EQ(keyring->read(kService, "dev-4").value(), std::nullopt);
    ASSERT_TRUE(keyring->remove(kService, "dev-5").ok());
    EXPECT_EQ(keyring->read(kService, "dev-5").value(), std::nullopt);
}

}  // namespace
}  // namespace ambrel::platform
