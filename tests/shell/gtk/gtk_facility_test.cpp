// The facility operations in the GTK shell on a virtual X display, judged by the program's own
// capability table: every operation answers from the main window and from the click shield (the
// floating ball on) where the table grants it and stays refused where it does not; a menu set as
// the window's menu is a menu bar in the window that a real click activates; a tray icon a page
// makes registers with the StatusNotifier watcher and goes with its handle.
#include "app/app_context.hpp"
#include "app/capabilities.hpp"
#include "floating_ball/floating_ball.hpp"
#include "runtime/runtime.hpp"
#include "shell/facility/facilities.hpp"
#include "shell/folders.hpp"
#include "shell/gtk/gtk_shell_harness.hpp"
#include "support/blocking.hpp"
#include "support/facility_table.hpp"

#include <cstdlib>
#include <fstream>
#include <gtk/gtk.h>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

namespace {

using namespace pm;
using namespace std::chrono_literals;

// Has to expand inside the test body: the return within ASSERT_TRUE must leave the test before a
// null shell is touched.
#define REQUIRE_SHELL(h) ASSERT_TRUE((h).shell) << (h).error

// The shell as the application sets it up: its identity, the table's check, every add-on and
// the data folder in the file-system scope.
void set_up_like_the_application(test::GtkHarness& h, const app::CapabilityTable& table) {
    // The check keeps a reference to the table, so the table must stay alive for as long as pages
    // can make calls.
    h.shell->frontend().set_authoriser([&table](const shell::CallContext& c) { return app::authorise_call(table, c); });
    using shell::PluginKind;
    for (auto kind : {PluginKind::FileSystem, PluginKind::Dialog, PluginKind::ShellOpen, PluginKind::Updater,
                      PluginKind::Process, PluginKind::Notification, PluginKind::Autostart, PluginKind::GlobalShortcut,
                      PluginKind::Panels})
        h.shell->register_plugin(kind);
    h.shell->facilities().set_identity(
        {std::string(app::kProductName), std::string(app::kVersion), std::string(app::kIdentifier)});
    // The scope is looked up with at(), so a table without an "fs" entry throws here and does not
    // go on with an empty scope.
    app::apply_scope(table.facility_scopes.at("fs"), h.shell->file_system());
}

// Only the home is filled in, so variables set on the machine running the test have no say and the
// folders fall under the temporary home, the configuration for instance in .config there.
shell::WellKnownFolders folders_in(const test::TempHome& home) {
    shell::FolderEnvironment env;
    env.home = home.path();
    return shell::well_known_folders(env, app::kIdentifier);
}

// Answers every dialog and closes every context menu a row opens, as a person would: dialogs run
// a loop of their own, in which this timer still fires.
gboolean dismiss_dialogs_and_popups(gpointer) {
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* i = toplevels; i; i = i->next) {
        auto* window = GTK_WIDGET(i->data);
        if (!gtk_widget_get_visible(window)) continue;
        // The response is the one GTK gives when a dialog's window is closed, so a dialog counts
        // as dismissed. A popped-up menu sits as the child of a top-level window of its own, which
        // is how it is found here.
        if (GTK_IS_DIALOG(window)) gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_DELETE_EVENT);
        else if (auto* child = gtk_bin_get_child(GTK_BIN(window)); child && GTK_IS_MENU(child))
            gtk_menu_popdown(GTK_MENU(child));
    }
    // GTK hands over the list but not the windows in it, so the list alone is freed.
    g_list_free(toplevels);
    // Keeps the timer going for dialogs still to come. It ends when the test removes the source.
    return G_SOURCE_CONTINUE;
}

