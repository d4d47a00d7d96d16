// The Claude Code status-line hook over real files: install, re-point and
// removal in a settings file of a temporary Claude Code home, the backup and
// the saved status line, the start-up refresh, and the commands.
#include "app/insights/claude_hook.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "app/insights/statusline.hpp"
#include "common/file.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "support/local.hpp"
#include "support/testutil.hpp"

namespace ambrel::claude_hook {
namespace AMBREL_TEST_LOCAL {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

const fs::path kProgram = "/opt/ambrel/ambrel-statusline";

class HookTest : public ::testing::Test {
protected:
    fs::path settings() const { return dir_ / "claude" / "settings.json"; }
    fs::path data() const { return dir_ / "data"; }
    std::string line(const std::optional<Json>& previous, const fs::path& program = kProgram) const {
        return command_line(program, data(), previous);
    }
    Json stored() const { return Json::parse(read_file(settings())); }
    Json saved() const { return Json::parse(read_file(data() / kSavedFile)); }
    ino_t inode(const fs::path& p) const {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return st.st_ino;
    }
    mode_t mode(const fs::path& p) const {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    void install_ok(const fs::path& program = kProgram) {
        const Status done = install(settings(), data(), program);
        ASSERT_TRUE(done.ok()) << done.error().message;
    }
    void remove_ok() {
        const auto done = remove(settings(), data());
        ASSERT_TRUE(done.ok()) << done.error().message;
    }

    test::TempDir dir_;
};

TEST_F(HookTest, CommandLineQuotesEachPathAsOneShellWord) {
    EXPECT_EQ(shell_quote("plain"), "'plain'");
    EXPECT_EQ(shell_quote("It's"), "'It'\\''s'");
    EXPECT_EQ(command_line("/Apps/It's.app/run", "/data", std::nullopt),
              "[ -x '/Apps/It'\\''s.app/run' ] && exec '/Apps/It'\\''s.app/run' --claude-statusline "
              "'/data/claude-statusline.json' || true");
    // A byte that is no UTF-8 is made by the shell: the command stays text.
    EXPECT_EQ(command_line(std::string("/a\xff/run"), "/d", std::nullopt),
              "[ -x '/a'\"$(printf '\\377')\"'/run' ] && exec '/a'\"$(printf '\\377')\"'/run' "
              "--claude-statusline '/d/claude-statusline.json' || true");
    // The user's previous command, for when the program is gone.
    EXPECT_EQ(command_line("/p", "/d", Json::parse(R"({"type":"command","command":"echo 'hi'","padding":0})")),
              "[ -x '/p' ] && exec '/p' --claude-statusline '/d/claude-statusline.json' || "
              "exec sh -c 'echo '\\''hi'\\'''");
    EXPECT_EQ(shell_quote("caf\xc3\xa9 \xc3"), "'caf\xc3\xa9 '\"$(printf '\\303')\"''");

    // The shell runs the program with exactly two arguments.
    const fs::path program = dir_ / "It's a $dir" / "run";
    write_file(program, "#!/bin/sh\nprintf '%s|' \"$@\"\n");
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    const fs::path odd_data = dir_ / "da'ta";
    EXPECT_EQ(test::run_output(command_line(program, odd_data, std::nullopt)),
              "--claude-statusline|" + (odd_data / kSavedFile).string() + "|");
}

TEST_F(HookTest, PathsThatAreNoUtf8AreNamedByTheirOwnBytes) {
    // A lone byte, a sequence cut short, a quote and a surrogate's encoding.
    const fs::path odd_data = dir_ / std::string("d\xff'a\xc3 \xed\xa0\x80");
    const fs::path program = dir_ / std::string("b\xe9n") / "run";
    write_file(program, "#!/bin/sh\nprintf '%s|' \"$@\"\n");
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    write_file(settings(), R"({"statusLine": {"type": "command", "command": "echo mine"}})");

    const Status done = install(settings(), odd_data, program);
    ASSERT_TRUE(done.ok()) << done.error().message;
    const std::string written = read_file(settings());
    EXPECT_TRUE(text::valid_utf8(written));
    const Json hook = stored()["statusLine"];
    ASSERT_TRUE(is_hook_command(hook)) << written;
    // The shell gives the program the data directory's own file, where the
    // user's status line was saved.
    const std::string command = hook["command"].get<std::string>();
    for (const char* shell : {"sh", "bash"}) {
        EXPECT_EQ(test::run_output(std::string(shell) + " -c " + test::shell_quote(command)),
                  "--claude-statusline|" + (odd_data / kSavedFile).string() + "|")
            << shell;
    }
    const auto previous = statusline::read_previous(odd_data / kSavedFile);
    ASSERT_TRUE(previous);
    EXPECT_EQ((*previous)["command"], "echo mine");
}

// What Claude Code sees of a status-line command: it runs it with sh -c,
// the status JSON on standard input.
struct Drawn {
    int exit_status = -1;
    std::string output;
    std::string errors;
};
Drawn draw(const std::string& command, const fs::path& errors_file) {
    process::Invocation invocation;
    invocation.program = "/bin/sh";
    invocation.arguments = {"-c", "sh -c \"$1\" 2>\"$2\"", "sh", command, errors_file.native()};
    invocation.environment = process::inherited_environment({}, {});
    invocation.input = R"({"model":{"display_name":"Opus"},"rate_limits":{"five_hour":{"used_percentage":12}}})";
    auto finished = process::run(invocation, process::Clock::now() + std::chrono::minutes(1));
    EXPECT_TRUE(finished.ok());
    if (!finished.ok()) return {};
    EXPECT_EQ(finished->ending, process::Ending::Exited);
    return {finished->exit_status, finished->output, read_file(errors_file)};
}

// However the program goes (a package removed, a prefix's files deleted, a
// build tree deleted), the hook's command then draws the user's own status
// line, or none, with no error: the same as the program drew while there.
TEST_F(HookTest, OnceTheProgramIsGoneTheHookDrawsTheUsersOwnLine) {
    struct Case {
        const char* name;
        std::optional<std::string> status_line;  // the user's entry before the install; none: no entry
        std::string expected;
    };
    const Case cases[] = {
        {"a command", R"({"type":"command","command":"printf 'my line'","padding":0})", "my line"},
        {"a command reading the status JSON", R"({"type":"command","command":"head -c 9"})", R"({"model":)"},
        {"quotes and expansions", R"({"type":"command","command":"printf '%s' \"it's $((1+1))\" # done"})", "it's 2"},
        {"a command cut at a NUL", R"({"type":"command","command":"printf cut\u0000 rest"})", "cut"},
        {"no status line", std::nullopt, ""},
        {"a null one", "null", ""},
        {"a text, not a command object", R"("printf text")", ""},
        {"an object without a command", R"({"type":"static","text":"x"})", ""},
    };
    // A program and a data directory whose paths take quoting.
    const fs::path bin = dir_ / "pro gram's \"bin\" $HOME";
    const fs::path program = bin / kStatuslineProgram;
    const fs::path odd_data = dir_ / "da'ta dir";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(bin);
        fs::remove_all(odd_data);
        fs::create_directories(bin);
        fs::copy_file(test::program("ambrel-statusline"), program);
        write_file(settings(), c.status_line ? R"({"statusLine":)" + *c.status_line + "}" : "{}");
        const Status done = install(settings(), odd_data, program);
        ASSERT_TRUE(done.ok()) << done.error().message;
        const std::string command = stored()["statusLine"]["command"].get<std::string>();

