// A stand-in StatusNotifier watcher on the session bus, for the desktop
// tests: it takes a tray icon's registration, so the icon exports its menu
// over D-Bus, and the test reads and clicks that menu as a desktop's panel
// would.
#pragma once

#include <gio/gio.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop/gui.hpp"

namespace ambrel::test {

// A stand-in StatusNotifier watcher on the session bus: it takes the
// indicator's registration, so the indicator exports its menu over D-Bus
// and the test reads it as a desktop's panel would.
class FakeWatcher {
public:
    // `refusals`: how many registrations are answered with an error first,
    // as a watcher that is still starting up may answer.
    explicit FakeWatcher(int refusals = 0) : refusals_(refusals) {
        // This is the process's shared session connection. The call adds a reference, which the
        // destructor gives back.
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
        static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
        // The object goes up before the name is asked for, so a client that sees the name appear
        // finds the object already answering. The registration keeps its own reference to the
        // interface description, which is why the node can be released right after.
        object_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                                    nullptr, nullptr);
        g_dbus_node_info_unref(node);
        // The name arrives through the main loop, not during this call. A test therefore runs the
        // loop until owned() is true before it relies on the watcher.
        owner_ = g_bus_own_name_on_connection(
            bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, gpointer self) { static_cast<FakeWatcher*>(self)->owned_ = true; },
            nullptr, this, nullptr);
    }
    ~FakeWatcher() {
        g_bus_unown_name(owner_);
        g_dbus_connection_unregister_object(bus_, object_);
        g_object_unref(bus_);
    }
    // GDBus holds the address of this object as user data for its callbacks, so the object has to
    // stay where it was built. A copy would also release the same registration ids twice.
    FakeWatcher(const FakeWatcher&) = delete;
    FakeWatcher& operator=(const FakeWatcher&) = delete;

    bool owned() const { return owned_; }
    // Registrations asked for, refused ones included.
    int registrations() const { return registrations_; }
    // The registered item's bus name and object path.
    std::optional<std::pair<std::string, std::string>> item() const { return item_; }

    // Calls a method and waits for its answer (the item answers on this
    // same main loop, so a blocking call would never get one).
    GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* parameters) {
        // The callback writes into this stack frame through Wait. The call itself gives up after
        // 5000 ms, well inside the 60 seconds of run_until, so the callback has run before the
        // frame goes away.
        GVariant* reply = nullptr;
        bool done = false;
        struct Wait {
            GVariant** reply;
            bool* done;
        } wait{&reply, &done};
        // An item must have registered first, since its bus name is the destination. Floating
        // parameters are consumed here. A D-Bus error or timeout still sets done and leaves the
        // reply null; otherwise the caller owns the reply and must unref it.
        g_dbus_connection_call(
            bus_, item_->first.c_str(), path.c_str(), interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
            5000, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* w = static_cast<Wait*>(data);
                *w->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                *w->done = true;
            },
            &wait);
        run_until([&] { return done; });
        return reply;
    }

    std::string item_property(const char* name) {
        // Failures come back as texts in parentheses instead of ending the test. A caller that
        // expects an object path can tell them apart by the first character: "(no answer)" starts
        // with '(' and not with '/'.
        GVariant* reply = call(item_->second, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
        if (!reply) return "(no answer)";
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        // D-Bus keeps object paths as a type apart from strings, and g_variant_get_string reads
        // both. The text points into the value, so it is copied before the value and the reply are
        // released.
        std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                                   g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                               ? g_variant_get_string(value, nullptr)
                               : "(not a text)";
        g_variant_unref(value);
        g_variant_unref(reply);
        return text;
    }

private:
    // GDBus checks incoming calls against this description, so on_method can unpack its argument
    // as one string without testing the type.
    static constexpr const char* kInterface = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in" name="service"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in" name="service"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

    static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        auto* watcher = static_cast<FakeWatcher*>(self);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            // Counted before the refusal check. With refusals of 2, the first two calls get an
            // error, the third stores the item, and registrations() reads 3.
            ++watcher->registrations_;
            if (watcher->refusals_ > 0) {
                --watcher->refusals_;
                g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                           "not ready");
                // An invocation takes exactly one answer, so the error must not run on into the
                // normal return below.
                return;
            }
            // An item may register with an object path or with a bus name. "/a/b" is used as the
            // path; a text without a leading slash gives the default "/StatusNotifierItem". Either
            // way the bus name is that of the sender, and a later registration replaces the
            // earlier one.
            const gchar* service = nullptr;
            g_variant_get(parameters, "(&s)", &service);
            const std::string path = service && service[0] == '/' ? service : "/StatusNotifierItem";
            watcher->item_ = std::make_pair(std::string(sender), path);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError**, gpointer self) {
        auto* watcher = static_cast<FakeWatcher*>(self);
        // A host is reported without one having registered, because the test itself plays the
        // panel.
        if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
        if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        // The length is passed along because the vector has no closing null. Before a registration
        // is accepted, the list is empty.
        std::vector<const gchar*> items;
        if (watcher->item_) items.push_back(watcher->item_->first.c_str());
        return g_variant_new_strv(items.data(), static_cast<gssize>(items.size()));
    }

    GDBusConnection* bus_ = nullptr;
    guint object_ = 0;
    guint owner_ = 0;
    bool owned_ = false;
    // Refusals still to be given; on_method counts it down to zero.
    int refusals_ = 0;
    int registrations_ = 0;
    // Empty until a registration is accepted, then the sender's bus name and the object path.
    std::optional<std::pair<std::string, std::string>> item_;
};

