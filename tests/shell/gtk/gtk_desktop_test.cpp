// The GTK shell's desktop side with real X input (xdotool) and a real session bus: menu
// accelerators, the global shortcut, toasts at the notification daemon's stand-in, the badge in
// the title, the tray menu over its D-Bus menu, and panes laid over the window.
#include "fakes/inhibitor_fake.hpp"
#include "shell/gtk/gtk_shell_harness.hpp"

#include <cstdlib>
#include <gio/gio.h>
#include <gmock/gmock.h>

namespace {

using namespace pm::test;
namespace shell = pm::shell;
using pm::Json;

#define REQUIRE_SHELL(h) ASSERT_TRUE((h).shell) << (h).error

const std::string kReadyPage = "<script>__PM__.emit('ready', null);</script>";

void xdotool(const std::string& args) {
    // The window is found by its title and given the keyboard first: there is no window manager.
    std::string command = "xdotool " + args + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

TEST(GtkDesktop, MenuAcceleratorsAndTheGlobalShortcutAnswerRealKeys) {
    GtkHarness h;
    REQUIRE_SHELL(h);
    h.shell->set_authoriser([](const shell::CallContext&) { return pm::ok(); });
    h.add_asset("/index.html", html(kReadyPage));
    h.record("ready");
    std::vector<std::string> menu_ids, pressed;
    h.shell->set_menu_event_handler([&](const std::string& id) { menu_ids.push_back(id); });
    auto& shortcuts = h.shell->global_shortcuts();
    shortcuts.set_handler([&](const shell::Shortcut& s, shell::ShortcutState state) {
        if (state == shell::ShortcutState::Pressed) pressed.push_back(s.text());
    });
    int code = h.run([&] {
        using shell::MenuItem;
        ASSERT_TRUE(h.shell->set_app_menu({MenuItem{MenuItem::Kind::Submenu, "window-menu", "Window", {}, true,
                                                    {MenuItem{MenuItem::Kind::Normal, "cmd-w-close", "Close Tab", "CmdOrCtrl+W", true, {}},
                                                     MenuItem{MenuItem::Kind::Normal, "off", "Off", "CmdOrCtrl+E", false, {}}}}}));
        EXPECT_FALSE(h.shell->set_app_menu({MenuItem{MenuItem::Kind::Normal, "bad", "Bad", "CmdOrCtrl+Nope", true, {}}}));
        ASSERT_TRUE(h.shell->create_window({.label = "main", .url = "index.html", .title = "Accel Test"}));
        auto combo = *shell::parse_shortcut("Ctrl+Alt+K");
        ASSERT_TRUE(shortcuts.register_shortcut(combo));
        auto again = shortcuts.register_shortcut(combo);
        ASSERT_FALSE(again);
        EXPECT_THAT(again.error(), ::testing::HasSubstr("already registered"));
        EXPECT_TRUE(shortcuts.is_registered(combo));
        h.when([&] { return !h.events("ready").empty(); }, [&] {
            // Keys are typed from another thread while the loop runs.
            std::thread([&] {
                xdotool("search --sync --name '^Accel Test$' windowfocus --sync key ctrl+e ctrl+w");
                xdotool("key ctrl+alt+k");
                h.when([&] { return !menu_ids.empty() && !pressed.empty(); }, [&] { h.finish(); });
            }).detach();
        });
    });
    ASSERT_EQ(code, 0) << "keys did not arrive";
    EXPECT_EQ(menu_ids, (std::vector<std::string>{"cmd-w-close"}));
    EXPECT_EQ(pressed, (std::vector<std::string>{"Control+Option+KeyK"}));
}

// libnotify talks to the stand-in daemon on a bus of the test's own.
TEST(GtkDesktop, ToastsReachTheDaemonAndTheirDefaultActionReopens) {
    InhibitorFake bus(InhibitorFake::Services::None);
    ASSERT_TRUE(bus.ready());
    ASSERT_TRUE(bus.serve_notifications());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    GtkHarness h;
    REQUIRE_SHELL(h);
    h.shell->set_authoriser([](const shell::CallContext&) { return pm::ok(); });
    h.add_asset("/index.html", html(kReadyPage));
    int reopened = 0;
    std::vector<std::string> titles_found;
    h.shell->set_run_event_handler(nullptr);
    int code = h.run([&] {
        h.shell->set_run_event_handler([&](shell::RunEvent& e) {
            if (e.kind == shell::RunEvent::Kind::Reopen) ++reopened;
        });
        ASSERT_TRUE(h.shell->create_window({.label = "main", .url = "index.html", .title = "Pellomarix"}));
        struct Case {
            shell::Notification toast;
            bool silent;
        };
        // Shown from another thread, as the notification commands do.
        std::thread([&] {
            for (const auto& c : std::vector<Case>{{{"Turn done", std::string("All finished"), std::nullopt, std::nullopt}, true},
                                                   {{"With sound", std::nullopt, std::string("default"), std::nullopt}, false}})
                EXPECT_TRUE(h.shell->notifications().show(c.toast));
            EXPECT_TRUE(h.shell->notifications().set_badge(std::string("3")));
            ASSERT_EQ(bus.toasts().size(), 2u);
            EXPECT_TRUE(bus.invoke_action(bus.toasts()[0].id, "default"));
            titles_found.push_back(command_output("xdotool search --sync --name '^Pellomarix \\(3\\)$' 2>/dev/null"));
            EXPECT_TRUE(h.shell->notifications().set_badge(std::nullopt));
            titles_found.push_back(command_output("xdotool search --sync --name '^Pellomarix$' 2>/dev/null"));
            h.when([&] { return reopened > 0; }, [&] { h.finish(); });
        }).detach();
    });
    ASSERT_EQ(code, 0) << "no reopen";
    auto toasts = bus.toasts();
    ASSERT_EQ(toasts.size(), 2u);
    EXPECT_EQ(toasts[0].summary, "Turn done");
    EXPECT_EQ(toasts[0].body, "All finished");
    EXPECT_EQ(toasts[0].hints.count("suppress-sound"), 1u);
    EXPECT_EQ(toasts[0].hints["suppress-sound"], "true");
    EXPECT_EQ(toasts[1].hints.count("suppress-sound"), 0u);
    EXPECT_EQ(toasts[1].hints.count("sound-name"), 0u);
    for (const auto& t : toasts) EXPECT_EQ(t.actions, (std::vector<std::string>{"default", "Open"}));
    EXPECT_EQ(reopened, 1);
    ASSERT_EQ(titles_found.size(), 2u);
    EXPECT_FALSE(titles_found[0].empty()) << "the badge is not in the title";
    EXPECT_FALSE(titles_found[1].empty()) << "the badge stayed in the title";
}

// The tray's D-Bus menu, clicked as a panel does; the program's own ticks are no clicks.
std::map<std::string, int> menu_ids_by_label(GDBusConnection* bus, const std::string& name, const std::string& path) {
    std::map<std::string, int> out;
    const gchar* props[] = {"label", nullptr};
    GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                                  g_variant_new("(ii^as)", 0, -1, props), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  5000, nullptr, nullptr);
    if (!reply) return out;
    guint revision = 0;
    GVariant* layout = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
    std::function<void(GVariant*)> walk = [&](GVariant* node) {
        gint id = 0;
        GVariant* properties = nullptr;
        GVariant* children = nullptr;
        g_variant_get(node, "(i@a{sv}@av)", &id, &properties, &children);
        const gchar* label = nullptr;
        if (g_variant_lookup(properties, "label", "&s", &label)) out[label] = id;
        GVariantIter iter;
        g_variant_iter_init(&iter, children);
        GVariant* child = nullptr;
        while ((child = g_variant_iter_next_value(&iter))) {
            GVariant* inner = g_variant_get_variant(child);
            walk(inner);
            g_variant_unref(inner);
            g_variant_unref(child);
        }
        g_variant_unref(properties);
        g_variant_unref(children);
    };
    walk(layout);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return out;
}

TEST(GtkDesktop, TrayTicksSetByTheProgramAreNoClicks) {
    GtkHarness h;
    REQUIRE_SHELL(h);
    std::vector<std::string> clicks;
    auto& tray = h.shell->tray();
    tray.on_menu_item([&](const std::string& tray_id, const std::string& item) { clicks.push_back(tray_id + " " + item); });
    bool checked_after_click = false;
    int code = h.run([&] {
        shell::TrayOptions options;
        options.id = "main";
        options.tooltip = "Pellomarix";
        options.menu = {{"show", "Show", true, false, false, false},
                        {"", "", true, true, false, false},
                        {"awake", "Keep awake", true, false, true, false},
                        {"quit", "Quit", true, false, false, false}};
        ASSERT_TRUE(tray.create(options));
        EXPECT_FALSE(tray.create(options));
        ASSERT_TRUE(tray.set_item_checked("main", "awake", true));
        ASSERT_TRUE(tray.set_item_label("main", "quit", "Exit"));
        EXPECT_FALSE(tray.set_item_checked("main", "missing", true));
        EXPECT_EQ(*tray.item_checked("main", "awake"), true);
        std::thread([&] {
            GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
            ASSERT_TRUE(bus);
            std::string name = g_dbus_connection_get_unique_name(bus);
            std::string path = "/org/ayatana/NotificationItem/pellomarix_main/Menu";
            std::map<std::string, int> ids;
            for (int i = 0; i < 250 && !ids.count("Exit"); ++i) {
                ids = menu_ids_by_label(bus, name, path);
                if (!ids.count("Exit")) std::this_thread::sleep_for(20ms);
            }
            ASSERT_TRUE(ids.count("Keep awake")) << "no tray menu on the bus at " << path;
            GVariant* done = g_dbus_connection_call_sync(
                bus, name.c_str(), path.c_str(), "com.canonical.dbusmenu", "Event",
                g_variant_new("(isvu)", ids["Keep awake"], "clicked", g_variant_new_int32(0), 0u), nullptr,
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (done) g_variant_unref(done);
            g_object_unref(bus);
            h.when([&] { return !clicks.empty(); }, [&] {
                checked_after_click = *tray.item_checked("main", "awake");
                h.finish();
            });
        }).detach();
    });
    ASSERT_EQ(code, 0) << "the click did not arrive";
    EXPECT_EQ(clicks, (std::vector<std::string>{"main awake"}));
    EXPECT_FALSE(checked_after_click);
}

// A pane lies over the window at its logical bounds: a screenshot shows its colour there and the
// window's around it. Panes get no bridge and none of the program's schemes.
TEST(GtkDesktop, APaneShowsAtItsBoundsWithoutTheProgramsSchemes) {
    GtkHarness h;
    REQUIRE_SHELL(h);
    h.shell->set_authoriser([](const shell::CallContext&) { return pm::ok(); });
    int scheme_requests = 0;
    ASSERT_TRUE(h.shell->register_uri_scheme_sync("pellomarix", [&](const shell::SchemeRequest&) {
        ++scheme_requests;
        return shell::SchemeResponse{200, {{"Content-Type", "text/plain"}}, "secret"};
    }));
    h.add_asset("/index.html", html("<style>html,body{margin:0;background:#0000ff;height:100%}</style>" + kReadyPage));
    h.record("ready");
    std::vector<std::string> pane_loads, pane_guard;
    std::string blue, red, state_ok;
    int code = h.run([&] {
        ASSERT_TRUE(h.shell->create_window(
            {.label = "main", .url = "index.html", .title = "Pane Test", .inner_size = {400, 300}, .position = shell::Position{0, 0}}));
        h.when([&] { return !h.events("ready").empty(); }, [&] {
            shell::WebviewOptions pane;
            pane.label = "browser-1";
            pane.window_label = "main";
            pane.url = "data:text/html,<style>html,body{margin:0;background:%23ff0000;height:100%25}</style>"
                       "<script>document.title=typeof window.__PM__</script>";
            pane.position = {100, 50};
            pane.size = {120, 80};
            pane.user_agent = "PmPane/1";
            pane.navigation_guard = [&](const shell::NavigationRequest& r) {
                pane_guard.push_back(r.window_label + " " + r.webview_label);
                return true;
            };
            pane.page_load_handler = [&](const shell::PageLoadEvent& e) {
                if (e.stage == shell::PageLoadStage::Finished) pane_loads.push_back(e.url.substr(0, 5));
            };
            ASSERT_TRUE(h.shell->create_webview(std::move(pane)));
            EXPECT_FALSE(h.shell->create_webview({.label = "browser-1", .window_label = "main", .url = "about:blank"}));
            h.when([&] { return pane_loads.size() == 1; }, [&] {
                std::thread([&] {
                    auto state = h.shell->window_state("main");
                    ASSERT_TRUE(state);
                    int x = static_cast<int>(state->inner_position.x), y = static_cast<int>(state->inner_position.y);
                    auto pixel = [&](int px, int py) {
                        return command_output("import -window root -crop 1x1+" + std::to_string(x + px) + "+" +
                                              std::to_string(y + py) + " -depth 8 txt:- 2>/dev/null");
                    };
                    // The frame reaches the screen a little after the load.
                    for (int i = 0; i < 100; ++i) {
                        blue = pixel(50, 25);
                        red = pixel(160, 90);
                        if (red.find("#FF0000") != std::string::npos && blue.find("#0000FF") != std::string::npos) break;
                        std::this_thread::sleep_for(100ms);
                    }
                    (void)h.shell->navigate_webview("browser-1", "pellomarix://localhost/secret");
                    h.when([&] { return pane_loads.size() == 2; }, [&] {
                        auto s = h.shell->webview_state("browser-1");
                        state_ok = s && s->position.x == 100 && s->size.width == 120 && s->user_agent == "PmPane/1" ? "yes" : "no";
                        h.finish();
                    });
                }).detach();
            });
        });
    });
    ASSERT_EQ(code, 0);
    EXPECT_THAT(blue, ::testing::HasSubstr("#0000FF"));
    EXPECT_THAT(red, ::testing::HasSubstr("#FF0000"));
    EXPECT_EQ(scheme_requests, 0);
    EXPECT_EQ(state_ok, "yes");
    ASSERT_FALSE(pane_guard.empty());
    EXPECT_EQ(pane_guard[0], "main browser-1");
}

} // namespace
