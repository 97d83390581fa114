/*
 * Builds the JavaScript bridge for one window's page and splices scripts into HTML. The page
 * server makes the bridge anew for each front-end request that finds its window, then passes it
 * first in the list to be injected, so the scripts after it can already use window.__PM__. These
 * functions keep no state between calls. In the browser, the bridge matches replies to calls by
 * number and hands events to the listener code pasted into it.
 */
#include "shell/headless/page_bridge.hpp"

#include "pm/json.hpp"
#include "pm/json_write.hpp"
#include "shell/page_protocol.hpp"

#include <algorithm>
#include <cctype>

namespace pm::shell::headless {

namespace {

// The label and token placeholders stand without quotes, because the values put there bring their
// own. The first line makes a second injection into the same document do nothing. Messages sent
// while no socket is open wait in queue and leave in order on the next open. A close rejects the
// calls still pending, then reconnects after 250 ms, 500 ms, 1 s and so on up to 5 s; a successful
// open resets the delay. The token is taken out of the visible address before connecting, as the
// script holds its own copy.
constexpr std::string_view kBridgeTemplate = R"JS((function () {
  if (window.__PM__) return;
  var label = __PM_LABEL__;
  var token = __PM_TOKEN__;
  var nextId = 1, pending = {}, queue = [], socket = null, retryMs = 250;
  // This document's name: its sockets, however often they reconnect, speak for one document.
  var documentKey = (function () {
    var bytes = new Uint8Array(16), text = '';
    if (window.crypto && window.crypto.getRandomValues) window.crypto.getRandomValues(bytes);
    else for (var i = 0; i < bytes.length; i++) bytes[i] = Math.floor(Math.random() * 256);
    for (var j = 0; j < bytes.length; j++) text += (bytes[j] + 256).toString(16).slice(1);
    return text;
  })();
__PM_LISTENERS__
  function decodeBytes(text) {
    var raw = atob(text), out = new Uint8Array(raw.length);
    for (var i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
    return out;
  }
  function deliver(message) {
    if (typeof message.id === 'number' && pending[message.id]) {
      var call = pending[message.id];
      delete pending[message.id];
      if (message.ok) call.resolve('bytes' in message ? decodeBytes(message.bytes) : message.result);
      else call.reject(message.error);
    } else if (typeof message.event === 'string') {
      deliverEvent(message.event, message.payload);
    } else if (message.reload) {
      location.reload();
    } else if (typeof message.navigate === 'string') {
      location.href = message.navigate;
    }
  }
  function connect() {
    var url = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host +
      '/__pm/ipc?token=' + encodeURIComponent(token) + '&window=' + encodeURIComponent(label) +
      '&document=' + documentKey;
    var ws = new WebSocket(url);
    ws.onopen = function () {
      socket = ws; retryMs = 250;
      var waiting = queue; queue = [];
      waiting.forEach(function (text) { ws.send(text); });
    };
    ws.onmessage = function (e) {
      var message;
      try { message = JSON.parse(e.data); } catch (err) { return; }
      deliver(message);
    };
    ws.onclose = function () {
      if (socket === ws) socket = null;
      Object.keys(pending).forEach(function (id) {
        var call = pending[id];
        delete pending[id];
        call.reject('IPC connection closed');
      });
      setTimeout(connect, retryMs);
      retryMs = Math.min(retryMs * 2, 5000);
    };
  }
  function send(message) {
    var text = JSON.stringify(message);
    if (socket && socket.readyState === 1) socket.send(text); else queue.push(text);
  }
  window.__PM__ = {
    label: label,
    invoke: function (cmd, args) {
      return new Promise(function (resolve, reject) {
        var id = nextId++;
        pending[id] = { resolve: resolve, reject: reject };
        send({ id: id, cmd: String(cmd), args: args === undefined ? {} : args });
      });
    },
    listen: listen,
    unlisten: unlisten,
    emit: function (event, payload) { send({ emit: String(event), payload: payload === undefined ? null : payload }); },
    windowAction: function (action) { send({ window: String(action) }); },
    menu: function (id) { send({ menu: String(id) }); }
  };
  try {
    var here = new URL(location.href);
    if (here.searchParams.has('token')) {
      here.searchParams.delete('token');
      history.replaceState(history.state, '', here.toString());
    }
  } catch (e) {}
  connect();
})();)JS";

