// shell/gtk/app_menu.hpp: the program's own menu in the GTK shell: no menu bar is drawn for it,
// its accelerators work in every window. Main thread.
#pragma once
#include "pm/result.hpp"
#include "shell/shell.hpp"

#include <functional>
#include <optional>
#include <gtk/gtk.h>
#include <string>
#include <vector>

namespace pm::shell::gtk {

// The GDK key and modifiers of a menu accelerator ("CmdOrCtrl+W"); none without a GTK form.
struct GdkAccelerator {
    guint key = 0;
    GdkModifierType modifiers{};
};
std::optional<GdkAccelerator> gdk_accelerator(const std::string& accelerator);

// Every accelerator of `menu` has a GTK form; else the first item's error.
Result<void> check_menu_accelerators(const std::vector<MenuItem>& menu);

// Gives `window` the accelerators of `menu`'s enabled items in a new group, which replaces (and
// releases) `group`; a pressed one runs `activate` with its item's id.
void install_menu_accelerators(GtkWindow* window, GtkAccelGroup*& group, const std::vector<MenuItem>& menu,
                               const std::function<void(const std::string& item_id)>& activate);

} // namespace pm::shell::gtk
