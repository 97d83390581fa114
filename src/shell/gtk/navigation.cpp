// The navigation guard and the program's other hooks on a view: where its top frame and its
// sub-frames may go, window.open, page loads, and the end of its web process.
#include "shell/gtk/views.hpp"

namespace pm::shell::gtk {

void Views::connect_navigation(WebKitWebView* view, ViewTag* tag) {
    g_object_set_data(G_OBJECT(view), "pm-view-tag", tag);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Views::on_decide_policy), tag);
    g_signal_connect(view, "create", G_CALLBACK(&Views::on_create), tag);
    g_signal_connect(view, "load-changed", G_CALLBACK(&Views::on_load_changed), tag);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&Views::on_web_process_terminated), tag);
}

bool Views::guard(ViewTag* tag, const std::string& url, bool main_frame) {
    auto hooks = live_hooks(tag);
    if (!hooks) return false;
    bool allowed = hooks->guard ? hooks->guard(NavigationRequest{hooks->window_label, tag->label, url, main_frame}) : true;
    // Looked up again: the guard may have closed the pane.
    if (tag->pane)
        if (auto* p = find_pane(tag->label)) p->guard_decisions.push_back(GuardDecision{url, main_frame, allowed});
    return allowed;
}

gboolean Views::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
    auto* tag = static_cast<ViewTag*>(data);
    auto* self = tag->views;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (self->guard(tag, uri ? uri : "", true)) webkit_policy_decision_use(decision);
        else webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        // The navigation of a sub-frame: its document also faces the guard.
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) {
            const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
            if (!self->guard(tag, uri ? uri : "", false)) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
        }
    }
    return FALSE;
}

// window.open and links with a target: the handler is asked, no window is ever made.
GtkWidget* Views::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* tag = static_cast<ViewTag*>(data);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (auto hooks = tag->views->live_hooks(tag); hooks && hooks->new_window)
        (void)hooks->new_window(NavigationRequest{hooks->window_label, tag->label, uri ? uri : "", true});
    return nullptr;
}

void Views::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* tag = static_cast<ViewTag*>(data);
    auto* self = tag->views;
    if (event == WEBKIT_LOAD_COMMITTED && !tag->pane && self->tag_live(tag))
        self->events_.page_committed(*self->find_window(tag->label));
    // Also after a failed load, so that nothing waits for a page that will not come.
    if (event == WEBKIT_LOAD_FINISHED && !tag->pane && self->tag_live(tag))
        first_page_loaded(*self->find_window(tag->label));
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
    auto hooks = self->live_hooks(tag);
    if (!hooks || !hooks->page_load) return;
    const char* uri = webkit_web_view_get_uri(view);
    hooks->page_load(PageLoadEvent{hooks->window_label, tag->label, uri ? uri : "",
                                   event == WEBKIT_LOAD_STARTED ? PageLoadStage::Started : PageLoadStage::Finished});
}

void Views::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto* tag = static_cast<ViewTag*>(data);
    if (!tag->views->tag_live(tag)) return;
    tag->views->events_.web_content_terminated(tag->label);
}

} // namespace pm::shell::gtk
