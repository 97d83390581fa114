/*
 * Answers the "plugin:..." calls of pages by looking the name up in a fixed table of operations.
 * answer_plugin_call strips the prefix, checks that the plugin behind the entry is registered,
 * wraps the call in a Request and runs the operation. An operation reads its arguments through the
 * Request, asks the shell's service and returns the reply, or returns none and replies later
 * through a copy of the call's reply function. Names that are not in the table, or whose plugin is
 * not registered, are left unanswered for the caller to deal with.
 */
#include "shell/plugin_calls.hpp"

#include "ipc/shell_commands.hpp"
#include "pm/json.hpp"
#include "runtime/runtime.hpp"
#include "shell/update_service.hpp"

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace pm::shell {

namespace fs = std::filesystem;
using pm::Json;
using pm::OrderedJson;

namespace {

// What an operation gets to work with. It holds only references, valid while answer_plugin_call is
// running, so an operation that answers later must copy or move out what it needs.
struct Request {
    PluginHost& host;
    Shell& shell;
    const ipc::Call& call;
    const Json& args;

    // A string argument, or none when absent or not a string.
    std::optional<std::string> text(const char* key) const {
        auto it = args.find(key);
        if (it == args.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    }
    // Anything but a JSON true counts as false: an absent key, the number 1 and the text "true"
    // alike.
    bool flag(const char* key) const {
        auto it = args.find(key);
        return it != args.end() && it->is_boolean() && it->get<bool>();
    }
    // The window an operation is about: "label" when given, else the caller's.
    std::string label() const { return text("label").value_or(call.window_label); }
};

using Answer = ipc::Reply;
// None: the operation answers the call itself, later.
using Operation = std::function<std::optional<Answer>(const Request&)>;

Answer value(OrderedJson v) { return ipc::Reply::ok(std::move(v)); }
// A null result still settles the call. That differs from an operation returning std::nullopt,
// after which nothing is sent until the operation replies itself.
Answer null_value() { return ipc::Reply::ok(nullptr); }
Answer failure(std::string text) { return ipc::Reply::error_text(std::move(text)); }
// For operations that have nothing to report but success: success becomes a null result, failure
// its error text.
Answer from(const Result<void>& r) { return r ? null_value() : failure(r.error()); }

// Also the answer when the key is there but holds something other than a string, because
// Request::text gives none for both.
Answer missing(const char* key) { return failure(std::string("missing required key ") + key); }

// The scope check of the file-system operations: links resolved, existing paths canonical.
Result<fs::path> scoped_path(const Request& r) {
    // weakly_canonical also works for a path that does not exist yet: the existing leading part is
    // resolved and the rest appended. That lets fs|exists ask about an absent file.
    auto raw = r.text("path");
    if (!raw) return error("missing required key path");
    fs::path path(*raw);
    std::error_code ec;
    auto canonical = fs::weakly_canonical(path, ec);
    if (!ec) path = canonical;
    // The message quotes the path as the page wrote it, not the resolved one, so it does not tell
    // where a link leads.
    if (!r.shell.file_system().is_allowed(path)) return error("forbidden path: " + *raw);
    // Callers must open this resolved path, the one the scope was asked about, and not the text in
    // the arguments.
    return path;
}

// Binary mode keeps the bytes as they are. An empty file gives an empty string, not an error:
// inserting nothing sets the fail bit of `out`, but str() still returns what was collected.
Result<std::string> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return error("failed to open file at path: " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Two names change on the way to the page: notes becomes "body" and current_version becomes
// "currentVersion".
OrderedJson update_json(const UpdateInfo& info) {
    return OrderedJson{{"version", info.version}, {"currentVersion", info.current_version}, {"body", info.notes}, {"date", info.date}};
}

// Shared by the open and save dialogs. Absent keys leave an empty title, no default path and false
// flags.
FileDialog file_dialog(const Request& r) {
    FileDialog dialog;
    dialog.title = r.text("title").value_or("");
    if (auto p = r.text("defaultPath")) dialog.default_path = fs::path(*p);
    dialog.directory = r.flag("directory");
    dialog.multiple = r.flag("multiple");
    dialog.recursive = r.flag("recursive");
    return dialog;
}

// The feed is asked from the runtime: the main thread never waits on the network.
std::optional<Answer> check_for_update(const Request& r) {
    UpdaterOptions options;
    options.target = std::string(ipc::build_platform());
    auto session = r.shell.updater().build(options);
    // A session that cannot be built is answered at once; only the check itself is left to the
    // coroutine.
    if (!session) return failure(session.error());
    // The lambda captures nothing and takes the session and the reply as parameters, because
    // parameters are kept in the coroutine's frame while captures would go with the temporary
    // lambda. `r` must not be used inside: it refers to a Request that is gone once the operation
    // has returned.
    runtime::spawn([](std::unique_ptr<UpdateSession> session, ipc::ReplyFn reply) -> runtime::awaitable<void> {
        // The result has two layers: an error becomes a failure, success without an update becomes
        // null, and success with one becomes its description.
        auto update = co_await session->check();
        reply(!update ? failure(update.error()) : *update ? value(update_json(**update)) : null_value());
    }(std::move(*session), r.call.reply), "updater-check");
    // Tells answer_plugin_call to send nothing now; the coroutine replies when the check is done.
    return std::nullopt;
}

// One row of the table: the plugin that must be registered for the operation to be offered, and
// the code that runs it.
struct Entry {
    std::optional<PluginKind> kind;  // none: a core facility, always present
    Operation run;
};

// Built once, on the first call, and unchanged afterwards. The transparent comparator std::less<>
// lets find take a string_view without building a string. The lambdas keep no state of their own;
// what they need comes with the Request.
const std::map<std::string, Entry, std::less<>>& operations() {
    static const std::map<std::string, Entry, std::less<>> table = {
        // Windows and events: core facilities.
        {"window|show", {std::nullopt, [](const Request& r) { return from(r.shell.show_window(r.label())); }}},
        {"window|hide", {std::nullopt, [](const Request& r) { return from(r.shell.hide_window(r.label())); }}},
        {"window|close", {std::nullopt, [](const Request& r) { return from(r.shell.close_window(r.label())); }}},
        {"window|set_focus", {std::nullopt, [](const Request& r) { return from(r.shell.focus_window(r.label())); }}},
        {"window|unminimize", {std::nullopt, [](const Request& r) { return from(r.shell.unminimize_window(r.label())); }}},
        {"window|is_visible", {std::nullopt, [](const Request& r) {
             // A failed state query is passed on as an error, so the page can tell it from a
             // window that is merely hidden.
             auto state = r.shell.window_state(r.label());
             return state ? value(state->visible) : failure(state.error());
         }}},
        {"window|is_focused", {std::nullopt, [](const Request& r) {
             auto state = r.shell.window_state(r.label());
             return state ? value(state->focused) : failure(state.error());
         }}},
        {"window|inner_size", {std::nullopt, [](const Request& r) {
             auto state = r.shell.window_state(r.label());
             if (!state) return failure(state.error());
             return value(OrderedJson{{"width", state->inner_size.width}, {"height", state->inner_size.height}});
         }}},
        {"window|outer_position", {std::nullopt, [](const Request& r) {
             auto state = r.shell.window_state(r.label());
             if (!state) return failure(state.error());
             return value(OrderedJson{{"x", state->outer_position.x}, {"y", state->outer_position.y}});
         }}},
        {"window|title", {std::nullopt, [](const Request& r) {
             auto state = r.shell.window_state(r.label());
             return state ? value(state->title) : failure(state.error());
         }}},
        {"event|emit", {std::nullopt, [](const Request& r) {
             auto event = r.text("event");
             if (!event) return missing("event");
             auto payload = r.args.find("payload");
             // The payload is copied into shared storage because the arguments belong to the call
             // and may be gone while the event is still held. An absent payload is sent as null.
             // The sender is the call's own window, not label(), so a "label" argument cannot
             // change who the event comes from.
             r.host.deliver_page_event(PageEvent{*event, std::make_shared<const Json>(payload == r.args.end() ? Json() : *payload),
                                                 r.call.window_label});
             return null_value();
         }}},
        // The bridge keeps page listeners itself; these only acknowledge.
        {"event|listen", {std::nullopt, [](const Request&) { return value(0); }}},
        {"event|unlisten", {std::nullopt, [](const Request&) { return null_value(); }}},

        {"fs|exists", {PluginKind::FileSystem, [](const Request& r) {
             // A path outside the scope is an error, not false, so the page can tell "not allowed"
             // from "not there".
             auto path = scoped_path(r);
             if (!path) return failure(path.error());
             std::error_code ec;
             // With the error_code a failed lookup gives false instead of throwing.
             return value(fs::exists(*path, ec));
         }}},
        {"fs|read_text_file", {PluginKind::FileSystem, [](const Request& r) {
             auto path = scoped_path(r);
             if (!path) return failure(path.error());
             auto text = read_whole(*path);
             return text ? value(*text) : failure(text.error());
         }}},
        {"fs|read_file", {PluginKind::FileSystem, [](const Request& r) {
             auto path = scoped_path(r);
             if (!path) return failure(path.error());
             auto bytes = read_whole(*path);
             // The contents go back as raw bytes and are moved, not copied; read_text_file returns
             // them as a JSON string instead.
             return bytes ? ipc::Reply::raw(std::move(*bytes)) : failure(bytes.error());
         }}},

        {"dialog|message", {PluginKind::Dialog, [](const Request& r) {
             MessageDialog dialog;
             dialog.title = r.text("title").value_or("");
             dialog.message = r.text("message").value_or("");
             auto kind = r.text("kind").value_or("info");
             // An absent or unknown kind is shown as Info; it does not fail the call.
             dialog.kind = kind == "warning" ? MessageDialog::Kind::Warning
                           : kind == "error" ? MessageDialog::Kind::Error
                                             : MessageDialog::Kind::Info;
             auto answer = r.shell.dialogs().message(dialog);
             return answer ? value(*answer) : failure(answer.error());
         }}},
        {"dialog|open", {PluginKind::Dialog, [](const Request& r) {
             auto dialog = file_dialog(r);
             auto picked = r.shell.dialogs().open(dialog);
             if (!picked) return failure(picked.error());
             // Nothing picked is a null result, not an error. The early return also guarantees
             // that front() below has an element.
             if (picked->empty()) return null_value();
             // A picked path becomes reachable for the file-system operations.
             for (const auto& p : *picked) r.shell.file_system().allow(p, dialog.directory && dialog.recursive);
             // The shape follows the request, not the number of paths: one picked file "/a/b" is
             // answered as "/a/b", but as ["/a/b"] when "multiple" was set.
             if (!dialog.multiple) return value(picked->front().string());
             OrderedJson list = OrderedJson::array();
             for (const auto& p : *picked) list.push_back(p.string());
             return value(std::move(list));
         }}},
        {"dialog|save", {PluginKind::Dialog, [](const Request& r) {
             auto picked = r.shell.dialogs().save(file_dialog(r));
             if (!picked) return failure(picked.error());
             // Two layers again: the Result says whether the dialog worked, the optional inside it
             // whether a path was chosen.
             if (!*picked) return null_value();
             // Added to the scope before the reply goes out, so the page's next call can already
             // name the path.
             r.shell.file_system().allow(**picked, false);
             return value((*picked)->string());
         }}},

        {"shell|open", {PluginKind::ShellOpen, [](const Request& r) {
             auto target = r.text("path");
             if (!target) return missing("path");
             // Must come before the opener is asked, since the target is text chosen by the page.
             if (!open_target_allowed(*target)) return failure("open target not allowed: " + *target);
             return from(r.shell.opener().open(*target));
         }}},

        {"updater|check", {PluginKind::Updater, check_for_update}},

        {"process|restart", {PluginKind::Process, [](const Request& r) {
             r.shell.process().restart();
             // Reached only if restart() returns.
             return null_value();
         }}},

        {"notification|is_permission_granted", {PluginKind::Notification, [](const Request& r) {
             return value(r.shell.notifications().permission_granted());
         }}},

        {"autostart|enable", {PluginKind::Autostart, [](const Request& r) { return from(r.shell.autostart().enable()); }}},
        {"autostart|disable", {PluginKind::Autostart, [](const Request& r) { return from(r.shell.autostart().disable()); }}},
        {"autostart|is_enabled", {PluginKind::Autostart, [](const Request& r) {
             auto enabled = r.shell.autostart().is_enabled();
             return enabled ? value(*enabled) : failure(enabled.error());
         }}},

        {"global-shortcut|register", {PluginKind::GlobalShortcut, [](const Request& r) {
             auto shortcut = r.text("shortcut");
             if (!shortcut) return missing("shortcut");
             // The text is parsed first, so a malformed shortcut is refused before the registry is
             // asked. Unregistering and querying parse the same way and name a shortcut by its
             // parsed value, not by its spelling.
             auto parsed = parse_shortcut(*shortcut);
             if (!parsed) return failure(parsed.error());
             return from(r.shell.global_shortcuts().register_shortcut(*parsed));
         }}},
        {"global-shortcut|unregister", {PluginKind::GlobalShortcut, [](const Request& r) {
             auto shortcut = r.text("shortcut");
             if (!shortcut) return missing("shortcut");
             auto parsed = parse_shortcut(*shortcut);
             if (!parsed) return failure(parsed.error());
             return from(r.shell.global_shortcuts().unregister_shortcut(*parsed));
         }}},
        {"global-shortcut|is_registered", {PluginKind::GlobalShortcut, [](const Request& r) {
             auto shortcut = r.text("shortcut");
             if (!shortcut) return missing("shortcut");
             auto parsed = parse_shortcut(*shortcut);
             // A text that does not parse is an error here, not "not registered".
             if (!parsed) return failure(parsed.error());
             return value(r.shell.global_shortcuts().is_registered(*parsed));
         }}},
    };
    return table;
}

} // namespace

bool open_target_allowed(const std::string& target) {
    static const std::regex rule(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
    return std::regex_search(target, rule);
}

// True means the call was taken, even if the answer is an error or comes later. False means the
// reply function was not used, so the caller can still answer the call or pass it on.
bool answer_plugin_call(PluginHost& host, ipc::Call& call) {
    constexpr std::string_view prefix = "plugin:";
    // A view into call.command, so nothing is copied. "plugin:fs|exists" loses its 7 leading
    // characters and is looked up as "fs|exists"; a command shorter than the prefix fails the
    // comparison, as substr stops at its end.
    std::string_view name(call.command);
    if (name.substr(0, prefix.size()) != prefix) return false;
    name.remove_prefix(prefix.size());
    const auto& table = operations();
    auto it = table.find(name);
    if (it == table.end()) return false;
    // A plugin that is not registered looks just like an unknown name to the caller. Core
    // operations have no kind and skip this test.
    if (it->second.kind && !host.plugin_registered(*it->second.kind)) return false;
    // Absent arguments, or ones that are not an object, are replaced by an empty object, so
    // operations can look keys up without checking. It is static because the Request keeps a
    // reference to it.
    static const Json empty = Json::object();
    const Json& args = call.args && call.args->is_object() ? *call.args : empty;
    Request request{host, host.host_shell(), call, args};
    // The one place where an immediate answer is sent. Operations that return an answer must not
    // call reply themselves, or the call would be answered twice.
    if (auto answer = it->second.run(request)) call.reply(std::move(*answer));
    return true;
}

} // namespace pm::shell