        const Drawn present = draw(command, dir_ / "errors");
        EXPECT_EQ(present.exit_status, 0);
        EXPECT_EQ(present.errors, "");
        EXPECT_TRUE(fs::exists(odd_data / statusline::kReadingsFile)) << "the program ran";
        if (!c.expected.empty()) EXPECT_EQ(present.output, c.expected);
        else EXPECT_EQ(present.output, "Opus · 5h 12%");  // its own line

        fs::remove_all(bin);
        const Drawn gone = draw(command, dir_ / "errors");
        EXPECT_EQ(gone.exit_status, 0);
        EXPECT_EQ(gone.output, c.expected);
        EXPECT_EQ(gone.errors, "");
    }
}

TEST_F(HookTest, WhatCountsAsOurHook) {
    EXPECT_TRUE(is_hook_command(Json::parse(R"({"type":"command","command":"x --claude-statusline y"})")));
    EXPECT_TRUE(is_hook_command(Json::parse(R"({"command":"--claude-statusline"})")));
    EXPECT_FALSE(is_hook_command(Json::parse(R"({"type":"command","command":"my-line.sh"})")));
    EXPECT_FALSE(is_hook_command(Json::parse(R"({"type":"command","command":["--claude-statusline"]})")));
    EXPECT_FALSE(is_hook_command(Json::parse(R"("x --claude-statusline")")));
    EXPECT_FALSE(is_hook_command(Json::parse("null")));
}

TEST_F(HookTest, WithoutASettingsFileInstallCreatesOneAndRemovalLeavesAnEmptyObject) {
    install_ok();
    EXPECT_EQ(read_file(settings()), "{\n  \"statusLine\": {\n    \"type\": \"command\",\n    \"command\": " +
                                         Json(line(std::nullopt)).dump() + "\n  }\n}\n");
    EXPECT_FALSE(fs::exists(data() / kBackupFile));
    EXPECT_EQ(read_file(data() / kSavedFile), R"({"previous":null})");
    EXPECT_TRUE(hook_installed(settings()));
    EXPECT_EQ(hook_state(settings()), R"({"detected":true,"on":true})");

    remove_ok();
    EXPECT_EQ(read_file(settings()), "{}\n");
    EXPECT_EQ(hook_state(settings()), R"({"detected":true,"on":false})");
    EXPECT_EQ(hook_state(std::nullopt), R"({"detected":false,"on":false})");
}

TEST_F(HookTest, AForeignStatusLineIsBackedUpSavedAndPutBackInItsPlace) {
    const std::string original =
        R"({"model":"opus","statusLine":{"type":"command","command":"~/line.sh","padding":2},"env":{"KEY":"v"}})";
    write_file(settings(), original);
    install_ok();
    EXPECT_EQ(read_file(data() / kBackupFile), original);
    EXPECT_EQ(saved(), Json::parse(R"({"previous":{"type":"command","command":"~/line.sh","padding":2}})"));
    const Json installed = stored();
    EXPECT_EQ(installed.dump(),
              Json::parse(R"({"model":"opus","statusLine":{"type":"command","command":)" +
                          Json(line(saved()["previous"])).dump() + R"(,"padding":2},"env":{"KEY":"v"}})")
                  .dump());

    remove_ok();
    EXPECT_EQ(stored().dump(), Json::parse(original).dump());  // same members, same order
    EXPECT_FALSE(hook_installed(settings()));
}

TEST_F(HookTest, AStringStatusLineIsReplacedByAnObjectAndRestored) {
    write_file(settings(), R"({"statusLine":"echo hi","z":1})");
    install_ok();
    EXPECT_EQ(saved(), Json::parse(R"({"previous":"echo hi"})"));
    EXPECT_EQ(stored()["statusLine"].dump(),
              Json::parse(R"({"type":"command","command":)" + Json(line(Json("echo hi"))).dump() + "}").dump());
    remove_ok();
    EXPECT_EQ(stored().dump(), R"({"statusLine":"echo hi","z":1})");
}

TEST_F(HookTest, AFileThatIsNoJsonObjectIsNeverWritten) {
    for (const std::string bad : {"", "not json", "[1,2]", "null", "{\"a\":", "{\"a\":\"\xff\"}"}) {
        SCOPED_TRACE(bad);
        write_file(settings(), bad);
        const Status installed = install(settings(), data(), kProgram);
        ASSERT_FALSE(installed.ok());
        EXPECT_EQ(installed.error().message, kNotJson);
        const auto removed = remove(settings(), data());
        ASSERT_FALSE(removed.ok());
        EXPECT_EQ(removed.error().message, kNotJson);
        EXPECT_EQ(read_file(settings()), bad);
        EXPECT_FALSE(hook_installed(settings()));
        EXPECT_EQ(hook_state(settings()), R"({"detected":true,"on":false})");
    }
    EXPECT_FALSE(fs::exists(data()));
}

TEST_F(HookTest, InstallingTwiceWritesNothingTheSecondTime) {
    write_file(settings(), R"({"statusLine":{"type":"command","command":"mine"}})");
    install_ok();
    const ino_t first = inode(settings());
    const std::string backup = read_file(data() / kBackupFile);
    install_ok();
    EXPECT_EQ(inode(settings()), first);
    EXPECT_EQ(read_file(data() / kBackupFile), backup);
    EXPECT_EQ(saved(), Json::parse(R"({"previous":{"type":"command","command":"mine"}})"));
}

TEST_F(HookTest, AMovedProgramIsRePointedInPlaceWithoutANewBackup) {
    write_file(settings(), R"({"statusLine":{"type":"command","command":"mine"},"b":true})");
    install_ok();
    const std::string backup = read_file(data() / kBackupFile);
    // The user added a member to our entry meanwhile; "type" was lost.
    Json edited = stored();
    edited["statusLine"].erase("type");
    edited["statusLine"]["padding"] = 1;
    write_file(settings(), edited.dump());

    install_ok("/elsewhere/ambrel-statusline");
    const Json entry = stored()["statusLine"];
    EXPECT_EQ(entry.dump(),
              Json::parse(R"({"command":)" + Json(line(saved()["previous"], "/elsewhere/ambrel-statusline")).dump() +
                          R"(,"padding":1,"type":"command"})")
                  .dump());
    EXPECT_EQ(read_file(data() / kBackupFile), backup);
    EXPECT_EQ(saved(), Json::parse(R"({"previous":{"type":"command","command":"mine"}})"));
}

TEST_F(HookTest, ALinkedSettingsFileStaysALinkAndItsTargetIsReplaced) {
    const fs::path real = dir_ / "dotfiles" / "claude-settings.json";
    write_file(real, R"({"theme":"dark"})");
    fs::create_directories(settings().parent_path());
    fs::create_symlink(real, settings());
    install_ok();
    EXPECT_TRUE(fs::is_symlink(settings()));
    EXPECT_EQ(read_file(data() / kBackupFile), R"({"theme":"dark"})");
    EXPECT_TRUE(Json::parse(read_file(real)).contains("statusLine"));
    remove_ok();
    EXPECT_TRUE(fs::is_symlink(settings()));
    EXPECT_EQ(read_file(real), "{\n  \"theme\": \"dark\"\n}\n");
}

// Claude Code's settings can hold API keys ("env"): neither the rewritten
// file nor the backup may become readable by others.
TEST_F(HookTest, TheSettingsFilesModeIsKeptAndTheBackupIsAsPrivate) {
    write_file(settings(), R"({"env":{"ANTHROPIC_API_KEY":"secret"}})");
    ASSERT_EQ(::chmod(settings().c_str(), 0600), 0);
    install_ok();
    EXPECT_EQ(mode(settings()), 0600u);
    EXPECT_EQ(mode(data() / kBackupFile), 0600u);
    remove_ok();
    EXPECT_EQ(mode(settings()), 0600u);
}

// Every file the hook keeps in the data directory is the user's alone,
// whatever the settings file's own mode and the umask.
TEST_F(HookTest, TheBackupAndTheSavedEntryArePrivateWhateverTheSettingsMode) {
    write_file(settings(), R"({"statusLine":{"type":"command","command":"mine"}})");
    ASSERT_EQ(::chmod(settings().c_str(), 0644), 0);
    const mode_t old_mask = ::umask(022);
    install_ok();
    ::umask(old_mask);
    EXPECT_EQ(mode(settings()), 0644u);  // the settings keep theirs
    EXPECT_EQ(mode(data() / kBackupFile), 0600u);
    EXPECT_EQ(mode(data() / kSavedFile), 0600u);
}

// A settings file its owner made read-only is left exactly as it is, by the
// install (before any backup is written), the re-pointing and the removal.
TEST_F(HookTest, ASettingsFileWithoutItsOwnersWriteBitIsNotReplaced) {
    struct Case {
        std::string text;
        std::function<Status(const fs::path& settings, const fs::path& data)> act;
    } cases[] = {
        {R"({"theme":"dark"})", [](const fs::path& f, const fs::path& d) { return install(f, d, kProgram); }},
        {R"({"statusLine":{"type":"command","command":"old --claude-statusline x"}})",
         [](const fs::path& f, const fs::path& d) { return install(f, d, kProgram); }},
        {R"({"statusLine":{"type":"command","command":"old --claude-statusline x"}})",
         [](const fs::path& f, const fs::path& d) -> Status {
             auto removed = remove(f, d);
             if (!removed.ok()) return std::move(removed).error();
             return ok_status();
         }},
    };
    for (const Case& c : cases) {
        fs::remove_all(data());
        write_file(settings(), c.text);
        ASSERT_EQ(::chmod(settings().c_str(), 0444), 0);
        const ino_t before = inode(settings());
        const Status done = c.act(settings(), data());
        ASSERT_FALSE(done.ok()) << c.text;
        EXPECT_EQ(done.error().message, kCantSave);
        EXPECT_EQ(inode(settings()), before) << c.text;
        EXPECT_EQ(read_file(settings()), c.text);
        EXPECT_EQ(mode(settings()), 0444u);
        EXPECT_FALSE(fs::exists(data() / kBackupFile));
        ASSERT_EQ(::chmod(settings().c_str(), 0644), 0);
    }
}

// A small file nested far deeper than any settings is not read, so it is
// never rewritten (pretty-printed, it would grow with the square of its
// depth); at the limit it is still read.
TEST_F(HookTest, SettingsNestedBeyondTheLimitAreUnreadableAndLeftAlone) {
    const std::string deep = "{\"x\":" + test::repeat("[", 20'000) + test::repeat("]", 20'000) + "}";
    write_file(settings(), deep);
    const ino_t before = inode(settings());
    const Status done = install(settings(), data(), kProgram);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().message, kCantRead);
    EXPECT_EQ(inode(settings()), before);
    EXPECT_EQ(read_file(settings()).size(), deep.size());
    EXPECT_FALSE(hook_installed(settings()));

