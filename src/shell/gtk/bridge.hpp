// shell/gtk/bridge.hpp: window.__PM__ for the shell's own web views. Calls travel over the view's
// script message handler "pm", which answers each message with a reply:
//   page -> backend  {"cmd": name, "args": {...}} | {"cmd": name, "bytes": base64}
//                    {"emit": name, "payload": ...} | {"window": "close"|"focus"} | {"menu": id}
//   reply            {"ok": true, "result": ...} | {"ok": true, "bytes": base64} | {"ok": false, "error": ...}
// Events reach the page through event_delivery_body(), called with the arguments `name` and
// `payload` (the payload's JSON text); the page's listeners of the name hear it, then those of "*".
#pragma once
#include <string>
#include <string_view>

namespace pm::shell::gtk {

// The name of the script message handler the bridge posts to.
inline constexpr const char* kMessageHandler = "pm";

// The bridge for one window, its label substituted as a JSON string.
std::string bridge_script(std::string_view window_label);

// The body of the function that hands one event to the page's listeners.
std::string_view event_delivery_body();

} // namespace pm::shell::gtk
