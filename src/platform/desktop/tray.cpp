#include "platform/desktop/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>

namespace ambrel::platform {

class Tray::Impl : public std::enable_shared_from_this<Tray::Impl> {
public:
    Impl(TrayOptions options, Handler handler) : options_(std::move(options)), handler_(std::move(handler)) {}

    ~Impl() {
        if (cancellable_) {
            // The pending request's callback still comes, and finds the tray gone.
            g_cancellable_cancel(cancellable_);
            g_object_unref(cancellable_);
        }
        if (retry_source_) g_source_remove(retry_source_);
        if (check_source_) g_source_remove(check_source_);
        if (watch_) g_bus_unwatch_name(watch_);
        drop_indicator();
        if (bus_) g_object_unref(bus_);
        if (menu_) {
            gtk_widget_destroy(menu_);
            g_object_unref(menu_);
        }
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void build() {
        menu_ = gtk_menu_new();
        g_object_ref_sink(menu_);
        for (const TrayItem& item : options_.items) add(item);
        gtk_widget_show_all(menu_);
        make_indicator();
        // Our own view of the session bus and of the desktop's StatusNotifier
        // watcher, asked for without waiting: a slow bus at login must not
        // hold up the start.
        cancellable_ = g_cancellable_new();
        ask_for_bus();
    }

    // The indicator (and with it the icon): made again when the watcher did
    // not take it (see `on_check`), with the same icon, title and
    // menu.
    void make_indicator() {
        drop_indicator();
        indicator_ = app_indicator_new(options_.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        set_icon(options_.icon);
        app_indicator_set_title(indicator_, options_.title.c_str());
        app_indicator_set_menu(indicator_, GTK_MENU(menu_));
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    }

    void set_icon(const std::string& icon) {
        options_.icon = icon;
        // A PNG file becomes a name in its folder's icon search path, which
        // the StatusNotifier host and the fallback icon both understand.
        const std::filesystem::path path(icon);
        if (path.is_absolute()) {
            app_indicator_set_icon_theme_path(indicator_, path.parent_path().c_str());
            app_indicator_set_icon_full(indicator_, path.stem().c_str(), options_.title.c_str());
        } else {
            app_indicator_set_icon_full(indicator_, icon.c_str(), options_.title.c_str());
        }
    }

    void set_tooltip(const std::string& text) {
        options_.title = text;
        app_indicator_set_title(indicator_, text.c_str());
    }

    Status set_text(const std::string& id, const std::string& text) {
        Entry* entry = find(id);
        if (!entry) return missing(id);
        gtk_menu_item_set_label(GTK_MENU_ITEM(entry->widget), text.c_str());
        return ok_status();
    }

    Status set_enabled(const std::string& id, bool enabled) {
        Entry* entry = find(id);
        if (!entry) return missing(id);
        gtk_widget_set_sensitive(entry->widget, enabled);
        return ok_status();
    }

    Status set_checked(const std::string& id, bool checked) {
        Entry* entry = find(id);
        if (!entry || entry->kind != TrayItem::Kind::Check) return missing(id);
        // GTK toggles through the item's "activate": the user's handler must
        // not hear a change made here.
        g_signal_handler_block(entry->widget, entry->handler);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry->widget), checked);
        g_signal_handler_unblock(entry->widget, entry->handler);
        return ok_status();
    }

private:
    // Why an icon may not show, and what the tray does about it. The
    // indicator gets the session bus and watches the watcher's name on its
    // own, by two requests it does not order: when the name's answer came
    // first, it went on without a connection ("g_dbus_proxy_new: assertion
    // 'G_IS_DBUS_CONNECTION (connection)' failed", seen on busy machines)
    // and never offered its icon; with no bus at all at start it never asks
    // again. So the tray gets the bus itself (again and again while it can't
    // be reached), watches the watcher's name on it, and whenever a watcher
    // is there and the indicator is still not registered with it a while
    // later, makes the indicator again; the wait doubles each time, up to a
    // minute, and after kMaxRemakes the tray waits for the watcher to come
    // again. Meanwhile, and without a watcher, the indicator shows its own
    // fallback icon.
    static constexpr int kMaxRemakes = 8;
    static constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
    static constexpr std::chrono::milliseconds kLongestWait{60000};

