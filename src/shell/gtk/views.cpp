/*
 * Keeps the shell's windows and the panes over them: creates the GTK and WebKit objects, records
 * them by label, and turns their signals into calls on events_. Signal handlers get a ViewTag, not
 * a record; they look the record up by label, and most also check that it still carries that tag,
 * so a late signal from a closed view does not touch its successor. The record maps are used
 * without a lock and belong to the main thread, while window_labels_ is a copy under the mutex for
 * other threads. start() must come first, since new views need its web context.
 */
#include "shell/gtk/views.hpp"

#include "shell/gtk/facility_natives.hpp"
#include "shell/gtk/page_channel.hpp"

#include <algorithm>
#include <sys/stat.h>

namespace pm::shell::gtk {

// Creates the web context that the views opened later share. With no data directory, nothing of
// the sites' data is written to disk.
void Views::start(const std::filesystem::path& data_dir, bool devtools) {
    devtools_ = devtools;
    WebKitWebsiteDataManager* data = nullptr;
    if (!data_dir.empty()) {
        auto base = data_dir / "webkit";
        std::error_code ec;
        std::filesystem::create_directories(base / "data", ec);
        std::filesystem::create_directories(base / "cache", ec);
        ::chmod(base.c_str(), 0700);
        data = webkit_website_data_manager_new("base-data-directory", (base / "data").c_str(), "base-cache-directory",
                                               (base / "cache").c_str(), nullptr);
    } else {
        data = webkit_website_data_manager_new_ephemeral();
    }
    context_ = webkit_web_context_new_with_website_data_manager(data);
    // The context holds its own reference to the data manager, so ours can go.
    g_object_unref(data);
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

// Null when there is no such window. The pointer is good until the window is destroyed, so look it
// up again after anything that may close windows.
WindowRecord* Views::find_window(const std::string& label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

PaneRecord* Views::find_pane(const std::string& label) const {
    auto it = panes_.find(label);
    return it == panes_.end() ? nullptr : it->second.get();
}

WindowRecord* Views::active_window() const {
    WindowRecord* active = nullptr;
    for (auto& [label, rec] : windows_)
        if (gtk_window_is_active(GTK_WINDOW(rec->window))) active = rec.get();
    return active;
}

// Reads the locked copy of the labels and not windows_, so it can be called off the main thread.
// The copy is changed just after the map, so another thread may briefly see the older state.
bool Views::has_window(const std::string& label) const {
    std::lock_guard lock(mutex_);
    return window_labels_.count(label) > 0;
}

std::vector<std::string> Views::window_labels() const {
    std::lock_guard lock(mutex_);
    return {window_labels_.begin(), window_labels_.end()};
}

// The front-end view has the bridge and both initialisation scripts in its top frame, its own
// user content manager (so a message names its view), and shares a web process with the other
// views of the front end.
Result<WindowRecord*> Views::open_window(const WindowOptions& options, const std::string& script) {
    if (options.label.empty()) return error("a window needs a label");
    // Windows and panes share one set of labels: a pane cannot take a window's name, nor the other
    // way round.
    if (windows_.count(options.label) || panes_.count(options.label))
        return error("a window with label " + options.label + " already exists");
    auto record = std::make_unique<WindowRecord>();
    auto* rec = record.get();
    rec->title = options.title;
    rec->tag = new_tag(options.label, false);
    rec->window = new_toplevel(options);
    lay_out_window(*rec, options, G_CALLBACK(&Views::on_child_position), this);

    WebKitUserContentManager* content =
        frontend_content(options.label, {script, options.initialization_script}, G_CALLBACK(&Views::on_script_message), rec->tag);
    // Chosen before the new record goes into the map, so a view is never related to itself. The
    // first window has no related view.
    WebKitWebView* related = windows_.empty() ? nullptr : windows_.begin()->second->view;
    rec->view = new_frontend_view(context_, related, content, devtools_);
    g_object_unref(content);
    connect_navigation(rec->view, rec->tag);
    // Files dropped onto the front end become reachable; WebKit still hands the page its drop.
    g_signal_connect(rec->view, "drag-data-received", G_CALLBACK(&Views::on_drag_data), rec->tag);
    g_signal_connect(rec->view, "drag-drop", G_CALLBACK(&Views::on_drag_drop), rec->tag);
    gtk_container_add(GTK_CONTAINER(rec->overlay), GTK_WIDGET(rec->view));
    // A web view paints an opaque background by default, which would hide a transparent window;
    // alpha 0 lets what lies behind show through.
    if (options.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(rec->view, &clear);
    }

    g_signal_connect(rec->window, "delete-event", G_CALLBACK(&Views::on_delete), rec->tag);
    g_signal_connect(rec->window, "destroy", G_CALLBACK(&Views::on_destroy), rec->tag);
    g_signal_connect(rec->window, "focus-in-event", G_CALLBACK(&Views::on_focus_in), rec->tag);
    g_signal_connect(rec->window, "focus-out-event", G_CALLBACK(&Views::on_focus_out), rec->tag);
    g_signal_connect(rec->window, "configure-event", G_CALLBACK(&Views::on_configure), rec->tag);
    g_signal_connect(rec->window, "window-state-event", G_CALLBACK(&Views::on_window_state), rec->tag);

    // The record owns this reference, and destroyed() releases it.
    rec->accel = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(rec->window), rec->accel);

    rec->options = options;
    // Moving the unique_ptr leaves the record where it is, so `rec` stays valid. Focus, configure
    // and state signals that arrive before this line find no record and are ignored.
    windows_.emplace(options.label, std::move(record));
    {
        std::lock_guard lock(mutex_);
        window_labels_.insert(options.label);
    }
    return rec;
}

// The pane is put over the view of an existing window and goes away with it. All checks come
// before the first widget is made, so a refused call leaves nothing behind.
Result<void> Views::open_pane(WebviewOptions options) {
    if (options.label.empty()) return error("a web view needs a label");
    auto* win = find_window(options.window_label);
    if (!win) return error(no_window(options.window_label));
    if (panes_.count(options.label) || windows_.count(options.label))
        return error("a web view with label " + options.label + " already exists");
    auto pane = std::make_unique<PaneRecord>();
    pane->tag = new_tag(options.label, true);
    pane->position = options.position;
    pane->size = options.size;
    pane->view = new_pane_view(context_, options);
    connect_navigation(pane->view, pane->tag);
    gtk_overlay_add_overlay(GTK_OVERLAY(win->overlay), GTK_WIDGET(pane->view));
    gtk_widget_show(GTK_WIDGET(pane->view));
    // Copied out because `options` is moved into the record two lines further on, and the label
    // and the URL are still needed after that.
    std::string url = options.url;
    std::string label = options.label;
    pane->options = std::move(options);
    auto* view = pane->view;
    panes_.emplace(label, std::move(pane));
    // Loading starts after the pane is in the map, because live_hooks() finds no hooks for a pane
    // that is not recorded yet.
    webkit_web_view_load_uri(view, url.c_str());
    return ok();
}

Result<void> Views::close_pane(const std::string& label) {
    auto it = panes_.find(label);
    if (it == panes_.end()) return error(no_webview(label));
    auto* view = it->second->view;
    // The record goes first, so signals fired while the widget is being destroyed find the tag no
    // longer live. The view pointer is saved above because it is read from that record.
    panes_.erase(it);
    gtk_widget_destroy(GTK_WIDGET(view));
    return ok();
}

// The loop ends because destroyed() erases the entry of each window; if that handler did not run,
// it would never finish. It takes the first entry anew each time, as the erasing would invalidate
// a running iterator. The context is released last, after the views that use it.
void Views::destroy_all() {
    // Destroying a window fires its destroy handler, which forgets it.
    while (!windows_.empty()) gtk_widget_destroy(windows_.begin()->second->window);
    panes_.clear();
    if (context_) g_object_unref(context_);
    context_ = nullptr;
}

// Tells the front end's views from everything else: a pane, a view without a tag and a view whose
// window is gone all give none. It has the form of the ViewOwner that SchemeServer asks before it
// serves a request, where none means a 403.
std::optional<std::string> Views::window_of_view(WebKitWebView* view) const {
    auto* tag = tag_of(view);
    if (!tag || tag->pane || !tag_live(tag)) return std::nullopt;
    return tag->label;
}

void Views::set_title(WindowRecord& w, const std::string& title) {
    w.title = title;
    apply_title(w);
}

// The badge is remembered even while there is no main window, and the next apply_title() on that
// window shows it.
void Views::set_badge(const std::string& badge) {
    badge_ = badge;
    if (auto* main = find_window("main")) apply_title(*main);
}

// Builds the shown title from the bare one each time, so badges do not pile up: title "Inbox" with
// badge "3" shows "Inbox (3)", and an empty badge brings "Inbox" back. Windows other than main
// never show it.
void Views::apply_title(WindowRecord& w) {
    std::string shown = w.title;
    if (w.options.label == "main" && !badge_.empty()) shown += " (" + badge_ + ")";
    gtk_window_set_title(GTK_WINDOW(w.window), shown.c_str());
}

// Gives other parts of the shell lookups into the maps without handing over the records. The
// functions capture `this` and read the maps unlocked, so they are for the main thread and must
// not be called after this object is gone.
NativeAccess Views::native_access() {
    NativeAccess access;
    access.window = [this](const std::string& label) -> std::optional<NativeWindow> {
        auto* rec = find_window(label);
        if (!rec) return std::nullopt;
        return NativeWindow{GTK_WINDOW(rec->window), GTK_BOX(rec->box), rec->view};
    };
    access.window_labels = [this] {
        std::vector<std::string> labels;
        for (auto& [label, rec] : windows_) labels.push_back(label);
        return labels;
    };
    access.panes = [this] {
        std::vector<facility::WebviewEntry> out;
        for (auto& [label, pane] : panes_) {
            // Panes are kept in logical units and reported in device pixels, by the scale of their
            // window: position 100, 50 at scale 2 becomes 200, 100. The scale stays 1 when the
            // window is not found.
            double scale = 1;
            if (auto* win = find_window(pane->options.window_label)) scale = gtk_widget_get_scale_factor(win->window);
            out.push_back({label, pane->options.window_label, {pane->position.x * scale, pane->position.y * scale},
                           {pane->size.width * scale, pane->size.height * scale}});
        }
        return out;
    };
    access.pane_view = [this](const std::string& label) -> WebKitWebView* {
        auto* pane = find_pane(label);
        return pane ? pane->view : nullptr;
    };
    access.close_requested = [this](const std::string& label) { events_.close_requested(label); };
    return access;
}

// Tags are held by pointer, so their addresses do not change as tags_ grows. They are not freed
// with their window or pane, because signal handlers and views keep the bare pointer and may still
// use it afterwards.
ViewTag* Views::new_tag(const std::string& label, bool pane) {
    tags_.push_back(std::make_unique<ViewTag>(ViewTag{this, label, pane}));
    return tags_.back().get();
}

ViewTag* Views::tag_of(WebKitWebView* view) {
    return view ? static_cast<ViewTag*>(g_object_get_data(G_OBJECT(view), "pm-view-tag")) : nullptr;
}

// Compares the tag itself and not just the label. If window "a" is closed and another "a" opened,
// the label is found again, but the old tag differs from the new record's and counts as dead.
bool Views::tag_live(const ViewTag* tag) const {
    if (tag->pane) {
        auto* p = find_pane(tag->label);
        return p && p->tag == tag;
    }
    auto* w = find_window(tag->label);
    return w && w->tag == tag;
}

// Makes the same check as tag_live(), then gives the hooks of the record found; none for a view
// that has been closed or replaced.
std::optional<ViewHooks> Views::live_hooks(const ViewTag* tag) const {
    if (tag->pane) {
        auto* p = find_pane(tag->label);
        if (!p || p->tag != tag) return std::nullopt;
        return hooks_of(*p);
    }
    auto* w = find_window(tag->label);
    if (!w || w->tag != tag) return std::nullopt;
    return hooks_of(*w);
}

gboolean Views::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) {
    auto* tag = static_cast<ViewTag*>(data);
    auto* self = tag->views;
    auto* rec = tag->pane ? nullptr : self->find_window(tag->label);
    // A message from a stale view is still passed on, with a null record, because `reply` goes
    // with it and the page may be waiting for an answer.
    self->events_.script_message(rec && rec->tag == tag ? rec : nullptr, tag->label, value, reply);
    return TRUE;
}

// ---- Drops: the paths become reachable once both the drag's data and the drop are there.
void Views::on_drag_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                         gpointer tag_data) {
    auto* tag = static_cast<ViewTag*>(tag_data);
    tag->views->drops_.data(context, data);
    tag->views->take_drop(tag);
}

