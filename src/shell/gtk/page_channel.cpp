/*
 * Connects a WebKit view's page with the backend in both directions. frontend_content prepares the
 * scripts and the message handler, and new_frontend_view builds a view around them. A message from
 * the page is read with message_text and answered through the transport message_reply makes, which
 * hops to the main thread by way of the queue. Events go the other way, as arguments to a script
 * function called in the page.
 */
#include "shell/gtk/page_channel.hpp"

#include "shell/gtk/bridge.hpp"

namespace pm::shell::gtk {

void add_user_script(WebKitUserContentManager* content, const std::string& source) {
    if (source.empty()) return;
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    // The content manager holds its own reference by now, so the one from the constructor is given
    // back.
    webkit_user_script_unref(script);
}

WebKitUserContentManager* frontend_content(const std::string& label, const std::vector<std::string>& scripts,
                                           GCallback on_message, gpointer data) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Added before the other scripts because WebKit injects them in the order they were added, so
    // the bridge's script has run when they start.
    add_user_script(content, bridge_script(label));
    for (const auto& script : scripts) add_user_script(content, script);
    // Connected before the handler is registered, so that no message can arrive while nobody
    // listens. The signal's detail after "::" must be the registered handler name.
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(), on_message, data);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);
    return content;
}

WebKitWebView* new_frontend_view(WebKitWebContext* context, WebKitWebView* related, WebKitUserContentManager* content,
                                 bool devtools) {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, devtools);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, devtools);
    // The related view or the context must be given while the object is constructed; neither can
    // be set on a finished view. The view comes back with a floating reference, which the
    // container it is added to takes over.
    GObject* view = related ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                                    content, "settings", settings, nullptr))
                            : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                                    content, "settings", settings, nullptr));
    g_object_unref(settings);
    return WEBKIT_WEB_VIEW(view);
}

std::string message_text(JSCValue* value) {
    char* json = jsc_value_to_json(value, 0);
    // Without a JSON text the message reads as "null", which still parses.
    std::string text = json ? json : "null";
    g_free(json);
    return text;
}

ReplyTransport message_reply(std::shared_ptr<MainQueue> queue, WebKitScriptMessageReply* reply, JSCValue* value) {
    JSCContext* js = jsc_value_get_context(value);
    // WebKit lends message values one context, which it drops after a quiet second unless
    // someone else holds it; its JavaScript VM then goes down, and in the sanitized build that
    // teardown fails UBSan's vptr check inside JavaScriptCore (built without RTTI). Held for
    // the process's life, the context stays and WebKit keeps using it.
    static JSCContext* const kept_context = JSC_CONTEXT(g_object_ref(js));
    (void)kept_context;
    // The transport holds a reference to the reply and one to the context, so both outlive the
    // signal handler. The queued task releases them, so the transport must be called no more than
    // once.
    return [queue = std::move(queue), reply = webkit_script_message_reply_ref(reply),
            context = JSC_CONTEXT(g_object_ref(js))](std::string text) {
        (void)queue->post([reply, context, text = std::move(text)] {
            JSCValue* value = jsc_value_new_from_json(context, text.c_str());
            if (value) {
                webkit_script_message_reply_return_value(reply, value);
                g_object_unref(value);
            } else {
                // A text that gives no value is answered as an error, so the page's promise is
                // rejected and not left pending.
                webkit_script_message_reply_return_error_message(reply, "unreadable reply");
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    };
}

void deliver_event(WebKitWebView* view, const std::string& event, const std::string& payload_text) {
    // GVariant strings must be valid UTF-8, so an event with any other name is dropped without a
    // word. A NUL byte fails the check too, which means c_str() below passes the whole name.
    if (!g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr)) return;
    GVariantBuilder args;
    // Each entry becomes a named argument of the function body. Passing name and payload this way,
    // and not pasting them into the source, means that quotes or line breaks in them need no
    // escaping.
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload_text.c_str()));
    auto body = event_delivery_body();
    webkit_web_view_call_async_javascript_function(view, body.data(), static_cast<gssize>(body.size()),
                                                   g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
}

} // namespace pm::shell::gtk
