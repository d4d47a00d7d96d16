#include "platform/desktop/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <map>
#include <set>

namespace ambrel::platform {

class Tray::Impl : public std::enable_shared_from_this<Tray::Impl> {
public:
    Impl(TrayOptions options, Handler handler) : options_(std::move(options)), handler_(std::move(handler)) {}

    ~Impl() {
        if (indicator_) g_object_unref(indicator_);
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

        // The indicator asks for the session bus without waiting and, on a
        // busy machine, sometimes went on before it had it ("g_dbus_proxy_new:
        // assertion 'G_IS_DBUS_CONNECTION (connection)' failed"): its icon
        // never showed. The shared connection is made here first, so that
        // its request is answered at once. Without a session bus the
        // indicator falls back to an icon of its own, as before.
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        indicator_ = app_indicator_new(options_.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        set_icon(options_.icon);
        app_indicator_set_title(indicator_, options_.title.c_str());
        app_indicator_set_menu(indicator_, GTK_MENU(menu_));
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    }

    void set_icon(const std::string& icon) {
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
    GDBusConnection* bus_ = nullptr;  // held while the indicator lives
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
