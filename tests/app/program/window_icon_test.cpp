// The main window's icon: the embedded PNG is a 32 x 32 RGBA image of the
// ring on the dark tile, a fresh run of the build's drawing script gives the
// very same bytes as the program embeds, and the program's window under a
// virtual display carries the icon, on its GTK window and in the X window's
// _NET_WM_ICON property that task switchers read (through xprop).
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/program/tray_icons.hpp"
#include "app/shell/assets.hpp"
#include "window_world.hpp"

namespace ambrel::main {
namespace {

namespace fs = std::filesystem;
using test::run_until;

// Decodes PNG bytes; null when they are not an image.
GdkPixbuf* decode(std::string_view png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    GdkPixbuf* image = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        image = gdk_pixbuf_loader_get_pixbuf(loader);
        if (image) g_object_ref(image);
    }
    g_object_unref(loader);
    return image;
}

struct Rgba {
    int r, g, b, a;
};

Rgba pixel(GdkPixbuf* image, int x, int y) {
    const guint8* p = gdk_pixbuf_read_pixels(image) + y * gdk_pixbuf_get_rowstride(image) + x * 4;
    return {p[0], p[1], p[2], p[3]};
}

// The pixels as _NET_WM_ICON holds them: ARGB, one 32-bit value each.
std::vector<uint32_t> argb(GdkPixbuf* image) {
    std::vector<uint32_t> out;
    for (int y = 0; y < gdk_pixbuf_get_height(image); ++y)
        for (int x = 0; x < gdk_pixbuf_get_width(image); ++x) {
            const Rgba p = pixel(image, x, y);
            out.push_back(uint32_t(p.a) << 24 | uint32_t(p.r) << 16 | uint32_t(p.g) << 8 | uint32_t(p.b));
        }
    return out;
}

TEST(WindowIcon, EmbeddedPngIs32By32Rgba) {
    GdkPixbuf* image = decode(window_icon_png());
    ASSERT_TRUE(image) << "the embedded icon is not a PNG";
    EXPECT_EQ(gdk_pixbuf_get_width(image), 32);
    EXPECT_EQ(gdk_pixbuf_get_height(image), 32);
    EXPECT_EQ(gdk_pixbuf_get_colorspace(image), GDK_COLORSPACE_RGB);
    EXPECT_EQ(gdk_pixbuf_get_bits_per_sample(image), 8);
    EXPECT_EQ(gdk_pixbuf_get_n_channels(image), 4);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(image));
    EXPECT_EQ(gdk_pixbuf_get_rowstride(image), 32 * 4);
    EXPECT_EQ(gdk_pixbuf_get_byte_length(image), 4096u);

    // What it shows: clear corners outside the rounded tile, the dark tile
    // inside and around the ring, the ring in the accent colour.
    enum class Look { Clear, Tile, Ring };
    struct Case {
        int x, y;
        Look look;
    };
    const Case cases[] = {
        {0, 0, Look::Clear},  {31, 0, Look::Clear}, {0, 31, Look::Clear}, {31, 31, Look::Clear},
        {16, 16, Look::Tile}, {4, 4, Look::Tile},   {27, 27, Look::Tile}, {16, 3, Look::Tile},
        {25, 16, Look::Ring}, {6, 16, Look::Ring},  {16, 25, Look::Ring}, {16, 6, Look::Ring},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("pixel " + std::to_string(c.x) + "," + std::to_string(c.y));
        const Rgba p = pixel(image, c.x, c.y);
        switch (c.look) {
            case Look::Clear: EXPECT_EQ(p.a, 0); break;
            case Look::Tile:
                EXPECT_EQ(p.a, 255);
                EXPECT_LT(std::max({p.r, p.g, p.b}), 48);
                break;
            case Look::Ring:
                EXPECT_EQ(p.a, 255);
                EXPECT_GT(p.r, 180);
                EXPECT_GT(p.r - std::max(p.g, p.b), 100);
                break;
        }
    }
    g_object_unref(image);

    // For a person to look at: test-output/ambrel/window-icon.png.
    const fs::path saved = fs::path(std::getenv("AMBREL_BINARY_DIR")) / "test-output" / "ambrel" / "window-icon.png";
    fs::create_directories(saved.parent_path());
    test::write_file(saved, window_icon_png());
}

