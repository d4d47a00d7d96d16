// The program itself on a virtual display: `ambrel` started with a home of
// its own shows its window with the embedded page, answers the page through
// the real bridge, shows its tray icon, hands a second launch over to the
// first (also one during its start-up), stays windowless with "--minimized",
// quits from its tray menu, leaves only private files under umask 022, and
// starts with a damaged store.
//
// The program's trace (AMBREL_TRACE) tells what the page asked and what was
// sent to it; the window is read back from the X server (xwininfo) and the
// tray through a stand-in StatusNotifier watcher.
#include <gtest/gtest.h>

#include <glib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/sync/jobs.hpp"
#include "app/sync/me.hpp"
#include "platform/desktop/gui.hpp"
#include "platform/desktop/status_notifier.hpp"
#include "support/testutil.hpp"

namespace ambrel {
namespace {

namespace fs = std::filesystem;
using test::FakeWatcher;
using test::run_until;

fs::path program() { return fs::path(std::getenv("AMBREL_BINARY_DIR")) / "ambrel"; }

// A user of our own: home, runtime directory and trace file.
class User {
public:
    User() {
        fs::create_directories(dir_.path() / "home");
        fs::create_directories(dir_.path() / "run");
        ::chmod((dir_.path() / "run").c_str(), 0700);
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            for (const char* drop : {"HOME=", "XDG_RUNTIME_DIR=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "AMBREL_"})
                if (entry.starts_with(drop)) goto skip;
            env_.push_back(entry);
        skip:;
        }
        env_.push_back("HOME=" + (dir_.path() / "home").string());
        env_.push_back("XDG_RUNTIME_DIR=" + (dir_.path() / "run").string());
        env_.push_back("AMBREL_TRACE=" + trace_path().string());
    }
    void add_env(const std::string& entry) { env_.push_back(entry); }
    void drop_env(const std::string& prefix) {
        std::erase_if(env_, [&](const std::string& e) { return e.starts_with(prefix); });
    }

    fs::path trace_path() const { return dir_.path() / "trace"; }
    fs::path run_dir() const { return dir_.path() / "run"; }
    fs::path data_dir() const { return dir_.path() / "home" / ".local" / "share" / "com.quorvel.ambrel"; }

    std::vector<std::string> trace() const {
        std::ifstream in(trace_path());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    size_t count(const std::string& line) const {
        const auto lines = trace();
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }
    bool traced(const std::string& line) const { return count(line) > 0; }

    std::vector<char*> envp() {
        env_pointers_.clear();
        for (std::string& e : env_) env_pointers_.push_back(e.data());
        env_pointers_.push_back(nullptr);
        return env_pointers_;
    }

private:
    test::TempDir dir_;
    std::vector<std::string> env_;
    std::vector<char*> env_pointers_;
};

// A running `ambrel` whose end the main loop notices.
class Running {
public:
    Running(User& user, std::vector<std::string> args) {
        std::vector<std::string> argv_text{program().string()};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        auto envp = user.envp();
        GError* error = nullptr;
        const bool started = g_spawn_async(nullptr, argv.data(), envp.data(), G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                           nullptr, &pid_, &error);
        if (!started) {
            ADD_FAILURE() << "cannot start ambrel: " << error->message;
            g_error_free(error);
            return;
        }
        g_child_watch_add(
            pid_,
            [](GPid pid, gint status, gpointer self) {
                static_cast<Running*>(self)->status_ = status;
                g_spawn_close_pid(pid);
            },
            this);
    }
    ~Running() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            run_until([&] { return status_.has_value(); }, std::chrono::seconds(10));
        }
    }
    bool ended() const { return status_.has_value(); }
    // The exit status, or -1 for an end by a signal.
    int exit_status() const { return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1; }

private:
    GPid pid_ = 0;
    std::optional<int> status_;
};

// Runs a program to its end; gives its exit status and output.
std::pair<int, std::string> run_sync(std::vector<std::string> args, std::vector<char*> envp) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    gchar* out = nullptr;
    gint status = 0;
    GError* error = nullptr;
    if (!g_spawn_sync(nullptr, argv.data(), envp.empty() ? nullptr : envp.data(), G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                      &out, nullptr, &status, &error)) {
        std::string message = error->message;
        g_error_free(error);
        return {-1, message};
    }
    std::string text = out ? out : "";
    g_free(out);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// What the X server says of the window with that exact title: width,
// height and map state; none when there is no such window.
struct XWindow {
    int width = 0;
    int height = 0;
    bool viewable = false;
};
std::optional<XWindow> x_window(const std::string& title) {
    auto [status, out] = run_sync({"xwininfo", "-name", title}, {});
    if (status != 0) return std::nullopt;
    XWindow w;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (auto at = line.find("Width: "); at != std::string::npos) w.width = std::stoi(line.substr(at + 7));
        if (auto at = line.find("Height: "); at != std::string::npos) w.height = std::stoi(line.substr(at + 8));
        if (line.find("Map State: IsViewable") != std::string::npos) w.viewable = true;
    }
    return w;
}

fs::path output_dir() {
    fs::path dir = fs::path(std::getenv("AMBREL_BINARY_DIR")) / "test-output" / "ambrel";
    fs::create_directories(dir);
    return dir;
}

TEST(Ambrel, ShowsItsWindowAnswersThePageHandsOverAndQuitsFromTheTray) {
    FakeWatcher watcher;
    ASSERT_TRUE(run_until([&] { return watcher.owned(); }));
    User user;
    const fs::path screenshot = output_dir() / "window.png";
    fs::remove(screenshot);
    user.add_env("AMBREL_SCREENSHOT=" + screenshot.string());
    Running first(user, {});

    // The page asks for its state through the bridge and is sent the state
    // document as an event; the window is saved once it settled.
    ASSERT_TRUE(run_until([&] { return user.traced("command get_state") && user.traced("event state"); }))
        << ::testing::PrintToString(user.trace());
    ASSERT_TRUE(run_until([&] { return user.traced("screenshot " + screenshot.string()) || first.ended(); }))
        << ::testing::PrintToString(user.trace());
    EXPECT_TRUE(fs::file_size(screenshot) > 1000);

    const auto window = x_window("Quorvel Ambrel");
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->width, 960);
    EXPECT_EQ(window->height, 680);
    EXPECT_TRUE(window->viewable);

