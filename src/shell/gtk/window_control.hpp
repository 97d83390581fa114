// shell/gtk/window_control.hpp: the GTK shell's Windows: opening a window with its front-end view
// and loading its page, and what the program asks of a window afterwards, each on the main thread.
#pragma once
#include "shell/shell.hpp"

#include <functional>
#include <string>
#include <vector>

namespace pm::shell {
class ShellHandlers;
}

namespace pm::shell::gtk {

class MainLoop;
class SchemeServer;
class Views;
struct WindowRecord;

// What the shell adds to a window it opens: the program's menu accelerators before the window is
// shown, the pages' menu bar once its box is.
struct OpenedWindowHooks {
    std::function<void(WindowRecord&)> accelerators;
    std::function<void(const std::string& label)> laid_out;
};

class WindowControl final : public Windows {
public:
    WindowControl(MainLoop& main, Views& views, const SchemeServer& frontend, ShellHandlers& handlers,
                  OpenedWindowHooks hooks)
        : main_(main), views_(views), frontend_(frontend), handlers_(handlers), hooks_(std::move(hooks)) {}
    WindowControl(const WindowControl&) = delete;
    WindowControl& operator=(const WindowControl&) = delete;

    Result<void> create_window(WindowOptions options) override;
    bool has_window(const std::string& label) const override;
    std::vector<std::string> window_labels() const override;
    Result<WindowState> window_state(const std::string& label) const override;
    Result<void> show_window(const std::string& label) override;
    Result<void> hide_window(const std::string& label) override;
    Result<void> focus_window(const std::string& label) override;
    Result<void> unminimize_window(const std::string& label) override;
    Result<void> close_window(const std::string& label) override;
    Result<void> set_window_size(const std::string& label, Size size) override;
    Result<void> set_window_position(const std::string& label, Position position) override;
    Result<void> set_window_title(const std::string& label, const std::string& title) override;
    Result<void> set_window_background(const std::string& label, std::uint32_t rgba) override;
    Result<void> navigate_window(const std::string& label, const std::string& url) override;
    Result<void> reload_window(const std::string& label) override;
    void set_window_event_handler(WindowEventHandler handler) override;

    // Runs `fn` on the window on the main thread; an error when there is no such window.
    Result<void> with_window(const std::string& label, std::function<void(WindowRecord&)> fn);

private:
    MainLoop& main_;
    Views& views_;
    const SchemeServer& frontend_;
    ShellHandlers& handlers_;
    OpenedWindowHooks hooks_;
};

} // namespace pm::shell::gtk
