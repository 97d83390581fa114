// shell/headless/windows.hpp: windows and child web views as records in memory: their options,
// their state, focus, and each pane's history and guard decisions; the Windows and Webviews of a
// shell that draws nothing itself. Knows nothing of how a page is served or reached: what a
// window's pages must hear goes to WindowPages.
#pragma once
#include "pm/result.hpp"
#include "shell/page_protocol.hpp"
#include "shell/shell.hpp"
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::shell::headless {

// What a display would show of a window beyond its state.
struct WindowFlags {
    bool maximized = false;
    bool fullscreen = false;
    bool always_on_top = false;
};

struct WindowRecord {
    WindowOptions options;
    WindowState state;  // positions and sizes in physical pixels: logical x the window's scale
    Position logical_position;
    Size logical_size;
    WindowFlags flags;
};

struct WebviewRecord {
    WebviewOptions options;
    WebviewState state;
};

// What a window's pages hear of it; the table knows nothing of how they are reached.
class WindowPages {
public:
    virtual ~WindowPages() = default;
    // The window shows `url` now.
    virtual void window_navigated(const std::string& label, const std::string& url) = 0;
    virtual void window_reloads(const std::string& label) = 0;
    // The window is gone: its pages end.
    virtual void window_removed(const std::string& label) = 0;
};

// Thread-safe. Hooks (guards, page-load and window-event handlers) run without the table's lock,
// on the calling thread.
class WindowTable final : public Windows, public Webviews {
public:
    // `resolve_url` turns a front-end path into the URL a window shows; `handlers` hear focus,
    // resize, move, close and destruction; `pages` is used only once windows exist.
    using UrlResolver = std::function<std::string(std::string_view path)>;
    WindowTable(UrlResolver resolve_url, ShellHandlers& handlers, WindowPages& pages);
    // The scale of the monitor under a logical point (1.0 without one); each window takes the
    // one under its centre. Set before windows exist; rescale() after the monitors changed.
    using ScaleLookup = std::function<double(double x, double y)>;
    void set_scale_lookup(ScaleLookup lookup);
    void rescale();

    // -- Windows
    Result<void> create_window(WindowOptions options) override;
    bool has_window(const std::string& label) const override;
    std::vector<std::string> window_labels() const override;
    Result<WindowState> window_state(const std::string& label) const override;
    // The front-end path or URL the window was created with.
    std::optional<std::string> window_url_option(const std::string& label) const;
    // The window's own initialisation script; none when there is no such window.
    std::optional<std::string> window_initialization_script(const std::string& label) const;
    Result<void> show_window(const std::string& label) override;
    Result<void> hide_window(const std::string& label) override;
    Result<void> focus_window(const std::string& label) override;
    Result<void> unminimize_window(const std::string& label) override;
    // Minimising takes the focus away; a maximised window keeps its recorded frame (no screen
    // decides its size here).
    Result<void> minimize_window(const std::string& label);
    Result<void> set_maximized(const std::string& label, bool maximized);
    Result<WindowFlags> window_flags(const std::string& label) const;
    Result<void> set_window_size(const std::string& label, Size size) override;
    Result<void> set_window_position(const std::string& label, Position position) override;
    Result<void> set_window_title(const std::string& label, const std::string& title) override;
    Result<void> set_window_background(const std::string& label, std::uint32_t rgba) override;
    // Asks the window's guard; the pages load what it allowed (a refusal is not an error).
    Result<void> navigate_window(const std::string& label, const std::string& url) override;
    Result<void> reload_window(const std::string& label) override;
    // Removes the window and its panes, ends its pages, then reports focus loss and destruction.
    Result<void> close_window(const std::string& label) override;
    // A person used the window's close button: closed unless the program keeps it.
    void person_closes(const std::string& label);
    void set_window_event_handler(WindowEventHandler handler) override;
    std::optional<std::string> focused() const;
    void minimize_focused();
    void fire_window_page_load(const std::string& label, const std::string& url, PageLoadStage stage);

    // -- Child web views: records with a history; no page is served for them.
    Result<void> create_webview(WebviewOptions options) override;
    bool has_webview(const std::string& label) const override;
    std::vector<std::string> webview_labels() const;
    Result<WebviewState> webview_state(const std::string& label) const override;
    Result<void> navigate_webview(const std::string& label, const std::string& url) override;
    Result<void> reload_webview(const std::string& label) override;
    Result<void> webview_go_back(const std::string& label) override { return step_history(label, -1); }
    Result<void> webview_go_forward(const std::string& label) override { return step_history(label, +1); }
    Result<void> set_webview_bounds(const std::string& label, Position position, Size size) override;
    Result<void> set_webview_position(const std::string& label, Position position) override;
    Result<void> set_webview_size(const std::string& label, Size size) override;
    Result<void> show_webview(const std::string& label) override;
    Result<void> hide_webview(const std::string& label) override;
    Result<void> close_webview(const std::string& label) override;
    Result<void> eval_in_webview(const std::string& label, const std::string& script) override;
    // No content process here: the handler is kept and never called.
    void set_web_content_terminated_handler(std::function<void(const std::string&)> handler) override;
    Result<bool> page_navigates(const std::string& label, const std::string& url, bool main_frame);
    Result<bool> page_opens_window(const std::string& label, const std::string& url);

    static std::string no_window(const std::string& label) { return "window not found: " + label; }
    static std::string no_webview(const std::string& label) { return "webview not found: " + label; }

private:
    struct WebviewHook {
        NavigationGuard call;
        std::string window_label;
    };

    Result<void> change_window(const std::string& label, const std::function<void(WindowRecord&)>& fn);
    void drop_focus(const std::string& label);
    Result<void> change_webview(const std::string& label, const std::function<void(WebviewRecord&)>& fn);
    Result<WebviewHook> webview_hook(const std::string& label, NavigationGuard WebviewOptions::*which);
    Result<bool> guard_webview(const std::string& label, const std::string& url, bool main_frame);
    Result<void> load_in_webview(const std::string& label, const std::string& url, bool push);
    Result<void> step_history(const std::string& label, int step);
    void fire_page_load_for_webview(const std::string& label, const std::string& url);

    void apply_scale(WindowRecord& w) const;

    void window_event(WindowEvent::Kind kind, const std::string& label, bool focused) const {
        handlers_.fire_window_event(kind, label, focused);
    }

    UrlResolver resolve_url_;
    ShellHandlers& handlers_;
    WindowPages& pages_;
    ScaleLookup scale_at_;
    mutable std::mutex mutex_;
    std::map<std::string, WindowRecord> windows_;
    std::map<std::string, WebviewRecord> webviews_;
    std::optional<std::string> focused_;
};

} // namespace pm::shell::headless
