/*
 * Builds the GTK toplevels, layouts and pane views, reads their state back, and applies size,
 * colour and panel changes to them. A window starts in new_toplevel, and lay_out_window then fills
 * it with a box holding an overlay; for a window that cannot be resized, that overlay's size
 * request sets the window's size. Events for a window's page wait in its record until
 * first_page_loaded releases them. DropCollector joins the two halves of a file drop, the paths
 * and the place, which arrive through separate calls.
 */
#include "shell/gtk/windows.hpp"

#include "shell/gtk/page_channel.hpp"

#include <cstdlib>

namespace pm::shell::gtk {

namespace {

// Red is the top byte and alpha the lowest: 0xff800040 gives red 1.0, green about 0.50, blue 0 and
// alpha about 0.25.
GdkRGBA rgba_of(std::uint32_t rgba) {
    return GdkRGBA{((rgba >> 24) & 0xff) / 255.0, ((rgba >> 16) & 0xff) / 255.0, ((rgba >> 8) & 0xff) / 255.0,
                   (rgba & 0xff) / 255.0};
}

} // namespace

ViewHooks hooks_of(const WindowRecord& w) {
    return ViewHooks{w.options.label, w.options.navigation_guard, w.options.new_window_handler, w.options.page_load_handler};
}

// The label here is that of the window holding the pane, not the pane's own.
ViewHooks hooks_of(const PaneRecord& p) {
    return ViewHooks{p.options.window_label, p.options.navigation_guard, p.options.new_window_handler,
                     p.options.page_load_handler};
}

std::string no_window(const std::string& label) { return "window not found: " + label; }
std::string no_webview(const std::string& label) { return "webview not found: " + label; }

GtkWidget* new_toplevel(const WindowOptions& options) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    // GTK sizes a non-resizable window from what its content requests, so a default size would not
    // hold there; lay_out_window puts the size on the overlay instead.
    if (options.resizable) {
        gtk_window_set_default_size(GTK_WINDOW(window), static_cast<gint>(options.inner_size.width),
                                    static_cast<gint>(options.inner_size.height));
    }
    gtk_window_set_resizable(GTK_WINDOW(window), options.resizable);
    if (options.min_inner_size) {
        GdkGeometry hints{};
        hints.min_width = static_cast<gint>(options.min_inner_size->width);
        hints.min_height = static_cast<gint>(options.min_inner_size->height);
        // Only the minimum-size flag is passed, so GTK ignores the zeroed fields of the geometry.
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (options.position)
        gtk_window_move(GTK_WINDOW(window), static_cast<gint>(options.position->x), static_cast<gint>(options.position->y));
    else
        gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(GTK_WINDOW(window), options.decorations);
    gtk_window_set_keep_above(GTK_WINDOW(window), options.always_on_top);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), options.focused);
    if (options.transparent) {
        // The visual has to be chosen before the window is realized. It is null on a screen
        // without an alpha visual, and the window then keeps its default one.
        if (auto* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
            gtk_widget_set_visual(window, visual);
        // Keeps GTK from painting the theme's background over the transparent area.
        gtk_widget_set_app_paintable(window, TRUE);
    }
    return window;
}

WindowState read_window_state(const std::string& label, const WindowRecord& rec) {
    WindowState state;
    state.label = label;
    // The URI is null until something has been loaded; url then keeps its initial value.
    if (const char* uri = webkit_web_view_get_uri(rec.view)) state.url = uri;
    state.title = rec.title;
    auto* win = GTK_WINDOW(rec.window);
    gint w = 0, h = 0, x = 0, y = 0;
    gtk_window_get_size(win, &w, &h);
    gtk_window_get_position(win, &x, &y);
    state.inner_size = {double(w), double(h)};
    state.outer_size = state.inner_size;
    state.outer_position = {double(x), double(y)};
    state.inner_position = state.outer_position;
    // A GdkWindow exists only once the widget is realized. Before that the inner and outer values
    // stay equal, both from GTK's own size and position; afterwards the origin gives the content's
    // corner and the frame extents include the decorations.
    if (auto* gdk = gtk_widget_get_window(rec.window)) {
        gint ix = 0, iy = 0;
        gdk_window_get_origin(gdk, &ix, &iy);
        state.inner_position = {double(ix), double(iy)};
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk, &frame);
        state.outer_position = {double(frame.x), double(frame.y)};
        state.outer_size = {double(frame.width), double(frame.height)};
    }
    state.scale_factor = gtk_widget_get_scale_factor(rec.window);
    // Physical pixels, as every shell reports them: GTK's own values are logical.
    double s = state.scale_factor > 0 ? state.scale_factor : 1;
    state.scale_factor = s;
    // Scaling comes last so that it covers the values of either path: at scale 2, an 800 by 600
    // window is reported as 1600 by 1200.
    for (auto* p : {&state.inner_position, &state.outer_position}) *p = {p->x * s, p->y * s};
    for (auto* z : {&state.inner_size, &state.outer_size}) *z = {z->width * s, z->height * s};
    state.visible = gtk_widget_get_visible(rec.window);
    state.focused = gtk_window_is_active(win);
    state.minimized = rec.minimized;
    state.decorations = gtk_window_get_decorated(win);
    state.resizable = gtk_window_get_resizable(win);
    return state;
}

