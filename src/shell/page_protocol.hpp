// shell/page_protocol.hpp: the page protocol both shells speak, written once: what a page's
// message asks for and how it is answered, the program's handlers as a shell keeps and calls
// them, and the page listeners of the window.__PM__ bridge. Each shell brings only its transport
// (a WebSocket per page, a script message handler per view) and its native windows.
//
// A page's messages (JSON objects):
//   {"cmd": name, "args": {...}} | {"cmd": name, "bytes": base64}     a call
//   {"emit": name, "payload": ...}                                    an event to every listener
//   {"window": "close" | "focus"} | {"menu": id}
//   {"tray": item id} | {"tray-click": "left" | "right"} | {"shortcut": accelerator}
//   {"toast-click": true} | {"desktop": {...}} | {"drop": {...}}      a person playing the desktop
// Where replies travel on a shared channel, a call carries an "id" (a number or a text) and its
// reply carries the same: {"id": n, "ok": true, "result": ...} | {"id": n, "ok": true, "bytes": b64}
// | {"id": n, "ok": false, "error": ...}. A message that is no kind above is answered with an
// error, under its id where replies need one.
#pragma once
#include "ipc/call.hpp"
#include "shell/shell.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::shell {

namespace facility {
class Facilities;
}

// What a page's messages ask of its shell. Called on the thread that received the message; a
// shell hands to its main thread what must run there. The desktop a person plays is the headless
// shell's: a shell with a real desktop ignores those.
class PageHost {
public:
    virtual ~PageHost() = default;
    // Answered through call.reply; an unanswered call is answered with an error when dropped.
    virtual void page_call(ipc::Call call, bool own_frontend) = 0;
    virtual void page_event(PageEvent event) = 0;
    // A person uses the window's close button, or the page asks for the window's focus.
    virtual void page_closes_window(const std::string& label) = 0;
    virtual void page_focuses_window(const std::string& label) = 0;
    // A person picks a menu item the window shows: the program's menu, else a page's.
    virtual void page_menu(const std::string& window_label, const std::string& item_id) = 0;
    virtual void page_tray(const std::string&) {}
    virtual void page_tray_click(const std::string&) {}
    virtual void page_shortcut(const std::string&) {}
    // A person clicks the newest toast.
    virtual void page_toast_click() {}
    // The desktop around the windows changes (desktop_facility.hpp).
    virtual void page_desktop(const nlohmann::json&) {}
    // A person drops files onto the window: {"paths": [...], "position": {"x", "y"}}.
    virtual void page_drop(const std::string&, const nlohmann::json&) {}
};

// Who sent a message: its window, where its page comes from, and the page (ipc::Call::page).
struct PageSender {
    std::string window_label;
    std::string origin;
    bool own_frontend = true;
    std::uint64_t page = 0;
    std::uint64_t document = 0;
};

// Sends one reply's text back to the page; called once per message that is answered.
using ReplyTransport = std::function<void(std::string text)>;

// How replies find their way back: on a channel shared by a page's messages they carry the
// message's id (a message without one cannot be answered); where each message has a reply of its
// own, none.
enum class ReplyAddressing { ById, PerMessage };

// Hands one message of a page to `host`; answers it through `transport` where it is answered.
void route_page_message(PageHost& host, std::string_view text, const PageSender& sender, ReplyAddressing addressing,
                        const ReplyTransport& transport);

// The text of a reply, under `id` when one is given. A result given as text takes the envelope
// around it in place.
std::string reply_text(ipc::Reply reply, const nlohmann::json* id);

// One message's way back: answered at most once; dropped unanswered, it answers that the command
// went without a reply, so no page waits forever on a promise.
class CallReply {
public:
    CallReply(std::optional<nlohmann::json> id, std::string command, ReplyTransport transport);
    ~CallReply();
    CallReply(const CallReply&) = delete;
    CallReply& operator=(const CallReply&) = delete;
    void send(ipc::Reply reply);

private:
    std::unique_ptr<nlohmann::json> id_;
    std::string command_;
    ReplyTransport transport_;
    std::atomic<bool> used_{false};
};

// The items of a menu that can be chosen (normal and predefined), submenus opened, in order.
std::vector<MenuItem> menu_items(const std::vector<MenuItem>& menu);

// The door of the pages' calls: the permission check and the dispatcher the program hands over,
// set from any thread and called outside the lock.
class CallDoor {
public:
    void set_authoriser(Authoriser authoriser);
    void set_dispatcher(Dispatcher dispatcher);
    void set_document_end_handler(DocumentEndHandler handler);
    // Tells the handler that a document is over. Main thread.
    void document_ended(const DocumentEnd& end) const;
    // A page's call: the permission check (without one, only the own front end may call), the
    // shell's own facilities ("plugin:..."), then the dispatcher. Main thread.
    void answer_call(facility::Facilities& facilities, ipc::Call call, bool own_frontend) const;

private:
    mutable std::mutex mutex_;
    Authoriser authoriser_;
    Dispatcher dispatcher_;
    DocumentEndHandler document_end_;
};

// What else the program hands a shell (the run-loop, window and menu handlers, the application
// menu), set from any thread and called outside the lock, so a handler may set handlers.
class ShellHandlers {
public:
    void set_run_event_handler(RunEventHandler handler);
    void set_window_event_handler(WindowEventHandler handler);
    void set_menu_event_handler(MenuEventHandler handler);
    void set_web_content_terminated_handler(std::function<void(const std::string&)> handler);
    void set_menu(std::vector<MenuItem> menu);
    std::vector<MenuItem> menu() const;

    void fire_run_event(RunEvent& event) const;
    void fire_window_event(WindowEvent::Kind kind, const std::string& label, bool focused) const;
    // A person asks to close the window: true when nobody kept it, so it is to be closed.
    bool close_requested(const std::string& label) const;
    void web_content_terminated(const std::string& label) const;
    // A menu item was chosen: a normal item goes to the menu handler, a predefined one to
    // `predefined` with its id; a disabled or unknown one does nothing. False when the program's
    // menu has no such item (a page's menu may).
    bool activate_menu_item(const std::string& id, const std::function<void(const std::string&)>& predefined) const;

private:
    mutable std::mutex mutex_;
    RunEventHandler run_event_;
    WindowEventHandler window_event_;
    MenuEventHandler menu_event_;
    std::function<void(const std::string&)> web_content_terminated_;
    std::vector<MenuItem> menu_;
};

// The bridge's page listeners, for a bridge script to include: listen(event, cb) (a Promise of
// the function that removes it), unlisten(event, id) and deliverEvent(event, payload), which
// calls the listeners of the event and then those of "*", each with {event, payload, id}. For 10 s
// from the document's start, what comes for a name that has had no listener yet (the newest 1,000
// of each) waits for the first listener of that name, which hears it once, in order.
std::string_view page_listeners_script();

} // namespace pm::shell
