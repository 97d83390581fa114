/*
 * Turns the text messages of a page into calls and events for a PageHost, and writes replies back
 * as JSON text. route_page_message parses a message and sends it either to route_call or to the
 * host method for its kind. Each call carries a CallReply, which answers at most once, and answers
 * by itself if it is dropped unused. CallDoor checks a call against the authoriser before a
 * facility or the dispatcher gets it. CallDoor and ShellHandlers copy their handlers under a mutex
 * and run them outside it, so a handler may replace handlers without a deadlock.
 */
#include "shell/page_protocol.hpp"

#include "pm/base64.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "shell/facility/facilities.hpp"

namespace pm::shell {

using pm::Json;

namespace {

// A string member, or none when absent or of another type.
const std::string* text_member(const Json& message, const char* key) {
    // The pointer leads into message, so it holds just as long as that member is neither moved nor
    // erased.
    auto it = message.find(key);
    return it != message.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The id a reply goes under: a number or a text, and only where replies need one.
std::optional<Json> reply_id(ReplyAddressing addressing, const Json* id) {
    // An id of another type, such as null or an object, counts as none. With any other addressing
    // even a valid id is ignored.
    if (addressing == ReplyAddressing::ById && id && (id->is_number() || id->is_string())) return *id;
    return std::nullopt;
}

void answer_error(ReplyAddressing addressing, std::optional<Json> id, const std::string& text, const ReplyTransport& transport) {
    if (addressing == ReplyAddressing::ById && !id) return;  // nobody to answer
    // A one-time reply with no command behind it. Sending marks it used, so its destructor adds
    // nothing.
    CallReply(std::move(id), "", transport).send(ipc::Reply::error_text(text));
}

// Why a message could not be read, as its caller is told. A key given twice inside a call's
// arguments is that argument's reading error, as a value of the wrong type there would be:
// "invalid args `input` for command `cmd_x`: duplicate field `name`".
std::string unreadable_message_text(std::string_view text, const std::string& error) {
    // Traced for "duplicate key args.input.list[0].name": the path is "input.list[0].name", the
    // argument ends at the first dot or bracket and is "input", and the key follows the last dot
    // and is "name". For "args.input" both are "input".
    constexpr std::string_view kInArgs = "duplicate key args.";
    if (!error.starts_with(kInArgs)) return error;
    // The message did not parse, so the command is peeked out of the raw text. Without a readable
    // one the parser's own error is passed on.
    auto command = pm::peek_top_level_scalar(text, "cmd");
    if (!command || !command->is_string()) return error;
    const std::string_view path = std::string_view(error).substr(kInArgs.size());
    const std::string_view argument = path.substr(0, path.find_first_of(".["));
    std::string_view key = path.substr(path.find_last_of('.') == std::string_view::npos ? 0 : path.find_last_of('.') + 1);
    key = key.substr(0, key.find('['));
    return "invalid args `" + std::string(argument) + "` for command `" + command->get<std::string>() +
           "`: duplicate field `" + std::string(key) + "`";
}

// Emit to Shortcut carry a text, ToastClick a true, and Desktop and Drop an object. message_kind
// ensures this, and route_page_message relies on it when it reads the value.
enum class MessageKind { Emit, Window, Menu, Tray, TrayClick, Shortcut, ToastClick, Desktop, Drop };

// What a message that is no call is, by the first of these keys that holds a value of the kind's
// type (a text for most); none for a message of no kind.
std::optional<std::pair<MessageKind, const Json*>> message_kind(const Json& message) {
    struct Named {
        const char* key;
        MessageKind kind;
    };
    // The order of this table decides between keys: a message with both "window" and "emit" as
    // texts is an Emit.
    static constexpr Named kTextKinds[] = {
        {"emit", MessageKind::Emit}, {"window", MessageKind::Window},        {"menu", MessageKind::Menu},
        {"tray", MessageKind::Tray}, {"tray-click", MessageKind::TrayClick}, {"shortcut", MessageKind::Shortcut},
    };
    // A key whose value is no text is passed over and the search goes on. The returned pointer
    // leads into message, which must outlive it.
    for (auto [key, kind] : kTextKinds)
        if (auto it = message.find(key); it != message.end() && it->is_string()) return std::make_pair(kind, &*it);
    // A "toast-click" of false does not count, so such a message can still be of a later kind or
    // of none.
    if (auto it = message.find("toast-click"); it != message.end() && it->is_boolean() && it->get<bool>())
        return std::make_pair(MessageKind::ToastClick, &*it);
    if (auto it = message.find("desktop"); it != message.end() && it->is_object())
        return std::make_pair(MessageKind::Desktop, &*it);
    if (auto it = message.find("drop"); it != message.end() && it->is_object()) return std::make_pair(MessageKind::Drop, &*it);
    return std::nullopt;
}

// Builds the ipc::Call and hands it to the host. command refers to a string inside message, so
// message may lose its args here but not its cmd.
void route_call(PageHost& host, Json& message, const std::string& command, std::optional<Json> id,
                const PageSender& sender, ReplyAddressing addressing, const ReplyTransport& transport) {
    // Where replies go by id, a call without one is dropped unrun, as nobody could hear its
    // result.
    if (addressing == ReplyAddressing::ById && !id) return;
    // Shared, because call.reply is copied along with the call and its copies must act on one
    // reply. When the last copy goes without an answer, the CallReply destructor sends an error.
    auto route = std::make_shared<CallReply>(std::move(id), command, transport);
    ipc::Call call;
    call.command = command;
    call.window_label = sender.window_label;
    call.origin = sender.origin;
    call.page = sender.page;
    call.document = sender.document;
    // A text under "bytes" takes precedence: its decoded content becomes the raw body, and "args"
    // is then not read.
    if (auto* bytes = text_member(message, "bytes")) {
        auto decoded = pm::base64_decode(*bytes);
        if (!decoded) {
            route->send(ipc::Reply::error_text("invalid base64 in the call's bytes"));
            return;
        }
        call.raw_body = std::move(*decoded);
    } else {
        auto args = message.find("args");
        // Missing or null args become an empty object, so {"cmd":"x"} and {"cmd":"x","args":null}
        // reach the command alike. Existing args are moved out of message and not copied.
        call.args = std::make_shared<const Json>(args == message.end() || args->is_null() ? Json::object() : std::move(*args));
    }
    call.reply = [route](ipc::Reply reply) { route->send(std::move(reply)); };
    host.page_call(std::move(call), sender.own_frontend);
}

} // namespace

// The checks run in a fixed order: readable JSON, an object, a call with a text "cmd", then the
// other kinds. Each stage that fails answers with its own error, if the addressing allows a reply.
void route_page_message(PageHost& host, std::string_view text, const PageSender& sender, ReplyAddressing addressing,
                        const ReplyTransport& transport) {
    // A key given twice makes a message unreadable: the last one winning would let a call say two
    // things at once, and a browser's JSON.stringify never writes one.
    auto parsed = pm::parse_json_strict(text);
    if (!parsed) {
        // Too deep, broken or doubled: a call whose id can still be read is answered with the reason.
        auto id = pm::peek_top_level_scalar(text, "id");
        // The id comes from the raw text as well, since there is no parsed message to take it
        // from. If it cannot be read either, a caller addressed by id gets no answer.
        answer_error(addressing, reply_id(addressing, id ? &*id : nullptr), unreadable_message_text(text, parsed.error()),
                     transport);
        return;
    }
    Json message = std::move(*parsed);
    if (!message.is_object()) {
        // A value such as [1,2] has no place for an id, so by-id addressing stays silent and
        // per-message addressing sends the error.
        answer_error(addressing, std::nullopt, "a message must be an object", transport);
        return;
    }
    auto id = message.find("id");
    auto call_id = reply_id(addressing, id == message.end() ? nullptr : &*id);
    // Looked at before the other kinds, so a message holding both "cmd" and "emit" as texts is a
    // call.
    if (auto* cmd = text_member(message, "cmd")) {
        route_call(host, message, *cmd, std::move(call_id), sender, addressing, transport);
        return;
    }
    auto kind = message_kind(message);
    if (!kind) {
        // This is where {"id":3,"cmd":5} ends: cmd is no text and no other kind matches, so the
        // error goes back under id 3.
        answer_error(addressing, std::move(call_id), "a call's cmd must be a string", transport);
        return;
    }
    // Messages that are no call are answered at once where each has a reply of its own.
    if (addressing == ReplyAddressing::PerMessage) CallReply(std::nullopt, "", transport).send(ipc::Reply::ok(nullptr));
    const auto& label = sender.window_label;
    const Json& value = *kind->second;
    // get_ref throws on a value of another type, so this may be used just in the cases whose kind
    // message_kind matched as a text.
    auto text_value = [&value]() -> const std::string& { return value.get_ref<const std::string&>(); };
    switch (kind->first) {
    case MessageKind::Emit: {
        auto payload = message.find("payload");
        // A missing payload is delivered as null. Moving the payload out leaves the "emit" text,
        // which value refers to, untouched.
        host.page_event(PageEvent{text_value(), std::make_shared<const Json>(payload == message.end() ? Json() : std::move(*payload)),
                                  label});
        break;
    }
    case MessageKind::Window:
        // Window texts other than these two are ignored without an error.
        if (text_value() == "close") host.page_closes_window(label);
        else if (text_value() == "focus") host.page_focuses_window(label);
        break;
    case MessageKind::Menu: host.page_menu(label, text_value()); break;
    case MessageKind::Tray: host.page_tray(text_value()); break;
    case MessageKind::TrayClick: host.page_tray_click(text_value()); break;
    case MessageKind::Shortcut: host.page_shortcut(text_value()); break;
    case MessageKind::ToastClick: host.page_toast_click(); break;
    case MessageKind::Desktop: host.page_desktop(value); break;
    case MessageKind::Drop: host.page_drop(label, value); break;
    }
}

// Writes the envelope by hand around the value. Bytes 1 and 2 under id 7 become
// {"id":7,"ok":true,"bytes":"AQI="}; without an id that member is left out. The reply is taken by
// value so that its text can be reused.
std::string reply_text(ipc::Reply reply, const Json* id) {
    std::string text = "{";
    if (id) text += "\"id\":" + pm::dump_compact(*id) + ",";
    switch (reply.kind) {
    case ipc::Reply::Kind::Ok:
        text += "\"ok\":true,\"result\":";
        // json_text is spliced in as it stands, so it must already be valid JSON. The closing
        // brace is added after the switch for this path too.
        if (reply.json_text) {
            // A long result is not copied: the envelope goes in before it, in its own room.
            reply.json_text->insert(0, text);
            text = std::move(*reply.json_text);
            break;
        }
        reply.append_value_text(text);
        break;
    case ipc::Reply::Kind::Error:
        text += "\"ok\":false,\"error\":";
        reply.append_value_text(text);
        break;
    case ipc::Reply::Kind::Bytes:
        text += "\"ok\":true,\"bytes\":\"" + pm::base64_encode(reply.bytes) + "\"";
        break;
    }
    text += "}";
    return text;
}

CallReply::CallReply(std::optional<Json> id, std::string command, ReplyTransport transport)
    : id_(id ? std::make_unique<Json>(std::move(*id)) : nullptr), command_(std::move(command)), transport_(std::move(transport)) {}

CallReply::~CallReply() {
    // Keeps a caller from waiting for ever when a command loses its reply. The transport must not
    // throw here, since a destructor is noexcept by default.
    if (!used_.load()) send(ipc::Reply::error_text("Command " + command_ + " was dropped without a reply"));
}

void CallReply::send(ipc::Reply reply) {
    // The atomic exchange lets one sender through even when several threads answer at once. Later
    // replies are dropped silently.
    if (used_.exchange(true)) return;
    transport_(reply_text(std::move(reply), id_.get()));
}

// Flattens the tree depth first, in menu order: A, a submenu with B and C, then D gives A, B, C,
// D. The submenu entry itself is left out, as are items of kinds other than Normal and Predefined.
std::vector<MenuItem> menu_items(const std::vector<MenuItem>& menu) {
    std::vector<MenuItem> out;
    for (const auto& item : menu) {
        if (item.kind == MenuItem::Kind::Submenu) {
            auto inner = menu_items(item.items);
            out.insert(out.end(), inner.begin(), inner.end());
        } else if (item.kind == MenuItem::Kind::Normal || item.kind == MenuItem::Kind::Predefined) {
            out.push_back(item);
        }
    }
    return out;
}

namespace {

// A handler slot is copied in and out under the lock, and called outside it.
template <class T>
void store_handler(std::mutex& mutex, T& slot, T value) {
    std::lock_guard lock(mutex);
    slot = std::move(value);
}

template <class T>
T handler_copy(std::mutex& mutex, const T& slot) {
    // The caller runs its own copy, so a handler replaced by another thread meanwhile can still
    // finish its call.
    std::lock_guard lock(mutex);
    return slot;
}

} // namespace

void CallDoor::set_authoriser(Authoriser authoriser) { store_handler(mutex_, authoriser_, std::move(authoriser)); }
void CallDoor::set_dispatcher(Dispatcher dispatcher) { store_handler(mutex_, dispatcher_, std::move(dispatcher)); }
void CallDoor::set_document_end_handler(DocumentEndHandler handler) {
    store_handler(mutex_, document_end_, std::move(handler));
}
void CallDoor::document_ended(const DocumentEnd& end) const {
    if (auto handler = handler_copy(mutex_, document_end_)) handler(end);
}
void ShellHandlers::set_run_event_handler(RunEventHandler handler) { store_handler(mutex_, run_event_, std::move(handler)); }
void ShellHandlers::set_window_event_handler(WindowEventHandler handler) { store_handler(mutex_, window_event_, std::move(handler)); }
void ShellHandlers::set_menu_event_handler(MenuEventHandler handler) { store_handler(mutex_, menu_event_, std::move(handler)); }
void ShellHandlers::set_web_content_terminated_handler(std::function<void(const std::string&)> handler) {
    store_handler(mutex_, web_content_terminated_, std::move(handler));
}
void ShellHandlers::set_menu(std::vector<MenuItem> menu) { store_handler(mutex_, menu_, std::move(menu)); }
std::vector<MenuItem> ShellHandlers::menu() const { return handler_copy(mutex_, menu_); }

// Authorisation comes before any lookup, so a refused caller is not told whether the command
// exists. Without an authoriser, only calls from the shell's own front end go through.
void CallDoor::answer_call(facility::Facilities& facilities, ipc::Call call, bool own_frontend) const {
    auto authoriser = handler_copy(mutex_, authoriser_);
    auto dispatcher = handler_copy(mutex_, dispatcher_);
    // Copied because the dispatcher takes the call by move and may still decline it. The copy also
    // keeps a CallReply behind it alive, so its destructor cannot answer before the "not found"
    // below.
    auto reply = call.reply;
    CallContext context{call.command, call.window_label, call.window_label, call.origin, own_frontend};
    if (authoriser) {
        if (auto allowed = authoriser(context); !allowed) {
            reply(ipc::Reply::error_text(allowed.error()));
            return;
        }
    } else if (!own_frontend) {
        reply(ipc::Reply::error_text("Command " + call.command + " not allowed by ACL"));
        return;
    }
    // rfind from position 0 matches at the start alone, so "plugin:x" goes to the facilities and
    // "my-plugin:x" to the dispatcher. A plugin command the facilities do not know is not passed
    // on to the dispatcher.
    if (call.command.rfind("plugin:", 0) == 0) {
        if (!facilities.answer(call)) reply(ipc::Reply::error_text("Command " + call.command + " not found"));
        return;
    }
    // Kept for the error text, as call.command may be gone after the move.
    std::string name = call.command;
    if (!dispatcher || !dispatcher(std::move(call))) reply(ipc::Reply::error_text("Command " + name + " not found"));
}

// The handler gets the caller's own event by reference, so what it writes there is seen by the
// caller.
void ShellHandlers::fire_run_event(RunEvent& event) const {
    if (auto handler = handler_copy(mutex_, run_event_)) handler(event);
}

void ShellHandlers::fire_window_event(WindowEvent::Kind kind, const std::string& label, bool focused) const {
    auto handler = handler_copy(mutex_, window_event_);
    if (!handler) return;
    // A local event: whatever the handler changes in it is discarded, unlike in close_requested.
    WindowEvent event{kind, label, focused, false};
    handler(event);
}

// Runs the handler at once and reads its verdict from the event: true means the window may close.
// Without a handler prevent_close stays false and closing goes ahead.
bool ShellHandlers::close_requested(const std::string& label) const {
    auto handler = handler_copy(mutex_, window_event_);
    WindowEvent event{WindowEvent::Kind::CloseRequested, label, false, false};
    if (handler) handler(event);
    return !event.prevent_close;
}

void ShellHandlers::web_content_terminated(const std::string& label) const {
    if (auto handler = handler_copy(mutex_, web_content_terminated_)) handler(label);
}

// False means that no activatable item has this id. True means the id is known, even if the item
// is disabled or no handler is set, so the result does not show that something ran.
bool ShellHandlers::activate_menu_item(const std::string& id, const std::function<void(const std::string&)>& predefined) const {
    std::optional<MenuItem> item;
    MenuEventHandler handler;
    {
        // Item and handler are read under one lock and so belong to the same moment. With a
        // repeated id the first in menu order wins.
        std::lock_guard lock(mutex_);
        for (auto& candidate : menu_items(menu_)) {
            if (candidate.id != id) continue;
            item = std::move(candidate);
            break;
        }
        handler = menu_event_;
    }
    if (!item) return false;
    if (!item->enabled) return true;
    // Predefined items go to the caller's function and not to the menu handler, so predefined must
    // hold a callable.
    if (item->kind == MenuItem::Kind::Predefined) predefined(id);
    else if (handler) handler(id);
    return true;
}

// Returns a script fragment that defines listen, unlisten and deliverEvent for a surrounding
// script to use. An event for a name without a listener so far is held for the first 10,000 ms, up
// to 1000 payloads per name: push returns the new length, so the 1001st drops the oldest. Held
// payloads go to the first listener of that name alone.
std::string_view page_listeners_script() {
    // Listeners for '*' get each event at once, also one that is being held, and nothing is
    // replayed to them. A name stays in heard after its last listener has gone, so its later
    // events are not held again. An exception in one callback is logged and does not stop the
    // others.
    return R"JS(
  var listeners = {}, listenerId = 1;
  // A page's scripts register their listeners some time after its document starts, and what was
  // sent to its window meanwhile (a window opened to show it) reaches the page first: for a
  // while, what comes for a name nobody has listened to yet waits for that name's first listener.
  var holdEnds = Date.now() + 10000, held = {}, heard = {};
  setTimeout(function () { held = {}; }, 10000);
  function holding() { return Date.now() < holdEnds; }
  function call(entry, event, payload) {
    try { entry.cb({ event: event, payload: payload, id: entry.id }); }
    catch (e) { console.error(e); }
  }
  function unlisten(event, id) {
    listeners[event] = (listeners[event] || []).filter(function (e) { return e.id !== id; });
  }
  function listen(event, cb) {
    var entry = { id: listenerId++, cb: cb };
    (listeners[event] = listeners[event] || []).push(entry);
    heard[event] = true;
    var waiting = held[event];
    delete held[event];
    // After the caller has its unlisten function, and before anything sent later.
    if (waiting && holding()) Promise.resolve().then(function () {
      waiting.forEach(function (payload) { call(entry, event, payload); });
    });
    return Promise.resolve(function () { unlisten(event, entry.id); });
  }
  function deliverEvent(event, payload) {
    if (event !== '*' && !heard[event] && holding()) {
      var kept = held[event] = held[event] || [];
      if (kept.push(payload) > 1000) kept.shift();
    }
    var targets = (listeners[event] || []).concat(event === '*' ? [] : listeners['*'] || []);
    targets.forEach(function (entry) { call(entry, event, payload); });
  }
)JS";
}

} // namespace pm::shell
