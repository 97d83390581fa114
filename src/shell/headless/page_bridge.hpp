// shell/headless/page_bridge.hpp: what the headless shell puts into the pages it serves: the
// window.__PM__ bridge over the page's WebSocket, injected with the initialisation scripts ahead
// of the page's own scripts. The socket names the window and the document (a random name made
// when the document starts), and is opened again whenever it closes.
//
// The bridge a page gets:
//   window.__PM__.invoke(name, args) -> Promise of the result (a Uint8Array for a byte reply);
//                                       rejects with the error value
//   window.__PM__.listen(event, cb)  -> Promise of an unlisten function; cb({event, payload, id});
//                                       a listener of "*" hears every event
//   window.__PM__.unlisten(event, id)
//   window.__PM__.emit(event, payload)  to the program's listeners and every page's, this one's too
//   window.__PM__.windowAction("close" | "focus"), window.__PM__.menu(id)
//   window.__PM__.label               the window's label
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace pm::shell::headless {

std::string bridge_script(std::string_view window_label, std::string_view token);

// Puts each script in its own <script> element right after <head> (or <html>, or at the very
// start), so they run before any script of the page.
std::string inject_scripts(std::string_view html, const std::vector<std::string>& scripts);

} // namespace pm::shell::headless
