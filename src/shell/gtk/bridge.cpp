/*
 * Produces the script text that gives a page its window.__PM__ object, and the short body that
 * hands it an event. bridge_script fills two placeholders in a fixed template; event_delivery_body
 * calls the hidden __deliver that the template defines, so the two have to agree on that name and
 * its two arguments.
 */
#include "shell/gtk/bridge.hpp"

#include "pm/json.hpp"
#include "pm/json_write.hpp"
#include "shell/page_protocol.hpp"

namespace pm::shell::gtk {

namespace {

// A page already holding a bridge, or lacking the message handler, is left alone. Bytes are turned
// to text 0x8000 at a time, since apply with a very long argument list can exceed the engine's
// limit. The object is frozen and its property fixed, so page code cannot replace either.
constexpr std::string_view kBridgeTemplate = R"JS((function () {
  if (window.__PM__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers && handlers.pm;
  if (!port) return;
  var label = __PM_LABEL__;
__PM_LISTENERS__
  function decodeBytes(text) {
    var raw = atob(text), out = new Uint8Array(raw.length);
    for (var i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
    return out;
  }
  function encodeBytes(bytes) {
    var view = bytes instanceof ArrayBuffer ? new Uint8Array(bytes) : new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    var text = '';
    for (var i = 0; i < view.length; i += 0x8000) text += String.fromCharCode.apply(null, view.subarray(i, i + 0x8000));
    return btoa(text);
  }
  function post(message) { return port.postMessage(message); }
  var bridge = {
    label: label,
    invoke: function (cmd, args) {
      var message = { cmd: String(cmd) };
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) message.bytes = encodeBytes(args);
      else message.args = args === undefined ? {} : args;
      return post(message).then(function (reply) {
        if (reply && reply.ok) return 'bytes' in reply ? decodeBytes(reply.bytes) : reply.result;
        throw reply ? reply.error : 'no reply';
      });
    },
    listen: listen,
    unlisten: unlisten,
    emit: function (event, payload) {
      post({ emit: String(event), payload: payload === undefined ? null : payload });
      return Promise.resolve();
    },
    windowAction: function (action) { post({ window: String(action) }); },
    menu: function (id) { post({ menu: String(id) }); }
  };
  Object.defineProperty(bridge, '__deliver', {
    value: function (event, payloadText) {
      var payload;
      try { payload = JSON.parse(payloadText); } catch (e) { return; }
      deliverEvent(event, payload);
    }
  });
  Object.freeze(bridge);
  Object.defineProperty(window, '__PM__', { value: bridge, writable: false, configurable: false });
})();)JS";

} // namespace

std::string bridge_script(std::string_view window_label) {
    std::string script(kBridgeTemplate);
    const std::string_view listeners = "__PM_LISTENERS__";
    script.replace(script.find(listeners), listeners.size(), page_listeners_script());
    const std::string_view placeholder = "__PM_LABEL__";
    // The label goes in last, so its own text is not searched for placeholders.
    auto at = script.find(placeholder);
    // The JSON dump supplies the quotes and escapes, so main arrives as "main".
    script.replace(at, placeholder.size(), pm::dump_compact_ascii(pm::Json(std::string(window_label))));
    return script;
}

// The tests make an event to a page without the bridge do nothing.
std::string_view event_delivery_body() {
    return "if (window.__PM__ && window.__PM__.__deliver) window.__PM__.__deliver(name, payload);";
}

} // namespace pm::shell::gtk