TEST(GtkFacility, EveryGrantedOperationAnswersFromMainAndTheShieldAndTheRestStayRefused) {
    test::GtkHarness h;
    REQUIRE_SHELL(h);
    // shell|open hands its address to xdg-open: this one only writes it down, so no browser starts.
    auto bin = h.home.path() / "bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + (h.home.path() / "opened.txt").string() + "\"\n";
    // Without the execute permission the search through PATH would pass this file by and go on to
    // a real xdg-open.
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
    auto folders = folders_in(h.home);
    // The table and the facilities are given the same folder set, so the paths the table grants
    // and the paths that folder names resolve to agree.
    auto table = app::build_capability_table(folders);
    set_up_like_the_application(h, table);
    h.shell->facilities().set_folders(folders);
    test::write_facility_table_files(h.home.data_dir());
    // Rows are kept by window label because what is granted depends on the window. The page
    // carries both sets and picks its own by label, so a single page serves the main window and
    // the shield.
    Json rows{{"main", test::facility_table_rows(h.home.data_dir(), "main")},
              {"fb-shield", test::facility_table_rows(h.home.data_dir(), "fb-shield")}};
    // The page announces itself when its listener is in place and not before, since an event sent
    // earlier would find nobody listening. Results go out with the window's label, which is how
    // the test sorts them afterwards.
    h.add_asset("/index.html", test::html("<script>" + test::facility_table_script() + "var ROWS = " + rows.dump() + R"(;
      __PM__.listen('table-go', function () {
        __PM_TABLE__(ROWS[__PM__.label], function (results, final) {
          __PM__.emit('table-results', { label: __PM__.label, results: results, final: final });
        });
      }).then(function () { __PM__.emit('ready', __PM__.label); });
    </script>)"));
    h.record("ready");
    h.record("table-results");
    // Shared ownership is set up first, then the ball is given the bare shell pointer, and only
    // inside the running loop is it enabled. The shield window appears as a result of that.
    auto fb = std::make_shared<floating_ball::FloatingBall>(nullptr, floating_ball::FbSettings{});
    fb->bind_shell(h.shell.get());
    auto ready = [&](const std::string& label) {
        for (auto& r : h.events("ready"))
            if (r == label) return true;
        return false;
    };
    // One report from the window is enough for this to be true.
    auto reported = [&](const std::string& label) {
        for (auto& r : h.events("table-results"))
            if (r["label"] == label) return true;
        return false;
    };
    guint dismisser = 0;
    // The run is given 240 seconds of its own, since two whole tables are worked through one after
    // the other.
    int code = h.run([&] {
        ASSERT_TRUE(h.shell->windows().create_window({.label = "main", .url = "index.html", .title = "Table"}));
        auto enabled = floating_ball::enable(*fb, *h.shell);
        ASSERT_TRUE(enabled) << enabled.error();
        // Fires every 100 ms. The id is kept so that the timer can be taken off once the loop has
        // ended.
        dismisser = g_timeout_add(100, &dismiss_dialogs_and_popups, nullptr);
        h.when([&] { return ready("main") && ready("fb-shield"); }, [&] {
            // The shield goes first and the main window waits for its report: the main table ends
            // in a restart, which would stop the loop before the shield had answered.
            ASSERT_TRUE(h.shell->page_events().emit_to("fb-shield", "table-go", nullptr));
            h.when([&] { return reported("fb-shield"); }, [&] { ASSERT_TRUE(h.shell->page_events().emit_to("main", "table-go", nullptr)); });
        });
    }, 240s);
    // The id is still 0 if the run stopped before the timer was made, and GLib complains when
    // asked to remove source 0.
    if (dismisser) g_source_remove(dismisser);
    // The poller is told to stop before the ball lets go of the shell, and both happen while the
    // harness still owns that shell.
    fb->hover_poller_running = false;
    fb->unbind_shell();
    // The main window's last row restarts the application: its loop ends with the restart code.
    EXPECT_EQ(code, shell::kRestartExitCode);
    for (std::string label : {"fb-shield", "main"}) {
        // A window may send several reports. They are strung together in order of arrival before
        // being compared with its rows.
        Json results = Json::array();
        for (auto& report : h.events("table-results"))
            if (report["label"] == label)
                for (auto& r : report["results"]) results.push_back(r);
        test::check_facility_table(rows[label], results, label);
    }
    // The address is written by a separate process that may still be running when the loop ends,
    // so the file is looked at repeatedly until its first line is right.
    EXPECT_TRUE(test::eventually([&] {
        std::ifstream in(h.home.path() / "opened.txt");
        std::string line;
        return std::getline(in, line) && line == "http://127.0.0.1:1/table";
    }));
}

// The widgets of a type below `widget`, in order.
void widgets_of(GtkWidget* widget, GType type, std::vector<GtkWidget*>& out) {
    // The widget itself is tested before its children, so the result runs from the outside in and
    // can include the starting widget.
    if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type)) out.push_back(widget);
    if (GTK_IS_CONTAINER(widget)) {
        // GTK returns a fresh list that the caller frees; the widgets stay the container's.
        // Children that a container treats as internal are not in it.
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* i = children; i; i = i->next) widgets_of(GTK_WIDGET(i->data), type, out);
        g_list_free(children);
    }
}

