/*
 * Lets any thread control the webview panes by label. Each pane operation is carried to the main
 * thread through MainLoop::on_main, where the pane is looked up and its record and WebKit view are
 * touched, while the caller waits for the result. Most operations are a small closure given to
 * with_pane, which supplies the lookup and the error for an unknown label.
 */
#include "shell/gtk/pane_control.hpp"

#include "shell/gtk/main_loop.hpp"
#include "shell/gtk/views.hpp"
#include "shell/page_protocol.hpp"

namespace pm::shell::gtk {

Result<void> PaneControl::with_pane(const std::string& label, std::function<void(PaneRecord&)> fn) {
    // The lookup and fn run in one main-thread task, so no other task can close the pane between
    // them. The record is lent for that call only; fn must not keep the reference.
    return main_.on_main([this, label, fn = std::move(fn)]() -> Result<void> {
        auto* pane = views_.find_pane(label);
        if (!pane) return error(no_webview(label));
        fn(*pane);
        return ok();
    });
}

Result<void> PaneControl::create_webview(WebviewOptions options) {
    return main_.on_main([this, options = std::move(options)]() mutable -> Result<void> {
        return views_.open_pane(std::move(options));
    });
}

bool PaneControl::has_webview(const std::string& label) const {
    auto found = main_.on_main([this, label]() -> Result<bool> { return views_.find_pane(label) != nullptr; });
    // A stopped shell answers an error, which reads as false here just like a missing pane.
    return found && *found;
}

Result<WebviewState> PaneControl::webview_state(const std::string& label) const {
    return main_.on_main([this, label]() -> Result<WebviewState> {
        auto* pane = views_.find_pane(label);
        if (!pane) return error(no_webview(label));
        return read_webview_state(label, *pane);
    });
}

Result<void> PaneControl::navigate_webview(const std::string& label, const std::string& url) {
    // Success means that the load was started: a page that fails to load later is not reported
    // through this result.
    return with_pane(label, [url](PaneRecord& p) { webkit_web_view_load_uri(p.view, url.c_str()); });
}

Result<void> PaneControl::reload_webview(const std::string& label) {
    return with_pane(label, [](PaneRecord& p) { webkit_web_view_reload(p.view); });
}

Result<void> PaneControl::webview_go_back(const std::string& label) {
    return with_pane(label, [](PaneRecord& p) { webkit_web_view_go_back(p.view); });
}

Result<void> PaneControl::webview_go_forward(const std::string& label) {
    return with_pane(label, [](PaneRecord& p) { webkit_web_view_go_forward(p.view); });
}

Result<void> PaneControl::set_webview_bounds(const std::string& label, Position position, Size size) {
    // Position and size change in one task, so no layout pass runs between them with the new
    // position and the old size. The queued resize makes GTK lay the view out again.
    return with_pane(label, [position, size](PaneRecord& p) {
        p.position = position;
        p.size = size;
        gtk_widget_queue_resize(GTK_WIDGET(p.view));
    });
}

Result<void> PaneControl::set_webview_position(const std::string& label, Position position) {
    return with_pane(label, [position](PaneRecord& p) {
        p.position = position;
        gtk_widget_queue_resize(GTK_WIDGET(p.view));
    });
}

Result<void> PaneControl::set_webview_size(const std::string& label, Size size) {
    return with_pane(label, [size](PaneRecord& p) {
        p.size = size;
        gtk_widget_queue_resize(GTK_WIDGET(p.view));
    });
}

Result<void> PaneControl::show_webview(const std::string& label) {
    return with_pane(label, [](PaneRecord& p) {
        // The record's flag and the widget change together; hide_webview does the reverse, and
        // both must stay in step.
        p.visible = true;
        gtk_widget_show(GTK_WIDGET(p.view));
    });
}

Result<void> PaneControl::hide_webview(const std::string& label) {
    return with_pane(label, [](PaneRecord& p) {
        p.visible = false;
        gtk_widget_hide(GTK_WIDGET(p.view));
    });
}

Result<void> PaneControl::close_webview(const std::string& label) {
    // Does not use with_pane, which would answer ok whatever close_pane returned.
    return main_.on_main([this, label]() -> Result<void> { return views_.close_pane(label); });
}

Result<void> PaneControl::eval_in_webview(const std::string& label, const std::string& script) {
    return with_pane(label, [script](PaneRecord& p) {
        // Recorded before WebKit gets the script, so the list holds the scripts in the order they
        // were sent, whether or not they succeed. No callback is given, so an exception in the
        // script does not reach the caller.
        p.evaluated_scripts.push_back(script);
        webkit_web_view_evaluate_javascript(p.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    });
}

void PaneControl::set_web_content_terminated_handler(std::function<void(const std::string&)> handler) {
    // Handed on directly from the calling thread, without a turn on the main thread.
    handlers_.set_web_content_terminated_handler(std::move(handler));
}

} // namespace pm::shell::gtk
