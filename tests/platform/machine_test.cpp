/*
 * Feeds env-style text and temporary files to the lookups of platform/machine.hpp and compares
 * what they return with literal values. The parser is tried on strings first. The tests for the
 * computer name and the system version then write such text into a temporary directory and call
 * the function again after each change. The steps inside a test must keep their order, since each
 * expectation rests on the files the steps before it left.
 */
#include "platform/machine.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/local.hpp"
#include "support/testutil.hpp"

namespace ambrel::platform {
namespace AMBREL_TEST_LOCAL {

std::string host_name() {
    // gethostname need not end a name it had to cut, so it is given one byte less than the array
    // and the zeroed last byte ends the string in any case.
    char name[256] = {};
    EXPECT_EQ(::gethostname(name, sizeof(name) - 1), 0);
    return name;
}

TEST(EnvFile, ValuesBareQuotedAndEscaped) {
    struct Case {
        std::string_view text;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"VERSION_ID=12\n", "12"},
        {"VERSION_ID=\"12\"", "12"},
        {"VERSION_ID='12.1'\n", "12.1"},
        {"  VERSION_ID=12  \r\n", "12"},
        {"VERSION_ID=\"a \\\"b\\\" \\\\ \\$c \\n\"", "a \"b\" \\ $c \\n"},
        {"VERSION_ID='it''s'", std::nullopt},  // a quote inside the quotes
        {"VERSION_ID=\"12", std::nullopt},     // never closed
        {"VERSION_ID=", ""},
        {"# VERSION_ID=11\nNAME=Debian", std::nullopt},
        {"VERSION_ID=11\nVERSION_ID=12", "12"},  // the last one
        {"VERSION_IDX=1\nXVERSION_ID=2", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(env_file_value(c.text, "VERSION_ID"), c.value) << c.text;
}

TEST(Machine, TheComputerNameIsThePrettyNameElseTheHostName) {
    test::TempDir dir;
    const auto info = dir / "machine-info";
    EXPECT_EQ(computer_name(info), host_name());  // no file

    test::write_file(info, "CHASSIS=laptop\nPRETTY_HOSTNAME=\"Ada's laptop\"\n");
    EXPECT_EQ(computer_name(info), "Ada's laptop");
    test::write_file(info, "PRETTY_HOSTNAME=\"  \"\n");
    EXPECT_EQ(computer_name(info), host_name());  // only blanks
    test::write_file(info, "PRETTY_HOSTNAME='broken\n");
    EXPECT_EQ(computer_name(info), host_name());

    // A link is followed, as /etc/machine-info may be one.
    test::write_file(dir / "real", "PRETTY_HOSTNAME=Linked\n");
    // The name must be free first, as creating a link fails where a file already is.
    std::filesystem::remove(info);
    std::filesystem::create_symlink(dir / "real", info);
    EXPECT_EQ(computer_name(info), "Linked");
}

TEST(Machine, TheSystemVersionFromOsRelease) {
    test::TempDir dir;
    const auto etc = dir / "etc-os-release", lib = dir / "lib-os-release";
    EXPECT_EQ(os_version({etc, lib}), std::nullopt);
    test::write_file(lib, "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
    EXPECT_EQ(os_version({etc, lib}), "12");  // the second file stands in for a missing first
    std::filesystem::create_symlink(lib, etc);
    EXPECT_EQ(os_version({etc, lib}), "12");
    // This removes the link and not its target, so the lib file still says 12. The next check
    // expects nothing all the same: once the first file exists, the second is not asked, even for
    // a value the first lacks.
    std::filesystem::remove(etc);
    test::write_file(etc, "NAME=Debian\nPRETTY_NAME=\"Debian GNU/Linux trixie/sid\"\n");
    EXPECT_EQ(os_version({etc, lib}), std::nullopt);  // a rolling release names none

    EXPECT_EQ(os_name(), "linux");
    EXPECT_FALSE(arch_name().empty());
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::platform