// One entry of the exported menu, as a panel reads it.
struct Shown {
    // The number the exporter gave the entry; click() sends it back to choose that entry.
    int id = 0;
    std::string label;  // "-" for a separator
    bool enabled = true;
    std::optional<int> checked;  // check items only
    // Compares the ids too, so a test that can't know them has to set them to zero first.
    bool operator==(const Shown&) const = default;
};

// Lets a failed comparison print an entry, such as {Pause syncing disabled checked}. The id is
// left out.
inline std::ostream& operator<<(std::ostream& out, const Shown& s) {
    return out << "{" << s.label << (s.enabled ? "" : " disabled")
               << (s.checked ? (*s.checked ? " checked" : " unchecked") : "") << "}";
}

inline std::vector<Shown> menu_of(FakeWatcher& watcher, const std::string& menu_path) {
    std::vector<Shown> out;
    // Asks for the tree below entry 0, the root, to any depth (-1) and with all properties (the
    // empty list). An empty result can mean no answer as well as an empty menu.
    GVariant* reply = watcher.call(menu_path, "com.canonical.dbusmenu", "GetLayout",
                                   g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!reply) return out;
    guint revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        // Children travel boxed in variants, so each is unwrapped before its id and properties can
        // be read. Entries of a submenu are skipped: the result is one level deep.
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        Shown shown;
        GVariant* properties = nullptr;
        g_variant_get(child, "(i@a{sv}av)", &shown.id, &properties, nullptr);
        GVariantDict dict;
        g_variant_dict_init(&dict, properties);
        const gchar* text = nullptr;
        if (g_variant_dict_lookup(&dict, "type", "&s", &text) && g_strcmp0(text, "separator") == 0) shown.label = "-";
        else if (g_variant_dict_lookup(&dict, "label", "&s", &text)) shown.label = text;
        // The protocol leaves out properties that hold their default, so a missing "enabled" means
        // enabled, and a missing "visible" below means visible.
        gboolean enabled = TRUE;
        if (g_variant_dict_lookup(&dict, "enabled", "b", &enabled)) shown.enabled = enabled;
        gint32 state = 0;
        if (g_variant_dict_lookup(&dict, "toggle-type", "&s", &text) && g_strcmp0(text, "checkmark") == 0)
            shown.checked = g_variant_dict_lookup(&dict, "toggle-state", "i", &state) ? state : 0;
        bool visible = true;
        gboolean shown_flag = TRUE;
        if (g_variant_dict_lookup(&dict, "visible", "b", &shown_flag)) visible = shown_flag;
        // Hidden entries are dropped, so a position in the result counts the visible ones.
        if (visible) out.push_back(shown);
        g_variant_dict_clear(&dict);
        g_variant_unref(properties);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return out;
}

inline void click(FakeWatcher& watcher, const std::string& menu_path, int id) {
    // The answer says that the event was received, not that the program has acted on it, so tests
    // go on to wait for the effect.
    GVariant* reply = watcher.call(menu_path, "com.canonical.dbusmenu", "Event",
                                   g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (reply) g_variant_unref(reply);
}

}  // namespace ambrel::test
