// shell/gtk/windows.hpp: the GTK shell's windows and the panes laid over them, as records of
// their widgets, and what is read from and done to those widgets alone: the top-level window an
// option set makes and its layout, its state in physical pixels, its background, size and panel
// traits, a pane's view and state with its history, the hooks the program set on each view, the
// files dropped onto one. Main thread.
#pragma once
#include "shell/shell.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <gtk/gtk.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <webkit2/webkit2.h>

namespace pm::shell::gtk {

// What a signal handler of a view or window finds it by (views.hpp).
struct ViewTag;

struct WindowRecord {
    WindowOptions options;
    std::string title;
    GtkWidget* window = nullptr;
    GtkWidget* box = nullptr;  // a page's menu bar, then the overlay
    GtkWidget* overlay = nullptr;
    WebKitWebView* view = nullptr;
    GtkAccelGroup* accel = nullptr;
    GtkCssProvider* css = nullptr;
    ViewTag* tag = nullptr;
    bool focused = false;
    bool minimized = false;
    GdkRectangle last{0, 0, 0, 0};
    std::uint64_t page = 0;  // the document the view shows now; 0 before the first
    // Until its first page has finished loading, the events sent to the window wait for it
    // (name and payload text, in order).
    bool page_loaded = false;
    std::deque<std::pair<std::string, std::string>> held_events;
};

struct PaneRecord {
    WebviewOptions options;
    WebKitWebView* view = nullptr;
    ViewTag* tag = nullptr;
    Position position;
    Size size;
    bool visible = true;
    std::vector<GuardDecision> guard_decisions;
    std::vector<std::string> evaluated_scripts;
};

// The program's hooks on one view, with the label of the window it shows in.
struct ViewHooks {
    std::string window_label;
    NavigationGuard guard;
    NewWindowHandler new_window;
    PageLoadHandler page_load;
};
ViewHooks hooks_of(const WindowRecord& w);
ViewHooks hooks_of(const PaneRecord& p);

std::string no_window(const std::string& label);
std::string no_webview(const std::string& label);

// The top-level window of `options`, not yet shown, with nothing in it.
GtkWidget* new_toplevel(const WindowOptions& options);
WindowState read_window_state(const std::string& label, const WindowRecord& rec);
WebviewState read_webview_state(const std::string& label, const PaneRecord& p);

// Hands an event (its payload as JSON text) to the window's page; before its first page has
// finished loading, the event waits for that page (the newest kHeldEventLimit events), so that
// what is sent to a window just opened is not lost to the document it replaces.
inline constexpr std::size_t kHeldEventLimit = 1000;
void send_event(WindowRecord& w, const std::string& event, const std::string& payload_text);
// The window's first page has finished loading: the events that waited go to it, in order.
void first_page_loaded(WindowRecord& w);

void apply_background(WindowRecord& w, std::uint32_t rgba);
void resize_window(WindowRecord& w, Size size);
// The box (a page's menu bar goes first into it) and the overlay the view and the panes lie in;
// `place_pane` places each pane as an overlay's "get-child-position" handler with `data`.
void lay_out_window(WindowRecord& w, const WindowOptions& options, GCallback place_pane, gpointer data);
// A pane's view: somebody else's site, so no bridge, and a web process of its own in `context`
// (never related to the front end's).
WebKitWebView* new_pane_view(WebKitWebContext* context, const WebviewOptions& options);

// Files dropped onto a view: WebKit may fetch a drag's data before the drop (while it moves) or
// after it; the paths are taken once both the data and the drop are there.
class DropCollector {
public:
    struct Drop {
        std::vector<std::string> paths;
        Position at;
    };
    void data(const void* context, GtkSelectionData* selection);
    void dropped(const void* context, Position at);
    bool ready() const { return paths_ && at_; }
    Drop take();

private:
    void begin(const void* context);
    const void* context_ = nullptr;
    std::optional<std::vector<std::string>> paths_;
    std::optional<Position> at_;
};

// A panel operation ("to_panel", "to_panel key", "show", "show_and_make_key", "hide",
// "alpha <opacity>") on its window.
void apply_panel_operation(WindowRecord& w, const std::string& operation);

} // namespace pm::shell::gtk
