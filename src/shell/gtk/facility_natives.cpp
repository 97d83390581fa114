/*
 * Carries out requests on windows, menus and developer tools with GTK widgets, which it finds by
 * label through the callbacks in NativeAccess. Menus are trees of MenuNode; fill() and
 * build_item() turn them into widgets, in a bar at the top of a window or in a context menu. A
 * picked item comes back through its ItemLink to activated(), which runs a predefined action here
 * or hands the node to the shell. bars_, window_menus_ and popups_ carry state between calls
 * without a lock, so calls belong on the main thread, and window_destroyed() must follow when a
 * window goes.
 */
#include "shell/gtk/facility_natives.hpp"

#include "shell/gtk/app_menu.hpp"

#include <algorithm>
#include <cctype>
#include <map>

namespace pm::shell::gtk {

namespace {

using facility::MenuNode;

// What one GTK menu item stands for; freed with the item's signal handler.
struct ItemLink {
    // A plain pointer is enough because ~NativesImpl destroys the bars and the context menus, and
    // the links go with their signal handlers. The word class here also declares NativesImpl,
    // which is defined further down.
    class NativesImpl* natives;
    // Shared with the menu tree, so the node stays valid for this item even if the page replaces
    // its menu while the old widgets still exist.
    std::shared_ptr<MenuNode> node;
    std::string window_label;
};

// Returns a new reference that the caller must drop. The pixels are read as 8-bit RGBA without
// padding between rows, so an image 32 pixels wide has rows of 32 * 4 = 128 bytes.
GdkPixbuf* pixbuf_of(const facility::Image& image) {
    GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                  static_cast<int>(image.height), static_cast<int>(image.width) * 4);
    // The pixbuf holds its own reference to the bytes, so ours can go before the scaling reads
    // them.
    g_bytes_unref(bytes);
    // A menu shows its icons at the size of a menu line.
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pixbuf, 16, 16, GDK_INTERP_BILINEAR);
    g_object_unref(pixbuf);
    return scaled;
}

// Holds no window pointers of its own except those in bars_; everything else asks access_ again,
// so a label whose window has gone gives an error or does nothing.
class NativesImpl final : public GtkNatives {
public:
    explicit NativesImpl(NativeAccess access) : access_(std::move(access)) {}

    ~NativesImpl() override {
        // Bars go explicitly because their accelerator groups are also attached to windows that
        // may live on. The loop over popups_ below ends because destroying a menu runs
        // on_popup_destroyed(), which takes it out of the vector.
        for (auto& [label, bar] : bars_) forget_bar(bar);
        while (!popups_.empty()) gtk_widget_destroy(popups_.back());
    }

    // ---- Windows
    Result<facility::WindowTraits> window_traits(const std::string& label) override {
        auto w = PM_TRY(window(label));
        facility::WindowTraits traits;
        // A window that is not realized yet has no GdkWindow; the three state traits then keep the
        // defaults of WindowTraits.
        if (auto* gdk = gtk_widget_get_window(GTK_WIDGET(w.window))) {
            auto state = gdk_window_get_state(gdk);
            traits.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
            traits.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
            traits.always_on_top = (state & GDK_WINDOW_STATE_ABOVE) != 0;
        }
        traits.maximizable = gtk_window_get_resizable(w.window);
        // GTK 3 has no getter for this, so the type hint decides: a window hinted as a dialog or
        // utility window reports false.
        traits.minimizable = gtk_window_get_type_hint(w.window) == GDK_WINDOW_TYPE_HINT_NORMAL;
        traits.closable = gtk_window_get_deletable(w.window);
        traits.enabled = gtk_widget_get_sensitive(GTK_WIDGET(w.window));
        traits.theme = dark_theme() ? "dark" : "light";
        return traits;
    }

    Result<void> minimize_window(const std::string& label) override {
        // An unknown label returns window()'s error from here, before GTK is called. The window
        // manager carries out the change later, so the traits may still show the old state right
        // after this returns.
        gtk_window_iconify(PM_TRY(window(label)).window);
        return ok();
    }
    Result<void> maximize_window(const std::string& label) override {
        gtk_window_maximize(PM_TRY(window(label)).window);
        return ok();
    }
    Result<void> unmaximize_window(const std::string& label) override {
        gtk_window_unmaximize(PM_TRY(window(label)).window);
        return ok();
    }

