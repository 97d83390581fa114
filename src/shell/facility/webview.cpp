// The web-view facility: every window's own view and the panes laid over them, and developer
// tools.
#include "shell/facility/facility.hpp"

#include "pm/json.hpp"
#include "shell/facility/natives.hpp"

namespace pm::shell::facility {

namespace {

// The view named by "label", the caller's own when none is given.
Result<WebviewEntry> named_webview(const Request& r) {
    auto label = r.label();
    for (auto& entry : r.host.natives().webviews())
        if (entry.label == label) return entry;
    return error("webview not found: " + label);
}

} // namespace

void register_webview_facility(Registrar& r) {
    r.add("webview|get_all_webviews", [](const Request& req) -> std::optional<Answer> {
        OrderedJson list = OrderedJson::array();
        for (auto& entry : req.host.natives().webviews())
            list.push_back(OrderedJson{{"label", entry.label}, {"windowLabel", entry.window_label}});
        return value(std::move(list));
    });
    r.add("webview|webview_position", [](const Request& req) -> std::optional<Answer> {
        auto entry = named_webview(req);
        if (!entry) return failure(entry.error());
        return value(OrderedJson{{"x", entry->position.x}, {"y", entry->position.y}});
    });
    r.add("webview|webview_size", [](const Request& req) -> std::optional<Answer> {
        auto entry = named_webview(req);
        if (!entry) return failure(entry.error());
        return value(OrderedJson{{"width", entry->size.width}, {"height", entry->size.height}});
    });
    r.add("webview|internal_toggle_devtools", [](const Request& req) -> std::optional<Answer> {
        return from(req.host.natives().toggle_devtools(req.label()));
    });
}

} // namespace pm::shell::facility
