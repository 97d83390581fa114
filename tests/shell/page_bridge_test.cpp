/*
 * Runs the page-side bridge script in Node.js against fake browser globals and checks how scripts
 * are injected into HTML and how event frames are built. The JavaScript scenarios are pasted after
 * the prelude and the real output of bridge_script into one file, so they share its top-level
 * names: the scenario plays both the page, through window.__PM__, and the server, through deliver.
 * The only result that comes back to C++ is the text Node.js prints, which the tests compare
 * whole. The injection and frame tests need no Node.js and compare strings directly.
 */
#include "shell/headless/page_bridge.hpp"

#include "support/temp_home.hpp"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>

namespace hl = pm::shell::headless;

namespace {

// The bridge run by Node.js against a stand-in WebSocket: what a browser page does with it. The
// clock is the harness's, so that a test can move it on.
constexpr const char* kPrelude = R"JS(
let sock = null, now = 1700000000000;
const sent = [];
Date.now = () => now;
class FakeSocket {
  constructor(url) { this.url = url; this.readyState = 0; sock = this;
    setTimeout(() => { this.readyState = 1; this.onopen && this.onopen(); }, 0); }
  send(text) { sent.push(JSON.parse(text)); }
}
globalThis.window = globalThis;
globalThis.WebSocket = FakeSocket;
globalThis.location = { protocol: 'http:', host: '127.0.0.1:9', href: 'http://127.0.0.1:9/?token=tok&window=main' };
globalThis.history = { state: null, replaceState(s, t, u) { globalThis.replaced = u; } };
function check(ok, what) { if (!ok) throw new Error(what); }
const deliver = (m) => sock.onmessage({ data: JSON.stringify(m) });
const settle = () => new Promise((r) => setTimeout(r, 5));
__BRIDGE__
)JS";

// The steps depend on their order, because replies are matched by id and the ids are written out
// here. Only invoke takes an id: cmd_a gets 1, the emit and the window action carry none, and
// cmd_b therefore gets 2 and cmd_c 3. An invoke added in between shifts those after it. Listening
// sends nothing to the server, which is why three messages are expected in all. Events reach
// listeners within deliver itself, so the arrays are checked without a wait.
constexpr const char* kUse = R"JS(
(async () => {
  const first = window.__PM__.invoke('cmd_a', { x: 1 });  // before the socket is open: queued
  const got = [];
  const unlisten = await window.__PM__.listen('ev', (e) => got.push(e.payload));
  window.__PM__.emit('tray:confirm-exit');
  window.__PM__.windowAction('close');
  await new Promise((r) => setTimeout(r, 20));
  check(/^ws:\/\/127\.0\.0\.1:9\/__pm\/ipc\?token=tok&window=main&document=[0-9a-f]{32}$/.test(sock.url), 'url ' + sock.url);
  check(JSON.stringify(sent) === JSON.stringify([{ id: 1, cmd: 'cmd_a', args: { x: 1 } },
    { emit: 'tray:confirm-exit', payload: null }, { window: 'close' }]), 'sent ' + JSON.stringify(sent));
  deliver({ id: 1, ok: true, result: { y: 2 } });
  check((await first).y === 2, 'result');
  const failing = window.__PM__.invoke('cmd_b');
  deliver({ id: 2, ok: false, error: 'bad' });
  let error = null;
  try { await failing; } catch (e) { error = e; }
  check(error === 'bad', 'error ' + error);
  const bytes = window.__PM__.invoke('cmd_c');
  deliver({ id: 3, ok: true, bytes: 'AP8=' });
  const b = await bytes;
  check(b instanceof Uint8Array && b.length === 2 && b[1] === 255, 'bytes');
  const every = [];
  await window.__PM__.listen('*', (e) => every.push(e.event + ' ' + e.payload));
  deliver({ event: 'ev', payload: 5 });
  deliver({ event: 'other', payload: 7 });
  unlisten();
  deliver({ event: 'ev', payload: 6 });
  check(JSON.stringify(got) === '[5]', 'events ' + JSON.stringify(got));
  check(JSON.stringify(every) === '["ev 5","other 7","ev 6"]', 'every event ' + JSON.stringify(every));
  check(globalThis.replaced === 'http://127.0.0.1:9/?window=main', 'token left in the address bar');
  // Its sockets speak for one document: opened again, the socket names the same one.
  const url = sock.url;
  sock.onclose();
  await new Promise((r) => setTimeout(r, 300));
  check(sock.url === url, 'a reconnection named ' + sock.url + ' after ' + url);
  console.log('bridge ok');
  process.exit(0);
})().catch((e) => { console.log('FAIL ' + e.message); process.exit(1); });
)JS";