    // The object itself is one level: 63 more still read.
    const std::string at_limit = "{\"x\":" + test::repeat("[", 63) + test::repeat("]", 63) + "}";
    write_file(settings(), at_limit);
    install_ok();
    EXPECT_TRUE(hook_installed(settings()));
}

// The hook as earlier versions wrote it, the program alone, is still ours:
// the next start re-points it to the command that falls back on the user's
// line, and removal still puts that line back exactly.
TEST_F(HookTest, AHookOfTheEarlierFormIsOursAndRePointed) {
    const std::string user = R"({"type":"command","command":"~/bin/line.sh","padding":1})";
    write_file(data() / kSavedFile, R"({"previous":)" + user + "}");
    const std::string earlier =
        Json("'/usr/bin/ambrel-statusline' --claude-statusline '" + (data() / kSavedFile).string() + "'").dump();
    const std::string before =
        R"({"theme":"dark","statusLine":{"type":"command","command":)" + earlier + R"(,"padding":1},"z":[]})";
    write_file(settings(), before);
    EXPECT_TRUE(hook_installed(settings()));

    refresh(data(), settings(), kProgram);
    EXPECT_EQ(stored().dump(), Json::parse(R"({"theme":"dark","statusLine":{"type":"command","command":)" +
                                           Json(line(Json::parse(user))).dump() + R"(,"padding":1},"z":[]})")
                                   .dump());
    EXPECT_EQ(read_file(data() / kSavedFile), R"({"previous":)" + user + "}");  // not rewritten

    const auto removed = remove(settings(), data());
    ASSERT_TRUE(removed.ok()) << removed.error().message;
    EXPECT_EQ(*removed, Removal::Restored);
    EXPECT_EQ(stored().dump(), Json::parse(R"({"theme":"dark","statusLine":)" + user + R"(,"z":[]})").dump());
}