// Gives null when no window has the title, and the last match when several do. An untitled window
// has a null title, so that is tested before the comparison. The widget remains GTK's and must not
// be released.
GtkWidget* toplevel_titled(const std::string& title) {
    GtkWidget* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* i = toplevels; i; i = i->next)
        if (const char* t = gtk_window_get_title(GTK_WINDOW(i->data)); t && title == t) found = GTK_WIDGET(i->data);
    g_list_free(toplevels);
    return found;
}

// The labels of the window's menu bar, whether it is drawn, and where its first item lies on the
// screen.
struct ShownBar {
    std::vector<std::string> labels;
    bool mapped = false;
    int height = 0;
    // The middle of the first item in screen pixels, ready for the pointer. Both stay 0 when there
    // is no window, bar or item.
    int first_x = 0, first_y = 0;
    bool pressed = false;  // an item of it is selected: the bar has taken a button press
};
// Reads live widgets, so it belongs on the loop's thread. A missing window or bar yields the
// default value and no failure, which lets a waiting condition call it again and again until the
// bar is there.
ShownBar shown_bar(const std::string& title) {
    ShownBar shown;
    GtkWidget* window = toplevel_titled(title);
    if (!window) return shown;
    std::vector<GtkWidget*> bars;
    widgets_of(window, GTK_TYPE_MENU_BAR, bars);
    if (bars.empty()) return shown;
    shown.mapped = gtk_widget_get_mapped(bars[0]);
    shown.pressed = gtk_menu_shell_get_selected_item(GTK_MENU_SHELL(bars[0])) != nullptr;
    shown.height = gtk_widget_get_allocated_height(bars[0]);
    GList* items = gtk_container_get_children(GTK_CONTAINER(bars[0]));
    for (GList* i = items; i; i = i->next) shown.labels.push_back(gtk_menu_item_get_label(GTK_MENU_ITEM(i->data)));
    if (items) {
        auto* first = GTK_WIDGET(items->data);
        int x = 0, y = 0, ox = 0, oy = 0;
        // Screen position is window origin plus place in the window plus half the size. With the
        // window at (200, 100) and a 60 by 24 item in its corner, the result is (230, 112).
        gtk_widget_translate_coordinates(first, window, 0, 0, &x, &y);
        gdk_window_get_origin(gtk_widget_get_window(window), &ox, &oy);
        shown.first_x = ox + x + gtk_widget_get_allocated_width(first) / 2;
        shown.first_y = oy + y + gtk_widget_get_allocated_height(first) / 2;
    }
    g_list_free(items);
    return shown;
}