    // The tray: registered, titled with the status line, the menu in place.
    ASSERT_TRUE(run_until([&] { return watcher.item().has_value(); }));
    ASSERT_TRUE(run_until([&] { return watcher.item_property("Title") == "Quorvel Ambrel: Not signed in"; }))
        << watcher.item_property("Title");
    const std::string menu_path = watcher.item_property("Menu");
    std::vector<test::Shown> menu;
    ASSERT_TRUE(run_until([&] {
        menu = test::menu_of(watcher, menu_path);
        return menu.size() == 7 && menu[0].label == "Not signed in";
    })) << ::testing::PrintToString(menu);
    EXPECT_FALSE(menu[4].enabled);  // signed out: no pausing

    // First start: the settings and the login item, which starts the
    // program where it was built (tests/packaging: where it was installed).
    EXPECT_TRUE(fs::exists(user.data_dir() / "settings.json"));
    const fs::path entry =
        user.data_dir() / ".." / ".." / ".." / ".config" / "autostart" / "com.quorvel.ambrel.desktop";
    EXPECT_NE(test::read_file(entry).find("\nExec=\"" + fs::canonical(program()).string() + "\" --minimized\n"),
              std::string::npos)
        << test::read_file(entry);

    // A second launch hands over and ends; the first shows its window again.
    const size_t shown = user.count("window shown");
    const auto started = std::chrono::steady_clock::now();
    auto [second, out] = run_sync({program().string()}, user.envp());
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(second, 0) << out;
    std::cout << "second launch ended after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms\n";
    ASSERT_TRUE(run_until([&] { return user.count("window shown") > shown; }));
    EXPECT_TRUE(x_window("Quorvel Ambrel").has_value());

    // Quit from the tray: the process ends with status 0.
    test::click(watcher, menu_path, menu[6].id);
    ASSERT_TRUE(run_until([&] { return first.ended(); }));
    EXPECT_EQ(first.exit_status(), 0);
}