// A saved entry that exists but can't be read is no "nothing was saved":
// the removal fails and the settings keep the hook, whose command still
// names the user's line; re-pointing fails the same way.
TEST_F(HookTest, AnUnreadableSavedEntryStopsTheRemovalAndTheRePointing) {
    write_file(settings(), R"({"statusLine":{"type":"command","command":"mine"}})");
    install_ok();
    const std::string installed = read_file(settings());
    fs::remove(data() / kSavedFile);
    fs::create_directories(data() / kSavedFile);  // a directory where the file belongs
    const auto removed = remove(settings(), data());
    EXPECT_FALSE(removed.ok());
    const Status repointed = install(settings(), data(), "/elsewhere/ambrel-statusline");
    EXPECT_FALSE(repointed.ok());
    EXPECT_EQ(read_file(settings()), installed);
}

// `ambrel --remove-claude-hook`'s work: what it did, in one line; there
// being nothing to restore is no failure.
TEST_F(HookTest, TheRemoveOptionSaysWhatItDid) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // settings before the install; none: no install
        std::string after;                  // settings after the option
        std::string said;
    };
    const std::string file = settings().string();
    const Case cases[] = {
        {"restored", R"({"statusLine":{"type":"command","command":"mine","padding":2},"a":1})",
         R"({"statusLine":{"type":"command","command":"mine","padding":2},"a":1})",
         "Claude Code's status line is your own again (" + file + ")."},
        {"none before", R"({"a":1})", R"({"a":1})",
         "Quorvel Ambrel's status line is removed from " + file + " (you had none before)."},
        {"not ours", std::nullopt, R"({"statusLine":"mine"})",
         "Claude Code's status line isn't Quorvel Ambrel's (" + file + "): nothing to do."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_.path());
        if (c.before) {
            write_file(settings(), *c.before);
            install_ok();
        } else {
            write_file(settings(), c.after);
        }
        const auto said = remove_for_option(data(), settings());
        ASSERT_TRUE(said.ok()) << said.error().message;
        EXPECT_EQ(*said, c.said);
        EXPECT_EQ(stored().dump(), Json::parse(c.after).dump());
    }
    const auto not_set_up = remove_for_option(data(), std::nullopt);
    ASSERT_TRUE(not_set_up.ok());
    EXPECT_EQ(*not_set_up, "Claude Code isn't set up on this computer: there is no status line to restore.");
    write_file(settings(), "{");
    const auto invalid = remove_for_option(data(), settings());
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error().message, kNotJson);
}