gboolean Views::on_drag_drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint, gpointer tag_data) {
    auto* tag = static_cast<ViewTag*>(tag_data);
    tag->views->drops_.dropped(context, Position{double(x), double(y)});
    tag->views->take_drop(tag);
    return FALSE;  // WebKit goes on with the drop
}

// Does nothing until drops_ has both halves, and nothing for a window that has closed meanwhile.
// take() is called in the same step as the report, so one drop is reported once.
void Views::take_drop(ViewTag* tag) {
    if (!drops_.ready() || !tag_live(tag)) return;
    events_.files_dropped(tag->label, drops_.take());
}

// ---- Panes lie over the window's view at their logical bounds.
gboolean Views::on_child_position(GtkOverlay*, GtkWidget* child, GdkRectangle* allocation, gpointer data) {
    auto* self = static_cast<Views*>(data);
    auto* tag = WEBKIT_IS_WEB_VIEW(child) ? tag_of(WEBKIT_WEB_VIEW(child)) : nullptr;
    if (!tag || !tag->pane) return FALSE;
    auto* p = self->find_pane(tag->label);
    if (!p) return FALSE;
    allocation->x = static_cast<int>(p->position.x);
    allocation->y = static_cast<int>(p->position.y);
    // Fractions are cut off and a size below 1 is raised to 1, so 300.7 by 0 becomes 300 by 1 and
    // the widget never gets an empty allocation.
    allocation->width = std::max(1, static_cast<int>(p->size.width));
    allocation->height = std::max(1, static_cast<int>(p->size.height));
    return TRUE;
}

