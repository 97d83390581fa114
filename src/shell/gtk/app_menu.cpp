/*
 * Turns the menu's accelerator texts into GTK key bindings on a window. check_menu_accelerators
 * reports a text that cannot be bound, while install_menu_accelerators passes over it silently, so
 * a menu has to be checked first if the error matters.
 */
#include "shell/gtk/app_menu.hpp"

#include "shell/gtk/keys.hpp"
#include "shell/page_protocol.hpp"

namespace pm::shell::gtk {

namespace {

// Owned by its closure, and holds copies so that it does not depend on the menu it was made from.
struct AccelTarget {
    std::function<void(const std::string&)> activate;
    std::string id;
};

gboolean on_accel(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
    auto* target = static_cast<AccelTarget*>(data);
    target->activate(target->id);
    // TRUE marks the key as handled.
    return TRUE;
}

} // namespace

std::optional<GdkAccelerator> gdk_accelerator(const std::string& accelerator) {
    auto shortcut = parse_shortcut(accelerator);
    if (!shortcut) return std::nullopt;
    auto text = accelerator_text(*shortcut);
    if (!text) return std::nullopt;
    GdkAccelerator out;
    gtk_accelerator_parse(text->c_str(), &out.key, &out.modifiers);
    // gtk_accelerator_parse reports failure by a zero key.
    if (!out.key) return std::nullopt;
    return out;
}

Result<void> check_menu_accelerators(const std::vector<MenuItem>& menu) {
    for (const auto& item : menu_items(menu)) {
        if (item.accelerator.empty()) continue;
        auto shortcut = parse_shortcut(item.accelerator);
        if (!shortcut) return error("menu item " + item.id + ": " + shortcut.error());
        if (auto text = accelerator_text(*shortcut); !text) return error("menu item " + item.id + ": " + text.error());
    }
    return ok();
}

void install_menu_accelerators(GtkWindow* window, GtkAccelGroup*& group, const std::vector<MenuItem>& menu,
                               const std::function<void(const std::string& item_id)>& activate) {
    // The window drops the old group before our reference goes; left attached, its accelerators
    // would stay active beside the new ones.
    if (group) {
        gtk_window_remove_accel_group(window, group);
        g_object_unref(group);
    }
    group = gtk_accel_group_new();
    gtk_window_add_accel_group(window, group);
    for (const auto& item : menu_items(menu)) {
        if (item.accelerator.empty() || !item.enabled) continue;
        auto accelerator = gdk_accelerator(item.accelerator);
        if (!accelerator) continue;
        auto* target = new AccelTarget{activate, item.id};
        // GLib runs the deleter when the closure is finalised, so the target lives as long as it
        // can be called.
        GClosure* closure = g_cclosure_new(G_CALLBACK(&on_accel), target,
                                           [](gpointer data, GClosure*) { delete static_cast<AccelTarget*>(data); });
        gtk_accel_group_connect(group, accelerator->key, accelerator->modifiers, GTK_ACCEL_VISIBLE, closure);
    }
}

} // namespace pm::shell::gtk