    void drop_indicator() {
        if (!indicator_) return;
        // Its pending requests hold it a while longer: disposed now, it takes
        // back its objects on the bus, where the next one puts its own.
        g_object_run_dispose(G_OBJECT(indicator_));
        g_object_unref(indicator_);
        indicator_ = nullptr;
    }

    std::chrono::milliseconds next_wait(std::chrono::milliseconds& wait) const {
        const std::chrono::milliseconds now = wait;
        wait = std::min(wait * 2, kLongestWait);
        return now;
    }

    static guint after(std::chrono::milliseconds wait, GSourceFunc function, gpointer self) {
        return g_timeout_add(static_cast<guint>(wait.count()), function, self);
    }

    void ask_for_bus() {
        // The callback comes after a cancel too: it holds the tray weakly.
        auto* tray = new std::weak_ptr<Impl>(weak_from_this());
        g_bus_get(G_BUS_TYPE_SESSION, cancellable_, on_bus, tray);
    }

    static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<std::weak_ptr<Impl>> tray(static_cast<std::weak_ptr<Impl>*>(data));
        GDBusConnection* bus = g_bus_get_finish(result, nullptr);
        const auto self = tray->lock();
        if (!self) {
            if (bus) g_object_unref(bus);
            return;
        }
        if (!bus) {
            self->retry_source_ = after(self->next_wait(self->bus_wait_), on_retry_bus, self.get());
            return;
        }
        self->bus_ = bus;
        self->watch_ = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                      on_watcher_appeared, on_watcher_vanished, self.get(), nullptr);
    }

    static gboolean on_retry_bus(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->retry_source_ = 0;
        self->ask_for_bus();
        return G_SOURCE_REMOVE;
    }

    static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->watcher_ = true;
        self->remakes_ = 0;
        self->check_wait_ = self->options_.retry;
        self->plan_check();
    }

    static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->watcher_ = false;
        if (self->check_source_) g_source_remove(self->check_source_);
        self->check_source_ = 0;
    }

    void plan_check() {
        if (check_source_) g_source_remove(check_source_);
        check_source_ = after(next_wait(check_wait_), on_check, this);
    }

    // Asks the watcher which icons it holds. (The indicator's own "connected"
    // only says that it reached the watcher, also when the watcher refused
    // its icon.)
    static gboolean on_check(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->check_source_ = 0;
        auto* tray = new std::weak_ptr<Impl>(self->weak_from_this());
        g_dbus_connection_call(self->bus_, kWatcherName, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
                               "Get", g_variant_new("(ss)", kWatcherName, "RegisteredStatusNotifierItems"),
                               G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, self->cancellable_, on_items, tray);
        return G_SOURCE_REMOVE;
    }

    static void on_items(GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<std::weak_ptr<Impl>> tray(static_cast<std::weak_ptr<Impl>*>(data));
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        const auto self = tray->lock();
        if (self && self->watcher_ && !self->holds_ours(reply) && self->remakes_ < kMaxRemakes) {
            ++self->remakes_;
            self->make_indicator();
            self->plan_check();
        }
        if (reply) g_variant_unref(reply);
    }

    // Whether the watcher's list of icons holds one of this connection
    // (entries are its unique name, with the object's path after it). A
    // watcher that does not answer is taken at the indicator's word.
    bool holds_ours(GVariant* reply) const {
        if (!reply) {
            gboolean connected = FALSE;
            g_object_get(indicator_, "connected", &connected, nullptr);
            return connected;
        }
        const std::string_view ours = g_dbus_connection_get_unique_name(bus_);
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        bool found = false;
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY)) {
            const gchar** items = g_variant_get_strv(value, nullptr);
            for (const gchar** item = items; *item && !found; ++item) {
                const std::string_view entry(*item);
                found = entry.starts_with(ours) && (entry.size() == ours.size() || entry[ours.size()] == '/');
            }
            g_free(items);
        }
        g_variant_unref(value);
        return found;
    }

    struct Entry {
        TrayItem::Kind kind;
        GtkWidget* widget;
        gulong handler;
    };
    // What an item's "activate" handler gets: the tray, weakly, and the id.
    struct Choice {
        std::weak_ptr<Impl> tray;
        std::string id;
    };

    void add(const TrayItem& item) {
        GtkWidget* widget = nullptr;
        switch (item.kind) {
            case TrayItem::Kind::Separator:
                gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
                return;
            case TrayItem::Kind::Plain: widget = gtk_menu_item_new_with_label(item.text.c_str()); break;
            case TrayItem::Kind::Check:
                widget = gtk_check_menu_item_new_with_label(item.text.c_str());
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
                break;
        }
        gtk_widget_set_sensitive(widget, item.enabled);
        auto choice = std::make_unique<Choice>(Choice{weak_from_this(), item.id});
        const gulong handler = g_signal_connect_data(
            widget, "activate", G_CALLBACK(on_activate), choice.release(),
            [](gpointer data, GClosure*) { std::unique_ptr<Choice>(static_cast<Choice*>(data)); }, GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
        entries_.emplace(item.id, Entry{item.kind, widget, handler});
    }

    Entry* find(const std::string& id) {
        const auto it = entries_.find(id);
        return it == entries_.end() ? nullptr : &it->second;
    }

    static Status missing(const std::string& id) {
        return err(ErrorKind::NotFound, "the tray menu has no such item: " + id);
    }

    static void on_activate(GtkMenuItem*, gpointer data) {
        const auto* choice = static_cast<const Choice*>(data);
        auto tray = choice->tray.lock();
        if (tray && tray->handler_) tray->handler_(choice->id);
    }

    TrayOptions options_;
    Handler handler_;
    GCancellable* cancellable_ = nullptr;  // of the request for the bus
    GDBusConnection* bus_ = nullptr;       // ours, once the bus answered
    guint retry_source_ = 0;               // the next request for the bus
    std::chrono::milliseconds bus_wait_ = options_.retry;
    guint watch_ = 0;         // of the watcher's name, on `bus_`
    bool watcher_ = false;    // the watcher's name has an owner
    guint check_source_ = 0;  // the next look at the indicator's registration
    std::chrono::milliseconds check_wait_ = options_.retry;
    int remakes_ = 0;  // since the watcher appeared
    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
    std::map<std::string, Entry> entries_;
};

