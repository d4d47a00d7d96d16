/*
 * Opens real windows with a web page in them and checks both sides of the bridge between page and
 * program. Most tests load a small page whose script runs through the bridge step by step and
 * sends each outcome back with the command "report"; the fixture's handler collects these, and the
 * test waits for a certain report before it compares them. Looks are checked by saving a snapshot
 * as PNG and reading single pixels. Replies, events and links arrive through the main loop, so
 * expectations come after running it. Another test loads the program's own page, and the last one
 * checks how a graphics device is recognised.
 */
#include <gtest/gtest.h>

#include <cairo.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/assets.hpp"
#include "platform/desktop/gui.hpp"
#include "platform/desktop/window.hpp"
#include "support/testutil.hpp"

namespace ambrel::platform {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::run_until;

// Scripts are limited to 'self' without 'unsafe-inline', which is what stops the inline script.
// connect-src 'self' lets the page's own fetch of /missing.js through, so the script sees a 404
// and not a blocked request.
constexpr const char* kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-src 'none'; object-src 'none'";

// The page under test: an inline script the policy must stop, the test's
// script, a style sheet that places the links, and links of every kind.
constexpr const char* kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>test page</title>
<link rel="stylesheet" href="/page.css">
<script>window.inlineRan = true;</script>
<script src="/page.js"></script>
</head><body>
<a id="docs" href="https://example.com/docs">docs</a>
<a id="mail" href="mailto:ana@example.com">mail</a>
<a id="file" href="file:///etc/passwd">file</a>
<a id="blank" target="_blank" href="https://example.com/new">new window</a>
</body></html>)";

// The link covers x 0 to 200 and y 0 to 100, so a click at (100, 50) lands in its middle, and its
// colour is what the snapshot must show there. The transparent body lets the window's own colour
// through everywhere else.
constexpr const char* kStyle = R"(
html, body { margin: 0; background: transparent; }
#blank { position: fixed; left: 0; top: 0; width: 200px; height: 100px; display: block; background: #3366cc; }
)";

// Reports each finding through the command "report"; the test reads them.
constexpr const char* kScript = R"JS(
const n = window.__AMBREL_NATIVE__;
const report = (what, value) => n.invoke('report', { what, value: value === undefined ? null : value });
const outcome = (promise) => promise.then((v) => ({ resolved: v }), (e) => ({ rejected: e }));
(async () => {
  await report('start', { inline: window.inlineRan === true, frozen: Object.isFrozen(n) });
  await report('echo', await outcome(n.invoke('echo', { x: 1, text: 'caf\u00e9 "q" \u2028' })));
  await report('no_args', await outcome(n.invoke('echo')));
  await report('later', await outcome(n.invoke('later', {})));
  await report('forbidden', await outcome(n.invoke('forbidden', {})));
  await report('unknown', await outcome(n.invoke('unknown', {})));
  await report('fail', await outcome(n.invoke('fail', {})));
  await report('drop', await outcome(n.invoke('drop', {})));
  await report('bad_json', await outcome(n.invoke('bad_json', {})));
  await report('missing', (await fetch('/missing.js')).status);
  const first = await n.listen('state', (p) => report('event', p));
  const second = await n.listen('state', (p) => { report('second', p); n.unlisten('state', second); });
  await report('listening');
  document.getElementById('docs').click();
  document.getElementById('mail').click();
  document.getElementById('file').click();
  await report('clicked', location.href);
})();
)JS";

std::optional<WebResource> test_resources(std::string_view path) {
    // Built on the first call and kept. A path that isn't listed, such as /missing.js, yields
    // nullopt, which the page sees as a 404.
    static const std::map<std::string_view, WebResource> files = {
        {"/index.html", {"text/html; charset=utf-8", kIndex}},
        {"/page.js", {"text/javascript; charset=utf-8", kScript}},
        {"/page.css", {"text/css; charset=utf-8", kStyle}},
    };
    const auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
}

class WindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(desktop_init().ok()); }

    WindowOptions options() {
        WindowOptions o;
        o.title = "Window test";
        o.resources = test_resources;
        o.content_security_policy = kPolicy;
        // "forbidden" is left out, so it is turned down before the handler sees it. "unknown" is
        // granted, but the handler doesn't know it, which gives the other kind of refusal.
        o.granted_commands = {"report", "echo", "later", "unknown", "fail", "drop", "bad_json"};
        // Refers to the fixture, which outlives the windows because those are local to the test
        // bodies.
        o.open_link = [this](const std::string& url) { opened.push_back(url); };
        o.console_to_stdout = true;
        return o;
    }

    // The handler of the test page's commands.
    bool handle(const std::string& command, const std::string& args, CommandReply reply) {
        // The script awaits the report of each step before the next one, so it would stop at the
        // first report if this branch gave no answer.
        if (command == "report") {
            const Json report = Json::parse(args);
            reports.emplace(report["what"].get<std::string>(), report["value"]);
            ++report_count;
            reply(std::string("null"));
        } else if (command == "echo") {
            // The arguments go back as the JSON text that came in, so the page gets its own values
            // again.
            reply(args);
        } else if (command == "later") {
            // Answered from another thread, after the handler returned.
            helpers.emplace_back([reply] { reply(std::string("\"from a thread\"")); });
        } else if (command == "fail") {
            reply(err(ErrorKind::Refused, "The date range is empty."));
        } else if (command == "bad_json") {
            reply(std::string("{not json"));
        } else if (command == "drop") {
            // The reply goes away unanswered.
        } else {
            // Tells the window that no such command exists; the page's call is then rejected as
            // not found.
            return false;
        }
        // True means the command was taken, not that it was answered. "drop" gets here with its
        // reply unused, and destroying that reply is what rejects the call.
        return true;
    }

    bool reported(const std::string& what) { return reports.count(what) > 0; }

    // A std::thread destroyed while still joinable ends the whole program, so the helpers are
    // joined after each test, even a failed one.
    void TearDown() override {
        for (auto& t : helpers) t.join();
    }

    // A multimap, because one name can be reported several times: "event" comes three times. Equal
    // keys keep their order of insertion, which lets a test check the order of events.
    std::multimap<std::string, Json> reports;
    // Counts all reports, so it also shows whether the page ran its script a second time.
    int report_count = 0;
    std::vector<std::string> opened;
    std::vector<std::thread> helpers;
};

// The windows that show a page, by title (GTK keeps toplevels of its own
// too, such as the one behind tooltips).
std::vector<GtkWindow*> windows_titled(const std::string& title) {
    std::vector<GtkWindow*> out;
    // g_strcmp0 accepts a null title, which untitled toplevels have.
    for (GtkWindow* w : test::toplevels())
        if (g_strcmp0(gtk_window_get_title(w), title.c_str()) == 0) out.push_back(w);
    return out;
}

GtkWidget* web_view_of(const std::string& title) {
    // Null unless exactly one window has the title, so a stray second window fails the test
    // instead of one being picked at random.
    const auto windows = windows_titled(title);
    return windows.size() == 1 ? gtk_bin_get_child(GTK_BIN(windows.front())) : nullptr;
}

// A click of the primary button at (x, y) of the widget, as the user's.
void click(GtkWidget* widget, double x, double y) {
    GdkDisplay* display = gtk_widget_get_display(widget);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    // The view takes a press followed by a release as one click. Both go straight to the widget,
    // so it doesn't matter where the real pointer is.
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        // gdk_event_free releases the event's window, so the event needs a reference of its own.
        // Without it, the widget's window would lose one it still depends on.
        event->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
        event->button.send_event = TRUE;
        event->button.time = GDK_CURRENT_TIME;
        event->button.x = x;
        event->button.y = y;
        event->button.button = GDK_BUTTON_PRIMARY;
        // An event made by hand carries no device; it gets the pointer of the default seat, as a
        // real click would.
        gdk_event_set_device(event, pointer);
        gtk_widget_event(widget, event);
        gdk_event_free(event);
    }
}