TEST(Ambrel, MinimizedStartsInTheTrayOnly) {
    FakeWatcher watcher;
    ASSERT_TRUE(run_until([&] { return watcher.owned(); }));
    User user;
    Running app(user, {"--minimized"});
    ASSERT_TRUE(run_until([&] { return user.traced("tray ready") && watcher.item().has_value(); }))
        << ::testing::PrintToString(user.trace());
    test::run_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(user.traced("window shown"));
    EXPECT_FALSE(x_window("Quorvel Ambrel").has_value());

    const std::string menu_path = watcher.item_property("Menu");
    std::vector<test::Shown> menu;
    ASSERT_TRUE(run_until([&] {
        menu = test::menu_of(watcher, menu_path);
        return menu.size() == 7;
    }));
    // "Open Quorvel Ambrel" builds the window now.
    test::click(watcher, menu_path, menu[2].id);
    ASSERT_TRUE(run_until([&] { return user.traced("window shown"); }));
    ASSERT_TRUE(run_until([&] { return x_window("Quorvel Ambrel").has_value(); }));
    test::click(watcher, menu_path, menu[6].id);
    ASSERT_TRUE(run_until([&] { return app.ended(); }));
    EXPECT_EQ(app.exit_status(), 0);
}

// Started by the login item and clicked at once: the second launch's show
// request reaches the first before its set-up has built anything, and is
// served when it has.
TEST(Ambrel, AShowRequestDuringStartUpShowsTheWindowOnceItIsBuilt) {
    FakeWatcher watcher;
    ASSERT_TRUE(run_until([&] { return watcher.owned(); }));
    User user;
    Running app(user, {"--minimized"});
    // The instance listens from its first moments, long before the set-up:
    // the request is sent as a second launch sends it, as soon as it can be
    // (a second `ambrel` would arrive later, after loading its libraries).
    const fs::path socket = user.run_dir() / "com.quorvel.ambrel.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    const int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(peer, 0);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::connect(peer, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(::send(peer, "show\n", 5, MSG_NOSIGNAL), 5);
    const bool early = !user.traced("tray ready");
    char answer[8] = {};
    ASSERT_EQ(::recv(peer, answer, sizeof answer, 0), 3);
    ::close(peer);
    EXPECT_EQ(std::string(answer, 3), "ok\n");
    std::cout << (early ? "the request came before the set-up\n" : "the request came after the tray\n");
    ASSERT_TRUE(run_until([&] { return user.traced("window shown") || app.ended(); }))
        << ::testing::PrintToString(user.trace());
    ASSERT_TRUE(run_until([&] { return x_window("Quorvel Ambrel").has_value(); }));
    EXPECT_FALSE(app.ended());
}

// Under the usual umask the program's first start leaves nothing that
// another user can read: the data directory 0700 and every directory in it,
// every file 0600 (the store with its WAL and SHM, the settings, the web
// view's storage).
TEST(Ambrel, AFirstStartUnderUmask022LeavesOnlyPrivateFiles) {
    FakeWatcher watcher;
    ASSERT_TRUE(run_until([&] { return watcher.owned(); }));
    User user;
    const mode_t old_mask = ::umask(022);
    Running app(user, {});
    ::umask(old_mask);
    ASSERT_TRUE(run_until([&] { return user.traced("command get_state") && user.traced("event state"); }))
        << ::testing::PrintToString(user.trace());
    ASSERT_TRUE(run_until([&] { return fs::exists(user.data_dir() / "collector.sqlite-wal"); }));
    ASSERT_TRUE(run_until([&] { return fs::exists(user.data_dir() / "webview"); }));

    std::vector<std::string> open_to_others;
    size_t files = 0;
    const auto check = [&](const fs::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || S_ISSOCK(st.st_mode)) return;
        const mode_t wanted = S_ISDIR(st.st_mode) ? 0700 : 0600;
        if (!S_ISDIR(st.st_mode)) ++files;
        if ((st.st_mode & 0777) != wanted)
            open_to_others.push_back(p.string() + " " + std::to_string(st.st_mode & 0777));
    };
    check(user.data_dir());
    for (const auto& entry : fs::recursive_directory_iterator(user.data_dir())) check(entry.path());
    EXPECT_GE(files, 4u);  // settings, the store, its WAL and SHM at least
    EXPECT_TRUE(open_to_others.empty()) << ::testing::PrintToString(open_to_others);
}

