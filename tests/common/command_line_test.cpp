// The programs as a user starts them: the parser over an option table;
// `ambrel` and `ambrel-statusline` answering --help and --version, refusing
// what they do not know, and (ambrel) saying in one line that no display
// could be opened, each time having started nothing; and the first runs of
// `ambrel-statusline` and `collectorctl scan` under umask 022 leaving only
// private files (ambrel's own: tests/app/program/ambrel_test.cpp).
#include "common/command_line.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/version.hpp"
#include "support/local.hpp"
#include "support/testutil.hpp"

namespace ambrel::command_line {
namespace AMBREL_TEST_LOCAL {

namespace fs = std::filesystem;
using Outcome = Parsed::Outcome;

constexpr Option kOptions[] = {
    {"--quiet", "", "say less"},
    {"--name", "NAME", "the name to use"},
    {"--mode", "[PATH]", "run the mode", true},
};
constexpr Program kProgram{"prog", "[OPTION]...", "Does things.", kOptions};

TEST(CommandLineParse, ATableOfLines) {
    struct Case {
        std::vector<std::string> args;
        Outcome outcome;
        std::string given;  // "name=value;..." (Run), or a part of the refusal (Refused)
        size_t rest = 0;
    };
    const Case cases[] = {
        {{}, Outcome::Run, ""},
        {{"--quiet"}, Outcome::Run, "--quiet=;"},
        {{"--name", "x", "--quiet", "--name=y z"}, Outcome::Run, "--name=x;--quiet=;--name=y z;"},
        {{"--name="}, Outcome::Run, "--name=;"},
        {{"--name", "--quiet"}, Outcome::Run, "--name=--quiet;"},  // a value may look like an option
        {{"--mode"}, Outcome::Run, "--mode=;"},
        {{"--mode", "p", "--whatever", "--help"}, Outcome::Run, "--mode=;", 3},  // the mode owns the rest
        {{"--help"}, Outcome::Help, ""},
        {{"-h", "--bogus"}, Outcome::Help, ""},
        {{"--quiet", "--version", "--help"}, Outcome::Version, ""},
        {{"--bogus", "--help"}, Outcome::Refused, "unknown option '--bogus'"},
        {{"--bogus=1"}, Outcome::Refused, "unknown option '--bogus'"},
        {{"-q"}, Outcome::Refused, "unknown option '-q'"},
        {{"-"}, Outcome::Refused, "unexpected argument '-'"},
        {{"file"}, Outcome::Refused, "unexpected argument 'file'"},
        {{"--quiet=1"}, Outcome::Refused, "option '--quiet' takes no value"},
        {{"--name"}, Outcome::Refused, "option '--name' needs a value (NAME)"},
        {{"--quiet", "--mode"}, Outcome::Refused, "option '--mode' must come first"},
        {{"--mode=p"}, Outcome::Refused, "option '--mode' must come first"},
        {{"--Quiet"}, Outcome::Refused, "unknown option '--Quiet'"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const Parsed parsed = parse(kProgram, c.args);
        EXPECT_EQ(parsed.outcome, c.outcome) << parsed.refusal;
        if (c.outcome == Outcome::Refused) {
            EXPECT_NE(parsed.refusal.find(c.given), std::string::npos) << parsed.refusal;
            continue;
        }
        std::string given;
        for (const Given& g : parsed.given) given += std::string(g.name) + "=" + g.value + ";";
        EXPECT_EQ(given, c.given);
        EXPECT_EQ(parsed.rest.size(), c.rest);
    }
    const std::vector<std::string> twice{"--name", "a", "--name", "b"};
    const Parsed parsed = parse(kProgram, twice);
    EXPECT_EQ(parsed.value("--name"), "b");
    EXPECT_TRUE(parsed.has("--name"));
    EXPECT_FALSE(parsed.has("--quiet"));
    EXPECT_EQ(parsed.value("--quiet"), std::nullopt);
}

TEST(CommandLineParse, TheUsageListsEveryOptionOfTheTable) {
    EXPECT_EQ(usage(kProgram),
              "usage: prog [OPTION]...\n"
              "Does things.\n"
              "\n"
              "options:\n"
              "  --quiet        say less\n"
              "  --name NAME    the name to use\n"
              "  --mode [PATH]  run the mode\n"
              "  -h, --help     show this help and exit\n"
              "  --version      show the version and exit\n");
    EXPECT_EQ(version_line(kProgram), "prog " + std::string(kVersion) + "\n");
}

// Named one by one, so that the build makes each before the test runs.
fs::path program_path(std::string_view name) {
    if (name == "ambrel") return test::program("ambrel");
    if (name == "ambrel-statusline") return test::program("ambrel-statusline");
    return test::program("collectorctl");
}

// The programs, run with an environment of their own: a home, a runtime
// directory, no display and no session bus.
class Programs : public ::testing::Test {
protected:
    struct Ran {
        int status = -1;
        std::string out, err;
    };
    Ran run(const std::string& program, const std::vector<std::string>& args, const std::string& input = "") {
        fs::create_directories(dir_ / "home");
        fs::create_directories(dir_ / "run");
        ::chmod((dir_ / "run").c_str(), 0700);
        test::write_file(dir_ / "in", input);
        std::string command =
            "umask 022; env -i PATH=/usr/bin:/bin HOME=" + test::shell_quote((dir_ / "home").string()) +
            " XDG_RUNTIME_DIR=" + test::shell_quote((dir_ / "run").string()) + " " +
            test::shell_quote(program_path(program).string());
        for (const auto& a : args) command += " " + test::shell_quote(a);
        command += " <" + test::shell_quote((dir_ / "in").string()) + " >" +
                   test::shell_quote((dir_ / "out").string()) + " 2>" + test::shell_quote((dir_ / "err").string());
        Ran ran;
        ran.status = test::run(command);
        ran.out = test::read_file(dir_ / "out");
        ran.err = test::read_file(dir_ / "err");
        return ran;
    }
    // What the home holds after a run: nothing, for a run that started nothing.
    std::vector<std::string> home_contents() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir_ / "home")) out.push_back(e.path().string());
        return out;
    }
    fs::path data_dir() const { return dir_ / "home" / ".local" / "share" / "com.quorvel.ambrel"; }
    // Every directory from the data directory down that is not 0700 and
    // every file that is not 0600; counts the files.
    std::vector<std::string> open_to_others(size_t& files) const {
        std::vector<std::string> out;
        const auto check = [&](const fs::path& p) {
            struct stat st {};
            if (::lstat(p.c_str(), &st) != 0) return out.push_back(p.string() + " gone");
            const mode_t wanted = S_ISDIR(st.st_mode) ? 0700 : 0600;
            if (!S_ISDIR(st.st_mode)) ++files;
            if ((st.st_mode & 07777) != wanted || (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)))
                out.push_back(p.string() + " " + std::to_string(st.st_mode & 07777));
        };
        check(data_dir());
        for (const auto& e : fs::recursive_directory_iterator(data_dir())) check(e.path());
        return out;
    }
    test::TempDir dir_;
};

