// shell/facility/natives.hpp: what the facility operations need of a shell beyond the Shell
// interface: the window states and changes only a toolkit knows, the menus it draws, the web
// views it holds and their developer tools. The GTK shell answers from GTK and WebKit; the
// headless shell from its records, keeping what only a display can do as recorded operations.
#pragma once
#include "pm/result.hpp"
#include "shell/facility/menu_model.hpp"
#include "shell/shell.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pm::shell::facility {

struct WindowTraits {
    bool fullscreen = false;
    bool maximized = false;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool enabled = true;
    bool always_on_top = false;
    std::string theme = "light";  // "light" or "dark"
};

struct WebviewEntry {
    std::string label;
    std::string window_label;
    Position position;  // physical pixels, relative to the window's content
    Size size;          // physical pixels
};

// Main thread.
class Natives {
public:
    virtual ~Natives() = default;

    virtual Result<WindowTraits> window_traits(const std::string& label) = 0;
    virtual Result<void> minimize_window(const std::string& label) = 0;
    virtual Result<void> maximize_window(const std::string& label) = 0;
    virtual Result<void> unmaximize_window(const std::string& label) = 0;
    // The window follows the pointer until the button is released.
    virtual Result<void> start_dragging(const std::string& label) = 0;

    // The menu every window shows (none: no menu); a window's own menu overrides it.
    virtual Result<void> set_app_menu(std::shared_ptr<const MenuNode> menu) = 0;
    virtual Result<void> set_window_menu(const std::string& label, std::shared_ptr<const MenuNode> menu) = 0;
    // At `at` (logical, relative to the window's content), or at the pointer.
    virtual Result<void> popup_menu(const std::string& label, std::shared_ptr<const MenuNode> menu,
                                    std::optional<Position> at) = 0;
    // A shown menu changed (an item's text, state, the items themselves): draw it again.
    virtual void menus_changed() = 0;

    // Every window's own web view, then the panes.
    virtual std::vector<WebviewEntry> webviews() = 0;
    virtual Result<void> toggle_devtools(const std::string& webview_label) = 0;
};

} // namespace pm::shell::facility
