// shell/gtk/page_channel.hpp: the way between the backend and the front end's views, over the
// bridge (shell/gtk/bridge.hpp): a view's user content with the bridge and the initialisation
// scripts, the script messages it posts with their replies, and the events handed to its
// listeners. Main thread, but for a reply's transport, which any thread may call.
#pragma once
#include "shell/gtk/main_queue.hpp"
#include "shell/page_protocol.hpp"

#include <memory>
#include <string>
#include <vector>
#include <webkit2/webkit2.h>

namespace pm::shell::gtk {

// A script injected at the start of each document of the top frame; none when empty.
void add_user_script(WebKitUserContentManager* content, const std::string& source);

// The user content of a front-end view: the bridge of window `label`, then `scripts` in order,
// and the bridge's message handler, whose messages `on_message` (a "script-message-with-reply-
// received" handler) hears with `data`.
WebKitUserContentManager* frontend_content(const std::string& label, const std::vector<std::string>& scripts,
                                           GCallback on_message, gpointer data);

// A view of the front end with `content`, sharing the web process of `related` when there is one,
// else the first of `context`'s; with `devtools`, developer extras and console output.
WebKitWebView* new_frontend_view(WebKitWebContext* context, WebKitWebView* related, WebKitUserContentManager* content,
                                 bool devtools);

// The JSON text of a message's value.
std::string message_text(JSCValue* value);

// The way back of one script message: its reply, answered on the main thread. Dropped unrun when
// the shell has stopped: the objects then stay with the ended page.
ReplyTransport message_reply(std::shared_ptr<MainQueue> queue, WebKitScriptMessageReply* reply, JSCValue* value);

// Hands an event (its payload as JSON text) to the page's listeners.
void deliver_event(WebKitWebView* view, const std::string& event, const std::string& payload_text);

} // namespace pm::shell::gtk
