// Helpers of the desktop tests, which run on a virtual display with a
// session bus of their own (ctest wraps them in dbus-run-session and
// xvfb-run).
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <vector>

#include "platform/desktop/desktop.hpp"

namespace ambrel::test {

// Runs the main loop until `done` holds; false when `limit` passed first.
// The limit only keeps a broken test from hanging.
inline bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A tick, so that the loop wakes to look at `done` and the clock.
    const guint tick = g_timeout_add(
        20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool met = done();
    while (!met && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
        met = done();
    }
    g_source_remove(tick);
    return met;
}

// Runs the main loop for a while (for things that must not happen).
inline void run_for(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    run_until([&] { return std::chrono::steady_clock::now() >= until; });
}

// The GTK toplevel windows now.
inline std::vector<GtkWindow*> toplevels() {
    std::vector<GtkWindow*> out;
    GList* list = gtk_window_list_toplevels();
    for (GList* at = list; at; at = at->next) out.push_back(GTK_WINDOW(at->data));
    g_list_free(list);
    return out;
}

}  // namespace ambrel::test
