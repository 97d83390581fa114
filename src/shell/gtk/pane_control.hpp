// shell/gtk/pane_control.hpp: the GTK shell's Webviews: the browser panes laid over a window's
// view, reached from any thread and changed on the main thread.
#pragma once
#include "shell/shell.hpp"

#include <functional>
#include <string>

namespace pm::shell {
class ShellHandlers;
}

namespace pm::shell::gtk {

class MainLoop;
class Views;
struct PaneRecord;

class PaneControl final : public Webviews {
public:
    PaneControl(MainLoop& main, Views& views, ShellHandlers& handlers)
        : main_(main), views_(views), handlers_(handlers) {}
    PaneControl(const PaneControl&) = delete;
    PaneControl& operator=(const PaneControl&) = delete;

    Result<void> create_webview(WebviewOptions options) override;
    bool has_webview(const std::string& label) const override;
    Result<WebviewState> webview_state(const std::string& label) const override;
    Result<void> navigate_webview(const std::string& label, const std::string& url) override;
    Result<void> reload_webview(const std::string& label) override;
    Result<void> webview_go_back(const std::string& label) override;
    Result<void> webview_go_forward(const std::string& label) override;
    Result<void> set_webview_bounds(const std::string& label, Position position, Size size) override;
    Result<void> set_webview_position(const std::string& label, Position position) override;
    Result<void> set_webview_size(const std::string& label, Size size) override;
    Result<void> show_webview(const std::string& label) override;
    Result<void> hide_webview(const std::string& label) override;
    Result<void> close_webview(const std::string& label) override;
    Result<void> eval_in_webview(const std::string& label, const std::string& script) override;
    void set_web_content_terminated_handler(std::function<void(const std::string&)> handler) override;

private:
    // Runs `fn` on the pane on the main thread; an error when there is no such pane.
    Result<void> with_pane(const std::string& label, std::function<void(PaneRecord&)> fn);

    MainLoop& main_;
    Views& views_;
    ShellHandlers& handlers_;
};

} // namespace pm::shell::gtk
