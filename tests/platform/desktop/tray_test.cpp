/*
 * Builds a tray from a sample menu and checks what a user would see and what their choices do.
 * Without a watcher on the bus, the menu is read from the GTK widgets of the fallback icon; with a
 * FakeWatcher, it is read and clicked over D-Bus. Tray, watcher and test share one main loop, so
 * nearly every step is followed by running that loop until a condition holds. A fixed wait is used
 * where the point is that nothing more happens.
 */
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/gui.hpp"
#include "platform/desktop/status_notifier.hpp"
#include "platform/desktop/tray.hpp"

namespace ambrel::platform {
namespace {

using test::click;
using test::FakeWatcher;
using test::menu_of;
using test::run_until;
using test::Shown;
using Kind = TrayItem::Kind;

// The tests reach entries by position: 0 is the status line, 2 "open", 3 "dashboard" and 4
// "pause", with separators counted. Reordering the list means changing those indices and the
// expected menus. The status line is the one entry that starts disabled.
TrayOptions app_menu() {
    return TrayOptions{"com.quorvel.ambrel.test",
                       "applications-system",
                       "Quorvel Ambrel",
                       {{Kind::Plain, "status", "Starting", false, false},
                        {Kind::Separator, "", "", true, false},
                        {Kind::Plain, "open", "Open Quorvel Ambrel", true, false},
                        {Kind::Plain, "dashboard", "Open dashboard", true, false},
                        {Kind::Check, "pause", "Pause syncing", true, false},
                        {Kind::Separator, "", "", true, false},
                        {Kind::Plain, "quit", "Quit Quorvel Ambrel", true, false}}};
}

// What the menus of the tray show now: each GtkMenu among the toplevels (a
// menu lives in a popup window of its own) as its items. The fallback icon
// opens the tray's menu as it is; its image and tooltip belong to a status
// icon that the indicator library keeps to itself, and which a display
// without a system tray (the tests' Xvfb) never embeds.
std::vector<std::vector<Shown>> shown_menus() {
    std::vector<std::vector<Shown>> menus;
    for (GtkWindow* window : test::toplevels()) {
        // A toplevel holds one child at most, and may hold none.
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
        if (!child || !GTK_IS_MENU(child)) continue;
        std::vector<Shown> items;
        // The list is a fresh one to be freed, while the widgets in it still belong to the menu.
        GList* list = gtk_container_get_children(GTK_CONTAINER(child));
        for (GList* at = list; at; at = at->next) {
            GtkWidget* item = GTK_WIDGET(at->data);
            Shown shown;
            // A separator is a menu item as well, so it has to be recognised before a label is
            // asked for. The id stays 0, since widgets have no D-Bus number.
            shown.label = GTK_IS_SEPARATOR_MENU_ITEM(item) ? "-" : gtk_menu_item_get_label(GTK_MENU_ITEM(item));
            // Reads the item's own flag and not that of its parents, so the answer holds for a
            // menu that isn't open.
            shown.enabled = gtk_widget_get_sensitive(item);
            if (GTK_IS_CHECK_MENU_ITEM(item)) shown.checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
            items.push_back(shown);
        }
        g_list_free(list);
        menus.push_back(items);
    }
    return menus;
}

class TrayTest : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite, because the trays and menus need GTK started.
    static void SetUpTestSuite() { ASSERT_TRUE(desktop_init().ok()); }
};

TEST_F(TrayTest, WithoutAStatusNotifierHostTheFallbackIconWorks) {
    // Declared ahead of the tray, whose handler refers to it, so it is destroyed after the tray.
    std::vector<std::string> chosen;
    auto tray = Tray::create(app_menu(), [&](const std::string& id) { chosen.push_back(id); });
    ASSERT_TRUE(tray.ok()) << tray.error().message;
    test::run_for(std::chrono::milliseconds(500));
    EXPECT_TRUE((*tray)->set_text("status", "Up to date").ok());
    EXPECT_TRUE((*tray)->set_enabled("pause", false).ok());
    EXPECT_TRUE((*tray)->set_checked("pause", true).ok());
    (*tray)->set_tooltip("Quorvel Ambrel: Up to date");
    (*tray)->set_icon("/usr/share/icons/hicolor/48x48/apps/ambrel-test.png");
    // All three calls are made before the loop body runs. The first two name an unknown id; the
    // third names an entry that exists but is not a check item, and is refused with the same kind
    // of error.
    for (const Status& status : {(*tray)->set_text("nothing", "x"), (*tray)->set_enabled("nothing", true),
                                 (*tray)->set_checked("open", true)}) {
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().kind, ErrorKind::NotFound);
    }
    test::run_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(chosen.empty());
    // The menu the user opens from the fallback icon shows the changes.
    const std::vector<Shown> expected = {{0, "Up to date", false, std::nullopt},
                                         {0, "-", true, std::nullopt},
                                         {0, "Open Quorvel Ambrel", true, std::nullopt},
                                         {0, "Open dashboard", true, std::nullopt},
                                         {0, "Pause syncing", false, 1},
                                         {0, "-", true, std::nullopt},
                                         {0, "Quit Quorvel Ambrel", true, std::nullopt}};
    // Other menus may be among the toplevels, so it is enough that one of them equals the expected
    // list.
    const auto menus = shown_menus();
    EXPECT_NE(std::find(menus.begin(), menus.end(), expected), menus.end()) << menus.size() << " menus";
}