TEST_F(Programs, AnswerHelpAndVersionAndRefuseWhatTheyDoNotKnow) {
    struct Case {
        const char* program;
        std::vector<std::string> args;
        int status;
        std::string out_part;  // empty: no output at all
        std::string err_part;  // empty: nothing on standard error
    };
    const std::string usage_ambrel = "usage: ambrel [OPTION]...\n";
    const std::string usage_statusline = "usage: ambrel-statusline --claude-statusline [PATH]\n";
    const Case cases[] = {
        {"ambrel", {"--help"}, 0, usage_ambrel, ""},
        {"ambrel", {"-h"}, 0, usage_ambrel, ""},
        {"ambrel", {"--minimized", "--help"}, 0, usage_ambrel, ""},
        {"ambrel", {"--version"}, 0, "ambrel " + std::string(kVersion) + "\n", ""},
        {"ambrel", {"--bogus"}, 2, "", "ambrel: unknown option '--bogus'\n" + usage_ambrel},
        {"ambrel", {"--minimized", "extra"}, 2, "", "ambrel: unexpected argument 'extra'\n" + usage_ambrel},
        {"ambrel", {"--minimized=yes"}, 2, "", "ambrel: option '--minimized' takes no value\n"},
        {"ambrel-statusline", {"--help"}, 0, usage_statusline, ""},
        {"ambrel-statusline", {"--version"}, 0, "ambrel-statusline " + std::string(kVersion) + "\n", ""},
        {"ambrel-statusline", {"--bogus"}, 2, "", "ambrel-statusline: unknown option '--bogus'\n" + usage_statusline},
        {"ambrel-statusline", {}, 2, "", "ambrel-statusline: missing option '--claude-statusline'\n"},
    };
    for (const Case& c : cases) {
        std::string line = c.program;
        for (const auto& a : c.args) line += " " + a;
        SCOPED_TRACE(line);
        const Ran ran = run(c.program, c.args);
        EXPECT_EQ(ran.status, c.status) << ran.err;
        EXPECT_TRUE(c.out_part.empty() ? ran.out.empty() : ran.out.starts_with(c.out_part)) << ran.out;
        EXPECT_TRUE(c.err_part.empty() ? ran.err.empty() : ran.err.starts_with(c.err_part)) << ran.err;
        // The usage names every option of the program.
        const std::string& usage_text = c.status == 0 ? ran.out : ran.err;
        if (usage_text.starts_with("usage") || c.status == 2) {
            EXPECT_NE(usage_text.find("--claude-statusline"), std::string::npos) << usage_text;
            EXPECT_NE(usage_text.find("--version"), std::string::npos) << usage_text;
            const bool lists_minimized = usage_text.find("--minimized") != std::string::npos;
            EXPECT_EQ(lists_minimized, std::string(c.program) == "ambrel") << usage_text;
        }
        EXPECT_TRUE(home_contents().empty()) << ::testing::PrintToString(home_contents());
    }
}