// The colour of one pixel of a PNG file, as 0xRRGGBB.
uint32_t pixel(const fs::path& png, int x, int y) {
    // On a failed read, cairo returns a surface in an error state, not null. Its data is null
    // then, so the function reports the failure and returns 0.
    cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
    EXPECT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
    cairo_surface_flush(image);
    const unsigned char* data = cairo_image_surface_get_data(image);
    const int stride = cairo_image_surface_get_stride(image);
    uint32_t value = 0;
    // Rows are stride bytes apart and a pixel takes four bytes. In an image 960 pixels wide with a
    // stride of 3840, (100, 50) is at byte 50 * 3840 + 400 = 192400. The mask drops the top byte:
    // 0xFF3366CC becomes 0x3366CC.
    if (data) value = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4) & 0xFFFFFF;
    cairo_surface_destroy(image);
    return value;
}

// Turns the callback of save_snapshot into a plain result by running the main loop. An Internal
// error means that the callback never came within the limit; a failure to save comes back as the
// window reported it.
Status snapshot(Window& window, const fs::path& png) {
    std::optional<Status> saved;
    window.save_snapshot(png, [&](Status s) { saved = std::move(s); });
    if (!run_until([&] { return saved.has_value(); })) return err(ErrorKind::Internal, "no snapshot");
    return *saved;
}

// The pictures go below the build folder and not into a temporary one, so they can be looked at
// after a run. An existing folder is fine.
fs::path output_dir() {
    const fs::path dir = test::binary_dir() / "test-output" / "desktop";
    fs::create_directories(dir);
    return dir;
}

TEST_F(WindowTest, PageTalksToTheNativeSideThroughTheBridge) {
    auto made = Window::create(options());
    ASSERT_TRUE(made.ok()) << made.error().message;
    Window& window = **made;
    // Set before the window is shown and the loop runs, so the page's first command finds a
    // handler.
    window.set_command_handler(
        [this](const std::string& c, const std::string& a, CommandReply r) { return handle(c, a, std::move(r)); });
    window.show();
    // "listening" comes after all the awaited steps, so once it is here the single reports
    // compared below are complete.
    ASSERT_TRUE(run_until([&] { return reported("listening"); })) << report_count << " reports";

    // The bridge was there before the page's script; the policy came with
    // the page and stopped its inline script.
    EXPECT_EQ(reports.find("start")->second, Json::parse(R"({"inline":false,"frozen":true})"));
    // Answers arrive parsed; the arguments reach the handler as the page gave them.
    EXPECT_EQ(reports.find("echo")->second, Json::parse(R"({"resolved":{"x":1,"text":"café \"q\" \u2028"}})"));
    // A call without arguments reaches the handler as an empty object, which echo hands back.
    EXPECT_EQ(reports.find("no_args")->second, Json::parse(R"({"resolved":{}})"));
    EXPECT_EQ(reports.find("later")->second, Json::parse(R"({"resolved":"from a thread"})"));
    // Refusals and errors reject with their text.
    EXPECT_EQ(reports.find("forbidden")->second, Json::parse(R"({"rejected":"Command forbidden is not allowed."})"));
    EXPECT_EQ(reports.find("unknown")->second, Json::parse(R"({"rejected":"Command unknown not found."})"));
    EXPECT_EQ(reports.find("fail")->second, Json::parse(R"({"rejected":"The date range is empty."})"));
    EXPECT_EQ(reports.find("drop")->second, Json::parse(R"({"rejected":"The command drop ended without an answer."})"));
    // The handler did answer, but with text that isn't JSON. The page gets a rejection that names
    // the command, not a call that hangs.
    EXPECT_EQ(reports.find("bad_json")->second,
              Json::parse(R"({"rejected":"The answer to bad_json could not be read."})"));
    // A file the table does not have is a 404.
    EXPECT_EQ(reports.find("missing")->second, Json(404));

    // Events from another thread reach every listener, in order; a handler
    // that ends its subscription hears nothing more.
    std::thread([&] {
        window.emit("state", R"({"n":1})");
        // Nobody listens for this name. It is sent between the others to show that it neither
        // reaches the listeners of "state" nor disturbs their order.
        window.emit("other", R"({"n":0})");
        window.emit("state", R"({"n":2})");
        window.emit("state", R"({"n":3})");
    }).join();
    ASSERT_TRUE(run_until([&] { return reports.count("event") == 3; }));
    std::vector<Json> events;
    // equal_range walks the reports of one name in the order they came in.
    for (auto [it, end] = reports.equal_range("event"); it != end; ++it) events.push_back(it->second);
    EXPECT_EQ(events,
              (std::vector<Json>{Json::parse(R"({"n":1})"), Json::parse(R"({"n":2})"), Json::parse(R"({"n":3})")}));
    // The second listener ended its subscription while handling the first event, so the events
    // with n 2 and 3 leave no report from it.
    ASSERT_EQ(reports.count("second"), 1u);
    EXPECT_EQ(reports.find("second")->second, Json::parse(R"({"n":1})"));

    // Links leave for the browser; the window stays on the page. Only web
    // and mail addresses are handed on.
    ASSERT_TRUE(run_until([&] { return reported("clicked") && opened.size() >= 2; }));
    EXPECT_EQ(reports.find("clicked")->second, Json("ambrel://localhost/index.html"));
    GtkWidget* view = web_view_of("Window test");
    ASSERT_TRUE(view);
    // This link asks for a new window. It is clicked through GTK as a user would, not by the
    // page's script.
    click(view, 100, 50);
    ASSERT_TRUE(run_until([&] { return opened.size() >= 3; }));
    // Extra time, so that a late file link or a second window would still show up in the checks
    // below.
    test::run_for(std::chrono::milliseconds(300));
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/docs", "mailto:ana@example.com",
                                                "https://example.com/new"}));
    EXPECT_EQ(windows_titled("Window test").size(), 1u);

    const fs::path png = output_dir() / "window_test.png";
    ASSERT_TRUE(snapshot(window, png).ok());
    EXPECT_EQ(pixel(png, 100, 50), 0x3366ccu);
}