// ---- Window events
gboolean Views::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* tag = static_cast<ViewTag*>(data);
    tag->views->events_.close_requested(tag->label);
    return TRUE;  // the window is destroyed by the shell when nobody kept it
}

void Views::on_destroy(GtkWidget* widget, gpointer data) {
    auto* tag = static_cast<ViewTag*>(data);
    tag->views->destroyed(tag, widget);
}

void Views::destroyed(ViewTag* tag, GtkWidget* widget) {
    auto it = windows_.find(tag->label);
    // The widget is compared too, so a late signal from an old window cannot remove a new one with
    // the same label.
    if (it == windows_.end() || it->second->window != widget) return;
    // Taken out of the map before the entry is erased: window_destroyed() still gets a whole
    // record, while lookups by label already find nothing.
    auto record = std::move(it->second);
    windows_.erase(it);
    {
        std::lock_guard lock(mutex_);
        window_labels_.erase(tag->label);
    }
    // Just the records are dropped here; the pane widgets are children of the window's overlay and
    // are destroyed with it. erase() returns the next position, so the loop must not step on after
    // it.
    for (auto p = panes_.begin(); p != panes_.end();) {
        if (p->second->options.window_label == tag->label) p = panes_.erase(p);
        else ++p;
    }
    events_.window_destroyed(*record);
    // Released after the event, which gets the record with both still in place. Either may be
    // null.
    if (record->css) g_object_unref(record->css);
    if (record->accel) g_object_unref(record->accel);
}

