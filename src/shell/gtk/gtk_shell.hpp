// shell/gtk/gtk_shell.hpp: the window shell on a Linux desktop: GTK 3 windows, each showing a
// WebKitGTK view. The front end is served on pmapp://localhost/, registered schemes through the
// web context, IPC calls over a script message handler per view (shell/gtk/bridge.hpp), events by
// evaluating script; browser panes are views laid over a window's view. The parts: the main
// thread and its loop (main_loop.hpp), the window and pane widgets (windows.hpp), the windows and
// panes by label with their signals and the navigation guard (views.hpp), page messages
// (page_channel.hpp), and the shell's faces: the front end and registered schemes (schemes.hpp),
// the windows (window_control.hpp), the panes (pane_control.hpp) and the page events
// (page_events.hpp); gtk_shell.cpp ties them together. No GTK header here.
#pragma once
#include "pm/result.hpp"
#include "shell/shell.hpp"
#include <filesystem>
#include <memory>

namespace pm::shell {

struct GtkShellSettings {
    // The data folder: WebKit's data and cache live in webkit/ below it; empty: nothing is kept.
    std::filesystem::path data_dir;
    bool handle_signals = false;  // SIGHUP, SIGINT and SIGTERM become exit requests
    std::shared_ptr<UpdateService> updater;  // the updater facility; none: a recording one
    std::string display;          // DISPLAY as the program was started with (for the error text)
    bool devtools = false;        // PELLOMARIX_DEVTOOLS: the views have developer extras
};

class GtkShell : public Shell {
public:
    // Opens the display on the calling thread, which becomes the main thread; a clear error
    // without one.
    static Result<std::unique_ptr<GtkShell>> start(GtkShellSettings settings);
};

} // namespace pm::shell
