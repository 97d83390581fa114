// shell/facility/facility.hpp: the window shell's facility operations, the pages'
// "plugin:<facility>|<operation>" calls, written once for every shell. Each facility registers its
// operations from a file of its own (shell/facility/<facility>.cpp) into one table; an operation
// reads its arguments through Request, answers through the helpers below and reaches the shell
// that received the call through Host. The permission check has run before a call gets here.
#pragma once
#include "ipc/call.hpp"
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include "shell/facility/resources.hpp"
#include "shell/shell.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pm::shell::facility {

class Natives;
class Facilities;

// What the layer needs of the shell that received a call.
class Host {
public:
    virtual ~Host() = default;
    virtual Shell& host_shell() = 0;
    virtual bool plugin_registered(PluginKind kind) const = 0;
    // A page event sent through "plugin:event|emit", delivered like {"emit": ...}: to every
    // page's listeners and the program's (deliver_page_emit). Main thread.
    virtual Result<void> deliver_page_event(PageEvent event) = 0;
    // An event to one page only; nothing when it has gone. From any thread.
    virtual void emit_to_page(PageId page, const std::string& event, const nlohmann::ordered_json& payload) = 0;
    virtual Natives& natives() = 0;
};

// Sends events to one page from any thread, for as long as the shell lives (then nothing).
class PageEmitter {
public:
    struct Link;
    PageEmitter(std::shared_ptr<Link> link, PageId page) : link_(std::move(link)), page_(page) {}
    PageId page() const { return page_; }
    void emit(const std::string& event, const nlohmann::ordered_json& payload) const;

private:
    std::shared_ptr<Link> link_;
    PageId page_;
};

// One call as an operation sees it.
struct Request {
    Host& host;
    Shell& shell;
    Facilities& layer;
    const ipc::Call& call;
    const nlohmann::json& args;  // the arguments object; empty when none or a raw body was sent
    Resources& resources;

    PageId page() const { return call.page; }
    const nlohmann::json* find(const char* key) const;  // null when absent
    // A string argument, or none when absent or not a string.
    std::optional<std::string> text(const char* key) const;
    Result<std::string> required_text(const char* key) const;
    bool flag(const char* key) const;                    // true only for a present true
    Result<std::optional<bool>> boolean(const char* key) const;  // none when absent or null
    Result<bool> required_boolean(const char* key) const;
    Result<double> number(const char* key) const;
    Result<std::int64_t> integer(const char* key) const;
    // The window an operation is about: "label" when given, else the caller's.
    std::string label() const;
    // A handle argument ("rid" unless named) of one type; `what` names the type in errors.
    Result<ResourceId> rid(const char* key = "rid") const;
    template <class T>
    Result<std::shared_ptr<T>> resource(const char* what, const char* key = "rid") const {
        auto id = PM_TRY(rid(key));
        return resources.template get_as<T>(page(), id, what);
    }
    PageEmitter emitter() const;
};

using Answer = ipc::Reply;
// None: the operation answers the call itself, later.
using Operation = std::function<std::optional<Answer>(const Request&)>;

Answer value(nlohmann::ordered_json v);
Answer null_value();
Answer failure(std::string text);
Answer from(const Result<void>& r);
Answer missing(const char* key);
// "invalid value for key <key>: expected <what>"
std::string invalid_argument(const char* key, std::string_view what);

// What a facility's file is handed to put its operations into the table.
class Registrar {
public:
    virtual ~Registrar() = default;
    // An operation of a core facility, which always answers.
    virtual void add(std::string_view operation, Operation run) = 0;
    // An operation of an add-on facility, which answers once the application registered it.
    virtual void add(std::string_view operation, PluginKind kind, Operation run) = 0;
    // Runs on the main thread when a page ends (closed, reloaded, navigated away), after its handles
    // were released.
    virtual void on_page_closed(std::function<void(PageId)> hook) = 0;
    // Runs once when the shell stops, while its native objects still exist.
    virtual void on_shutdown(std::function<void()> hook) = 0;
    // Runs on the main thread after a page changed a menu or an item (Facilities::menus_changed).
    virtual void on_menus_changed(std::function<void()> hook) = 0;
    virtual Facilities& layer() = 0;
};

// The shell facility's rule for what it opens: mailto:, tel:, or an http(s) address.
bool open_target_allowed(const std::string& target);

} // namespace pm::shell::facility

