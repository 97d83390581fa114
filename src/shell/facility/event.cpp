// The event facility. Listeners live in the page's bridge, so listen and unlisten only
// acknowledge; emit reaches every listener, the program's and every page's, emit_to the pages of
// one window (or every listener, for the target Any).
#include "shell/facility/facility.hpp"

#include "pm/json.hpp"
#include "shell/desktop_facility.hpp"

namespace pm::shell::facility {

namespace {

// Whom emit_to sends to: every listener, or the web views of one label.
struct Target {
    bool any = false;
    std::string label;
};

// "target" is a label, or an object: {"kind": "Any"}, or a kind that names a window or a web view
// with its "label" ("Window", "Webview", "WebviewWindow", "AnyLabel"). A window's own web view has
// the window's label, so each names the same pages.
Result<Target> target_of(const Request& r) {
    auto* target = r.find("target");
    if (!target || target->is_null()) return error("missing required key target");
    if (target->is_string()) return Target{false, target->get<std::string>()};
    if (target->is_object()) {
        auto kind = target->find("kind");
        const std::string named = kind != target->end() && kind->is_string() ? kind->get<std::string>() : "";
        if (named == "Any") return Target{true, {}};
        auto label = target->find("label");
        const bool labelled = named.empty() || named == "Window" || named == "Webview" || named == "WebviewWindow" ||
                              named == "AnyLabel";
        if (labelled && label != target->end() && label->is_string()) return Target{false, label->get<std::string>()};
    }
    return error(invalid_argument("target", "Any, or a window or web view label"));
}

PageEvent page_event(const Request& req, std::string event) {
    auto* payload = req.find("payload");
    return PageEvent{std::move(event), std::make_shared<const Json>(payload ? *payload : Json()), req.call.window_label};
}

} // namespace

void register_event_facility(Registrar& r) {
    r.add("event|emit", [](const Request& req) -> std::optional<Answer> {
        auto event = req.text("event");
        if (!event) return missing("event");
        return from(req.host.deliver_page_event(page_event(req, std::move(*event))));
    });
    r.add("event|emit_to", [](const Request& req) -> std::optional<Answer> {
        auto event = req.required_text("event");
        if (!event) return failure(event.error());
        auto target = target_of(req);
        if (!target) return failure(target.error());
        if (target->any) return from(req.host.deliver_page_event(page_event(req, std::move(*event))));
        const auto& label = target->label;
        auto* payload = req.find("payload");
        if (req.shell.windows().has_window(label))
            return from(req.shell.page_events().emit_to(label, *event, payload ? OrderedJson(*payload) : OrderedJson()));
        // A browser pane has no bridge: nothing in it listens.
        if (req.shell.webviews().has_webview(label)) return from(check_event_name(*event));
        return failure("window not found: " + label);
    });
    r.add("event|listen", [](const Request&) -> std::optional<Answer> { return value(0); });
    r.add("event|unlisten", [](const Request&) -> std::optional<Answer> { return null_value(); });
}

} // namespace pm::shell::facility
