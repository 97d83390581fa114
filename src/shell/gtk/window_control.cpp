/*
 * Opens GTK windows and carries out later requests on them by label. Creation gets a laid-out
 * record from views_, applies the options and hooks, shows the inner widgets and starts the page
 * load before the toplevel appears. Later requests mostly go through with_window, which moves to
 * the main thread and resolves the label there. The label queries go straight to views_, which
 * answers them on any thread, and the event handler is handed on to handlers_.
 */
#include "shell/gtk/window_control.hpp"

#include "shell/gtk/main_loop.hpp"
#include "shell/gtk/schemes.hpp"
#include "shell/gtk/views.hpp"
#include "shell/page_protocol.hpp"

namespace pm::shell::gtk {

// The lookup runs inside the main-thread task, so the record cannot be found on one thread and
// destroyed on another before fn uses it. The task holds its own label and fn. An ok result means
// fn ran, not that the window manager granted the request.
Result<void> WindowControl::with_window(const std::string& label, std::function<void(WindowRecord&)> fn) {
    return main_.on_main([this, label, fn = std::move(fn)]() -> Result<void> {
        auto* rec = views_.find_window(label);
        if (!rec) return error(no_window(label));
        fn(*rec);
        return ok();
    });
}

// Makes GTK calls without going through on_main, so the caller must already be on the main thread.
// When open_window fails, its error is returned before any hook runs.
Result<void> WindowControl::create_window(WindowOptions options) {
    auto* rec = PM_TRY(views_.open_window(options, frontend_.initialization_script()));
    const auto& label = options.label;
    if (hooks_.accelerators) hooks_.accelerators(*rec);
    if (options.background_rgba) apply_background(*rec, *options.background_rgba);
    if (options.fullscreen) gtk_window_fullscreen(GTK_WINDOW(rec->window));
    // Showing the children leaves the toplevel hidden, so a window opened with visible false still
    // has its layout ready and its page loading.
    gtk_widget_show(GTK_WIDGET(rec->view));
    gtk_widget_show(rec->overlay);
    gtk_widget_show(rec->box);
    if (hooks_.laid_out) hooks_.laid_out(label);
    gtk_widget_grab_focus(GTK_WIDGET(rec->view));
    webkit_web_view_load_uri(rec->view, frontend_.frontend_url(options.url).c_str());
    if (options.visible) {
        gtk_widget_show(rec->window);
        if (options.focused) gtk_window_present(GTK_WINDOW(rec->window));
    }
    return ok();
}

bool WindowControl::has_window(const std::string& label) const { return views_.has_window(label); }

std::vector<std::string> WindowControl::window_labels() const { return views_.window_labels(); }

Result<WindowState> WindowControl::window_state(const std::string& label) const {
    // with_window carries no value back, so the state is read in a task of its own with the same
    // lookup and error.
    return main_.on_main([this, label]() -> Result<WindowState> {
        auto* rec = views_.find_window(label);
        if (!rec) return error(no_window(label));
        return read_window_state(label, *rec);
    });
}

Result<void> WindowControl::show_window(const std::string& label) {
    return with_window(label, [](WindowRecord& w) { gtk_widget_show(w.window); });
}

Result<void> WindowControl::hide_window(const std::string& label) {
    return with_window(label, [](WindowRecord& w) { gtk_widget_hide(w.window); });
}

Result<void> WindowControl::focus_window(const std::string& label) {
    return with_window(label, [](WindowRecord& w) {
        gtk_window_present(GTK_WINDOW(w.window));
        gtk_widget_grab_focus(GTK_WIDGET(w.view));
    });
}

Result<void> WindowControl::unminimize_window(const std::string& label) {
    return with_window(label, [](WindowRecord& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
}

Result<void> WindowControl::close_window(const std::string& label) {
    // gtk_widget_destroy emits no delete-event, so this closes without the question a person's
    // close raises. The record goes with the window, so nothing may use w after this call.
    return with_window(label, [](WindowRecord& w) { gtk_widget_destroy(w.window); });
}

Result<void> WindowControl::set_window_size(const std::string& label, Size size) {
    return with_window(label, [size](WindowRecord& w) { resize_window(w, size); });
}

Result<void> WindowControl::set_window_position(const std::string& label, Position position) {
    return with_window(label, [position](WindowRecord& w) {
        // These are GTK's logical units with the fraction cut off: 10.9 becomes 10. window_state
        // reports physical pixels instead.
        gtk_window_move(GTK_WINDOW(w.window), static_cast<gint>(position.x), static_cast<gint>(position.y));
    });
}

Result<void> WindowControl::set_window_title(const std::string& label, const std::string& title) {
    return with_window(label, [this, title](WindowRecord& w) { views_.set_title(w, title); });
}

Result<void> WindowControl::set_window_background(const std::string& label, std::uint32_t rgba) {
    return with_window(label, [rgba](WindowRecord& w) { apply_background(w, rgba); });
}

Result<void> WindowControl::navigate_window(const std::string& label, const std::string& url) {
    return with_window(label, [this, url](WindowRecord& w) {
        webkit_web_view_load_uri(w.view, frontend_.frontend_url(url).c_str());
    });
}

Result<void> WindowControl::reload_window(const std::string& label) {
    return with_window(label, [](WindowRecord& w) { webkit_web_view_reload(w.view); });
}

void WindowControl::set_window_event_handler(WindowEventHandler handler) {
    handlers_.set_window_event_handler(std::move(handler));
}

} // namespace pm::shell::gtk
