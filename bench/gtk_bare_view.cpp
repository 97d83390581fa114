// A bare WebKitGTK window: the limit the GTK shell's window is measured against.
//   gtk_bare_view hold <url>       loads the page, prints "ready" once loaded, runs until SIGTERM
//   gtk_bare_view invokes <count>  <count> sequential script-message round trips answered at once;
//                                  prints each one's time in milliseconds, one per line, then
//                                  the time of all of them
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <string>
#include <webkit2/webkit2.h>

namespace {

// Called at several stages of a load; only the last one prints. The flush matters because stdout
// may be a file, where the line would otherwise stay in the buffer while the process runs on.
void bare_on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_FINISHED) {
        std::printf("ready\n");
        std::fflush(stdout);
    }
}

// Returns the page's own value within the signal handler, so a round trip holds no work but the
// transport. TRUE tells WebKit that the reply has been dealt with.
gboolean bare_on_echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    webkit_script_message_reply_return_value(reply, value);
    return TRUE;
}

// Receives the finished text from the page, prints it and ends the main loop, so an `invokes` run
// exits by itself. The converted string belongs to the caller, hence the g_free.
void bare_on_done(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    char* text = jsc_value_to_string(value);
    std::fputs(text, stdout);
    std::fflush(stdout);
    g_free(text);
    gtk_main_quit();
}

// GLib runs this from the main loop, not inside the signal handler, so it may call GTK.
gboolean bare_on_term(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "hold") != 0 && std::strcmp(argv[1], "invokes") != 0)) {
        std::fprintf(stderr, "usage: gtk_bare_view hold <url> | invokes <count>\n");
        return 2;
    }
    gtk_init(nullptr, nullptr);
    g_unix_signal_add(SIGTERM, bare_on_term, nullptr);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Connected before the handler is registered, so no message can come in without a receiver.
    // The signal detail, the registered name and the page's `messageHandlers.bare` must all be the
    // same word.
    g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(bare_on_echo), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
    g_signal_connect(content, "script-message-received::done", G_CALLBACK(bare_on_done), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "done");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(bare_on_load), nullptr);
    gtk_widget_show_all(window);
    // The argument check above leaves only `hold` and `invokes`, so the else branch is `invokes`.
    if (std::strcmp(argv[1], "hold") == 0) {
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[2]);
    } else {
        // Each call is awaited before the next starts, so they never overlap. The total is pushed
        // last: a count of 3 prints four numbers. The doubled backslash leaves `\n` for JavaScript
        // to read as a line break.
        std::string page = "<!doctype html><script>(async function () { var times = [], first = performance.now();"
                           "for (var i = 0; i < " + std::to_string(std::atoi(argv[2])) + "; i++) {"
                           "var start = performance.now();"
                           "await window.webkit.messageHandlers.bare.postMessage({ cmd: 'echo', args: { i: i } });"
                           "times.push(performance.now() - start); }"
                           "times.push(performance.now() - first);"
                           "window.webkit.messageHandlers.done.postMessage(times.join('\\n') + '\\n'); })();</script>";
        // The markup is passed in directly; the address only serves as the page's base.
        webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), "http://localhost/");
    }
    gtk_main();
    return 0;
}
