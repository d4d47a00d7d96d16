// The tray when the session bus answers only after the tray was made, as a
// slow bus at login does: the icon still reaches the desktop's
// StatusNotifier watcher once the bus is there. A program of its own: its
// session bus is one the test starts late, before anything else of the
// process has asked for one.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/desktop/gui.hpp"
#include "platform/desktop/status_notifier.hpp"
#include "platform/desktop/tray.hpp"
#include "support/testutil.hpp"

extern char** environ;

namespace ambrel::platform {
namespace {

using test::FakeWatcher;
using test::run_until;
using Kind = TrayItem::Kind;

// A session bus of the test's own at `socket`, started on demand and
// stopped at the end.
class LateBus {
public:
    explicit LateBus(std::filesystem::path socket) : socket_(std::move(socket)) {}
    ~LateBus() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    LateBus(const LateBus&) = delete;
    LateBus& operator=(const LateBus&) = delete;

    std::string address() const { return "unix:path=" + socket_.string(); }

    bool start() {
        const std::string listen = "--address=" + address();
        std::vector<char*> argv = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--session"),
                                   const_cast<char*>("--nofork"), const_cast<char*>(listen.c_str()), nullptr};
        if (::posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, argv.data(), environ) != 0) return false;
        struct stat st {};
        return run_until([&] { return ::stat(socket_.c_str(), &st) == 0; });
    }

private:
    std::filesystem::path socket_;
    pid_t pid_ = 0;
};

TEST(TrayLateBus, TheIconReachesTheWatcherOnceTheSessionBusAnswers) {
    test::TempDir dir;
    LateBus bus(dir / "bus");
    // Nothing listens there yet: every request for the bus fails at once.
    ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1), 0);
    ASSERT_TRUE(desktop_init().ok());

    TrayOptions options{
        "com.quorvel.ambrel.test",
        "applications-system",
        "Quorvel Ambrel",
        {{Kind::Plain, "status", "Starting", false, false}, {Kind::Plain, "quit", "Quit Quorvel Ambrel", true, false}}};
    options.retry = std::chrono::milliseconds(100);
    std::vector<std::string> chosen;
    auto tray = Tray::create(std::move(options), [&](const std::string& id) { chosen.push_back(id); });
    ASSERT_TRUE(tray.ok()) << tray.error().message;
    test::run_for(std::chrono::milliseconds(500));

    ASSERT_TRUE(bus.start());
    {
        FakeWatcher watcher;
        // The bus is stopped while the process still holds its connection.
        GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        ASSERT_NE(shared, nullptr);
        g_dbus_connection_set_exit_on_close(shared, FALSE);
        g_object_unref(shared);
        ASSERT_TRUE(run_until([&] { return watcher.owned(); }));

        ASSERT_TRUE(run_until([&] { return watcher.item().has_value(); }));
        EXPECT_EQ(watcher.item_property("Title"), "Quorvel Ambrel");
        const std::string menu_path = watcher.item_property("Menu");
        ASSERT_EQ(menu_path.front(), '/') << menu_path;
        const std::vector<test::Shown> shown = test::menu_of(watcher, menu_path);
        ASSERT_EQ(shown.size(), 2u);
        test::click(watcher, menu_path, shown[1].id);
        ASSERT_TRUE(run_until([&] { return chosen.size() == 1; }));
        EXPECT_EQ(chosen, std::vector<std::string>{"quit"});
    }
    tray->reset();
}

}  // namespace
}  // namespace ambrel::platform
