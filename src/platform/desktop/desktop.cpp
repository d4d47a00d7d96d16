#include "platform/desktop/desktop.hpp"

#include <gtk/gtk.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ambrel::platform {
namespace {

using Task = std::function<void()>;

constexpr const char* kPreferDark = "gtk-application-prefer-dark-theme";
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";

// The portal's colour scheme values.
enum class Scheme : guint32 { NoPreference = 0, Dark = 1, Light = 2 };

// Main-thread state of the process's appearance.
struct Appearance {
    bool initialized = false;
    Theme theme = Theme::System;
    Scheme portal = Scheme::NoPreference;
};

Appearance& appearance() {
    static Appearance state;
    return state;
}

gboolean run_task(gpointer data) {
    (*static_cast<Task*>(data))();
    return G_SOURCE_REMOVE;
}

void free_task(gpointer data) { std::unique_ptr<Task>(static_cast<Task*>(data)); }

std::string env_text(const char* name) {
    const char* value = std::getenv(name);
    return value ? "\"" + std::string(value) + "\"" : std::string("unset");
}

void apply_current_theme() {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return;
    const Appearance& state = appearance();
    switch (state.theme) {
        case Theme::Light: g_object_set(settings, kPreferDark, FALSE, nullptr); break;
        case Theme::Dark: g_object_set(settings, kPreferDark, TRUE, nullptr); break;
        case Theme::System:
            if (state.portal == Scheme::Dark) g_object_set(settings, kPreferDark, TRUE, nullptr);
            else if (state.portal == Scheme::Light) g_object_set(settings, kPreferDark, FALSE, nullptr);
            else gtk_settings_reset_property(settings, kPreferDark);
            break;
    }
}

// The colour scheme inside a portal answer: a uint32, possibly wrapped in
// variants (older portals wrap it twice).
void take_scheme(GVariant* value) {
    GVariant* inner = g_variant_ref(value);
    while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
        GVariant* next = g_variant_get_variant(inner);
        g_variant_unref(inner);
        inner = next;
    }
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
        const guint32 scheme = g_variant_get_uint32(inner);
        appearance().portal = scheme <= 2 ? static_cast<Scheme>(scheme) : Scheme::NoPreference;
        if (appearance().theme == Theme::System) apply_current_theme();
    }
    g_variant_unref(inner);
}

void on_portal_read(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
        // No portal: GTK's own settings stand for the desktop's.
        g_clear_error(&error);
        return;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    take_scheme(value);
    g_variant_unref(value);
    g_variant_unref(reply);
}

void on_portal_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                       gpointer) {
    const gchar* space = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
    g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
    if (g_strcmp0(space, kAppearance) == 0 && g_strcmp0(key, kColorScheme) == 0) take_scheme(value);
    g_variant_unref(value);
}

// Follows the desktop portal's colour scheme. Only an existing session bus
// is used (none is started for us) and the portal is asked only when it
// runs already.
void watch_portal() {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return;
    }
    g_dbus_connection_signal_subscribe(bus, kPortalName, kSettingsInterface, "SettingChanged", kPortalPath, kAppearance,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_portal_changed, nullptr, nullptr);
    g_dbus_connection_call(bus, kPortalName, kPortalPath, kSettingsInterface, "Read",
                           g_variant_new("(ss)", kAppearance, kColorScheme), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, on_portal_read, nullptr);
    // The connection stays open for the life of the process, as GLib's
    // shared session connection does anyway.
    g_object_unref(bus);
}

// The web inspector's servers (WEBKIT_INSPECTOR_SERVER,
// WEBKIT_INSPECTOR_HTTP_SERVER) listen on TCP, where any local user could
// read the page (every transcript) and call its commands. Only our own
// development option keeps the variables: they go before WebKit (and any
// thread) can read them, also from the processes it starts.
void drop_inspector_variables() {
    const char* asked = std::getenv(kInspectorVariable);
    if (asked && std::strcmp(asked, "1") == 0) return;
    std::vector<std::string> names;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        if (text.starts_with("WEBKIT_INSPECTOR")) names.emplace_back(text.substr(0, text.find('=')));
    }
    for (const std::string& name : names) ::unsetenv(name.c_str());
}

}  // namespace

Status desktop_init() {
    Appearance& state = appearance();
    if (state.initialized) return ok_status();
    drop_inspector_variables();
    // The core formats and parses numbers and texts in the C locale; GTK
    // must not switch the process to the user's.
    gtk_disable_setlocale();
    if (!gtk_init_check(nullptr, nullptr)) {
        return err(ErrorKind::Io, "cannot open the display (DISPLAY " + env_text("DISPLAY") + ", WAYLAND_DISPLAY " +
                                      env_text("WAYLAND_DISPLAY") + ")");
    }
    state.initialized = true;
    watch_portal();
    return ok_status();
}

void run_main_loop() { gtk_main(); }

void quit_main_loop() {
    post_to_main([] {
        if (gtk_main_level() > 0) gtk_main_quit();
    });
}

void post_to_main(std::function<void()> task) {
    auto boxed = std::make_unique<Task>(std::move(task));
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task, boxed.release(), free_task);
}

void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> task) {
    auto boxed = std::make_unique<Task>(std::move(task));
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(delay.count(), 0, G_MAXUINT);
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms), run_task, boxed.release(), free_task);
}

Theme theme_from_text(std::string_view text) {
    if (text == "light") return Theme::Light;
    if (text == "dark") return Theme::Dark;
    return Theme::System;
}

bool apply_theme(Theme theme) {
    appearance().theme = theme;
    apply_current_theme();
    switch (theme) {
        case Theme::Light: return false;
        case Theme::Dark: return true;
        case Theme::System: break;
    }
    return appearance_is_dark();
}

bool appearance_is_dark() {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return false;
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    g_object_get(settings, kPreferDark, &prefer_dark, "gtk-theme-name", &name, nullptr);
    const std::string theme_name = name ? name : "";
    g_free(name);
    if (prefer_dark) return true;
    std::string lower;
    for (char c : theme_name) lower += static_cast<char>(g_ascii_tolower(c));
    return lower.ends_with("-dark") || lower.ends_with(":dark");
}

}  // namespace ambrel::platform