WebviewState read_webview_state(const std::string& label, const PaneRecord& p) {
    WebviewState state;
    state.label = label;
    state.window_label = p.options.window_label;
    if (const char* uri = webkit_web_view_get_uri(p.view)) state.url = uri;
    state.position = p.position;
    state.size = p.size;
    state.visible = p.visible;
    auto* list = webkit_web_view_get_back_forward_list(p.view);
    // WebKit hands over the list but not its items, so g_list_free releases just the links.
    GList* back = webkit_back_forward_list_get_back_list(list);
    for (GList* i = g_list_last(back); i; i = i->prev)
        state.history.emplace_back(webkit_back_forward_list_item_get_uri(WEBKIT_BACK_FORWARD_LIST_ITEM(i->data)));
    g_list_free(back);
    if (auto* current = webkit_back_forward_list_get_current_item(list)) {
        // Taken before the current page is appended, so it equals the number of back entries: with
        // three pages behind, the current one is at index 3.
        state.history_index = state.history.size();
        state.history.emplace_back(webkit_back_forward_list_item_get_uri(current));
    }
    GList* forward = webkit_back_forward_list_get_forward_list(list);
    for (GList* i = forward; i; i = i->next)
        state.history.emplace_back(webkit_back_forward_list_item_get_uri(WEBKIT_BACK_FORWARD_LIST_ITEM(i->data)));
    g_list_free(forward);
    state.user_agent = p.options.user_agent;
    state.initialization_script = p.options.initialization_script;
    state.guard_decisions = p.guard_decisions;
    state.evaluated_scripts = p.evaluated_scripts;
    return state;
}

void send_event(WindowRecord& w, const std::string& event, const std::string& payload_text) {
    if (w.page_loaded) {
        deliver_event(w.view, event, payload_text);
        return;
    }
    // At the limit the oldest event is dropped, so the latest ones survive, still in the order
    // they were sent.
    if (w.held_events.size() == kHeldEventLimit) w.held_events.pop_front();
    w.held_events.emplace_back(event, payload_text);
}

// Only the first call has an effect. The flag is set and the queue moved out before delivery, so
// an event sent meanwhile goes straight to the page and cannot change the list being walked.
void first_page_loaded(WindowRecord& w) {
    if (w.page_loaded) return;
    w.page_loaded = true;
    auto held = std::move(w.held_events);
    w.held_events.clear();
    for (const auto& [event, payload] : held) deliver_event(w.view, event, payload);
}

