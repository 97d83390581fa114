// The GTK shell's desktop side with real X input (xdotool) and a real session bus: menu
// accelerators, the global shortcut, toasts at the notification daemon's stand-in, the badge in
// the title, the tray menu over its D-Bus menu, and panes laid over the window.
#include "fakes/inhibitor_fake.hpp"
#include "shell/gtk/gtk_shell_harness.hpp"

#include <cstdlib>
#include <fstream>
#include <gio/gio.h>
#include <gmock/gmock.h>

namespace {

using namespace pm::test;
namespace shell = pm::shell;
using pm::Json;

// A macro and not a function, because a failed ASSERT_TRUE returns from the function it stands in:
// here it ends the test before the null shell is used.
#define REQUIRE_SHELL(h) ASSERT_TRUE((h).shell) << (h).error

// Emitted once the page's script runs. Tests that type keys or lay a pane wait for this event, so
// that they do not act on a window whose page is still loading.
const std::string kReadyPage = "<script>__PM__.emit('ready', null);</script>";

// Blocks until xdotool exits, so it is called from a side thread while the loop stays free to take
// the keys. A failing command is recorded with its text, and the caller carries on.
void xdotool(const std::string& args) {
    // The window is found by its title and given the keyboard first: there is no window manager.
    std::string command = "xdotool " + args + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

TEST(GtkDesktop, MenuAcceleratorsAndTheGlobalShortcutAnswerRealKeys) {
    GtkHarness h;
    REQUIRE_SHELL(h);
    h.shell->frontend().set_authoriser([](const shell::CallContext&) { return pm::ok(); });
    h.add_asset("/index.html", html(kReadyPage));
    h.record("ready");
    std::vector<std::string> menu_ids, pressed;
    h.shell->set_menu_event_handler([&](const std::string& id) { menu_ids.push_back(id); });
    auto& shortcuts = h.shell->global_shortcuts();
    shortcuts.set_handler([&](const shell::Shortcut& s, shell::ShortcutState state) {
        // The handler hears releases as well. Keeping presses alone leaves one entry for each time
        // the combination is typed.
        if (state == shell::ShortcutState::Pressed) pressed.push_back(s.text());
    });
    int code = h.run([&] {
        using shell::MenuItem;
        // Two items differ in whether they are enabled: Ctrl+W must report its id, and Ctrl+E, on
        // the disabled item, must stay silent.
        ASSERT_TRUE(h.shell->set_app_menu({MenuItem{MenuItem::Kind::Submenu, "window-menu", "Window", {}, true,
                                                    {MenuItem{MenuItem::Kind::Normal, "cmd-w-close", "Close Tab", "CmdOrCtrl+W", true, {}},
                                                     MenuItem{MenuItem::Kind::Normal, "off", "Off", "CmdOrCtrl+E", false, {}}}}}));
        // An accelerator whose key does not parse makes the whole call fail. The menu set before
        // it stays in force, as the later Ctrl+W shows.
        EXPECT_FALSE(h.shell->set_app_menu({MenuItem{MenuItem::Kind::Normal, "bad", "Bad", "CmdOrCtrl+Nope", true, {}}}));
        ASSERT_TRUE(h.shell->windows().create_window({.label = "main", .url = "index.html", .title = "Accel Test"}));
        auto combo = *shell::parse_shortcut("Ctrl+Alt+K");
        ASSERT_TRUE(shortcuts.register_shortcut(combo));
        // The second registration of the same combination is an error, and the first one survives
        // it: is_registered still says yes, and the key typed later still arrives.
        auto again = shortcuts.register_shortcut(combo);
        ASSERT_FALSE(again);
        EXPECT_THAT(again.error(), ::testing::HasSubstr("already registered"));
        EXPECT_TRUE(shortcuts.is_registered(combo));
        h.when([&] { return !h.events("ready").empty(); }, [&] {
            // Keys are typed from another thread while the loop runs.
            std::thread([&] {
                // Ctrl+E goes first on purpose: had the disabled item fired, its id would stand
                // ahead of "cmd-w-close" in the list. The --sync flags make xdotool wait for the
                // window to appear and to take the focus before typing.
                xdotool("search --sync --name '^Accel Test$' windowfocus --sync key ctrl+e ctrl+w");
                xdotool("key ctrl+alt+k");
                h.when([&] { return !menu_ids.empty() && !pressed.empty(); }, [&] { h.finish(); });
            }).detach();
        });
    });
    ASSERT_EQ(code, 0) << "keys did not arrive";
    EXPECT_EQ(menu_ids, (std::vector<std::string>{"cmd-w-close"}));
    // text() gives the normal form and not the spelling that was parsed: "Ctrl+Alt+K" comes back
    // as "Control+Option+KeyK".
    EXPECT_EQ(pressed, (std::vector<std::string>{"Control+Option+KeyK"}));
}

// Another client of the display that grabs Ctrl+Shift+<key> until it is destroyed (Xlib through
// Python's ctypes, so no X header's macros meet this file's names).
class OtherClientGrab {
public:
    // Starts the helper and returns at once, before the grab exists, so callers must wait for
    // holding(). The script creates the marker after XSync, when the X server has dealt with the
    // grab request, and then blocks reading its input. The result types are declared because
    // ctypes assumes a C int, which would cut a 64-bit display pointer short.
    OtherClientGrab(const std::filesystem::path& marker, const std::string& key) : marker_(marker) {
        std::string script =
            "import ctypes as c, sys\n"
            "x = c.CDLL('libX11.so.6')\n"
            "x.XOpenDisplay.restype = c.c_void_p\n"
            "x.XDefaultRootWindow.restype = c.c_ulong; x.XDefaultRootWindow.argtypes = [c.c_void_p]\n"
            "x.XStringToKeysym.restype = c.c_ulong\n"
            "x.XKeysymToKeycode.restype = c.c_ubyte; x.XKeysymToKeycode.argtypes = [c.c_void_p, c.c_ulong]\n"
            "x.XGrabKey.argtypes = [c.c_void_p, c.c_int, c.c_uint, c.c_ulong, c.c_int, c.c_int, c.c_int]\n"
            "x.XSync.argtypes = [c.c_void_p, c.c_int]\n"
            "d = x.XOpenDisplay(None)\n"
            "code = x.XKeysymToKeycode(d, x.XStringToKeysym(b'" + key + "'))\n"
            "x.XGrabKey(d, code, 4 | 1, x.XDefaultRootWindow(d), 0, 1, 1)\n"  // Control|Shift, async
            "x.XSync(d, 0)\n"
            "open(sys.argv[1], 'w').close()\n"
            "sys.stdin.read()\n";
        std::ofstream(marker_.string() + ".py") << script;
        // Opened for writing, so the pipe is the script's standard input. Nothing is written to
        // it: closing it is the signal to leave. The marker path is the script's first argument,
        // and the script itself lies beside it with ".py" added.
        child_ = ::popen(("python3 " + marker_.string() + ".py " + marker_.string()).c_str(), "w");
    }
    ~OtherClientGrab() {
        // pclose also waits for the process to end, so code after the object's scope runs with the
        // other client gone.
        if (child_) ::pclose(child_);  // its input ends, so it exits and its grab goes
    }
    // Looks for the marker up to 500 times, 20 ms apart, which is about ten seconds. Without a
    // child process the loop is not entered and the answer is false at once.
    bool holding() const {
        for (int i = 0; child_ && i < 500; ++i) {
            if (std::filesystem::exists(marker_)) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

private:
    std::filesystem::path marker_;
    FILE* child_ = nullptr;
};

// Each accelerator fires for exactly the keys it names: Shift with a letter, digit or punctuation
// key as well as with a function key, with Caps Lock or Num Lock on, and never for the same key
// with one modifier less or more, nor once unregistered; each press is followed by its release.
// A key another program holds is refused.
TEST(GtkDesktop, GlobalShortcutsFireForExactlyTheirKeys) {
    struct Case {
        std::string accelerator;
        std::string keys;  // xdotool's names
    };
    // The order is that of registering and of typing, so it is also the order expected in
    // `pressed`. M appears under two modifier pairs and F7 with and without Shift, which shows
    // that neighbours sharing a key are told apart.
    const std::vector<Case> cases = {
        {"CmdOrCtrl+Shift+M", "ctrl+shift+m"}, {"CmdOrCtrl+Shift+K", "ctrl+shift+k"}, {"Alt+Shift+M", "alt+shift+m"},
        {"Ctrl+Shift+1", "ctrl+shift+1"},      {"Ctrl+Shift+/", "ctrl+shift+slash"},  {"Ctrl+Alt+K", "ctrl+alt+k"},
        {"F7", "F7"},                          {"Shift+F7", "shift+F7"},
    };
    GtkHarness h;
    REQUIRE_SHELL(h);
    h.shell->frontend().set_authoriser([](const shell::CallContext&) { return pm::ok(); });
    h.add_asset("/index.html", html(kReadyPage));
    h.record("ready");
    std::vector<std::string> pressed;
    // Releases are counted without their names. The test compares their number with the number of
    // presses.
    std::size_t released = 0;
    auto& shortcuts = h.shell->global_shortcuts();
    shortcuts.set_handler([&](const shell::Shortcut& s, shell::ShortcutState state) {
        if (state == shell::ShortcutState::Pressed) pressed.push_back(s.text());
        else ++released;
    });
    std::vector<std::string> expected;
    std::string held_error;
    int code = h.run([&] {
        for (const auto& c : cases) {
            auto shortcut = shell::parse_shortcut(c.accelerator);
            ASSERT_TRUE(shortcut) << c.accelerator;
            ASSERT_TRUE(shortcuts.register_shortcut(*shortcut)) << c.accelerator;
            // The expected text is taken from the parsed shortcut, so the table holds the user's
            // spelling and the comparison uses the normal form.
            expected.push_back(shortcut->text());
        }
        ASSERT_TRUE(h.shell->windows().create_window({.label = "main", .url = "index.html", .title = "Shortcut Test"}));
        h.when([&] { return !h.events("ready").empty(); }, [&] {
            std::thread([&] {
                for (const auto& c : cases) xdotool("key " + c.keys);
                // A misfire here would put an extra entry into `pressed` and break the comparison
                // at the end. The keys sent after these give it time to show.
                xdotool("key ctrl+m alt+m ctrl+alt+shift+m ctrl+1 ctrl+slash F8");  // none registered
                // Each lock key is tapped before and after its combination, so the lock is on for
                // that one key and off again for the rest. This adds two presses.
                xdotool("key Caps_Lock ctrl+shift+m Caps_Lock Num_Lock ctrl+shift+1 Num_Lock");
                // A key reaches the loop some time after xdotool has sent it, and is matched
                // against the shortcuts registered then: the keys so far are seen before the
                // registrations change.
                auto seen = [&](std::size_t presses) { return h.wait_until([&] { return pressed.size() >= presses; }); };
                // Eight cases and the two presses under a lock make ten. If they do not come, the
                // thread returns without calling finish(), and the check of the exit code reports
                // it.
                if (!seen(cases.size() + 2)) return;
                // Command and Control are one modifier here: two shortcuts share a grab, and it
                // stays while either is registered.
                auto command_m = *shell::parse_shortcut("CmdOrCtrl+Shift+M");
                auto control_m = *shell::parse_shortcut("Ctrl+Shift+M");
                // The second name for the same keys is registered before the first is removed, so
                // the grab has an owner throughout. The next Ctrl+Shift+M must then arrive as the
                // eleventh press, now under the Control name.
                EXPECT_TRUE(shortcuts.register_shortcut(control_m));
                EXPECT_TRUE(shortcuts.unregister_shortcut(command_m));
                EXPECT_FALSE(shortcuts.is_registered(command_m));
                xdotool("key ctrl+shift+m");
                if (!seen(cases.size() + 3)) return;
                EXPECT_TRUE(shortcuts.unregister_shortcut(control_m));
                // With both names gone, Ctrl+Shift+M must do nothing. F7 is typed behind it as a
                // mark: once F7 arrives as the twelfth press, the silent key has already gone by.
                xdotool("key ctrl+shift+m F7");
                // Another client of the display holds Ctrl+Shift+9 first.
                {
                    OtherClientGrab other(h.home.path() / "held", "9");
                    // A failed assertion in here leaves the thread's lambda and not the test.
                    // finish() is then not called, so the failure also shows in the exit code.
                    ASSERT_TRUE(other.holding());
                    auto held = shortcuts.register_shortcut(*shell::parse_shortcut("Ctrl+Shift+9"));
                    // The word "registered" stands in for an error if the call succeeds, so the
                    // comparison at the end prints what happened.
                    held_error = held ? "registered" : held.error();
                }
                // The same shortcut is tried again after the other client has gone. It must
                // succeed now, so the refusal may leave no trace in the list of registrations.
                EXPECT_TRUE(shortcuts.register_shortcut(*shell::parse_shortcut("Ctrl+Shift+9")));
                // Waits for twelve presses and for as many releases, since the last release comes
                // after the last press and the counts are compared once the loop has ended.
                h.when([&] { return pressed.size() >= cases.size() + 4 && released >= pressed.size(); }, [&] { h.finish(); });
            }).detach();
        });
    });
    ASSERT_EQ(code, 0) << "keys did not arrive; pressed " << ::testing::PrintToString(pressed);
    // These follow the eight cases: two typed under a lock key, then Ctrl+Shift+M under its
    // remaining Control name, then the F7 that served as a mark.
    expected.push_back("Command+Shift+KeyM");
    expected.push_back("Control+Shift+Digit1");
    expected.push_back("Control+Shift+KeyM");
    expected.push_back("F7");
    EXPECT_EQ(pressed, expected);
    EXPECT_EQ(released, pressed.size());
    EXPECT_EQ(held_error, "[global-shortcut] Control+Shift+Digit9 is held by another program");
}

// libnotify talks to the stand-in daemon on a bus of the test's own.
TEST(GtkDesktop, ToastsReachTheDaemonAndTheirDefaultActionReopens) {
    InhibitorFake bus(InhibitorFake::Services::None);
    ASSERT_TRUE(bus.ready());
    ASSERT_TRUE(bus.serve_notifications());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    // Built after the bus address is in the environment, because GDBus reads it when it first
    // connects and then shares that session connection within the process.
    GtkHarness h;
    REQUIRE_SHELL(h);
    h.shell->frontend().set_authoriser([](const shell::CallContext&) { return pm::ok(); });
    h.add_asset("/index.html", html(kReadyPage));
    int reopened = 0;
    std::vector<std::string> titles_found;
    h.shell->set_run_event_handler(nullptr);
    int code = h.run([&] {
        // Set from inside the loop in place of the empty handler. Reopen events are counted and
        // other kinds are passed over.
        h.shell->set_run_event_handler([&](shell::RunEvent& e) {
            if (e.kind == shell::RunEvent::Kind::Reopen) ++reopened;
        });
        ASSERT_TRUE(h.shell->windows().create_window({.label = "main", .url = "index.html", .title = "Pellomarix"}));
        struct Case {
            shell::Notification toast;
            bool silent;
        };
        // Shown from another thread, as the notification commands do.
        std::thread([&] {
            // The first toast has a body and no sound, the second a sound and no body, so both
            // optional parts are seen present and absent.
            for (const auto& c : std::vector<Case>{{{"Turn done", std::string("All finished"), std::nullopt, std::nullopt}, true},
                                                   {{"With sound", std::nullopt, std::string("default"), std::nullopt}, false}})
                EXPECT_TRUE(h.shell->notifications().show(c.toast));
            EXPECT_TRUE(h.shell->notifications().set_badge(std::string("3")));
            // There is no wait before this count, so show() must not return until the daemon has
            // the toast. The id used on the next line depends on that.
            ASSERT_EQ(bus.toasts().size(), 2u);
            EXPECT_TRUE(bus.invoke_action(bus.toasts()[0].id, "default"));
            // With --sync the search waits until a window bears the title, then prints its number,
            // so text in the result means it was found. The title with badge "3" is "Pellomarix
            // (3)".
            titles_found.push_back(command_output("xdotool search --sync --name '^Pellomarix \\(3\\)$' 2>/dev/null"));
            EXPECT_TRUE(h.shell->notifications().set_badge(std::nullopt));
            // Anchored at both ends, so a title that still carried "(3)" would not match.
            titles_found.push_back(command_output("xdotool search --sync --name '^Pellomarix$' 2>/dev/null"));
            h.when([&] { return reopened > 0; }, [&] { h.finish(); });
        }).detach();
    });
    ASSERT_EQ(code, 0) << "no reopen";
    auto toasts = bus.toasts();
    ASSERT_EQ(toasts.size(), 2u);
    EXPECT_EQ(toasts[0].summary, "Turn done");
    EXPECT_EQ(toasts[0].body, "All finished");
    // A toast without a sound asks the daemon to keep quiet. One with "default" sends neither
    // hint, which leaves the sound to the daemon.
    EXPECT_EQ(toasts[0].hints.count("suppress-sound"), 1u);
    EXPECT_EQ(toasts[0].hints["suppress-sound"], "true");
    EXPECT_EQ(toasts[1].hints.count("suppress-sound"), 0u);
    EXPECT_EQ(toasts[1].hints.count("sound-name"), 0u);
    // The daemon receives actions as a flat list of key and label in turn, so this is one action,
    // "default", shown as "Open".
    for (const auto& t : toasts) EXPECT_EQ(t.actions, (std::vector<std::string>{"default", "Open"}));
    EXPECT_EQ(reopened, 1);
    ASSERT_EQ(titles_found.size(), 2u);
    EXPECT_FALSE(titles_found[0].empty()) << "the badge is not in the title";
    EXPECT_FALSE(titles_found[1].empty()) << "the badge stayed in the title";
}

// The tray's D-Bus menu, clicked as a panel does; the program's own ticks are no clicks.
TEST(GtkDesktop, TrayTicksSetByTheProgramAreNoClicks) {
    GtkHarness h;
    REQUIRE_SHELL(h);
    std::vector<std::string> clicks;
    auto& tray = h.shell->tray();
    // Both arguments are joined into one string, such as "main awake", so a single comparison
    // checks the icon and the item.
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
        // An id can be held by one icon at a time: the second create with "main" is refused, and
        // the first icon stays usable below.
        EXPECT_FALSE(tray.create(options));
        ASSERT_TRUE(tray.set_item_checked("main", "awake", true));
        // The new label doubles as a mark for the thread below: once "Exit" shows on the bus, the
        // menu there includes the changes made before it, the tick among them.
        ASSERT_TRUE(tray.set_item_label("main", "quit", "Exit"));
        EXPECT_FALSE(tray.set_item_checked("main", "missing", true));
        EXPECT_EQ(*tray.item_checked("main", "awake"), true);
        // The D-Bus calls below block until they are answered, and the loop has to answer them, so
        // they cannot be made on the loop's own thread.
        std::thread([&] {
            // GDBus hands out one shared session connection per process, so its unique name is
            // also the address at which the tray's menu is found.
            GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
            ASSERT_TRUE(bus);
            std::string name = g_dbus_connection_get_unique_name(bus);
            std::string path = "/org/ayatana/NotificationItem/pellomarix_main/Menu";
            std::map<std::string, int> ids;
            // Up to 250 looks with 20 ms between them, about five seconds plus the calls
            // themselves, because the menu reaches the bus some time after create returns.
            for (int i = 0; i < 250 && !ids.count("Exit"); ++i) {
                ids = menu_ids_by_label(bus, name, path);
                if (!ids.count("Exit")) std::this_thread::sleep_for(20ms);
            }
            ASSERT_TRUE(ids.count("Keep awake")) << "no tray menu on the bus at " << path;
            // The arguments are the item's number, the event's name, a value that goes with it and
            // a time stamp. The call takes over the freshly made GVariant, so there is nothing to
            // release for it here.
            GVariant* done = g_dbus_connection_call_sync(
                bus, name.c_str(), path.c_str(), "com.canonical.dbusmenu", "Event",
                g_variant_new("(isvu)", ids["Keep awake"], "clicked", g_variant_new_int32(0), 0u), nullptr,
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            // The reply is null when the call fails. That is not checked here: `clicks` then stays
            // empty and the run does not finish properly.
            if (done) g_variant_unref(done);
            g_object_unref(bus);
            h.when([&] { return !clicks.empty(); }, [&] {
                checked_after_click = *tray.item_checked("main", "awake");
                h.finish();
            });
        }).detach();
    });
    ASSERT_EQ(code, 0) << "the click did not arrive";
    // One entry proves both halves: the click was reported, and the tick the program set earlier
    // was not.
    EXPECT_EQ(clicks, (std::vector<std::string>{"main awake"}));
    // The program had ticked the item, so the click turned it from true to false.
    EXPECT_FALSE(checked_after_click);
}

// A pane lies over the window at its logical bounds: a screenshot shows its colour there and the
// window's around it. Panes get no bridge and none of the program's schemes.
TEST(GtkDesktop, APaneShowsAtItsBoundsWithoutTheProgramsSchemes) {
    GtkHarness h;
    REQUIRE_SHELL(h);
    h.shell->frontend().set_authoriser([](const shell::CallContext&) { return pm::ok(); });
    int scheme_requests = 0;
    // The scheme is really served by the program, and requests are counted. A count of zero after
    // the pane tries it therefore means that the pane was kept from it.
    ASSERT_TRUE(h.shell->frontend().register_uri_scheme_sync("pellomarix", [&](const shell::SchemeRequest&) {
        ++scheme_requests;
        return shell::SchemeResponse{200, {{"Content-Type", "text/plain"}}, "secret"};
    }));
    h.add_asset("/index.html", html("<style>html,body{margin:0;background:#0000ff;height:100%}</style>" + kReadyPage));
    h.record("ready");
    std::vector<std::string> pane_loads, pane_guard;
    std::string blue, red, state_ok;
    int code = h.run([&] {
        ASSERT_TRUE(h.shell->windows().create_window(
            {.label = "main", .url = "index.html", .title = "Pane Test", .inner_size = {400, 300}, .position = shell::Position{0, 0}}));
        h.when([&] { return !h.events("ready").empty(); }, [&] {
            shell::WebviewOptions pane;
            pane.label = "browser-1";
            pane.window_label = "main";
            // In a data address "#" would begin the fragment and "%" an escape, so they are
            // written %23 and %25: the colour is #ff0000 and the height 100%.
            pane.url = "data:text/html,<style>html,body{margin:0;background:%23ff0000;height:100%25}</style>"
                       "<script>document.title=typeof window.__PM__</script>";
            pane.position = {100, 50};
            pane.size = {120, 80};
            pane.user_agent = "PmPane/1";
            // Lets every navigation through, so the guard cannot be the reason why the scheme
            // handler stays unused later.
            pane.navigation_guard = [&](const shell::NavigationRequest& r) {
                pane_guard.push_back(r.window_label + " " + r.webview_label);
                return true;
            };
            pane.page_load_handler = [&](const shell::PageLoadEvent& e) {
                // Start events are skipped, so the list grows by one per finished load: one for
                // the coloured page, two once the attempt at the program's scheme has ended.
                if (e.stage == shell::PageLoadStage::Finished) pane_loads.push_back(e.url.substr(0, 5));
            };
            ASSERT_TRUE(h.shell->webviews().create_webview(std::move(pane)));
            // A label already in use is refused. The first pane must come through unharmed, as its
            // state is read at the end.
            EXPECT_FALSE(h.shell->webviews().create_webview({.label = "browser-1", .window_label = "main", .url = "about:blank"}));
            h.when([&] { return pane_loads.size() == 1; }, [&] {
                // Taking screenshots and sleeping would hold up the loop, which has to draw the
                // very frames being looked at.
                std::thread([&] {
                    auto state = h.shell->windows().window_state("main");
                    ASSERT_TRUE(state);
                    int x = static_cast<int>(state->inner_position.x), y = static_cast<int>(state->inner_position.y);
                    auto pixel = [&](int px, int py) {
                        // Cuts a single pixel out of a picture of the whole screen and prints it
                        // as text with its colour in hexadecimal. The window's inner position is
                        // added because the pane's bounds count from there.
                        return command_output("import -window root -crop 1x1+" + std::to_string(x + px) + "+" +
                                              std::to_string(y + py) + " -depth 8 txt:- 2>/dev/null");
                    };
                    // The frame reaches the screen a little after the load.
                    for (int i = 0; i < 100; ++i) {
                        // The pane covers x from 100 to 220 and y from 50 to 130. The point (50,
                        // 25) lies outside it on the blue page, and (160, 90) is its middle.
                        blue = pixel(50, 25);
                        red = pixel(160, 90);
                        if (red.find("#FF0000") != std::string::npos && blue.find("#0000FF") != std::string::npos) break;
                        std::this_thread::sleep_for(100ms);
                    }
                    (void)h.shell->webviews().navigate_webview("browser-1", "pellomarix://localhost/secret");
                    // Waiting for the second finished load keeps the zero count honest: read
                    // earlier, it could merely mean that the pane had not yet tried.
                    h.when([&] { return pane_loads.size() == 2; }, [&] {
                        auto s = h.shell->webviews().webview_state("browser-1");
                        // Read after the navigation, so the bounds and the user agent must outlast
                        // a change of page.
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
