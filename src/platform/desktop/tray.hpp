// The tray icon and its menu (AppIndicator, shown through the desktop's
// StatusNotifier host; where none runs, AppIndicator falls back to a
// classic status icon by itself).
//
// A session bus that is slow or absent at start does not hold up the start
// nor lose the icon: the tray asks for the bus without waiting, again while
// it can't be reached, and offers its icon again to a StatusNotifier watcher
// that has not taken it (see tray.cpp).
//
// The menu is given once, as a list of items with ids; afterwards the items
// change in place by id. The handler gets the id of an item the user chose,
// on the main thread. Changing a check item's mark from here never calls the
// handler: only the user's choice does. The indicator has no tooltip of its
// own, so the title carries the tooltip's text.
//
// Main thread only (desktop.hpp).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace ambrel::platform {

struct TrayItem {
    enum class Kind { Plain, Check, Separator };
    Kind kind = Kind::Plain;
    std::string id;  // unique among the items; empty for separators
    std::string text;
    bool enabled = true;
    bool checked = false;  // check items
};

struct TrayOptions {
    std::string id;     // the indicator's id ("com.quorvel.ambrel")
    std::string icon;   // an icon name of the theme, or an absolute PNG path
    std::string title;  // also the tooltip
    std::vector<TrayItem> items;
    // The first wait before the tray asks again for a session bus that did
    // not answer, or offers its icon again to a StatusNotifier watcher that
    // has not taken it; each further wait doubles, up to a minute.
    std::chrono::milliseconds retry = std::chrono::seconds(5);
};

class Tray {
    struct Key {
        explicit Key() = default;
    };

public:
    class Impl;  // the GTK side, in tray.cpp
    using Handler = std::function<void(const std::string& id)>;

    // Shows the icon with its menu. Errors: Invalid for an empty id, an
    // item without an id or two items with the same id.
    static Result<std::unique_ptr<Tray>> create(TrayOptions options, Handler handler);

    Tray(Key, std::shared_ptr<Impl> impl);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    void set_icon(const std::string& icon);
    void set_tooltip(const std::string& text);

    // Each errs with NotFound for an id that is not in the menu (and
    // set_checked also for an item that is not a check item).
    Status set_text(const std::string& id, const std::string& text);
    Status set_enabled(const std::string& id, bool enabled);
    Status set_checked(const std::string& id, bool checked);

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace ambrel::platform