    // Hands the move over to the window manager, starting at the pointer's present place. A call
    // that comes after the button was released is a success that does nothing.
    Result<void> start_dragging(const std::string& label) override {
        auto w = PM_TRY(window(label));
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(w.window)));
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return error("no pointer to drag the window with");
        // A drag follows a held button; without one there is nothing to follow, and a drag begun
        // anyway would hold the pointer until some later release.
        GdkModifierType buttons{};
        // Without a GdkWindow the mask stays zero, which reads as no button held and ends the call
        // below.
        if (auto* gdk = gtk_widget_get_window(GTK_WIDGET(w.window))) gdk_device_get_state(pointer, gdk, nullptr, &buttons);
        if (!(buttons & GDK_BUTTON1_MASK)) return ok();
        // The move drag wants root coordinates, which gdk_device_get_position gives; the position
        // relative to the window would start the drag at the wrong place.
        gint x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(w.window, 1, x, y, GDK_CURRENT_TIME);
        return ok();
    }

    // ---- Menus
    Result<void> set_app_menu(std::shared_ptr<const MenuNode> menu) override {
        // Stored before the redraw, since draw_bar() reads it through menu_for(). Windows with a
        // menu of their own are redrawn too but keep showing that one.
        app_menu_ = std::move(menu);
        for (const auto& label : access_.window_labels()) draw_bar(label);
        return ok();
    }

    Result<void> set_window_menu(const std::string& label, std::shared_ptr<const MenuNode> menu) override {
        // Checked before storing, so an unknown label leaves no entry behind that no
        // window_destroyed() would ever remove.
        PM_TRY(window(label));
        // A null menu is allowed: menu_for() passes over the empty entry and the window falls back
        // to the application's menu.
        window_menus_[label] = std::move(menu);
        draw_bar(label);
        return ok();
    }

    // Shows the menu and returns at once; the choice arrives later through on_activate(). The menu
    // widget then lives until on_popup_done() has its idle call destroy it, or until this object
    // goes.
    Result<void> popup_menu(const std::string& label, std::shared_ptr<const MenuNode> menu,
                            std::optional<Position> at) override {
        auto w = PM_TRY(window(label));
        GtkWidget* target = GTK_WIDGET(w.view);
        GdkWindow* gdk = gtk_widget_get_window(target);
        // The menu is placed against the view's GdkWindow, so an unrealized or unmapped view is
        // refused before any widget is made.
        if (!gdk || !gtk_widget_get_mapped(target)) return error("the window " + label + " is not shown");
        GtkWidget* popup = gtk_menu_new();
        // The null accelerator group means that shortcuts are neither registered nor shown in a
        // context menu; otherwise they could fire in the window beside those of its bar.
        fill(GTK_MENU_SHELL(popup), *menu, label, nullptr);
        gtk_menu_attach_to_widget(GTK_MENU(popup), target, nullptr);
        gtk_widget_show_all(popup);
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(target));
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        GdkRectangle rect{0, 0, 1, 1};
        if (at) {
            GtkAllocation allocation;
            gtk_widget_get_allocation(target, &allocation);
            rect.x = allocation.x + static_cast<int>(at->x);
            rect.y = allocation.y + static_cast<int>(at->y);
        } else if (pointer) {
            // Where the pointer is, relative to the view's own window.
            gdk_window_get_device_position(gdk, pointer, &rect.x, &rect.y, nullptr);
        }
        g_signal_connect(popup, "deactivate", G_CALLBACK(&NativesImpl::on_popup_done), nullptr);
        g_signal_connect(popup, "destroy", G_CALLBACK(&NativesImpl::on_popup_destroyed), this);
        // Kept so that the destructor can destroy a menu that is still open; its handlers point
        // back to this object.
        popups_.push_back(popup);
        // A page's call is no input event; the menu takes its grab as for a button press here.
        GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
        // gdk_event_free() drops a reference on the event's window, so the event needs one of its
        // own.
        trigger->button.window = GDK_WINDOW(g_object_ref(gdk));
        trigger->button.time = GDK_CURRENT_TIME;
        trigger->button.button = 3;
        if (pointer) gdk_event_set_device(trigger, pointer);
        gtk_menu_popup_at_rect(GTK_MENU(popup), gdk, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
        gdk_event_free(trigger);
        return ok();
    }

    // The nodes changed in place, so the bars are built anew from the stored trees rather than
    // patched item by item.
    void menus_changed() override {
        for (const auto& label : access_.window_labels()) draw_bar(label);
    }

    void window_created(const std::string& label) override { draw_bar(label); }

    // Must not touch the bar's widget or window, which are already going. What is left to release
    // is our own reference to the accelerator group, so forget_bar() is not used here.
    void window_destroyed(const std::string& label) override {
        window_menus_.erase(label);
        if (auto it = bars_.find(label); it != bars_.end()) {
            // The bar went with its window.
            if (it->second.accel) g_object_unref(it->second.accel);
            bars_.erase(it);
        }
    }

    // ---- Web views
    std::vector<facility::WebviewEntry> webviews() override {
        // One entry for the main view of each window that still resolves, under the window's
        // label, followed by the panes.
        std::vector<facility::WebviewEntry> out;
        for (const auto& label : access_.window_labels()) {
            auto w = access_.window(label);
            if (!w) continue;
            GtkAllocation allocation;
            gtk_widget_get_allocation(GTK_WIDGET(w->view), &allocation);
            double scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
            // Allocations are in logical pixels while panes report physical ones, hence the
            // factor: a view of 800 x 600 at scale 2 is listed as 1600 x 1200.
            out.push_back({label, label, {0, 0}, {allocation.width * scale, allocation.height * scale}});
        }
        auto panes = access_.panes();
        out.insert(out.end(), panes.begin(), panes.end());
        return out;
    }

    // Accepts the label of a window or a pane; if both exist, the window's view wins.
    Result<void> toggle_devtools(const std::string& label) override {
        WebKitWebView* view = nullptr;
        if (auto w = access_.window(label)) view = w->view;
        else view = access_.pane_view(label);
        if (!view) return error("webview not found: " + label);
        // Set first, because WebKit offers no inspector for a view whose developer extras are off.
        // The setting stays on after the inspector closes.
        webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), TRUE);
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
        // The inspector has a web view of its own while it is open, so a null one means it has to
        // be shown.
        if (webkit_web_inspector_get_web_view(inspector)) webkit_web_inspector_close(inspector);
        else webkit_web_inspector_show(inspector);
        return ok();
    }

