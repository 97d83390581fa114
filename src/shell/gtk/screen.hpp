// shell/gtk/screen.hpp: the GTK shell's desktop facility: monitors from GdkMonitor, the pointer
// from the default seat, and under X11 the front-most window from _NET_ACTIVE_WINDOW, hand-back
// by a _NET_ACTIVE_WINDOW message and the selection from PRIMARY. Linux asks no accessibility
// permission, so trust is always given.
#pragma once
#include "shell/desktop_facility.hpp"

#include <functional>
#include <memory>

namespace pm::shell::gtk {

// `run_on_main` runs a function on the GTK main thread and returns once it has run (false when
// the loop has ended); `on_main_thread` tells the main thread.
std::unique_ptr<DesktopFacility> make_screen(std::function<bool(std::function<void()>)> run_on_main,
                                             std::function<bool()> on_main_thread);

} // namespace pm::shell::gtk
