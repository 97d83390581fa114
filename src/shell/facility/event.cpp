// The event facility. Listeners live in the page's bridge, so listen and unlisten only
// acknowledge; emit reaches the backend's listeners, emit_to one window's pages.
#include "shell/facility/facility.hpp"

#include "pm/json.hpp"

namespace pm::shell::facility {

namespace {

// "target" names a window: its label, or an object with one ({"kind": "Window", "label": ...}).
Result<std::string> target_label(const Request& r) {
    auto* target = r.find("target");
    if (!target || target->is_null()) return error("missing required key target");
    if (target->is_string()) return target->get<std::string>();
    if (target->is_object()) {
        auto label = target->find("label");
        if (label != target->end() && label->is_string()) return label->get<std::string>();
    }
    return error(invalid_argument("target", "a window label"));
}

} // namespace

void register_event_facility(Registrar& r) {
    r.add("event|emit", [](const Request& req) -> std::optional<Answer> {
        auto event = req.text("event");
        if (!event) return missing("event");
        auto* payload = req.find("payload");
        req.host.deliver_page_event(
            PageEvent{*event, std::make_shared<const Json>(payload ? *payload : Json()), req.call.window_label});
        return null_value();
    });
    r.add("event|emit_to", [](const Request& req) -> std::optional<Answer> {
        auto event = req.required_text("event");
        if (!event) return failure(event.error());
        auto label = target_label(req);
        if (!label) return failure(label.error());
        if (!req.shell.has_window(*label)) return failure("window not found: " + *label);
        auto* payload = req.find("payload");
        return from(req.shell.emit_to(*label, *event, payload ? OrderedJson(*payload) : OrderedJson()));
    });
    r.add("event|listen", [](const Request&) -> std::optional<Answer> { return value(0); });
    r.add("event|unlisten", [](const Request&) -> std::optional<Answer> { return null_value(); });
}

} // namespace pm::shell::facility