// The drawing is deterministic: the script run again now gives the bytes
// that the build embedded, for the window's icon and the tray's alike.
TEST(WindowIcon, DrawingAgainGivesTheEmbeddedBytes) {
    test::TempDir dir;
    process::Invocation draw;
    draw.program = "/usr/bin/python3";
    draw.arguments = {(fs::path(std::getenv("AMBREL_SOURCE_DIR")) / "cmake" / "tray_icons.py").string(), "--output",
                      (dir / "icons.cpp").string(), "--png-dir", dir.path().string()};
    const auto drawn = process::run(draw, process::Clock::now() + std::chrono::minutes(2));
    ASSERT_TRUE(drawn.ok() && drawn->succeeded()) << (drawn.ok() ? drawn->output : drawn.error().message);

    struct Case {
        const char* file;
        std::string_view embedded;
    };
    const Case cases[] = {
        {"window.png", window_icon_png()},
        {"idle.png", tray_icon_png(TrayIcon::Idle)},
        {"syncing.png", tray_icon_png(TrayIcon::Syncing)},
        {"alert.png", tray_icon_png(TrayIcon::Alert)},
        {"signed_out.png", tray_icon_png(TrayIcon::SignedOut)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string bytes = test::read_file(dir / c.file);
        ASSERT_FALSE(bytes.empty()) << "not drawn";
        EXPECT_TRUE(bytes == c.embedded) << "the drawing changed between runs";
    }
}

// The GTK window with the title the application's configuration gives.
GtkWindow* main_window() {
    const std::string title =
        nlohmann::json::parse(assets::app_config_json()).at("window").at("title").get<std::string>();
    for (GtkWindow* window : test::toplevels()) {
        const char* shown = gtk_window_get_title(window);
        if (shown && title == shown) return window;
    }
    return nullptr;
}

// The _NET_WM_ICON values of the X window with that name, as xprop reads
// them; none when it has none.
std::vector<uint32_t> x_icon_property(const std::string& name) {
    process::Invocation xprop;
    xprop.program = "/usr/bin/xprop";
    xprop.arguments = {"-name", name, "-notype", "-f", "_NET_WM_ICON", "32c", " $0+", "_NET_WM_ICON"};
    xprop.environment = process::inherited_environment({}, {});
    const auto read = process::run(xprop, process::Clock::now() + std::chrono::seconds(30));
    std::vector<uint32_t> values;
    if (!read.ok() || !read->succeeded()) return values;
    const std::string prefix = "_NET_WM_ICON ";
    if (!read->output.starts_with(prefix)) return values;  // "_NET_WM_ICON:  not found."
    std::istringstream in(read->output.substr(prefix.size()));
    for (uint64_t value = 0; in >> value;) {
        values.push_back(static_cast<uint32_t>(value));
        if (in.peek() == ',') in.get();
    }
    return values;
}

TEST(WindowIcon, TheProgramsWindowCarriesIt) {
    test::WindowWorld world;
    ASSERT_NO_FATAL_FAILURE(world.start());
    ASSERT_TRUE(run_until([&] { return world.shell().window() && world.shell().window()->visible(); }))
        << "the program showed no window";
    GtkWindow* window = main_window();
    ASSERT_TRUE(window) << "no toplevel has the configured title";

    GdkPixbuf* expected = decode(window_icon_png());
    ASSERT_TRUE(expected);
    GdkPixbuf* shown = gtk_window_get_icon(window);
    ASSERT_TRUE(shown) << "the window has no icon";
    EXPECT_EQ(gdk_pixbuf_get_width(shown), 32);
    EXPECT_EQ(gdk_pixbuf_get_height(shown), 32);
    EXPECT_EQ(argb(shown), argb(expected));

    // What another X client (a task switcher, a window list) reads from the
    // X server: width, height, then the ARGB pixels.
    std::vector<uint32_t> property;
    ASSERT_TRUE(run_until([&] {
        property = x_icon_property(gtk_window_get_title(window));
        return !property.empty();
    })) << "no _NET_WM_ICON on the X window";
    ASSERT_EQ(property.size(), 2u + 32 * 32);
    EXPECT_EQ(property[0], 32u);
    EXPECT_EQ(property[1], 32u);
    EXPECT_EQ(std::vector<uint32_t>(property.begin() + 2, property.end()), argb(expected));
    g_object_unref(expected);
}

}  // namespace
}  // namespace ambrel::main