// Changes the first occurrence only; a text without the placeholder stays as it is.
void replace_once(std::string& text, std::string_view placeholder, const std::string& value) {
    if (auto at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), value);
}

// A script inside <script> ends at the first "</script", whatever quotes surround it.
std::string escape_for_script_element(std::string_view script) {
    std::string out;
    out.reserve(script.size());
    for (std::size_t i = 0; i < script.size(); ++i) {
        // The added backslash vanishes when JavaScript reads a string literal, so the string keeps
        // its value while the HTML parser no longer sees an end tag. A lone "<" as the last
        // character is copied unchanged.
        if (script[i] == '<' && i + 1 < script.size() && script[i + 1] == '/') {
            out += "<\\/";
            ++i;
        } else {
            out += script[i];
        }
    }
    return out;
}

// Position just after the opening tag `name` ("<head" ...">"), case-insensitive; npos if absent.
std::size_t after_open_tag(std::string_view html, std::string_view name) {
    std::string lower(html);
    // Lowercasing byte by byte keeps the length, so positions found in the copy are valid in the
    // original.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string needle = "<" + std::string(name);
    for (std::size_t at = lower.find(needle); at != std::string::npos; at = lower.find(needle, at + 1)) {
        char next = at + needle.size() < lower.size() ? lower[at + needle.size()] : '\0';
        // The name must end here: a search for "head" passes over "<header" because an "e"
        // follows, and goes on looking.
        if (next != '>' && !std::isspace(static_cast<unsigned char>(next))) continue;
        auto close = lower.find('>', at);
        return close == std::string::npos ? std::string::npos : close + 1;
    }
    return std::string::npos;
}

} // namespace

std::string bridge_script(std::string_view window_label, std::string_view token) {
    std::string script(kBridgeTemplate);
    replace_once(script, "__PM_LISTENERS__", std::string(page_listeners_script()));
    // The JSON form supplies the quotes and escapes, so a quote or backslash in a label cannot end
    // the JavaScript string early.
    replace_once(script, "__PM_LABEL__", pm::dump_compact(pm::Json(std::string(window_label))));
    replace_once(script, "__PM_TOKEN__", pm::dump_compact(pm::Json(std::string(token))));
    return script;
}

std::string inject_scripts(std::string_view html, const std::vector<std::string>& scripts) {
    std::string block;
    for (const auto& script : scripts) {
        // An initialisation script that was not set arrives as an empty string and gets no
        // element.
        if (script.empty()) continue;
        block += "<script>";
        block += escape_for_script_element(script);
        block += "</script>";
    }
    auto at = after_open_tag(html, "head");
    if (at == std::string::npos) at = after_open_tag(html, "html");
    if (at == std::string::npos) {
        // Keep a leading doctype first so the page stays in standards mode.
        at = 0;
        // Only the page's side is lowercased, as the literal already is. For "<!DOCTYPE html><p>"
        // the closing bracket is at 14, so the block goes in at 15.
        if (html.size() >= 9 && std::equal(html.begin(), html.begin() + 9, "<!doctype", [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == b;
            })) {
            auto close = html.find('>');
            at = close == std::string_view::npos ? 0 : close + 1;
        }
    }
    std::string out;
    out.reserve(html.size() + block.size());
    // Here at is never beyond the page's length, so both substr calls are in range, even for an
    // empty page.
    out.append(html.substr(0, at));
    out.append(block);
    out.append(html.substr(at));
    return out;
}

} // namespace pm::shell::headless