TEST_F(TrayTest, BadMenusAreRefused) {
    // Each copy breaks one rule: an empty tray id, an empty id on an entry that can be chosen, and
    // "open" used for two entries. The separators keep their empty ids in all three, which is
    // allowed.
    TrayOptions no_id = app_menu();
    no_id.id.clear();
    TrayOptions item_without_id = app_menu();
    item_without_id.items[2].id.clear();
    TrayOptions twice = app_menu();
    twice.items[3].id = "open";
    for (TrayOptions* options : {&no_id, &item_without_id, &twice}) {
        auto tray = Tray::create(std::move(*options), {});
        ASSERT_FALSE(tray.ok());
        EXPECT_EQ(tray.error().kind, ErrorKind::Invalid);
    }
}

// The exporter hands out the ids, so expected lists carry 0. The argument is a copy, and the
// caller's list keeps its ids for clicking.
std::vector<Shown> without_ids(std::vector<Shown> shown) {
    for (auto& s : shown) s.id = 0;
    return shown;
}

TEST_F(TrayTest, MenuAsTheDesktopShowsItAndChoices) {
    // The watcher has its name before the tray is made, so the tray can register with it from the
    // start.
    FakeWatcher watcher;
    ASSERT_TRUE(run_until([&] { return watcher.owned(); }));
    std::vector<std::string> chosen;
    auto made = Tray::create(app_menu(), [&](const std::string& id) { chosen.push_back(id); });
    ASSERT_TRUE(made.ok());
    Tray& tray = **made;
    ASSERT_TRUE(run_until([&] { return watcher.item().has_value(); }));

    EXPECT_EQ(watcher.item_property("Title"), "Quorvel Ambrel");
    EXPECT_EQ(watcher.item_property("Status"), "Active");
    const std::string menu_path = watcher.item_property("Menu");
    ASSERT_EQ(menu_path.front(), '/') << menu_path;
    const std::vector<Shown> at_start = menu_of(watcher, menu_path);
    EXPECT_EQ(without_ids(at_start), (std::vector<Shown>{{0, "Starting", false, {}},
                                                         {0, "-", true, {}},
                                                         {0, "Open Quorvel Ambrel", true, {}},
                                                         {0, "Open dashboard", true, {}},
                                                         {0, "Pause syncing", true, 0},
                                                         {0, "-", true, {}},
                                                         {0, "Quit Quorvel Ambrel", true, {}}}));
    ASSERT_EQ(at_start.size(), 7u);
    // Taken from the first layout and clicked after the changes below, so the test also relies on
    // entries keeping their ids when they are changed in place.
    const int open_id = at_start[2].id;
    const int pause_id = at_start[4].id;

    // Changes in place, as a refresh makes them; marking the pause item
    // from here is not a choice.
    ASSERT_TRUE(tray.set_text("status", "Up to date").ok());
    tray.set_tooltip("Quorvel Ambrel: Up to date");
    ASSERT_TRUE(tray.set_checked("pause", true).ok());
    // Setting the same state again must leave the item checked, not toggle it back.
    ASSERT_TRUE(tray.set_checked("pause", true).ok());
    const std::vector<Shown> refreshed = {{0, "Up to date", false, {}},         {0, "-", true, {}},
                                          {0, "Open Quorvel Ambrel", true, {}}, {0, "Open dashboard", true, {}},
                                          {0, "Pause syncing", true, 1},        {0, "-", true, {}},
                                          {0, "Quit Quorvel Ambrel", true, {}}};
    // Changes reach the exported menu through the main loop, so the layout is fetched again until
    // it matches. menu_of runs that loop itself while it waits for each answer, nested in this
    // one.
    EXPECT_TRUE(run_until([&] { return without_ids(menu_of(watcher, menu_path)) == refreshed; }))
        << ::testing::PrintToString(menu_of(watcher, menu_path));
    // The tooltip reaches a panel as the item's title.
    EXPECT_EQ(watcher.item_property("Title"), "Quorvel Ambrel: Up to date");
    EXPECT_TRUE(chosen.empty());

    // The user's choices reach the handler, once each.
    click(watcher, menu_path, open_id);
    // Waiting here before the second click fixes the order of the two choices.
    ASSERT_TRUE(run_until([&] { return chosen.size() == 1; }));
    click(watcher, menu_path, pause_id);
    ASSERT_TRUE(run_until([&] { return chosen.size() == 2; }));
    // Time for a doubled choice to show up; it would make the list longer than two.
    test::run_for(std::chrono::milliseconds(200));
    EXPECT_EQ(chosen, (std::vector<std::string>{"open", "pause"}));

    // Signed out: the pause item is disabled.
    ASSERT_TRUE(tray.set_enabled("pause", false).ok());
    EXPECT_TRUE(run_until([&] { return !menu_of(watcher, menu_path)[4].enabled; }));
}

