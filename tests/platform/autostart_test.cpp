/*
 * Checks the desktop entry that starts the program at login: its exact text, its life on disk and
 * the folder it belongs in. LoginItem pairs an entry path with a program path, and the file is the
 * only state, so the tests write or read it directly between calls. Most tests work on explicit
 * paths in a temporary folder. The last one lets LoginItem find its paths from the environment,
 * which EnvVar changes and puts back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/autostart.hpp"
#include "support/local.hpp"
#include "support/testutil.hpp"

namespace ambrel::platform {
namespace AMBREL_TEST_LOCAL {

namespace fs = std::filesystem;

// Sets (or with null unsets) an environment variable for one scope.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name) {
        // The old value is copied at once, because the setenv below may invalidate the pointer
        // that getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    // Objects in nested scopes are destroyed in reverse order, so each puts back exactly what it
    // found.
    ~EnvVar() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
    // A copy would restore the variable a second time, possibly after someone else had changed it.
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    // Only the pointer is kept, so the name must outlive this object; the tests pass literals.
    const char* name_;
    // Empty when the variable was unset, which is not the same as set to an empty string.
    std::optional<std::string> old_;
};

// Returns the Exec line without its newline. Searching for the newline before the key skips
// "Exec=" inside other lines, so the text needs an Exec line after its first. In "A\nExec=x\n" the
// match is at 1 and the next newline at 8, so 6 characters from 2 give "Exec=x".
std::string exec_line(const std::string& text) {
    const size_t at = text.find("\nExec=");
    return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

TEST(LoginItem, EntryStartsTheProgramMinimized) {
    auto text = LoginItem::entry_text("/usr/bin/ambrel");
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text,
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Version=1.0\n"
              "Name=Quorvel Ambrel\n"
              "Exec=\"/usr/bin/ambrel\" --minimized\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
}

// The order of the two escaping steps matters. A program named a\b first becomes a\\b inside the
// quotes, then a\\\\b in the file. Spaces and UTF-8 bytes need only the quotes and pass unchanged.
TEST(LoginItem, ExecQuotesWhatTheDesktopWouldReadOtherwise) {
    struct Case {
        std::string program;
        std::string exec;
    };
    // Inside quotes " ` $ \ take a backslash; the value's own escaping then
    // doubles every backslash, and "%" doubles for the field codes.
    const Case cases[] = {
        {"/opt/My Apps/ambrel", R"(Exec="/opt/My Apps/ambrel" --minimized)"},
        {"/opt/a\"b", R"(Exec="/opt/a\\"b" --minimized)"},
        {"/opt/$HOME/`x`", R"(Exec="/opt/\\$HOME/\\`x\\`" --minimized)"},
        {"/opt/a\\b", R"(Exec="/opt/a\\\\b" --minimized)"},
        {"/opt/100%/%f", R"(Exec="/opt/100%%/%%f" --minimized)"},
        {"/opt/caf\xC3\xA9/ambrel", "Exec=\"/opt/caf\xC3\xA9/ambrel\" --minimized"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        auto text = LoginItem::entry_text(c.program);
        ASSERT_TRUE(text.ok());
        EXPECT_EQ(exec_line(*text), c.exec);
    }
    // An entry is read line by line, so a line break in the path would end the Exec value early.
    // Such a path is refused, not escaped.
    for (const char* program : {"/opt/a\nb", "/opt/a\rb"}) {
        auto text = LoginItem::entry_text(program);
        ASSERT_FALSE(text.ok());
        EXPECT_EQ(text.error().kind, ErrorKind::Invalid);
    }
}

TEST(LoginItem, EnableDisableQuery) {
    test::TempDir dir;
    // Neither "config" nor "autostart" exists yet, so enable() has to create both.
    const LoginItem item(dir / "config" / "autostart" / "com.quorvel.ambrel.desktop", "/usr/bin/ambrel");
    auto enabled = item.enabled();
    ASSERT_TRUE(enabled.ok());
    // A missing entry is a plain "off", not an error.
    EXPECT_FALSE(*enabled);

    ASSERT_TRUE(item.enable().ok());
    EXPECT_EQ(test::read_file(item.entry()), *LoginItem::entry_text("/usr/bin/ambrel"));
    // The mode must be exactly 0644: the owner writes, everyone reads, and nobody gets the execute
    // bit.
    EXPECT_EQ(fs::status(item.entry()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    enabled = item.enabled();
    ASSERT_TRUE(enabled.ok());
    EXPECT_TRUE(*enabled);
    // Enabling again rewrites the same entry.
    ASSERT_TRUE(item.enable().ok());
    EXPECT_EQ(test::read_file(item.entry()), *LoginItem::entry_text("/usr/bin/ambrel"));

    ASSERT_TRUE(item.disable().ok());
    EXPECT_FALSE(fs::exists(item.entry()));
    EXPECT_FALSE(*item.enabled());
    // Disabling what is already off succeeds, so callers need not ask first.
    EXPECT_TRUE(item.disable().ok());
    // No temporary file is left beside the entry.
    EXPECT_TRUE(fs::is_empty(item.entry().parent_path()));
}

// A program started from another place (installed after a run from the
// build tree) takes over an item that is on; one that is off stays off.
TEST(LoginItem, AnItemThatIsOnIsRepointedAtTheRunningProgram) {
    test::TempDir dir;
    const fs::path entry = dir / "autostart" / "com.quorvel.ambrel.desktop";
    // Both items share one entry file and differ only in the program, as two copies of it on one
    // machine would.
    const LoginItem built(entry, "/home/u/src/ambrel/build/release/ambrel");
    const LoginItem installed(entry, "/home/u/.local/bin/ambrel");

    ASSERT_TRUE(installed.repoint().ok());  // off (no entry): stays off
    EXPECT_FALSE(fs::exists(entry));

    ASSERT_TRUE(built.enable().ok());
    ASSERT_TRUE(installed.repoint().ok());
    EXPECT_EQ(test::read_file(entry), *LoginItem::entry_text("/home/u/.local/bin/ambrel"));
    // Repointing works in both directions: the program that runs now wins, wherever it is placed.
    ASSERT_TRUE(built.repoint().ok());
    EXPECT_EQ(test::read_file(entry), *LoginItem::entry_text("/home/u/src/ambrel/build/release/ambrel"));

    // Switched off by the desktop: the user's choice and text stay.
    const std::string off = *LoginItem::entry_text("/home/u/src/ambrel/build/release/ambrel") + "Hidden=true\n";
    test::write_file(entry, off);
    ASSERT_TRUE(installed.repoint().ok());
    EXPECT_EQ(test::read_file(entry), off);
}

TEST(LoginItem, AnEntrySwitchedOffByTheDesktopIsOff) {
    struct Case {
        std::string text;
        bool enabled;
    };
    // An entry is on unless a key of its main group switches it off, so even an empty file counts
    // as on. Spaces around "=" and a carriage return at the line end must not hide the key, and a
    // comment line does not count.
    const Case cases[] = {
        {"[Desktop Entry]\nExec=x\n", true},
        {"[Desktop Entry]\nHidden=true\n", false},
        {"[Desktop Entry]\nHidden = true\r\n", false},
        {"[Desktop Entry]\nHidden=false\n", true},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n", true},
        // Keys of another group are not the entry's.
        {"[Desktop Entry]\nExec=x\n[Desktop Action Quit]\nHidden=true\n", true},
        {"# Hidden=true\n[Desktop Entry]\nExec=x\n", true},
        {"", true},
    };
    test::TempDir dir;
    // One item serves all cases, so enabled() must read the file anew on each call.
    const LoginItem item(dir / "entry.desktop", "/usr/bin/ambrel");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        test::write_file(item.entry(), c.text);
        auto enabled = item.enabled();
        ASSERT_TRUE(enabled.ok());
        EXPECT_EQ(*enabled, c.enabled);
    }
}

TEST(LoginItem, AnUnreadableEntryIsAnErrorNotOff) {
    test::TempDir dir;
    const LoginItem item(dir / "entry.desktop", "/usr/bin/ambrel");
    // A folder in the entry's place exists but cannot be read as a file, whatever rights the test
    // runs with. It is empty, so a disable() that removed any path it was given would succeed here
    // and fail the test.
    fs::create_directory(item.entry());
    EXPECT_FALSE(item.enabled().ok());
    EXPECT_FALSE(item.disable().ok());
}

TEST(LoginItem, FolderFollowsXdgConfigHome) {
    test::TempDir dir;
    const std::string home = (dir / "home").string();
    const std::string config = (dir / "xdg").string();
    // Stays set for the whole test, so the fallback to ~/.config below lands in the temporary
    // folder and not in the real home.
    EnvVar home_var("HOME", home.c_str());
    {
        EnvVar xdg("XDG_CONFIG_HOME", config.c_str());
        auto item = LoginItem::for_current_user();
        ASSERT_TRUE(item.ok());
        EXPECT_EQ(item->entry(), dir / "xdg" / "autostart" / "com.quorvel.ambrel.desktop");
        ASSERT_TRUE(item->enable().ok());
        const std::string text = test::read_file(item->entry());
        // It starts this very program.
        EXPECT_EQ(exec_line(text), "Exec=\"" + fs::read_symlink("/proc/self/exe").string() + "\" --minimized");
    }
    {
        // The program's AppImage when it runs from one; another AppImage's
        // leaked variables are not followed (platform::program_place).
        const std::string mount = fs::read_symlink("/proc/self/exe").parent_path().string();
        EnvVar xdg("XDG_CONFIG_HOME", config.c_str());
        EnvVar image("APPIMAGE", "/opt/Quorvel_Ambrel.AppImage");
        {
            // APPDIR names the folder that holds the running test program, so APPIMAGE counts as
            // its own and becomes the program to start.
            EnvVar appdir("APPDIR", mount.c_str());
            ASSERT_TRUE(LoginItem::for_current_user()->enable().ok());
            EXPECT_EQ(exec_line(test::read_file(dir / "xdg" / "autostart" / "com.quorvel.ambrel.desktop")),
                      "Exec=\"/opt/Quorvel_Ambrel.AppImage\" --minimized");
        }
        // APPIMAGE is still set, but this APPDIR does not contain the running program, so the
        // entry must go back to the program's real path.
        EnvVar appdir("APPDIR", "/tmp/.mount_EditorAb");
        ASSERT_TRUE(LoginItem::for_current_user()->enable().ok());
        EXPECT_EQ(exec_line(test::read_file(dir / "xdg" / "autostart" / "com.quorvel.ambrel.desktop")),
                  "Exec=\"" + fs::read_symlink("/proc/self/exe").string() + "\" --minimized");
    }
    // Unset, empty or relative: ~/.config.
    for (const char* value : {static_cast<const char*>(nullptr), "", "relative/config"}) {
        // The null case unsets the variable. A relative path is ignored like an empty one, since
        // its meaning would change with the working directory.
        EnvVar xdg("XDG_CONFIG_HOME", value);
        auto folder = LoginItem::autostart_dir();
        ASSERT_TRUE(folder.ok());
        EXPECT_EQ(*folder, dir / "home" / ".config" / "autostart");
    }
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::platform