// A 32 x 32 PNG, drawn by cairo.
std::string icon_png() {
    // The colour doesn't matter to the tests; the size does, since the window's icon is checked to
    // be 32 pixels wide.
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 32, 32);
    cairo_t* cr = cairo_create(image);
    cairo_set_source_rgb(cr, 0.2, 0.4, 0.8);
    cairo_paint(cr);
    cairo_destroy(cr);
    std::string png;
    cairo_surface_write_to_png_stream(
        image,
        [](void* out, const unsigned char* data, unsigned int length) {
            // cairo delivers the file in pieces, so each is appended. The length is needed because
            // PNG data contains zero bytes.
            static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
            return CAIRO_STATUS_SUCCESS;
        },
        &png);
    cairo_surface_destroy(image);
    return png;
}

TEST_F(WindowTest, SizeLimitsThemeAndClosing) {
    const std::string icon = icon_png();
    WindowOptions o = options();
    o.icon_png = icon;
    // Declared before the window, whose callback refers to it, so it is still there when the
    // window is destroyed.
    int closed = 0;
    o.on_closed = [&closed] { ++closed; };
    auto made = Window::create(std::move(o));
    ASSERT_TRUE(made.ok());
    ASSERT_EQ(windows_titled("Window test").size(), 1u);
    // The icon still belongs to the window, so it is not released here.
    GdkPixbuf* shown_icon = gtk_window_get_icon(windows_titled("Window test").front());
    ASSERT_TRUE(shown_icon);
    EXPECT_EQ(gdk_pixbuf_get_width(shown_icon), 32);
    Window& window = **made;
    window.set_command_handler(
        [this](const std::string& c, const std::string& a, CommandReply r) { return handle(c, a, std::move(r)); });
    // Creating a window does not show it.
    EXPECT_FALSE(window.visible());
    window.show();
    EXPECT_TRUE(window.visible());
    ASSERT_TRUE(run_until([&] { return reported("listening"); }));
    // The size a window gets when the options name none.
    EXPECT_EQ(window.size().width, 960);
    EXPECT_EQ(window.size().height, 680);
    // Far below the smallest size, so the window must stop at 380 by 560 or more and not follow
    // the request.
    window.resize({100, 100});
    test::run_for(std::chrono::milliseconds(200));
    EXPECT_GE(window.size().width, 380);
    EXPECT_GE(window.size().height, 560);
    // Back to full size, because the pixel read at (900, 600) below has to lie inside the picture.
    window.resize({960, 680});
    test::run_for(std::chrono::milliseconds(200));

    // Before the page paints, and where it paints nothing, the window shows
    // the page colour of the theme.
    const fs::path png = output_dir() / "window_theme.png";
    // The point (900, 600) is away from the links, where the page is transparent, so the snapshot
    // shows the window's own colour there.
    window.set_theme(Theme::Dark);
    test::run_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(snapshot(window, png).ok());
    EXPECT_EQ(pixel(png, 900, 600), 0x161616u);
    window.set_theme(Theme::Light);
    test::run_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(snapshot(window, png).ok());
    EXPECT_EQ(pixel(png, 900, 600), 0xf8fafbu);

    // Closing hides the window; it shows again with its page as it was.
    const int reports_before = report_count;
    ASSERT_EQ(windows_titled("Window test").size(), 1u);
    GtkWindow* toplevel = windows_titled("Window test").front();
    // A delete event given to GTK's dispatcher takes the same way as the close button of a window
    // manager. As with the click, the event gets its own reference to the window.
    GdkEvent* close = gdk_event_new(GDK_DELETE);
    close->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(toplevel))));
    gtk_main_do_event(close);
    gdk_event_free(close);
    EXPECT_FALSE(window.visible());
    EXPECT_EQ(closed, 0);  // told later, outside the window's own handler
    ASSERT_TRUE(run_until([&] { return closed == 1; }));
    // Still among the toplevels: closing hid the window and did not destroy it.
    EXPECT_EQ(windows_titled("Window test").size(), 1u);
    window.show();
    EXPECT_TRUE(window.visible());
    test::run_for(std::chrono::milliseconds(200));
    EXPECT_EQ(report_count, reports_before);
}

