// The desktop's event loop (GTK) and the one way other threads reach it.
//
// `desktop_init` runs once on the thread that will run the loop: the main
// thread. Every window, tray and menu call (window.hpp, tray.hpp) belongs to
// that thread. Any other thread hands work to it with `post_to_main`; it
// must never wait for that work while it holds a lock the work may need.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "common/result.hpp"

namespace ambrel::platform {

// The development option that lets WebKit's inspector servers run: with
// AMBREL_INSPECTOR=1 the variables WEBKIT_INSPECTOR_SERVER and
// WEBKIT_INSPECTOR_HTTP_SERVER keep their effect.
inline constexpr const char* kInspectorVariable = "AMBREL_INSPECTOR";

// Starts GTK on the calling thread. A second call does nothing. First it
// removes every WEBKIT_INSPECTOR* variable from the environment unless
// AMBREL_INSPECTOR is "1" (an inspector server would let any local user
// read and drive the page): call it before any thread that reads the
// environment starts. Errors: Io when no display can be opened (the message
// names the DISPLAY and WAYLAND_DISPLAY values it saw).
Status desktop_init();

// Runs the event loop until `quit_main_loop`. Main thread.
void run_main_loop();

// Ends `run_main_loop` once the work posted before it has run. Any thread.
void quit_main_loop();

// Runs `task` on the main thread, after the work posted before it: never
// inside this call, even when called on the main thread. Any thread, also
// before `desktop_init`; the task runs once the loop runs. It must not
// throw.
void post_to_main(std::function<void()> task);

// The same, once `delay` has passed.
void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> task);

// The application's theme setting: "system", "light" or "dark".
enum class Theme { System, Light, Dark };

// The theme that `text` names; System for any other text.
Theme theme_from_text(std::string_view text);

// Gives the whole process (its GTK widgets and its web views' colour
// scheme) the light or the dark appearance, or, for System, the desktop's:
// the desktop portal's colour scheme when a portal answers, else GTK's
// settings as the session set them. While System is in force a change of
// the desktop's scheme is followed. Gives whether the appearance is now
// dark. Main thread, after `desktop_init`.
bool apply_theme(Theme theme);

// Whether the appearance GTK uses now is dark: its
// gtk-application-prefer-dark-theme, or a GTK theme whose name ends in
// "-dark" (or names its ":dark" variant). Main thread.
bool appearance_is_dark();

}  // namespace ambrel::platform
