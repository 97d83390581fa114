// shell/gtk/views.hpp: the windows and panes the GTK shell holds, by label, and the signals of
// their widgets: the tag a handler finds its view by, the navigation guard and the program's
// hooks on each view (navigation.cpp), the front end's script messages and dropped files, a
// window's close, destruction, focus and moves, a pane's place over its window's view; and the
// web context their views share. What the shell must do about a signal reaches it through
// ViewEvents. Main thread, but for the window labels.
#pragma once
#include "shell/gtk/windows.hpp"

#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pm::shell::gtk {

class Views;
struct NativeAccess;

// What a signal handler needs to find its view: the views and the view's label. Kept until the
// views are gone, so a late signal of a destroyed view finds nothing rather than freed memory.
struct ViewTag {
    Views* views;
    std::string label;
    bool pane;
};

// What the signals of the live views hand to the shell.
class ViewEvents {
public:
    virtual ~ViewEvents() = default;
    // A window's view shows a new document.
    virtual void page_committed(WindowRecord& w) = 0;
    virtual void web_content_terminated(const std::string& label) = 0;
    // A front-end view's script message; `w` is none when its window is gone.
    virtual void script_message(WindowRecord* w, const std::string& label, JSCValue* value,
                                WebKitScriptMessageReply* reply) = 0;
    virtual void files_dropped(const std::string& label, DropCollector::Drop drop) = 0;
    // A person closes the window; the program may keep it.
    virtual void close_requested(const std::string& label) = 0;
    // The window's widget is gone and so are its panes; its record goes after this.
    virtual void window_destroyed(WindowRecord& w) = 0;
    virtual void window_event(WindowEvent::Kind kind, const std::string& label, bool focused) = 0;
};

class Views {
public:
    using Windows = std::map<std::string, std::unique_ptr<WindowRecord>>;
    using Panes = std::map<std::string, std::unique_ptr<PaneRecord>>;

    explicit Views(ViewEvents& events) : events_(events) {}
    Views(const Views&) = delete;
    Views& operator=(const Views&) = delete;

    // Makes the web context of every view: WebKit's data and cache in webkit/ below `data_dir`;
    // nothing kept when it is empty. `devtools`: the views have developer extras.
    void start(const std::filesystem::path& data_dir, bool devtools);
    WebKitWebContext* context() const { return context_; }

    const Windows& windows() const { return windows_; }
    const Panes& panes() const { return panes_; }
    WindowRecord* find_window(const std::string& label) const;
    PaneRecord* find_pane(const std::string& label) const;
    // The window GTK has active, if any.
    WindowRecord* active_window() const;
    // Any thread.
    bool has_window(const std::string& label) const;
    std::vector<std::string> window_labels() const;

    // A window for `options`, laid out with its front-end view (the bridge, then `script` and the
    // window's own script), kept by its label; nothing shown or loaded yet.
    Result<WindowRecord*> open_window(const WindowOptions& options, const std::string& script);
    // A pane over its window's view, loading its URL.
    Result<void> open_pane(WebviewOptions options);
    Result<void> close_pane(const std::string& label);
    // Destroys every window (each forgets itself as it goes), forgets the panes and lets the web
    // context go.
    void destroy_all();

    // The window whose live front-end view this is; none for a pane or a view that is gone.
    std::optional<std::string> window_of_view(WebKitWebView* view) const;

    // The main window's title carries the badge.
    void set_title(WindowRecord& w, const std::string& title);
    void set_badge(const std::string& badge);

    // What the facility natives reach of the windows and panes (quit and activated left empty).
    NativeAccess native_access();

private:
    ViewTag* new_tag(const std::string& label, bool pane);
    static ViewTag* tag_of(WebKitWebView* view);
    // Is this tag's record still the live one of its label?
    bool tag_live(const ViewTag* tag) const;
    // The program's hooks on the view `tag` names while it is the live one of its label.
    std::optional<ViewHooks> live_hooks(const ViewTag* tag) const;
    bool guard(ViewTag* tag, const std::string& url, bool main_frame);
    void apply_title(WindowRecord& w);
    void destroyed(ViewTag* tag, GtkWidget* widget);
    void focus_changed(ViewTag* tag, bool focused);
    void take_drop(ViewTag* tag);

    // The navigation signals of every view (navigation.cpp).
    static void connect_navigation(WebKitWebView* view, ViewTag* tag);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data);

    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer data);
    static void on_drag_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                             gpointer tag_data);
    static gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint, gpointer tag_data);
    static gboolean on_child_position(GtkOverlay*, GtkWidget* child, GdkRectangle* allocation, gpointer data);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
    static void on_destroy(GtkWidget* widget, gpointer data);
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data);
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data);

    ViewEvents& events_;
    WebKitWebContext* context_ = nullptr;
    bool devtools_ = false;
    Windows windows_;
    Panes panes_;
    std::list<std::unique_ptr<ViewTag>> tags_;
    std::string badge_;
    DropCollector drops_;
    mutable std::mutex mutex_;
    std::set<std::string> window_labels_;  // guarded by mutex_
};

} // namespace pm::shell::gtk