Result<std::unique_ptr<Tray>> Tray::create(TrayOptions options, Handler handler) {
    if (options.id.empty()) return err(ErrorKind::Invalid, "the tray icon needs an id");
    std::set<std::string> ids;
    for (const TrayItem& item : options.items) {
        if (item.kind == TrayItem::Kind::Separator) continue;
        if (item.id.empty()) return err(ErrorKind::Invalid, "a tray menu item has no id: " + item.text);
        if (!ids.insert(item.id).second) return err(ErrorKind::Invalid, "two tray menu items have the id " + item.id);
    }
    auto impl = std::make_shared<Impl>(std::move(options), std::move(handler));
    impl->build();
    return std::make_unique<Tray>(Key{}, std::move(impl));
}

Tray::Tray(Key, std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tray::~Tray() = default;

void Tray::set_icon(const std::string& icon) { impl_->set_icon(icon); }
void Tray::set_tooltip(const std::string& text) { impl_->set_tooltip(text); }
Status Tray::set_text(const std::string& id, const std::string& text) { return impl_->set_text(id, text); }
Status Tray::set_enabled(const std::string& id, bool enabled) { return impl_->set_enabled(id, enabled); }
Status Tray::set_checked(const std::string& id, bool checked) { return impl_->set_checked(id, checked); }

}  // namespace ambrel::platform