TEST_F(WindowTest, RepliesToAClosedWindowAreDropped) {
    // Lives outside the block, so this copy of the reply outlasts the window it belongs to.
    std::optional<CommandReply> kept;
    {
        auto made = Window::create(options());
        ASSERT_TRUE(made.ok());
        Window& window = **made;
        window.set_command_handler([&](const std::string& c, const std::string& a, CommandReply r) {
            if (c == "later") {
                // Returning true without an answer leaves the page waiting at "later", so the
                // window is destroyed with a call still open.
                kept = r;
                return true;
            }
            return handle(c, a, std::move(r));
        });
        window.show();
        ASSERT_TRUE(run_until([&] { return kept.has_value(); }));
    }
    // The window is gone: the answer and an event have nowhere to go.
    (*kept)(std::string("1"));
    kept.reset();
    // Gives anything the late answer queued a chance to run, now that there is no window for it.
    test::run_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(windows_titled("Window test").empty());
}

// The page of the program under the policy and grant of its configuration:
// its scripts, styles and fonts load, and it asks for the state and then
// for the data of the screen that state leads to.
TEST_F(WindowTest, TheProgramsPageRunsUnderItsPolicy) {
    const Json config = Json::parse(assets::app_config_json());
    WindowOptions o = options();
    o.title = "Quorvel Ambrel";
    // Empties the test policy first, then joins directives with "; " and their sources with
    // spaces. An img-src entry with the sources 'self' and data: becomes "img-src 'self' data:".
    o.content_security_policy.clear();
    for (const auto& [directive, sources] : config["content_security_policy"].items()) {
        o.content_security_policy += (o.content_security_policy.empty() ? "" : "; ") + directive;
        for (const auto& source : sources) o.content_security_policy += " " + source.get<std::string>();
    }
    // Replaces the test's grant as a whole, so the page may call just what its configuration
    // lists.
    o.granted_commands = config["permissions"]["commands"].get<std::vector<std::string>>();
    o.resources = [](std::string_view path) -> std::optional<WebResource> {
        const assets::Asset* asset = assets::find_asset(path);
        if (!asset) return std::nullopt;
        return WebResource{asset->content_type, asset->bytes};
    };
    auto made = Window::create(std::move(o));
    ASSERT_TRUE(made.ok());
    Window& window = **made;
    std::vector<std::string> calls;
    window.set_command_handler([&](const std::string& command, const std::string&, CommandReply reply) {
        calls.push_back(command);
        // The page gets a complete state from the fixture file, while its other commands are
        // refused. Returning true marks those as known, so the page sees the refusal text and not
        // "not found".
        if (command == "get_state") reply(test::read_file(test::source_dir() / "tests/fixtures/app_state_golden.json"));
        else reply(err(ErrorKind::Refused, "Not available in this test."));
        return true;
    });
    window.show();
    // The second command depends on the page having read the state, so two calls show that its
    // scripts ran and accepted the answer.
    ASSERT_TRUE(run_until([&] { return calls.size() >= 2; })) << ::testing::PrintToString(calls);
    EXPECT_EQ(calls.front(), "get_state");
    // Time for the page to paint. The picture is saved for people to look at; the test checks just
    // that saving worked.
    test::run_for(std::chrono::milliseconds(1000));
    ASSERT_TRUE(snapshot(window, output_dir() / "program_page.png").ok());
}