void apply_background(WindowRecord& w, std::uint32_t rgba) {
    auto colour = rgba_of(rgba);
    webkit_web_view_set_background_color(w.view, &colour);
    // The provider is made once and kept in the record; later colours reload it rather than
    // stacking another provider on the window.
    if (!w.css) {
        w.css = gtk_css_provider_new();
        gtk_style_context_add_provider(gtk_widget_get_style_context(w.window), GTK_STYLE_PROVIDER(w.css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    char css[128];
    g_snprintf(css, sizeof css, "window { background-color: rgba(%u,%u,%u,%.4f); }", (rgba >> 24) & 0xff,
               (rgba >> 16) & 0xff, (rgba >> 8) & 0xff, (rgba & 0xff) / 255.0);
    // Loading replaces the rule set before. The -1 says the text ends at its NUL, and a parse
    // error would go unreported.
    gtk_css_provider_load_from_data(w.css, css, -1, nullptr);
}

void lay_out_window(WindowRecord& w, const WindowOptions& options, GCallback place_pane, gpointer data) {
    w.overlay = gtk_overlay_new();
    if (!options.resizable)
        gtk_widget_set_size_request(w.overlay, static_cast<gint>(options.inner_size.width),
                                    static_cast<gint>(options.inner_size.height));
    g_signal_connect(w.overlay, "get-child-position", place_pane, data);
    w.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // Packed from the end and expanding, the overlay takes the spare height and leaves room above
    // it for widgets packed from the start.
    gtk_box_pack_end(GTK_BOX(w.box), w.overlay, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(w.window), w.box);
}

WebKitWebView* new_pane_view(WebKitWebContext* context, const WebviewOptions& options) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    add_user_script(content, options.initialization_script);
    WebKitSettings* settings = webkit_settings_new();
    if (!options.user_agent.empty()) webkit_settings_set_user_agent(settings, options.user_agent.c_str());
    // The context and content manager can be set only at construction, hence g_object_new. The
    // view takes its own references, so the local ones are dropped below, and it is returned
    // floating for a container to adopt.
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, "settings", settings, nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    return view;
}

// The pointer is only compared, not followed: a different one means a new drag, and whatever was
// gathered for the last is forgotten. Both data and dropped start here, so they may come in either
// order.
void DropCollector::begin(const void* context) {
    if (context_ == context) return;
    context_ = context;
    paths_.reset();
    at_.reset();
}

void DropCollector::data(const void* context, GtkSelectionData* selection) {
    begin(context);
    std::vector<std::string> paths;
    if (gchar** uris = gtk_selection_data_get_uris(selection)) {
        for (gchar** uri = uris; *uri; ++uri) {
            if (gchar* file = g_filename_from_uri(*uri, nullptr, nullptr)) {
                paths.emplace_back(file);
                g_free(file);
            }
        }
        g_strfreev(uris);
    }
    // Set even when no path was found: an empty list means the data came, an unset one that it has
    // not.
    paths_ = std::move(paths);
}

void DropCollector::dropped(const void* context, Position at) {
    begin(context);
    at_ = at;
}

// Call this only when both paths_ and at_ are set, as they are read unchecked. The reset lets a
// later drag start empty even if its context has the same address.
DropCollector::Drop DropCollector::take() {
    Drop drop{std::move(*paths_), *at_};
    *this = DropCollector{};
    return drop;
}

void resize_window(WindowRecord& w, Size size) {
    if (gtk_window_get_resizable(GTK_WINDOW(w.window)))
        gtk_window_resize(GTK_WINDOW(w.window), static_cast<gint>(size.width), static_cast<gint>(size.height));
    else
        gtk_widget_set_size_request(w.overlay, static_cast<gint>(size.width), static_cast<gint>(size.height));
}

// What a panel operation means for its GTK window: an undecorated window above the others on
// every workspace, off the taskbar and pager, that takes the keyboard only when allowed.
void apply_panel_operation(WindowRecord& w, const std::string& operation) {
    auto* win = GTK_WINDOW(w.window);
    if (operation.rfind("to_panel", 0) == 0) {
        // The keyboard is allowed for exactly this text; any other operation starting with
        // to_panel makes a panel that refuses focus.
        bool key = operation == "to_panel key";
        gtk_window_set_decorated(win, FALSE);
        gtk_window_set_keep_above(win, TRUE);
        gtk_window_stick(win);
        gtk_window_set_skip_taskbar_hint(win, TRUE);
        gtk_window_set_skip_pager_hint(win, TRUE);
        gtk_window_set_accept_focus(win, key);
        gtk_window_set_focus_on_map(win, FALSE);
    } else if (operation == "show") {
        gtk_widget_show(w.window);
        // Raises without asking for focus, unlike the present call of show_and_make_key.
        if (auto* gdk = gtk_widget_get_window(w.window)) gdk_window_raise(gdk);
    } else if (operation == "show_and_make_key") {
        gtk_widget_show(w.window);
        gtk_window_present(win);
    } else if (operation == "hide") {
        gtk_widget_hide(w.window);
    } else if (operation.rfind("alpha ", 0) == 0) {
        // Skips the six characters of the prefix: "alpha 0.5" sets half opacity.
        gtk_widget_set_opacity(w.window, std::strtod(operation.c_str() + 6, nullptr));
    }
}

} // namespace pm::shell::gtk