TEST_F(HookTest, RemovingLeavesAForeignEntryAlone) {
    write_file(settings(), R"({"statusLine":{"type":"command","command":"mine"}})");
    const ino_t before = inode(settings());
    remove_ok();
    EXPECT_EQ(inode(settings()), before);
    EXPECT_FALSE(fs::exists(data()));
}

TEST_F(HookTest, AnUnusableSavedEntryMakesRemovalDeleteTheEntry) {
    for (const std::string saved_text : {"not json", "{}", R"({"previous":null})", "[1]"}) {
        SCOPED_TRACE(saved_text);
        write_file(settings(), R"({"a":1})");
        fs::remove_all(data());
        install_ok();
        write_file(data() / kSavedFile, saved_text);
        remove_ok();
        EXPECT_EQ(stored().dump(), R"({"a":1})");
    }
}

TEST_F(HookTest, AnUnreadableSettingsPathIsReportedAndNothingIsTouched) {
    fs::create_directories(settings());  // a directory where the file belongs
    const Status done = install(settings(), data(), kProgram);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().message, kCantRead);
    EXPECT_FALSE(fs::exists(data()));
}

TEST_F(HookTest, TheStartUpRefresh) {
    struct Case {
        const char* name;
        std::optional<std::string> settings;  // none: no file
        bool saved_exists;                    // claude-statusline.json from an earlier install
        bool installed_after;
    };
    const std::string ours = R"({"statusLine":{"type":"command","command":"'/old/ambrel' --claude-statusline 'x'"}})";
    const Case cases[] = {
        {"first start, no settings file", std::nullopt, false, true},
        {"first start over a foreign line", R"({"statusLine":"mine"})", false, true},
        {"on: re-pointed", ours, true, true},
        {"turned off", R"({"statusLine":"mine"})", true, false},
        {"turned off, no entry", R"({})", true, false},
        {"invalid settings", "{", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_.path());
        fs::create_directories(dir_.path());
        if (c.settings) write_file(settings(), *c.settings);
        if (c.saved_exists) write_file(data() / kSavedFile, R"({"previous":"mine"})");
        refresh(data(), settings(), kProgram);
        EXPECT_EQ(hook_installed(settings()), c.installed_after);
        if (c.installed_after) {
            // No previous command: the saved "mine" is no command object.
            EXPECT_EQ(stored()["statusLine"]["command"], line(std::nullopt));
        } else if (c.settings) {
            EXPECT_EQ(read_file(settings()), *c.settings);
        }
    }
    // Claude Code not found: nothing at all.
    fs::remove_all(dir_.path());
    refresh(data(), std::nullopt, kProgram);
    EXPECT_FALSE(fs::exists(dir_.path()));
}

