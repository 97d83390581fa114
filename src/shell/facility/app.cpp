// The application-information facility: the identity the application told the shell, and
// listeners for application-level events, of which this platform sends none.
#include "shell/facility/facilities.hpp"

#include "pm/json.hpp"

namespace pm::shell::facility {

void register_app_facility(Registrar& r) {
    r.add("app|name", [](const Request& req) -> std::optional<Answer> { return value(req.layer.identity().name); });
    r.add("app|version", [](const Request& req) -> std::optional<Answer> { return value(req.layer.identity().version); });
    r.add("app|identifier",
          [](const Request& req) -> std::optional<Answer> { return value(req.layer.identity().identifier); });
    // The shell is the program's own and is versioned with it.
    r.add("app|shell_version", [](const Request& req) -> std::optional<Answer> { return value(req.layer.identity().version); });
    // Linux packages have no bundle kind the program could tell apart.
    r.add("app|bundle_type", [](const Request&) -> std::optional<Answer> { return null_value(); });
    r.add("app|supports_multiple_windows", [](const Request&) -> std::optional<Answer> { return value(true); });

    // Application-level events (reopen, activation by the dock) have no source here: a listener
    // is accepted and never called.
    for (auto op : {"app|register_listener", "app|remove_listener"}) {
        r.add(op, [](const Request& req) -> std::optional<Answer> {
            auto event = req.required_text("event");
            return event ? null_value() : failure(event.error());
        });
    }
}

} // namespace pm::shell::facility
