/*
 * Builds small copies of the kernel's power supply tree in temporary directories and checks what
 * on_battery() concludes from them. A table of supplies is written out as attribute files, one
 * tree for each case, and the function is pointed at that tree instead of the real one. Further
 * tests cover supplies reached through links and a directory that cannot be listed.
 */
#include "platform/power.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/local.hpp"
#include "support/testutil.hpp"

namespace ambrel::platform {
namespace AMBREL_TEST_LOCAL {

namespace fs = std::filesystem;

// One supply of a fake kernel tree: its attributes as the kernel writes them
// (a line each); an empty value leaves the file out.
struct Supply {
    // The order matters, as the tables fill these by position: {"AC", "Mains", "", "1", ""} is a
    // mains supply with no status file and with online set to 1.
    std::string name, type, status, online, scope;
};

struct Case {
    const char* what;
    std::vector<Supply> supplies;
    bool expected;
};

void write_supply(const fs::path& dir, const Supply& supply) {
    const fs::path at = dir / supply.name;
    fs::create_directories(at);
    // Pairs each file name with a pointer to its value, so that one loop can write the files and
    // skip the empty values.
    const std::pair<const char*, const std::string*> attributes[] = {
        {"type", &supply.type}, {"status", &supply.status}, {"online", &supply.online}, {"scope", &supply.scope}};
    for (const auto& [file, value] : attributes)
        if (!value->empty()) test::write_file(at / file, *value + "\n");
}

TEST(OnBattery, FollowsBatteriesAndExternalSupplies) {
    const Supply discharging{"BAT0", "Battery", "Discharging", "", ""};
    // The expected answer is true only when a battery of the system itself says "Discharging" and
    // no mains or USB supply says it is online. The order of the supplies plays no part, a battery
    // with scope "Device" is not counted, a missing online file reads as offline, and the status
    // must match in case.
    const Case cases[] = {
        {"no supplies", {}, false},
        {"a discharging battery alone", {discharging}, true},
        {"a charging battery", {{"BAT0", "Battery", "Charging", "", ""}}, false},
        {"a full battery", {{"BAT0", "Battery", "Full", "", ""}}, false},
        {"mains online", {discharging, {"AC", "Mains", "", "1", ""}}, false},
        {"mains listed first", {{"ADP1", "Mains", "", "1", ""}, discharging}, false},
        {"mains offline", {discharging, {"AC", "Mains", "", "0", ""}}, true},
        {"USB power online", {discharging, {"ucsi-source-psy-1", "USB", "", "1", ""}}, false},
        {"USB power offline", {discharging, {"ucsi-source-psy-1", "USB", "", "0", ""}}, true},
        {"mains without an online file", {discharging, {"AC", "Mains", "", "", ""}}, true},
        {"a mouse's battery on a desktop", {{"hidpp_battery_0", "Battery", "Discharging", "", "Device"}}, false},
        {"a system battery beside a mouse's",
         {{"hidpp_battery_0", "Battery", "Full", "", "Device"}, {"BAT1", "Battery", "Discharging", "", "System"}},
         true},
        {"one of two batteries discharging",
         {{"BAT0", "Battery", "Not charging", "", ""}, {"BAT1", "Battery", "Discharging", "", ""}},
         true},
        {"a supply without a type", {{"BAT0", "", "Discharging", "", ""}}, false},
        {"a lower-case status", {{"BAT0", "Battery", "discharging", "", ""}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory for each case, so that no supply of an earlier one is still listed.
        test::TempDir dir;
        const fs::path supplies = dir / "power_supply";
        fs::create_directories(supplies);
        for (const Supply& supply : c.supplies) write_supply(supplies, supply);
        EXPECT_EQ(on_battery(supplies), c.expected);
    }
}

// The kernel lists each supply as a link to its device's directory.
TEST(OnBattery, FollowsTheLinksOfTheKernelsList) {
    test::TempDir dir;
    write_supply(dir / "devices", {"BAT0", "Battery", "Discharging", "", ""});
    write_supply(dir / "devices", {"AC", "Mains", "", "0", ""});
    const fs::path supplies = dir / "power_supply";
    fs::create_directories(supplies);
    fs::create_directory_symlink(dir / "devices/BAT0", supplies / "BAT0");
    fs::create_directory_symlink(dir / "devices/AC", supplies / "AC");
    EXPECT_TRUE(on_battery(supplies));

    // The change is made behind the link, and the answer flips from true to false: the files are
    // read again at each call and nothing is remembered from the first.
    test::write_file(dir / "devices/AC/online", "1\n");
    EXPECT_FALSE(on_battery(supplies));
}

TEST(OnBattery, AMissingOrUnlistableDirectoryIsNotBattery) {
    test::TempDir dir;
    EXPECT_FALSE(on_battery(dir / "absent"));
    // The path exists but is no directory, so listing it fails; that must give false, not an
    // exception.
    test::write_file(dir / "file", "Battery\n");
    EXPECT_FALSE(on_battery(dir / "file"));
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::platform
