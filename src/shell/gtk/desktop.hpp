// shell/gtk/desktop.hpp: the GTK shell's desktop facilities: GTK's own dialogs, toasts through
// the notification daemon, the tray icon and the global shortcut.
#pragma once
#include "shell/gtk/main_queue.hpp"
#include "shell/plugins.hpp"
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace pm::shell::gtk {

class Desktop {
public:
    virtual ~Desktop() = default;
    virtual Dialogs& dialogs() = 0;
    virtual Notifications& notifications() = 0;
    virtual GlobalShortcuts& shortcuts() = 0;
    virtual Tray& tray() = 0;
};

struct DesktopHooks {
    // The badge's label for the window title (empty: none); main thread.
    std::function<void(const std::string&)> show_badge;
    // A person activated the application again (a toast's default action); main thread.
    std::function<void()> reopen;
};

// Main thread. `data_dir` holds the tray icon's private folder.
std::unique_ptr<Desktop> make_desktop(MainQueue& queue, const std::filesystem::path& data_dir, DesktopHooks hooks);

} // namespace pm::shell::gtk