TEST_F(HookTest, TheHookRunsTheStatusLineProgramBesideTheRunningOne) {
    write_file(dir_ / "bin" / "ambrel-statusline", "");
    EXPECT_EQ(*hook_program(dir_ / "bin" / "ambrel"), dir_ / "bin" / "ambrel-statusline");
    EXPECT_EQ(*hook_program(dir_ / "bin" / "collectorctl"), dir_ / "bin" / "ambrel-statusline");
    EXPECT_EQ(*hook_program(dir_ / "other" / "ambrel"), dir_ / "other" / "ambrel");
    const auto missing = hook_program(dir_ / "other" / "collectorctl");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);

    // From an AppImage (the executable inside its mount, APPDIR): the
    // image, not a file in its temporary mount.
    const fs::path self = fs::canonical("/proc/self/exe");
    ::setenv("APPIMAGE", "/opt/apps/Quorvel_Ambrel.AppImage", 1);
    ::setenv("APPDIR", self.parent_path().c_str(), 1);
    const auto image = hook_program();
    // Another AppImage's variables, inherited from an editor's terminal:
    // not ours, so the hook names our own program.
    ::setenv("APPIMAGE", "/opt/apps/Editor.AppImage", 1);
    ::setenv("APPDIR", "/tmp/.mount_EditorAb", 1);
    const auto leaked = hook_program();
    ::unsetenv("APPIMAGE");
    ::unsetenv("APPDIR");
    ASSERT_TRUE(image.ok());
    EXPECT_EQ(*image, fs::path("/opt/apps/Quorvel_Ambrel.AppImage"));
    const auto own = hook_program();
    ASSERT_TRUE(own.ok());
    EXPECT_NE(*own, fs::path("/opt/apps/Quorvel_Ambrel.AppImage"));
    ASSERT_TRUE(leaked.ok());
    EXPECT_EQ(*leaked, *own);
}

