// shell/gtk/facility_natives.hpp: the facility natives of the GTK shell: window traits from the
// GdkWindow's state and GTK's settings, changes through the window manager, the pages' menus as
// real GTK menus (a menu bar at the top of the window, context menus at the pointer) and
// developer tools through WebKit's inspector. Main thread.
#pragma once
#include "shell/facility/natives.hpp"

#include <functional>
#include <gtk/gtk.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <webkit2/webkit2.h>

namespace pm::shell::gtk {

// One window as the natives reach it: its menu bar goes first into `box`, above the view.
struct NativeWindow {
    GtkWindow* window = nullptr;
    GtkBox* box = nullptr;
    WebKitWebView* view = nullptr;
};

// What the natives ask of the shell.
struct NativeAccess {
    std::function<std::optional<NativeWindow>(const std::string& label)> window;
    std::function<std::vector<std::string>()> window_labels;
    // Every pane, with its bounds in physical pixels.
    std::function<std::vector<facility::WebviewEntry>()> panes;
    std::function<WebKitWebView*(const std::string& label)> pane_view;
    // A person's close of the window (the program may keep it) and the application's quit.
    std::function<void(const std::string& label)> close_requested;
    std::function<void()> quit;
    // A person activated an item a page made (a check item already flipped).
    std::function<void(const facility::MenuNode& item)> activated;
};

class GtkNatives : public facility::Natives {
public:
    // A new window shows the application menu; a gone one forgets its own.
    virtual void window_created(const std::string& label) = 0;
    virtual void window_destroyed(const std::string& label) = 0;
};

std::unique_ptr<GtkNatives> make_natives(NativeAccess access);

} // namespace pm::shell::gtk