// Returns FALSE, as does the focus-out handler, so GTK's own focus handling still runs.
gboolean Views::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<ViewTag*>(data)->views->focus_changed(static_cast<ViewTag*>(data), true);
    return FALSE;
}

gboolean Views::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<ViewTag*>(data)->views->focus_changed(static_cast<ViewTag*>(data), false);
    return FALSE;
}

void Views::focus_changed(ViewTag* tag, bool focused) {
    auto* rec = find_window(tag->label);
    // GTK may report a state the record already has; such repeats are dropped, so listeners see
    // changes only.
    if (!rec || rec->tag != tag || rec->focused == focused) return;
    rec->focused = focused;
    events_.window_event(WindowEvent::Kind::Focused, tag->label, focused);
}

// Comes for moves and resizes alike, and also when nothing changed, so it is compared with the
// last geometry. From 0, 0 at 800 by 600 to 10, 0 at the same size reports Moved alone; when both
// change, Resized goes first.
gboolean Views::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* tag = static_cast<ViewTag*>(data);
    auto* self = tag->views;
    auto* rec = self->find_window(tag->label);
    if (!rec || rec->tag != tag) return FALSE;
    GdkRectangle now{event->x, event->y, event->width, event->height};
    bool moved = now.x != rec->last.x || now.y != rec->last.y;
    bool resized = now.width != rec->last.width || now.height != rec->last.height;
    // Stored before the events go out, so a configure signal that arrives while they are handled
    // is compared with the new geometry.
    rec->last = now;
    if (resized) self->events_.window_event(WindowEvent::Kind::Resized, tag->label, rec->focused);
    if (moved) self->events_.window_event(WindowEvent::Kind::Moved, tag->label, rec->focused);
    return FALSE;
}

// Records whether the window is minimised and sends no event; the other state bits are ignored.
gboolean Views::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* tag = static_cast<ViewTag*>(data);
    if (auto* rec = tag->views->find_window(tag->label); rec && rec->tag == tag)
        rec->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
}

} // namespace pm::shell::gtk