// Install, removal and the refresh of one process take turns: the file is
// valid JSON after each, and the saved entry is the user's, never ours.
TEST_F(HookTest, ConcurrentChangesTakeTurns) {
    write_file(settings(), R"({"statusLine":{"type":"command","command":"mine"},"keep":1})");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 25; ++i) {
                if (t % 2 == 0) {
                    EXPECT_TRUE(install(settings(), data(), kProgram).ok());
                } else {
                    EXPECT_TRUE(remove(settings(), data()).ok());
                    refresh(data(), settings(), kProgram);
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const Json last = stored();
    EXPECT_EQ(last["keep"], 1);
    EXPECT_EQ(saved(), Json::parse(R"({"previous":{"type":"command","command":"mine"}})"));
    remove_ok();
    EXPECT_EQ(stored().dump(), R"({"statusLine":{"type":"command","command":"mine"},"keep":1})");
}

// The commands find Claude Code through the environment, like the program.
class HookCommandTest : public HookTest {
protected:
    HookCommandTest() {
        ::setenv("HOME", (dir_ / "home").c_str(), 1);
        ::unsetenv("CLAUDE_CONFIG_DIR");
        ::unsetenv("XDG_CONFIG_HOME");
    }
    Result<std::string> call(const char* name, std::string_view args_json) {
        auto args = args::Args::parse(name, args_json);
        EXPECT_TRUE(args.ok());
        return std::string_view(name) == "claude_hook" ? claude_hook_command(data(), *args)
                                                       : set_claude_hook_command(data(), *args);
    }
};

TEST_F(HookCommandTest, WithoutClaudeCodeTheCommandsSaySo) {
    EXPECT_EQ(*call("claude_hook", ""), R"({"detected":false,"on":false})");
    for (const char* enabled : {R"({"enabled":true})", R"({"enabled":false})"}) {
        const auto answer = call("set_claude_hook", enabled);
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error().message, kNotSetUp);
    }
    const auto refused = call("set_claude_hook", R"({"enabled":"yes"})");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::Invalid);
}

TEST_F(HookCommandTest, TheCommandsTurnTheHookOnAndOff) {
    fs::create_directories(dir_ / "home" / ".claude" / "projects");
    const fs::path file = dir_ / "home" / ".claude" / "settings.json";
    write_file(file, R"({"statusLine":"mine"})");
    EXPECT_EQ(*call("claude_hook", ""), R"({"detected":true,"on":false})");
    const auto on = call("set_claude_hook", R"({"enabled":true})");
    ASSERT_TRUE(on.ok()) << on.error().message;
    EXPECT_EQ(*on, R"({"detected":true,"on":true})");
    // The test program sits in the build directory beside ambrel-statusline.
    EXPECT_EQ(Json::parse(read_file(file))["statusLine"]["command"],
              command_line(test::program("ambrel-statusline"), data(), Json("mine")));
    EXPECT_EQ(*call("set_claude_hook", R"({"enabled":false})"), R"({"detected":true,"on":false})");
    EXPECT_EQ(read_file(file), "{\n  \"statusLine\": \"mine\"\n}\n");
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::claude_hook