TEST(GtkFacility, AMenuSetAsTheWindowMenuIsAMenuBarThereThatARealClickActivates) {
    test::GtkHarness h;
    REQUIRE_SHELL(h);
    h.shell->frontend().set_authoriser([](const shell::CallContext&) { return ok(); });
    // The menu is made first and "hello" second, which is why the click later names rid 2: making
    // something else before it would change that number. The listeners are set before the menu is
    // attached, so a quick click is not lost. An exception becomes the payload of "menu-set",
    // which is null on success.
    h.add_asset("/index.html", test::html(R"(<script>
      function make(args) { return __PM__.invoke('plugin:menu|new', args).then(function (r) { return r.rid; }); }
      (async function () {
        var menu = await make({ kind: 'Menu', id: 'bar' });
        var hello = await make({ kind: 'MenuItem', id: 'hello', text: 'Hello', accelerator: 'CmdOrCtrl+Shift+H' });
        var flag = await make({ kind: 'Check', id: 'flag', text: 'Flag' });
        var more = await make({ kind: 'Submenu', id: 'more', text: 'More', items: [flag] });
        await __PM__.invoke('plugin:menu|append', { rid: menu, items: [hello, more] });
        await __PM__.listen('menu:item-activated', function (e) { __PM__.emit('picked', e.payload); });
        await __PM__.listen('rename', async function () {
          await __PM__.invoke('plugin:menu|set_text', { rid: hello, text: 'Hi' });
          __PM__.emit('renamed', null);
        });
        await __PM__.invoke('plugin:menu|set_as_window_menu', { rid: menu });
        __PM__.emit('menu-set', null);
      })().catch(function (e) { __PM__.emit('menu-set', String(e)); });
    </script>)"));
    for (auto name : {"menu-set", "picked", "renamed"}) h.record(name);
    ShownBar before, after;
    // The bar is first allocated a placeholder of one pixel before its layout runs: click only
    // once it has a real size that two looks in a row agree on.
    std::optional<std::pair<int, int>> last_place;
    // One variable serves the press and then the release. It must be joined before it is given a
    // new thread, because assigning over a running one ends the program.
    std::thread clicker;
    int code = h.run([&] {
        ASSERT_TRUE(h.shell->windows().create_window({.label = "main", .url = "index.html", .title = "Menus"}));
        h.when([&] {
            if (h.events("menu-set").empty()) return false;
            auto bar = shown_bar("Menus");
            std::pair<int, int> place{bar.first_x, bar.first_y};
            // Needs a drawn bar, more than the one-pixel placeholder in height, at the place found
            // by the previous look. The first look cannot pass, as there is no earlier place to
            // agree with.
            bool settled = bar.mapped && bar.height > 1 && last_place == place;
            last_place = place;
            return settled;
        }, [&] {
            before = shown_bar("Menus");
            // A person's click on the bar's first item, through the X server: the pointer comes in
            // from elsewhere and the button is held a moment, as a menu bar takes a release within
            // half a second of the press for opening itself. The hold is counted from when the bar
            // has the press, so a server slow to pass the press on cannot shorten it.
            clicker = std::thread([&, x = before.first_x, y = before.first_y] {
                // Ends with the button down. The release is sent separately once the bar is seen
                // to have the press, and the loop keeps running meanwhile because this blocks a
                // thread of its own.
                test::command_output("xdotool mousemove 0 0 sleep 0.2 mousemove " + std::to_string(x) + " " +
                                     std::to_string(y) + " sleep 0.3 mousedown 1");
            });
            h.when([&] { return shown_bar("Menus").pressed; }, [&] {
                // The first command may not have returned although its press has been seen, so it
                // is waited for before the variable takes the release.
                if (clicker.joinable()) clicker.join();
                // The hold of 0.6 seconds is longer than the half second within which a menu bar
                // takes the release as part of opening.
                clicker = std::thread([] { test::command_output("sleep 0.6; xdotool mouseup 1"); });
            });
            // Registered alongside the wait for the press and not inside it: this one is met when
            // the release has made the item fire and the page has passed the event on.
            h.when([&] { return !h.events("picked").empty(); }, [&] {
                ASSERT_TRUE(h.shell->page_events().emit_to("main", "rename", nullptr));
                h.when([&] { return !h.events("renamed").empty(); }, [&] {
                    // Read as soon as the page says that set_text has answered, with no settling
                    // time, so the label must have changed by then.
                    after = shown_bar("Menus");
                    h.finish();
                });
            });
        });
    });
    // Covers a run that stopped early: destroying a thread object that has not been joined would
    // end the whole test program.
    if (clicker.joinable()) clicker.join();
    ASSERT_EQ(code, 0) << "menu-set: " << (h.events("menu-set").empty() ? Json() : h.events("menu-set")[0]);
    EXPECT_EQ(h.events("menu-set").at(0), nullptr);
    EXPECT_EQ(before.labels, (std::vector<std::string>{"Hello", "More"}));
    EXPECT_TRUE(before.mapped);
    EXPECT_EQ(h.events("picked").at(0), (Json{{"id", "hello"}, {"rid", 2}}));
    // The page's change is drawn at once.
    EXPECT_EQ(after.labels, (std::vector<std::string>{"Hi", "More"}));
}

// A StatusNotifierWatcher on the test's session bus, as a panel runs one: it takes the items that
// register, and says a host is there.
class FakeWatcher {
public:
    // Exports the object before asking for the name, so a client that sees the name appear finds
    // the object behind it. GDBus delivers the calls on the main context of the thread that
    // constructs this, so it must be made where a loop runs.
    explicit FakeWatcher(GDBusConnection* bus) : bus_(bus) {
        static const char* xml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
          <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
          <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
          <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
          <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
          <property name="ProtocolVersion" type="i" access="read"/>
          <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
          <signal name="StatusNotifierHostRegistered"/></interface></node>)";
        info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
        // The slot for writing properties is null because the interface declares its three
        // properties as read-only.
        static const GDBusInterfaceVTable vtable = {&FakeWatcher::on_call, &FakeWatcher::on_property, nullptr, {}};
        object_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info_->interfaces[0], &vtable, this,
                                                    nullptr, nullptr);
        // Returns before the name is held. The loop has to run for on_acquired to be called, and
        // owned() tells callers when that has happened.
        owner_ = g_bus_own_name_on_connection(bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                              &FakeWatcher::on_acquired, nullptr, this, nullptr);
    }
    ~FakeWatcher() {
        // Undone in the reverse order of the constructor: the name goes first, then the object
        // that carries a pointer to this instance, then the description it was built from.
        g_bus_unown_name(owner_);
        g_dbus_connection_unregister_object(bus_, object_);
        g_dbus_node_info_unref(info_);
    }
    bool owned() {
        std::lock_guard lock(mutex_);
        return owned_;
    }
    // "<sender> <object path>" of each registration.
    std::vector<std::pair<std::string, std::string>> items() {
        // Hands out a copy made under the lock, so the caller can go through it while further
        // items register.
        std::lock_guard lock(mutex_);
        return items_;
    }