// What comes for a name before its first listener waits for it, for 10 s from the document's start.
constexpr const char* kHold = R"JS(
(async () => {
  deliver({ event: 'tray:open-settings', payload: null });
  deliver({ event: 'fb:open-session', payload: { sessionId: 's1' } });
  deliver({ event: 'fb:open-session', payload: { sessionId: 's2' } });
  deliver({ event: 'unheard', payload: 0 });
  const every = [];
  await window.__PM__.listen('*', (e) => every.push(e.event));
  await settle();
  check(every.length === 0, '"*" heard what came before it: ' + JSON.stringify(every));
  const settings = [], first = [], second = [];
  await window.__PM__.listen('tray:open-settings', (e) => settings.push(e.payload));
  await window.__PM__.listen('fb:open-session', (e) => first.push(e.payload.sessionId));
  await window.__PM__.listen('fb:open-session', (e) => second.push(e.payload.sessionId));
  await settle();
  check(JSON.stringify(settings) === '[null]', 'settings ' + JSON.stringify(settings));
  check(JSON.stringify(first) === '["s1","s2"]', 'the first listener heard ' + JSON.stringify(first));
  check(second.length === 0, 'the second listener heard ' + JSON.stringify(second));
  deliver({ event: 'fb:open-session', payload: { sessionId: 's3' } });
  check(JSON.stringify(first) === '["s1","s2","s3"]' && JSON.stringify(second) === '["s3"]', 'later ' + JSON.stringify([first, second]));
  // A name that has had a listener waits for nobody any more.
  const unlisten = await window.__PM__.listen('gone', () => {});
  unlisten();
  deliver({ event: 'gone', payload: 1 });
  const gone = [];
  await window.__PM__.listen('gone', (e) => gone.push(e.payload));
  await settle();
  check(gone.length === 0, 'gone ' + JSON.stringify(gone));
  // Past 10 s nothing waits, and what waited is dropped.
  deliver({ event: 'slow', payload: 1 });
  now += 10001;
  deliver({ event: 'later', payload: 2 });
  const slow = [], later = [];
  await window.__PM__.listen('slow', (e) => slow.push(e.payload));
  await window.__PM__.listen('later', (e) => later.push(e.payload));
  await settle();
  check(slow.length === 0 && later.length === 0, 'after 10 s ' + JSON.stringify([slow, later]));
  console.log('bridge ok');
  process.exit(0);
})().catch((e) => { console.log('FAIL ' + e.message); process.exit(1); });
)JS";