// A store whose header was zeroed or that was cut short: the program starts
// all the same (tray and window), says that the local data can't be read in
// the tray and on the page, and leaves the file as it was.
TEST(Ambrel, ADamagedStoreStillStartsAndSaysSo) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& store)> damage;
    } cases[] = {
        {"header zeroed",
         [](const fs::path& store) {
             std::string bytes = test::read_file(store);
             std::fill(bytes.begin(), bytes.begin() + 100, '\0');
             test::write_file(store, bytes);
         }},
        {"cut short", [](const fs::path& store) { fs::resize_file(store, fs::file_size(store) / 3); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWatcher watcher;
        ASSERT_TRUE(run_until([&] { return watcher.owned(); }));
        User user;
        const fs::path store = user.data_dir() / "collector.sqlite";
        {
            // A store as an earlier start left it, closed cleanly.
            auto made = sync::open_collector(user.data_dir(), 30, false);
            ASSERT_TRUE(made.ok()) << made.error().message;
        }
        ASSERT_GT(fs::file_size(store), 4096u * 3);
        c.damage(store);
        const std::string damaged = test::read_file(store);

        const fs::path screenshot =
            output_dir() / (std::string("damaged-store-") + (c.name[0] == 'h' ? "header" : "cut") + ".png");
        fs::remove(screenshot);
        user.add_env("AMBREL_SCREENSHOT=" + screenshot.string());
        Running app(user, {});
        ASSERT_TRUE(run_until([&] { return watcher.item().has_value() || app.ended(); }));
        ASSERT_FALSE(app.ended()) << "exit status " << app.exit_status();
        EXPECT_TRUE(run_until([&] {
            return watcher.item_property("Title") == "Quorvel Ambrel: Local data can't be read";
        })) << watcher.item_property("Title");
        ASSERT_TRUE(run_until([&] { return user.traced("screenshot " + screenshot.string()) || app.ended(); }))
            << ::testing::PrintToString(user.trace());
        EXPECT_TRUE(x_window("Quorvel Ambrel").has_value());
        EXPECT_EQ(test::read_file(store), damaged);
        EXPECT_FALSE(app.ended());
    }
}

TEST(Ambrel, TheStatusLineModeIsRoutedBeforeAnythingStarts) {
    // As the first argument it runs the short mode and starts nothing: no
    // data directory, no window, no second instance claim.
    User user;
    const fs::path readings = user.trace_path().parent_path() / "claude-statusline.json";
    auto [status, out] = run_sync({program().string(), "--claude-statusline", readings.string()}, user.envp());
    EXPECT_EQ(status, 0) << out;
    EXPECT_FALSE(fs::exists(user.data_dir()));
    EXPECT_FALSE(user.traced("tray ready"));
}

// No display is the user's environment, not a fault of the program: one line
// on standard error (tests/common/command_line_test.cpp reads it), exit 1,
// and nothing made.
TEST(Ambrel, WithoutADisplayStartUpStopsWithExitStatus1) {
    User user;
    user.drop_env("DISPLAY=");
    user.drop_env("WAYLAND_DISPLAY=");
    auto [status, out] = run_sync({program().string()}, user.envp());
    EXPECT_EQ(status, 1) << out;
    EXPECT_FALSE(user.traced("tray ready"));
    EXPECT_FALSE(fs::exists(user.data_dir()));
}

// A data directory that cannot be made (XDG_DATA_HOME names a file): one
// line that names it, exit 1, and neither a login item nor a window.
TEST(Ambrel, ADataDirectoryThatCannotBeMadeStopsWithExitStatus1) {
    User user;
    const fs::path file = user.trace_path().parent_path() / "not-a-folder";
    test::write_file(file, "x");
    user.add_env("XDG_DATA_HOME=" + file.string());
    std::vector<std::string> argv{program().string()};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    auto envp = user.envp();
    gchar* err = nullptr;
    gint status = 0;
    ASSERT_TRUE(g_spawn_sync(nullptr, args.data(), envp.data(), G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr,
                             &err, &status, nullptr));
    const std::string error = err ? err : "";
    g_free(err);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << " " << error;
    EXPECT_EQ(error, "ambrel: cannot make the data directory: " + (file / "com.quorvel.ambrel").string() +
                         ": Not a directory\n");
    EXPECT_FALSE(user.traced("tray ready"));
    EXPECT_FALSE(fs::exists(user.data_dir() / ".." / ".." / ".." / ".config" / "autostart"));
}

}  // namespace
}  // namespace ambrel