private:
    static void on_acquired(GDBusConnection*, const char*, gpointer data) {
        auto* self = static_cast<FakeWatcher*>(data);
        std::lock_guard lock(self->mutex_);
        self->owned_ = true;
    }
    static void on_call(GDBusConnection* bus, const char* sender, const char*, const char*, const char* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeWatcher*>(data);
        // Registering a host needs no record, since a host is reported as present anyway; it just
        // gets the empty answer below.
        if (std::string(method) == "RegisterStatusNotifierItem") {
            const char* item = nullptr;
            // The "&" borrows the text from the parameters without copying it. It is used before
            // the call is answered, and the list stores its own copy.
            g_variant_get(parameters, "(&s)", &item);
            {
                // Held just for the append and released before the signal is sent, so no D-Bus
                // work happens under the lock.
                std::lock_guard lock(self->mutex_);
                self->items_.emplace_back(sender, item);
            }
            g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                          "StatusNotifierItemRegistered", g_variant_new("(s)", item), nullptr);
        }
        // An empty reply goes out for both methods, because a caller left without one would wait
        // until its time ran out. It also uses up the invocation.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                                 gpointer data) {
        auto* self = static_cast<FakeWatcher*>(data);
        std::string property = name;
        if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (property == "ProtocolVersion") return g_variant_new_int32(0);
        // What is left is the list of registered items. Each entry is the sender directly followed
        // by the path, so ":1.5" and "/org/x" become ":1.5/org/x".
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
        std::lock_guard lock(self->mutex_);
        for (auto& [sender, item] : self->items_) g_variant_builder_add(&list, "s", (sender + item).c_str());
        return g_variant_builder_end(&list);
    }

    // Borrowed and not referenced: the connection must outlive this object, which is why the test
    // destroys the watcher before releasing the bus.
    GDBusConnection* bus_;
    GDBusNodeInfo* info_ = nullptr;
    guint object_ = 0;
    guint owner_ = 0;
    // Guards owned_ and items_, which the D-Bus callbacks write and the two getters read.
    std::mutex mutex_;
    bool owned_ = false;
    std::vector<std::pair<std::string, std::string>> items_;
};

