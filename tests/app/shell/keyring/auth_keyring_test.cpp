// Sign-in with the desktop keyring against a real Secret Service (GNOME
// Keyring on a session bus of the test's own; see
// tests/support/with_secret_service.sh): the token lands there, where
// `secret-tool` finds it, and signing in again removes the old device's item.
#include <gtest/gtest.h>

#include "app/signin_browser.hpp"
#include "infra/runtime/clock.hpp"
#include "support/testutil.hpp"

namespace ambrel::test {
namespace {

std::string secret_tool_lookup(std::string_view device) {
    return run_output("secret-tool lookup service com.quorvel.ambrel account " + shell_quote(device) + " 2>/dev/null");
}

TEST(SignInKeyring, TheTokenGoesToTheSecretService) {
    SyncHarness::Options options;
    options.sleeps = runtime::ManualClock::Sleeps::UntilAdvanced;
    options.signed_in = false;
    SyncHarness world(options);
    world.engine().keyring = platform::desktop_keyring(world.data_dir());
    FakeShell shell;
    main::App app(world.engine(), shell);

    for (size_t count : {1, 2}) {
        LoginCall login(app);
        opened_address(shell, count);
        EXPECT_EQ(browse_sign_in(world.service(), shell.opened()[count - 1]).status, 200);
        ASSERT_EQ(login.answer(), "null");
    }
    EXPECT_EQ(secret_tool_lookup("device-1"), "");  // the old device's item is gone
    EXPECT_EQ(secret_tool_lookup("device-2"), "devtoken-2");
    EXPECT_FALSE(std::filesystem::exists(world.data_dir() / "keyring.json"));
    EXPECT_EQ(settings::read_settings_file(world.data_dir()).device_id, "device-2");
}

// A keyring file cut short, with the Secret Service running: the sign-in
// stores the token there, and the damaged file is kept aside.
TEST(SignInKeyring, ADamagedKeyringFileDoesNotBlockIt) {
    SyncHarness::Options options;
    options.sleeps = runtime::ManualClock::Sleeps::UntilAdvanced;
    options.signed_in = false;
    SyncHarness world(options);
    const std::string damaged = R"([{"service":"com.quorvel.ambrel","account":"device-0","secret":"tok)";
    write_file(world.data_dir() / "keyring.json", damaged);
    world.engine().keyring = platform::desktop_keyring(world.data_dir());
    FakeShell shell;
    main::App app(world.engine(), shell);

    LoginCall login(app);
    opened_address(shell);
    EXPECT_EQ(browse_sign_in(world.service(), shell.opened()[0]).status, 200);
    ASSERT_EQ(login.answer(), "null");
    EXPECT_EQ(secret_tool_lookup("device-1"), "devtoken-1");
    EXPECT_FALSE(std::filesystem::exists(world.data_dir() / "keyring.json"));
    size_t kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator(world.data_dir())) {
        if (!entry.path().filename().string().starts_with("keyring.damaged-")) continue;
        ++kept;
        EXPECT_EQ(read_file(entry.path()), damaged);
    }
    EXPECT_EQ(kept, 1u);
}

}  // namespace
}  // namespace ambrel::test