// No display: one line that says what to check, exit 1, and nothing made
// (no data directory, no login item).
TEST_F(Programs, AmbrelWithoutADisplaySaysSoInOneLine) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--minimized"}}) {
        const Ran ran = run("ambrel", args);
        EXPECT_EQ(ran.status, 1);
        EXPECT_EQ(ran.err, "ambrel: cannot open the display: is DISPLAY or WAYLAND_DISPLAY set?\n");
        EXPECT_EQ(ran.out, "");
        EXPECT_TRUE(home_contents().empty()) << ::testing::PrintToString(home_contents());
    }
}

// The data directory is missing (a user removed it, or the hook runs before
// the application ever did): each program makes it 0700 and its files 0600
// under the usual umask, and so do later runs.
TEST_F(Programs, FirstRunsUnderUmask022LeaveOnlyPrivateFiles) {
    const std::string status =
        R"({"session_id":"s","model":{"display_name":"Opus"},"rate_limits":{"five_hour":{"used_percentage":12}}})";
    struct Case {
        const char* label;
        const char* program;
        std::vector<std::string> args;
        std::string input;
        std::vector<std::string> made;  // files that must be there afterwards
    };
    const Case cases[] = {
        {"status line",
         "ambrel-statusline",
         {"--claude-statusline", (data_dir() / "claude-statusline.json").string()},
         status,
         {"claude-rate-limits.json"}},
        {"scan", "collectorctl", {"scan"}, "", {"collector.sqlite"}},
        {"scan --data-dir", "collectorctl", {"scan", "--data-dir", data_dir().string()}, "", {"collector.sqlite"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(dir_ / "home");
        for (int run_index = 0; run_index < 2; ++run_index) {
            const Ran ran = run(c.program, c.args, c.input);
            EXPECT_EQ(ran.status, 0) << ran.err;
            for (const auto& name : c.made) EXPECT_TRUE(fs::exists(data_dir() / name)) << name;
            size_t files = 0;
            const auto wrong = open_to_others(files);
            EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
            EXPECT_GE(files, c.made.size());
        }
    }
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::command_line