// The harness's output once Node.js has run `use` against the bridge.
std::string run_bridge(const char* use) {
    // Declared first and so destroyed last, after pclose has waited for the process that reads the
    // script in it.
    pm::test::TempHome home;
    std::string harness = std::string(kPrelude) + use;
    // The 10 is the length of the marker. The marker stands at the end of the prelude because the
    // bridge must find the fake window, location and WebSocket in place when it starts; without a
    // marker, find gives npos and replace throws.
    harness.replace(harness.find("__BRIDGE__"), 10, hl::bridge_script("main", "tok"));
    auto file = home.path() / "bridge.js";
    // The unnamed stream is closed at the end of this statement, so the whole script is on disk
    // before Node.js opens it.
    std::ofstream(file) << harness;
    // Standard error is merged in, so that a syntax error or an uncaught exception appears in the
    // failed comparison.
    std::string command = "node " + file.string() + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    // Null means that the pipe or the shell could not be started. A shell that cannot find node
    // still gives a pipe, and shows itself by its message and status below.
    if (!pipe) return "no node";
    std::string output;
    char buffer[512];
    while (auto n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    // This is a wait status, not the plain exit code: on Linux, process.exit(1) appears as 256.
    int status = ::pclose(pipe);
    if (status != 0) output += "(exit status " + std::to_string(status) + ")";
    return output;
}

// The text is compared, not just the status, because a promise that never settles lets Node.js run
// out of work and exit with 0, having printed nothing.
TEST(PageBridge, WorksInAPage) { EXPECT_EQ(run_bridge(kUse), "bridge ok\n"); }

// The scenario delivers events at once, so the bridge must have made its socket and set onmessage
// by the time its script has run. Date.now moves only when the scenario moves it: the jump of
// 10001 ms lands 1 ms past the limit, however slow the machine is.
TEST(PageBridge, WhatComesBeforeANamesFirstListenerWaitsForIt) { EXPECT_EQ(run_bridge(kHold), "bridge ok\n"); }

TEST(PageBridge, ScriptsGoFirstInTheDocument) {
    struct Case {
        const char* html;
        const char* expected;
    };
    // In order: a head tag in capitals with an attribute still counts, and the scripts precede the
    // page's own; header is not taken for head, so they follow the html tag; with neither tag they
    // follow the doctype, which must stay first to keep the browser out of quirks mode; with none
    // of these they open the text.
    const Case cases[] = {
        {"<html><HEAD lang=x><script>page()</script></head></html>",
         "<html><HEAD lang=x><script>a</script><script>b</script><script>page()</script></head></html>"},
        {"<html><header></header></html>", "<html><script>a</script><script>b</script><header></header></html>"},
        {"<!DOCTYPE html><p>x</p>", "<!DOCTYPE html><script>a</script><script>b</script><p>x</p>"},
        {"<p>x</p>", "<script>a</script><script>b</script><p>x</p>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.html);
        // The empty script in the middle must leave no element behind, while the others keep their
        // order.
        EXPECT_EQ(hl::inject_scripts(c.html, {"a", "", "b"}), c.expected);
    }
}

TEST(PageBridge, AScriptCannotEndItsElementEarly) {
    // An HTML parser ends a script at the closing tag even inside a JavaScript string. With the
    // backslash it no longer matches, and the string keeps its value, since JavaScript reads an
    // escaped slash as a slash.
    auto html = hl::inject_scripts("<head></head>", {"var s = '</script><b>';"});
    EXPECT_EQ(html, "<head><script>var s = '<\\/script><b>';</script></head>");
}

TEST(PageBridge, TheBridgeCarriesItsWindowAndTokenAsStrings) {
    // The quote in the label must arrive escaped, or it would end the string literal in the
    // generated script.
    auto script = hl::bridge_script("fb-\"ball", "abc123");
    EXPECT_NE(script.find("var label = \"fb-\\\"ball\";"), std::string::npos);
    EXPECT_NE(script.find("var token = \"abc123\";"), std::string::npos);
    EXPECT_NE(script.find("/__pm/ipc?token="), std::string::npos);
}

} // namespace

#include "pm/json.hpp"
#include "pm/json_write.hpp"
#include "shell/headless/page_server.hpp"

namespace {

// An event's text for the pages is what dumping {"event", "payload"} gives, byte for byte, for
// every kind of value and string (escapes, control bytes, non-BMP text, bytes that are no UTF-8).
TEST(PageServerFrames, EventTextsMatchTheGeneralDump) {
    using pm::OrderedJson;
    // The length 6 is needed to keep the text after the NUL, where a plain literal would stop at 3
    // characters. The last entry holds a lead byte without its continuation, an encoded surrogate
    // and a byte that UTF-8 never uses.
    const std::vector<std::string> texts = {"", "plain", "q\"b\\s/", "\b\f\n\r\t\x01\x0b\x1f\x7f", std::string("nul\0in", 6),
                                            "中文 \xF0\x9F\x98\x80", "bad \xC3 \xED\xA0\x80 \xFF end"};
    for (const auto& text : texts) {
        OrderedJson payload = OrderedJson::object();
        // The largest 64-bit unsigned value fits neither a signed integer nor, exactly, a double,
        // so a detour through either would change its digits.
        payload["transportGeneration"] = std::uint64_t{18446744073709551615u};
        payload["data"] = text;
        // The text serves as a key here, besides being a value and part of the event name, so
        // escaping is checked in all three places.
        payload[text] = OrderedJson::array({-7, 2.5, true, nullptr, OrderedJson::object(), OrderedJson::array()});
        OrderedJson message = OrderedJson::object();
        message["event"] = "sse:" + text;
        message["payload"] = payload;
        // No indentation, non-ASCII text left as UTF-8, and invalid bytes replaced by U+FFFD; the
        // default handler would throw on the last text.
        const auto expected = message.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
        auto frame = hl::PageServer::prepare_event("sse:" + text, payload);
        EXPECT_EQ(*frame, expected) << text;
        // A payload that is JSON text already gives the same frame.
        auto from_text = hl::PageServer::prepare_event_text("sse:" + text, pm::dump_compact(payload));
        // The name is still passed raw and needs escaping, whereas the payload is already JSON and
        // must not be quoted again.
        EXPECT_EQ(*from_text, expected) << text;
    }
}

} // namespace