// A property of a StatusNotifierItem, or none when the item is gone.
std::optional<std::string> item_property(GDBusConnection* bus, const std::string& name, const std::string& path,
                                         const char* property) {
    // Blocks for up to five seconds, so it must not run on the thread whose loop serves the item.
    // An error of whatever kind yields a null reply, which is taken as the item being gone.
    GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", "org.kde.StatusNotifierItem", property),
                                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // A property that exists but is not text gives an empty string, which keeps it distinct from
    // the missing value for an item that is gone.
    std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr) : "";
    // Taking the value out of the reply creates a reference of its own, so both are released.
    g_variant_unref(value);
    g_variant_unref(reply);
    return text;
}

// One D-Bus call the panel makes, waited for.
void call_item(GDBusConnection* bus, const std::string& name, const std::string& path, const char* interface,
               const char* method, GVariant* args) {
    // The reply and a possible failure are dropped here: callers judge the click by what the page
    // hears. The arguments are consumed by the call.
    GVariant* done = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), interface, method, args, nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (done) g_variant_unref(done);
}

TEST(GtkFacility, ATrayAPageCreatesRegistersWithTheWatcherTellsThePageOfItsMenuAndClicksAndGoesWithItsHandle) {
    test::GtkHarness h;
    REQUIRE_SHELL(h);
    h.shell->frontend().set_authoriser([](const shell::CallContext&) { return ok(); });
    // The image needs four bytes for each of its 4 by 4 pixels, hence 64 values. The tray's handle
    // is kept outside the listener so that "close-tray" can close it later. "ready" follows the
    // "go" listener, the last to be set up.
    h.add_asset("/index.html", test::html(R"(<script>
      var tray = null;
      __PM__.listen('menu:item-activated', function (e) { __PM__.emit('item-picked', e.payload); });
      __PM__.listen('tray:click', function (e) { __PM__.emit('tray-clicked', e.payload); });
      __PM__.listen('close-tray', async function () {
        await __PM__.invoke('plugin:resources|close', { rid: tray });
        __PM__.emit('tray-closed', null);
      });
      __PM__.listen('go', async function () {
        var icon = await __PM__.invoke('plugin:image|new', { rgba: new Array(64).fill(255), width: 4, height: 4 });
        var menu = await __PM__.invoke('plugin:menu|new', { kind: 'Menu' });
        var item = await __PM__.invoke('plugin:menu|new', { kind: 'MenuItem', id: 'page-item', text: 'Page item' });
        await __PM__.invoke('plugin:menu|append', { rid: menu.rid, items: [item.rid] });
        tray = (await __PM__.invoke('plugin:tray|new',
          { id: 'page-tray', tooltip: 'Page tray', icon: icon.rid, menu: menu.rid })).rid;
        __PM__.emit('tray-made', tray);
      }).then(function () { __PM__.emit('ready', null); });
    </script>)"));
    for (auto name : {"ready", "tray-made", "item-picked", "tray-clicked", "tray-closed"}) h.record(name);
    std::vector<std::string> program_items;
    // Set so that silence can be proved: an entry in this list would mean that the program had
    // been told of an icon belonging to a page.
    h.shell->tray().on_menu_item([&](const std::string& id, const std::string&) { program_items.push_back(id); });
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_TRUE(bus);
    // Held in an optional so that it can be made inside the run, where a loop serves it, and
    // destroyed by hand before the bus is released.
    std::optional<FakeWatcher> watcher;
    std::string name, registered, menu_path;
    std::optional<std::string> title, gone_title;
    std::map<std::string, int> ids;
    std::thread driver;
    int code = h.run([&] {
        watcher.emplace(bus);
        ASSERT_TRUE(h.shell->windows().create_window({.label = "main", .url = "index.html", .title = "Trays"}));
        // The page is told to make its icon after the watcher has its name, so the icon finds a
        // panel to register with.
        h.when([&] { return watcher->owned() && !h.events("ready").empty(); }, [&] {
            ASSERT_TRUE(h.shell->page_events().emit_to("main", "go", nullptr));
            h.when([&] { return !watcher->items().empty() && !h.events("tray-made").empty(); }, [&] {
                // Names the test keeps: every step below refers to them.
                std::tie(name, registered) = watcher->items().back();
                // The menu is exported one step below the item's own path, so it can be derived
                // from what the item registered.
                menu_path = registered + "/Menu";
                // All the calls below wait for answers that the loop gives, so they come from a
                // thread outside it.
                driver = std::thread([&] {
                    title = item_property(bus, name, registered, "Title");
                    // The panel's click on the page's item, over the icon's D-Bus menu.
                    ids = test::menu_ids_by_label(bus, name, menu_path);
                    // Without both labels there is nothing to click, so the run is ended here and
                    // the checks after it say what was missing.
                    if (!ids.count("Page item") || !ids.count("Page tray")) return h.finish();
                    auto click = [&](const char* label) {
                        call_item(bus, name, menu_path, "com.canonical.dbusmenu", "Event",
                                  g_variant_new("(isvu)", ids[label], "clicked", g_variant_new_int32(0), 0u));
                    };
                    click("Page item");
                    // The outcome is not looked at here, because the checks after the run do that.
                    // The wait keeps the first click's event ahead of the next ones.
                    test::eventually([&] { return !h.events("item-picked").empty(); });
                    // A left click opens the menu, whose first item stands for the click; a middle
                    // click on the icon is that item's too.
                    click("Page tray");
                    // The two numbers are the pointer's position, which the interface asks for.
                    call_item(bus, name, registered, "org.kde.StatusNotifierItem", "SecondaryActivate",
                              g_variant_new("(ii)", 10, 10));
                    test::eventually([&] { return h.events("tray-clicked").size() >= 2; });
                    (void)h.shell->page_events().emit_to("main", "close-tray", nullptr);
                    test::eventually([&] { return !h.events("tray-closed").empty(); });
                    // The page's answer and the disappearance from the bus are separate events, so
                    // the title is asked for until no reply comes, then once more for the check.
                    test::eventually([&] { return !item_property(bus, name, registered, "Title"); });
                    gone_title = item_property(bus, name, registered, "Title");
                    h.finish();
                });
            });
        });
    });
    // The driver uses the bus and the local variables, so it must have ended before these are
    // released or compared.
    if (driver.joinable()) driver.join();
    watcher.reset();
    g_object_unref(bus);
    ASSERT_EQ(code, 0) << "the tray did not make it through; registered " << registered;
    // D-Bus paths do not allow a hyphen, so the id "page-tray" appears with an underscore.
    EXPECT_NE(registered.find("pellomarix_page_tray"), std::string::npos) << registered;
    EXPECT_EQ(title, "Page tray");
    ASSERT_FALSE(h.events("item-picked").empty()) << "the page heard nothing of its item";
    EXPECT_EQ(h.events("item-picked").at(0)["id"], "page-item");
    // A smaller number is taken as an earlier place in the menu: the item that stands for the
    // click must come before the page's own.
    EXPECT_LT(ids["Page tray"], ids["Page item"]) << "the click's item is not the menu's first";
    ASSERT_EQ(h.events("tray-clicked").size(), 2u) << "a click on the icon never reached the page";
    for (const auto& clicked : h.events("tray-clicked")) {
        EXPECT_EQ(clicked["id"], "page-tray");
        // The middle click is passed on as a choice of the same menu item, so both events say
        // "left".
        EXPECT_EQ(clicked["click"], "left");
    }
    EXPECT_TRUE(program_items.empty()) << "the program heard the page's icon";
    EXPECT_EQ(gone_title, std::nullopt) << "the icon outlived its handle";
}

} // namespace