TEST_F(WindowTest, OptionsWithoutFilesOrSizesAreRefused) {
    // Each set of options breaks one rule: no source of files, a width of zero, a page path
    // without its leading slash, and icon data that can't be decoded. All four must fail at
    // creation with the kind Invalid.
    WindowOptions no_files = options();
    no_files.resources = nullptr;
    WindowOptions no_size = options();
    no_size.width = 0;
    WindowOptions bad_page = options();
    bad_page.page = "index.html";
    WindowOptions bad_icon = options();
    bad_icon.icon_png = "not a PNG";
    for (WindowOptions* o : {&no_files, &no_size, &bad_page, &bad_icon}) {
        auto made = Window::create(std::move(*o));
        ASSERT_FALSE(made.ok());
        EXPECT_EQ(made.error().kind, ErrorKind::Invalid);
    }
}

// The window draws through a graphics device only where a render node is
// there to open; otherwise without compositing (no software rasteriser).
TEST(WindowDrawing, ARenderNodeIsWhatCountsAsAGpu) {
    // The folder flag separates a missing folder from an empty one; neither counts as a GPU.
    // "card0" alone doesn't either, while "renderD128" and "renderD129" do, so the number is not
    // fixed.
    struct Case {
        const char* name;
        std::vector<const char*> entries;  // files made in the folder; none: no folder at all
        bool folder;
        bool gpu;
    } cases[] = {
        {"no folder", {}, false, false},
        {"an empty folder", {}, true, false},
        {"a display card only", {"card0"}, true, false},
        {"a render node", {"card0", "renderD128"}, true, true},
        {"a render node beside a folder", {"by-path", "renderD129"}, true, true},
    };
    for (const Case& c : cases) {
        // A fresh folder for each case, so entries of one case can't decide the next.
        test::TempDir t;
        const fs::path dri = t / "dri";
        if (c.folder) fs::create_directories(dri);
        for (const char* entry : c.entries) {
            // "by-path" is made as a folder, to show that an entry of another type beside the
            // render node doesn't get in the way. The other entries are ordinary empty files, so
            // the test needs no graphics hardware.
            if (std::string_view(entry) == "by-path") fs::create_directories(dri / entry);
            else test::write_file(dri / entry, "");
        }
        EXPECT_EQ(can_draw_on_a_gpu(dri), c.gpu) << c.name;
    }
}

}  // namespace
}  // namespace ambrel::platform