// A watcher that refused the icon (as one starting up may, or as the icon
// was lost when the indicator met the bus before it had its connection)
// gets it again, with the title, icon and menu of the moment.
TEST_F(TrayTest, AnIconTheWatcherDidNotTakeIsOfferedAgain) {
    // Two refusals, so the third offer is the first one that can be taken.
    FakeWatcher watcher(/*refusals=*/2);
    ASSERT_TRUE(run_until([&] { return watcher.owned(); }));
    std::vector<std::string> chosen;
    TrayOptions options = app_menu();
    // A short retry keeps the test quick: two refusals cost about 200 ms.
    options.retry = std::chrono::milliseconds(100);
    auto made = Tray::create(std::move(options), [&](const std::string& id) { chosen.push_back(id); });
    ASSERT_TRUE(made.ok());
    Tray& tray = **made;
    // Title and status change right after creation, so the accepted item must show these texts and
    // not those it was created with.
    tray.set_tooltip("Quorvel Ambrel: Synced just now");
    ASSERT_TRUE(tray.set_text("status", "Synced just now").ok());

    ASSERT_TRUE(run_until([&] { return watcher.item().has_value(); }));
    EXPECT_EQ(watcher.registrations(), 3);
    EXPECT_EQ(watcher.item_property("Title"), "Quorvel Ambrel: Synced just now");
    const std::string menu_path = watcher.item_property("Menu");
    ASSERT_EQ(menu_path.front(), '/') << menu_path;
    const std::vector<Shown> shown = menu_of(watcher, menu_path);
    ASSERT_EQ(shown.size(), 7u);
    EXPECT_EQ(shown[0].label, "Synced just now");
    click(watcher, menu_path, shown[2].id);
    ASSERT_TRUE(run_until([&] { return chosen.size() == 1; }));
    EXPECT_EQ(chosen, std::vector<std::string>{"open"});

    // Taken, it stays as it is: no further offers.
    test::run_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(watcher.registrations(), 3);
}

}  // namespace
}  // namespace ambrel::platform
