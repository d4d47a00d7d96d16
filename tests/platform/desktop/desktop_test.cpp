#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/desktop.hpp"
#include "platform/desktop/gui.hpp"
#include "platform/desktop/window.hpp"

namespace ambrel::platform {
namespace {

using test::run_until;

// First in the file, so that it forks before this process starts GTK.
TEST(Desktop, NoDisplayIsAClearError) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        const Status status = desktop_init();
        const bool clear = !status.ok() && status.error().message.find(
                                               "cannot open the display (DISPLAY unset, "
                                               "WAYLAND_DISPLAY unset)") == 0;
        ::_exit(clear ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A port on 127.0.0.1 that nothing listens on now.
uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

bool listening(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// WebKit's inspector servers (any local user could read the page and call
// its commands through them) run only when our development option asks for
// them; otherwise their variables are gone before WebKit starts. Each case
// forks before this process starts GTK, like the test above.
TEST(Desktop, TheInspectorServersRunOnlyWhenAmbrelInspectorAsks) {
    for (const char* variable : {"WEBKIT_INSPECTOR_HTTP_SERVER", "WEBKIT_INSPECTOR_SERVER"}) {
        for (const bool asked : {false, true}) {
            SCOPED_TRACE(std::string(variable) + (asked ? ", AMBREL_INSPECTOR=1" : ", AMBREL_INSPECTOR=yes"));
            const uint16_t port = free_port();
            ASSERT_NE(port, 0);
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                // The exit status: 0 as expected, else the step that was not.
                ::setenv(variable, ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
                ::setenv("AMBREL_INSPECTOR", asked ? "1" : "yes", 1);  // only "1" asks
                if (!desktop_init().ok()) ::_exit(10);
                if ((std::getenv(variable) != nullptr) != asked) ::_exit(11);
                WindowOptions options;
                options.title = "Inspector test";
                options.resources = [](std::string_view path) -> std::optional<WebResource> {
                    if (path != "/index.html") return std::nullopt;
                    return WebResource{"text/html; charset=utf-8", "<!doctype html><title>page</title><p>page</p>"};
                };
                auto window = Window::create(std::move(options));
                if (!window.ok()) ::_exit(12);
                (*window)->show();
                // The page is there once a script in it reads its title.
                const auto page_title = [&] {
                    std::optional<Result<std::string>> answer;
                    (*window)->run_script("document.title", [&](Result<std::string> r) { answer = std::move(r); });
                    run_until([&] { return answer.has_value(); });
                    return answer && answer->ok() ? **answer : std::string();
                };
                if (!run_until([&] { return page_title() == "\"page\""; })) ::_exit(13);
                ::_exit(listening(port) == asked ? 0 : 14);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status)) : "signal");
        }
    }
}

// A stand-in desktop portal that reports a colour scheme and can announce
// a change of it.
class FakePortal {
public:
    explicit FakePortal(guint32 scheme) : scheme_(scheme) {
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(R"(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
    </method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
  </interface>
</node>)",
                                                           nullptr);
        static const GDBusInterfaceVTable vtable = {on_method, nullptr, nullptr, {}};
        object_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop", node->interfaces[0],
                                                    &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        // Owned before anyone asks: the test waits for it below.
        GVariant* reply =
            g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u),
                                        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply) g_variant_unref(reply);
    }
    ~FakePortal() {
        g_dbus_connection_unregister_object(bus_, object_);
        g_object_unref(bus_);
    }
    FakePortal(const FakePortal&) = delete;
    FakePortal& operator=(const FakePortal&) = delete;

    void announce(guint32 scheme) {
        scheme_ = scheme;
        g_dbus_connection_emit_signal(
            bus_, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged",
            g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(scheme)),
            nullptr);
    }

private:
    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                          GDBusMethodInvocation* invocation, gpointer self) {
        // Older portals wrap the value twice, as this one does.
        const guint32 scheme = static_cast<FakePortal*>(self)->scheme_;
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(scheme))));
    }

    GDBusConnection* bus_ = nullptr;
    guint object_ = 0;
    guint32 scheme_ = 0;
};

TEST(Desktop, ThemesAndTheDesktopsColourScheme) {
    FakePortal portal(1);  // dark
    ASSERT_TRUE(desktop_init().ok());
    ASSERT_TRUE(desktop_init().ok());  // a second call changes nothing

    EXPECT_EQ(theme_from_text("light"), Theme::Light);
    EXPECT_EQ(theme_from_text("dark"), Theme::Dark);
    for (const char* text : {"system", "Dark", "", "blue"}) EXPECT_EQ(theme_from_text(text), Theme::System) << text;

    // "system" follows the portal once it answered, and its changes.
    EXPECT_TRUE(run_until([] { return apply_theme(Theme::System); }));
    EXPECT_TRUE(appearance_is_dark());
    portal.announce(2);  // light
    EXPECT_TRUE(run_until([] { return !appearance_is_dark(); }));
    // The user's choice wins over the desktop's, and the desktop's changes
    // do not undo it.
    EXPECT_TRUE(apply_theme(Theme::Dark));
    EXPECT_TRUE(appearance_is_dark());
    portal.announce(2);
    test::run_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(appearance_is_dark());
    EXPECT_FALSE(apply_theme(Theme::Light));
    EXPECT_FALSE(appearance_is_dark());
    portal.announce(1);
    test::run_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(appearance_is_dark());
    // Back to "system": the desktop's current scheme.
    EXPECT_TRUE(apply_theme(Theme::System));
}

TEST(Desktop, PostedWorkRunsOnTheMainThreadInOrderAndNeverInline) {
    ASSERT_TRUE(desktop_init().ok());
    const std::thread::id main_thread = std::this_thread::get_id();
    std::mutex mutex;
    std::vector<std::string> ran;
    bool off_main = false;
    auto record = [&](std::string what) {
        return [&, what = std::move(what)] {
            std::lock_guard lock(mutex);
            if (std::this_thread::get_id() != main_thread) off_main = true;
            ran.push_back(what);
        };
    };

    post_to_main(record("main 1"));
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(ran.empty());
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) post_to_main(record(std::to_string(t) + ":" + std::to_string(i)));
        });
    }
    for (auto& thread : threads) thread.join();
    post_to_main(record("main 2"));
    // The loop ends only after what was posted before the request.
    quit_main_loop();
    run_main_loop();

    std::lock_guard lock(mutex);
    ASSERT_EQ(ran.size(), 202u);
    EXPECT_FALSE(off_main);
    EXPECT_EQ(ran.front(), "main 1");
    EXPECT_EQ(ran.back(), "main 2");
    // Each thread's tasks ran in the order it posted them.
    for (int t = 0; t < 4; ++t) {
        int next = 0;
        for (const std::string& what : ran) {
            if (what.starts_with(std::to_string(t) + ":")) {
                EXPECT_EQ(what, std::to_string(t) + ":" + std::to_string(next));
                ++next;
            }
        }
        EXPECT_EQ(next, 50);
    }
}

}  // namespace
}  // namespace ambrel::platform
