// The window facility: queries of any window, changes of the full group's windows.
#include "shell/facility/facility.hpp"

#include "pm/json.hpp"

namespace pm::shell::facility {

namespace {

// An answer read from the window's state.
template <class F>
Operation state_query(F read) {
    return [read](const Request& r) -> std::optional<Answer> {
        auto state = r.shell.window_state(r.label());
        if (!state) return failure(state.error());
        return value(read(*state));
    };
}

OrderedJson size_json(Size s) { return OrderedJson{{"width", s.width}, {"height", s.height}}; }
OrderedJson position_json(Position p) { return OrderedJson{{"x", p.x}, {"y", p.y}}; }

} // namespace

void register_window_facility(Registrar& r) {
    r.add("window|is_visible", state_query([](const WindowState& s) { return OrderedJson(s.visible); }));
    r.add("window|is_focused", state_query([](const WindowState& s) { return OrderedJson(s.focused); }));
    r.add("window|inner_size", state_query([](const WindowState& s) { return size_json(s.inner_size); }));
    r.add("window|outer_position", state_query([](const WindowState& s) { return position_json(s.outer_position); }));
    r.add("window|title", state_query([](const WindowState& s) { return OrderedJson(s.title); }));

    r.add("window|show", [](const Request& req) -> std::optional<Answer> { return from(req.shell.show_window(req.label())); });
    r.add("window|hide", [](const Request& req) -> std::optional<Answer> { return from(req.shell.hide_window(req.label())); });
    r.add("window|close", [](const Request& req) -> std::optional<Answer> { return from(req.shell.close_window(req.label())); });
    r.add("window|set_focus",
          [](const Request& req) -> std::optional<Answer> { return from(req.shell.focus_window(req.label())); });
    r.add("window|unminimize",
          [](const Request& req) -> std::optional<Answer> { return from(req.shell.unminimize_window(req.label())); });
}

} // namespace pm::shell::facility
