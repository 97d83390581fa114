// Files in the GTK shell: the asset scheme in a WebKit page, and a real drag and drop of a file
// from another window onto the front end.
#include "shell/gtk/gtk_shell_harness.hpp"
#include "shell/path_scope.hpp"

#include "net/http_types.hpp"

#include <atomic>
#include <fstream>
#include <gtk/gtk.h>
#include <thread>

namespace {

using namespace pm::test;
namespace fs = std::filesystem;
namespace shell = pm::shell;
using pm::Json;

// Opens one WebKit page per test and checks which files the page and the shell's path scopes can
// reach. A test first fills the temporary home, adds its page and records the page's events; run()
// then opens the window once the loop is ready, and a poller ends the loop when the awaited events
// are in. The outcome is judged after run() returns, from the events the harness has kept. The
// macro stops a test at once, with the harness's error text, if the shell did not start.
#define REQUIRE_GTK(h) ASSERT_TRUE((h).shell) << (h).error

std::string asset_url(const fs::path& file) {
    return "asset://localhost/" + pm::net::percent_encode_path_segment(file.string());
}

TEST(GtkFiles, TheAssetSchemeServesItsScopeToThePage) {
    GtkHarness h;
    REQUIRE_GTK(h);
    // Resolves symbolic links in the home's path once, so the allowed pattern and both URLs are
    // built from the same real path.
    auto root = fs::canonical(h.home.path());
    fs::create_directories(root / ".pelloMarix/media");
    std::ofstream(root / ".pelloMarix/media/note.txt") << "in scope";
    std::ofstream(root / "private.txt") << "secret words";
    // private.txt exists but lies beside .pelloMarix, so its 403 is a refusal by scope and not a
    // missing file.
    h.shell->asset_scope().allow_pattern((root / ".pelloMarix/**").string());
    // The URLs are spliced in as JSON strings, which are also valid script literals. A fetch that
    // throws still fills its entry, so the result is sent either way.
    h.add_asset("/index.html", html(R"(<script>
      (async function () {
        var out = {};
        for (var [name, url] of Object.entries({ inside: )" + Json(asset_url(root / ".pelloMarix/media/note.txt")).dump() +
                                    R"(, outside: )" + Json(asset_url(root / "private.txt")).dump() + R"( })) {
          try {
            var r = await fetch(url);
            out[name] = { status: r.status, body: await r.text() };
          } catch (e) { out[name] = { error: String(e) }; }
        }
        __PM__.emit('result', out);
      })();
    </script>)"));
    h.record("result");
    int code = h.run([&] {
        // A failed assertion leaves this lambda only: no poller starts, and the loop runs on to
        // its time limit.
        ASSERT_TRUE(h.shell->windows().create_window({.label = "main", .url = "index.html", .title = "Assets"}));
        h.when([&] { return !h.events("result").empty(); }, [&] { h.finish(); });
    });
    ASSERT_EQ(code, 0) << "no result from the page";
    auto result = h.events("result").at(0);
    EXPECT_EQ(result["inside"], (Json{{"status", 200}, {"body", "in scope"}})) << result.dump();
    EXPECT_EQ(result["outside"]["status"], 403) << result.dump();
    EXPECT_EQ(result["outside"]["body"].get<std::string>().find("secret words"), std::string::npos);
}

// A second window of this process offers a file as text/uri-list; the real pointer (xdotool)
// drags it onto the front end.
TEST(GtkFiles, AFileDroppedOntoTheWindowBecomesReachable) {
    GtkHarness h;
    REQUIRE_GTK(h);
    auto root = fs::canonical(h.home.path());
    auto file = root / "Documents/dropped.txt";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "dropped";
    // Cancelling dragover marks the page as a drop target, and 'ready' waits for the listener, so
    // the drag cannot start too early.
    h.add_asset("/index.html", html(R"(<div style="position:fixed;inset:0"></div><script>
      document.addEventListener('dragover', function (e) { e.preventDefault(); });
      document.addEventListener('drop', function (e) { e.preventDefault(); });
      __PM__.listen('window:drag-drop', function (e) { __PM__.emit('dropped', e.payload); })
        .then(function () { __PM__.emit('ready', true); });
    </script>)"));
    h.record("ready");
    h.record("dropped");
    // Static because the drag-data-get callback is a plain function pointer and can capture
    // nothing.
    static std::string uri;
    uri = "file://" + file.string();
    GtkWidget* source = nullptr;
    std::thread driver;
    std::atomic<bool> dragged{false};
    int code = h.run([&] {
        // The page spans x 300 to 700 and the source 0 to 120, so the drag from (60, 60) to (460,
        // 150) crosses from one window to the other.
        ASSERT_TRUE(h.shell->windows().create_window(
            {.label = "main", .url = "index.html", .title = "Drop", .inner_size = {400, 300}, .position = shell::Position{300, 0}}));
        source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_move(GTK_WINDOW(source), 0, 0);
        gtk_window_set_default_size(GTK_WINDOW(source), 120, 120);
        auto* box = gtk_event_box_new();
        gtk_container_add(GTK_CONTAINER(source), box);
        GtkTargetEntry target{const_cast<char*>("text/uri-list"), 0, 0};
        gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
        using DataGet = void (*)(GtkWidget*, GdkDragContext*, GtkSelectionData*, guint, guint, gpointer);
        DataGet offer = [](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
            gchar* uris[] = {const_cast<gchar*>(uri.c_str()), nullptr};
            gtk_selection_data_set_uris(data, uris);
        };
        g_signal_connect(box, "drag-data-get", G_CALLBACK(offer), nullptr);
        gtk_widget_show_all(source);
        h.when([&] { return !h.events("ready").empty(); }, [&] {
            // xdotool blocks until the drag is over, so it runs off the main thread, whose loop
            // must keep handling the drag's events.
            driver = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                command_output("xdotool mousemove 60 60 sleep 0.1 mousedown 1 sleep 0.1 mousemove 70 70 sleep 0.1 "
                               "mousemove 200 100 sleep 0.1 mousemove 450 150 sleep 0.2 mousemove 460 150 sleep 0.3 "
                               "mouseup 1");
                dragged = true;
            });
            h.when([&] { return dragged.load() && !h.events("dropped").empty(); }, [&] {
                gtk_widget_destroy(source);
                h.finish();
            });
        });
    }, std::chrono::seconds(30));
    // The driver was never started if the page did not get ready.
    if (driver.joinable()) driver.join();
    ASSERT_EQ(code, 0) << "the drop did not reach the page";
    auto dropped = h.events("dropped").at(0);
    EXPECT_EQ(dropped["paths"], Json::array({file.string()})) << dropped.dump();
    EXPECT_TRUE(shell::check_scoped_path(h.shell->file_system(), file.string()));
    EXPECT_TRUE(shell::check_scoped_path(h.shell->asset_scope(), file.string()));
    // The drop grants the file itself, not its folder.
    EXPECT_FALSE(shell::check_scoped_path(h.shell->file_system(), (root / "Documents/other.txt").string()));
}

} // namespace
