// The main window: a web view showing the page from the program's own
// files, and the native bridge through which the page calls commands and
// receives events.
//
// The page is served from `WindowOptions::resources` through the custom
// scheme "ambrel" (the page's address is ambrel://localhost/index.html),
// each file with its content type and the content-security policy as
// response headers; a path the lookup does not know answers 404. A link or a script that leaves the page never
// navigates the window: http, https and mailto addresses go to `open_link` (the user's browser), anything else is
// dropped; the page cannot open other windows.
//
// The bridge, installed before the page's own scripts run, is the object
// `window.__AMBREL_NATIVE__` with `invoke(command, args)`, `listen(event,
// handler)`, `unlisten(event, id)` and `startDragging()` (see ui/README.md,
// "Native bridge contract"). A command outside `granted_commands` is refused
// before the command handler sees it; a command the handler does not take
// is refused as unknown. Replies and events reach the page on the main
// thread, in the order they were given.
//
// All members belong to the main thread (desktop.hpp), except `emit` and
// the `CommandReply` objects, which any thread may use while the window
// exists. Closing the window hides it and calls `on_closed`; only destroying
// the `Window` ends it (and its web process).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/desktop/desktop.hpp"

namespace ambrel::platform {

// One file of the page, as the lookup gives it.
struct WebResource {
    std::string_view content_type;
    std::string_view bytes;
};

// The file for a request path ("/index.html"), or none. Called on the main
// thread; the views need only last until it returns.
using ResourceLookup = std::function<std::optional<WebResource>(std::string_view path)>;

struct WindowOptions {
    std::string title;
    int width = 960;
    int height = 680;
    int min_width = 380;
    int min_height = 560;
    std::string page = "/index.html";  // path of the page among the resources
    std::string_view icon_png;         // the window's icon (PNG bytes); none when empty
    ResourceLookup resources;
    std::string content_security_policy;        // the header's value; none when empty
    std::vector<std::string> granted_commands;  // the commands the page may call
    // Where the page's storage (local storage, caches) is kept across runs;
    // none: kept in memory only.
    std::optional<std::filesystem::path> data_directory;
    Theme theme = Theme::System;
    std::string light_background = "#f8fafb";  // shown before the page paints
    std::string dark_background = "#161616";
    // Opens an address outside the page; default: `open_url` (opener.hpp),
    // whose errors are ignored.
    std::function<void(const std::string& url)> open_link;
    // Copies the page's console messages to standard output (development).
    bool console_to_stdout = false;
    // Runs on the main thread after the user closed (and so hid) the
    // window, outside any of its handlers: the owner may destroy it there.
    std::function<void()> on_closed;
};

// The answer to one command call. Copies share one call: the first answer
// given wins, later ones are ignored. When the last copy goes away without
// an answer, the call is rejected, so the page never waits forever. Any
// thread; the answer reaches the page on the main thread. A call whose page
// has since been reloaded or closed is dropped.
class CommandReply {
public:
    struct State;
    explicit CommandReply(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Success carries the answer as JSON text (resolves the page's call with
    // the parsed value); an error's message is the text the call is rejected
    // with, shown to the user unchanged.
    void operator()(Result<std::string> answer) const;

private:
    std::shared_ptr<State> state_;
};

// Takes one call of a granted command with its argument object as JSON
// text ("{}" when the page gave none) and answers it through the reply, now
// or later. False when it does not know the command: the call is then
// refused as unknown and the reply must not be used. Main thread.
using CommandHandler =
    std::function<bool(const std::string& command, const std::string& args_json, CommandReply reply)>;

class Window {
    struct Key {
        explicit Key() = default;
    };

public:
    class Impl;  // the GTK side, in window.cpp

    struct Size {
        int width = 0;
        int height = 0;
    };

    // Builds the window, hidden, with its page loading. Errors: Invalid when
    // the options lack resources or sizes that make sense, or the icon is
    // not an image.
    static Result<std::unique_ptr<Window>> create(WindowOptions options);

    Window(Key, std::shared_ptr<Impl> impl);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    void set_command_handler(CommandHandler handler);

    // Shows the window (centred the first time), restores it when
    // minimised and gives it the focus.
    void show();
    void hide();
    bool visible() const;

    // Applies the theme to the process (`apply_theme`) and gives the window
    // the matching background.
    void set_theme(Theme theme);

    Size size() const;
    // Asks for a size; the minimum size still holds.
    void resize(Size size);

    // Sends the event to the page's listeners of `event` with the payload
    // (JSON text). Any thread.
    void emit(std::string event, std::string payload_json);

    // Writes what the window shows now to a PNG file; `done` gets the outcome
    // on the main thread.
    void save_snapshot(std::filesystem::path png, std::function<void(Status)> done);

    // Runs `script` in the page (outside its content-security policy, as the
    // program itself) and gives its value as JSON text on the main thread.
    // For development tools and tests that read what the page shows.
    void run_script(const std::string& script, std::function<void(Result<std::string>)> done);

private:
    std::shared_ptr<Impl> impl_;
};

// Whether this process may draw through a graphics device: a render node
// (renderD*) in `dri` that it may open for reading and writing. Without one
// the engine's accelerated drawing would run on a software rasteriser, which
// takes about twice the time of its drawing without compositing on a busy
// page, so the window then draws without it.
bool can_draw_on_a_gpu(const std::filesystem::path& dri = "/dev/dri");

}  // namespace ambrel::platform
