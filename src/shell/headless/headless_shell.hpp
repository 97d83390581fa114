// shell/headless/headless_shell.hpp: the window shell for machines without a display and for
// tests. Windows are records in memory; each window's page is served to any browser from a
// loopback HTTP server on 127.0.0.1, and one WebSocket per page carries IPC calls and events:
//   page -> backend  {"id": n, "cmd": name, "args": {...}}   (or "bytes": base64 for a raw body)
//                    {"emit": name, "payload": ...}
//                    {"window": "close"} | {"window": "focus"} | {"menu": id}
//                    {"tray": item id} (a check item flips first) | {"tray-click": "left"|"right"}
//                    {"shortcut": accelerator} (a press of a registered global shortcut)
//                    {"toast-click": true} (a click on the newest toast: the application is
//                    activated from outside, as Reopen; nothing when no toast was shown)
//                    {"desktop": {...}} (the scripted desktop changes, in order, on the main
//                    thread: monitors, pointer, appActive, frontmost, selection, axTrusted)
//                    {"drop": {"paths": [...], "position": {"x", "y"}}} (a person drops files
//                    onto the window: they become reachable, the window hears "window:drag-drop")
//   backend -> page  {"id": n, "ok": true, "result": ...} | {"id": n, "ok": true, "bytes": b64}
//                    {"id": n, "ok": false, "error": ...}
//                    {"event": name, "payload": ...}
//                    to the main window's pages, what the desktop would show:
//                    {"toast": {"title", "body", "sound"}} (absent texts null) | {"badge": label or null}
// Routes: the front end at "/", the WebSocket at "/__pm/ipc?token=T&window=L", custom schemes at
// "/__pm/scheme/<scheme>/<path>". Every request needs the token (query, then a cookie); an Origin
// header must be this server's own, and the WebSocket upgrade must carry one; the Host must name
// the loopback (127.0.0.1, localhost, [::1]) with our port.
#pragma once
#include "runtime/runtime.hpp"
#include "shell/desktop_facility.hpp"
#include "shell/recording_plugins.hpp"
#include "shell/shell.hpp"
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace pm::shell {

// The door for connections that have not shown the token yet: at most this many are kept, the
// oldest cut first, and each has this long for a whole request head. Real time, like every
// per-request I/O limit.
struct PageDoor {
    std::size_t max_tokenless_connections = 64;
    std::chrono::milliseconds head_timeout{10000};
};

struct HeadlessSettings {
    // Where headless-shell.json ({"url","port","token"}, mode 0600) is written; empty: nowhere.
    std::filesystem::path data_dir;
    // The address goes to standard output once the Ready handler (the start-up) has run, so it is
    // the last start-up line a person sees.
    bool print_address = true;
    bool handle_signals = false;
    PageDoor door;
    // The updater facility ("plugin:updater|..."); none: a recording one.
    std::shared_ptr<UpdateService> updater;
    // The loop that holds the pages' connections and the relays writing to them; none: one of
    // the runtime's.
    runtime::Loop loop;
};

class HeadlessShell : public Shell {
public:
    // Starts the loopback server (OS-chosen port), prints and records the address.
    static Result<std::unique_ptr<HeadlessShell>> start(HeadlessSettings settings);

    virtual std::uint16_t port() const = 0;
    virtual const std::string& token() const = 0;
    // "http://127.0.0.1:<port>/?token=<token>" for the main window's page.
    virtual std::string address() const = 0;
    // The address of one window's page (its front-end path, the token and the window label).
    virtual std::string window_address(const std::string& label) const = 0;
    // Number of pages whose WebSocket is open for this window (tests wait on it).
    virtual std::size_t connected_pages(const std::string& label) const = 0;
    // Stops serving and removes headless-shell.json; run() does this at an orderly exit.
    virtual void stop() = 0;

    // What the page inside a child web view does, for a driver that plays the page (tests, and
    // until panes are drawn here). A main-frame navigation asks the guard and loads when allowed;
    // a sub-frame one only asks. Both answer the guard's decision.
    virtual Result<bool> page_navigates(const std::string& webview_label, const std::string& url, bool main_frame) = 0;
    // The page asks for a new window; answers what the new-window handler decided.
    virtual Result<bool> page_opens_window(const std::string& webview_label, const std::string& url) = 0;

    // The tray behind tray(), which records what it was asked and plays a person's clicks.
    virtual RecordingTray& recorded_tray() = 0;
    // The scripted desktop behind desktop(), for drivers that change it directly.
    virtual ScriptedDesktop& scripted_desktop() = 0;
    // What the panels were asked, "<label> <operation>[ <value>]" in call order.
    virtual std::vector<std::string> panel_operations() const = 0;
    virtual double panel_alpha(const std::string& label) const = 0;
    // What the facility operations asked that only a display can do, in call order:
    // "popup <label> <menu id>", "start_dragging <label>", "toggle_devtools <label>".
    virtual std::vector<std::string> display_operations() const = 0;
};

} // namespace pm::shell