private:
    // What is needed to take a bar down again. The widget belongs to the window's box, the window
    // is borrowed, and accel is a reference this struct must give back.
    struct Bar {
        GtkWidget* widget = nullptr;
        GtkAccelGroup* accel = nullptr;
        GtkWindow* window = nullptr;
    };

    Result<NativeWindow> window(const std::string& label) {
        auto w = access_.window(label);
        if (!w) return error("window not found: " + label);
        return *w;
    }

    // Dark if the user's settings ask for dark variants or the theme's name says so in any case:
    // "Adwaita-dark" becomes "adwaita-dark" and matches. Without default settings, as with no
    // display, the answer is light.
    static bool dark_theme() {
        GtkSettings* settings = gtk_settings_get_default();
        if (!settings) return false;
        gboolean prefer_dark = FALSE;
        gchar* name = nullptr;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
        std::string theme = name ? name : "";
        // g_object_get hands out a copy of the string; g_free accepts null, so a missing theme
        // name needs no check.
        g_free(name);
        std::transform(theme.begin(), theme.end(), theme.begin(), [](unsigned char c) { return std::tolower(c); });
        return prefer_dark || theme.find("dark") != std::string::npos;
    }

    // The bar before its accelerators: its labels still refer to the group while they go.
    static void forget_bar(Bar& bar) {
        if (bar.widget) gtk_widget_destroy(bar.widget);
        bar.widget = nullptr;
        if (bar.accel) {
            // The window and this object each hold a reference to the group, so both have to be
            // released. The pointers are cleared so that a second call on the same bar does
            // nothing.
            gtk_window_remove_accel_group(bar.window, bar.accel);
            g_object_unref(bar.accel);
            bar.accel = nullptr;
        }
    }

    // The window's own menu, else the application's for a window with a frame (the floating
    // ball's panels draw none).
    std::shared_ptr<const MenuNode> menu_for(const std::string& label, GtkWindow* window) {
        if (auto it = window_menus_.find(label); it != window_menus_.end() && it->second) return it->second;
        return gtk_window_get_decorated(window) ? app_menu_ : nullptr;
    }

    // Rebuilds the bar from scratch and may be called at any time. The old bar goes first, so a
    // window whose menu was taken away ends up with none, and the emplace at the end finds the
    // label free.
    void draw_bar(const std::string& label) {
        auto w = access_.window(label);
        if (!w) return;
        if (auto it = bars_.find(label); it != bars_.end()) {
            forget_bar(it->second);
            bars_.erase(it);
        }
        auto menu = menu_for(label, w->window);
        if (!menu) return;
        Bar bar;
        bar.window = w->window;
        bar.accel = gtk_accel_group_new();
        // The group must be attached to the window for its shortcuts to work there, and must exist
        // before fill(), which registers the items' keys in it.
        gtk_window_add_accel_group(w->window, bar.accel);
        bar.widget = gtk_menu_bar_new();
        fill(GTK_MENU_SHELL(bar.widget), *menu, label, bar.accel);
        gtk_box_pack_start(w->box, bar.widget, FALSE, FALSE, 0);
        // Packing at the start puts the bar behind the children already there; moving it to index
        // 0 places it above the view.
        gtk_box_reorder_child(w->box, bar.widget, 0);
        gtk_widget_show_all(bar.widget);
        bars_.emplace(label, bar);
    }

    void fill(GtkMenuShell* shell, const MenuNode& menu, const std::string& label, GtkAccelGroup* accel) {
        for (const auto& item : menu.items)
            if (GtkWidget* widget = build_item(item, label, accel)) gtk_menu_shell_append(shell, widget);
    }

    // Returns a floating widget that the menu shell takes over. Submenus recurse through fill();
    // they and separators return early, so they get neither an accelerator nor an ItemLink.
    GtkWidget* build_item(const std::shared_ptr<MenuNode>& node, const std::string& label, GtkAccelGroup* accel) {
        GtkWidget* widget = nullptr;
        switch (node->kind) {
        case MenuNode::Kind::Menu:
        case MenuNode::Kind::Submenu: {
            widget = gtk_menu_item_new_with_label(node->text.c_str());
            GtkWidget* sub = gtk_menu_new();
            // Gives the submenu the same group as the bar, so that its items' shortcuts belong to
            // the window.
            if (accel) gtk_menu_set_accel_group(GTK_MENU(sub), accel);
            fill(GTK_MENU_SHELL(sub), *node, label, accel);
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
            gtk_widget_set_sensitive(widget, node->enabled);
            return widget;
        }
        case MenuNode::Kind::Predefined:
            if (node->predefined == "separator") return gtk_separator_menu_item_new();
            widget = gtk_menu_item_new_with_label(node->text.c_str());
            break;
        case MenuNode::Kind::Check:
            widget = gtk_check_menu_item_new_with_label(node->text.c_str());
            // Setting the state emits "activate" if it changes the item, so this comes before the
            // handler is connected; otherwise drawing a checked item would look like a person's
            // click.
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), node->checked);
            break;
        case MenuNode::Kind::Icon: {
            widget = gtk_menu_item_new();
            GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
            if (node->icon) {
                GdkPixbuf* pixbuf = pixbuf_of(*node->icon);
                gtk_box_pack_start(GTK_BOX(row), gtk_image_new_from_pixbuf(pixbuf), FALSE, FALSE, 0);
                // The image widget took its own reference, so the one from pixbuf_of() is dropped
                // here.
                g_object_unref(pixbuf);
            }
            // A plain label: an accelerator label tied to the item outlives it when both go.
            GtkWidget* text = gtk_label_new(node->text.c_str());
            gtk_label_set_xalign(GTK_LABEL(text), 0);
            gtk_box_pack_start(GTK_BOX(row), text, TRUE, TRUE, 0);
            gtk_container_add(GTK_CONTAINER(widget), row);
            break;
        }
        case MenuNode::Kind::Normal: widget = gtk_menu_item_new_with_label(node->text.c_str()); break;
        }
        gtk_widget_set_sensitive(widget, node->enabled);
        add_accelerator(widget, node->accelerator, accel);
        // Owned by the signal connection: the callback given below deletes it when GTK releases
        // the handler, normally as the widget is destroyed.
        auto* link = new ItemLink{this, node, label};
        g_signal_connect_data(widget, "activate", G_CALLBACK(&NativesImpl::on_activate), link,
                              [](gpointer data, GClosure*) { delete static_cast<ItemLink*>(data); }, GConnectFlags(0));
        return widget;
    }

    static void add_accelerator(GtkWidget* widget, const std::string& accelerator, GtkAccelGroup* accel) {
        // No group means a context menu. Below, a string that gdk_accelerator() can't turn into a
        // key leaves the item without a shortcut but still clickable.
        if (accelerator.empty() || !accel) return;
        if (auto gdk = gdk_accelerator(accelerator))
            gtk_widget_add_accelerator(widget, "activate", accel, gdk->key, gdk->modifiers, GTK_ACCEL_VISIBLE);
    }

    static void on_activate(GtkMenuItem* widget, gpointer data) {
        auto* link = static_cast<ItemLink*>(data);
        link->natives->activated(*link, widget);
    }

    void activated(const ItemLink& link, GtkMenuItem* widget) {
        auto& node = *link.node;
        // Predefined items end here and are not reported to the page through access_.activated.
        if (node.kind == MenuNode::Kind::Predefined) return predefined(node.predefined, link.window_label);
        // GTK flips a check item before this handler runs, so the widget already has the new
        // state. Writing it into the shared node keeps the tick when draw_bar() next rebuilds the
        // bar.
        if (node.kind == MenuNode::Kind::Check) node.checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
        if (access_.activated) access_.activated(node);
    }

    // What a predefined item does by itself.
    void predefined(const std::string& name, const std::string& label) {
        // Looked up by label at the moment of the click, since the window may have gone since the
        // menu was built. A name that matches nothing below is ignored.
        auto w = access_.window(label);
        if (!w) return;
        static const std::map<std::string, const char*> editing = {
            {"copy", WEBKIT_EDITING_COMMAND_COPY}, {"cut", WEBKIT_EDITING_COMMAND_CUT},
            {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select_all", WEBKIT_EDITING_COMMAND_SELECT_ALL},
            {"undo", WEBKIT_EDITING_COMMAND_UNDO}, {"redo", WEBKIT_EDITING_COMMAND_REDO}};
        if (auto it = editing.find(name); it != editing.end()) {
            webkit_web_view_execute_editing_command(w->view, it->second);
        } else if (name == "minimize") {
            gtk_window_iconify(w->window);
        } else if (name == "maximize") {
            // This item toggles: a maximized window is restored. A window without a GdkWindow
            // counts as not maximized. The fullscreen item works the same way.
            auto* gdk = gtk_widget_get_window(GTK_WIDGET(w->window));
            bool maximized = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_MAXIMIZED);
            maximized ? gtk_window_unmaximize(w->window) : gtk_window_maximize(w->window);
        } else if (name == "fullscreen") {
            auto* gdk = gtk_widget_get_window(GTK_WIDGET(w->window));
            bool full = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
            full ? gtk_window_unfullscreen(w->window) : gtk_window_fullscreen(w->window);
        } else if (name == "hide") {
            gtk_widget_hide(GTK_WIDGET(w->window));
        } else if (name == "close_window") {
            // Asks instead of destroying, so the program gets its chance to keep the window open.
            if (access_.close_requested) access_.close_requested(label);
        } else if (name == "quit") {
            if (access_.quit) access_.quit();
        }
    }

    // A context menu goes once it closed, after its item's activation ran.
    static void on_popup_done(GtkMenuShell* popup, gpointer) {
        // GTK emits "deactivate" before the chosen item's "activate", so destroying the menu right
        // here would lose the choice. The reference taken for the idle call keeps the pointer
        // valid even if the destructor destroys the menu first.
        g_idle_add(
            [](gpointer p) -> gboolean {
                gtk_widget_destroy(GTK_WIDGET(p));
                g_object_unref(p);
                return G_SOURCE_REMOVE;
            },
            g_object_ref(popup));
    }

    static void on_popup_destroyed(GtkWidget* popup, gpointer data) {
        auto& popups = static_cast<NativesImpl*>(data)->popups_;
        popups.erase(std::remove(popups.begin(), popups.end(), popup), popups.end());
    }

    NativeAccess access_;
    std::shared_ptr<const MenuNode> app_menu_;
    // By window label. An entry outlives redraws and goes in window_destroyed().
    std::map<std::string, std::shared_ptr<const MenuNode>> window_menus_;
    std::map<std::string, Bar> bars_;
    // Context menus not destroyed yet, whether open or waiting for their idle call.
    std::vector<GtkWidget*> popups_;
};

} // namespace

std::unique_ptr<GtkNatives> make_natives(NativeAccess access) { return std::make_unique<NativesImpl>(std::move(access)); }

} // namespace pm::shell::gtk
