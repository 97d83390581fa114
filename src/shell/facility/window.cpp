// The window facility: queries of any window (its state, the traits only the toolkit knows, the
// monitors and the pointer), and changes of the full group's windows.
#include "shell/facility/facility.hpp"

#include "pm/json.hpp"
#include "shell/desktop_facility.hpp"
#include "shell/facility/natives.hpp"

namespace pm::shell::facility {

namespace {

OrderedJson size_json(Size s) { return OrderedJson{{"width", s.width}, {"height", s.height}}; }
OrderedJson position_json(Position p) { return OrderedJson{{"x", p.x}, {"y", p.y}}; }

// An answer read from the window's state.
template <class F>
Operation state_query(F read) {
    // The reader is captured by value because the returned operation lives on after this call,
    // while the lambdas handed in by register_window_facility are temporaries. A failed lookup is
    // answered with its own error and the reader does not run.
    return [read](const Request& r) -> std::optional<Answer> {
        auto state = r.shell.windows().window_state(r.label());
        if (!state) return failure(state.error());
        return value(read(*state));
    };
}

// The twin of state_query over the traits, which come from the host's natives and not from the
// shell's windows.
template <class F>
Operation trait_query(F read) {
    return [read](const Request& r) -> std::optional<Answer> {
        auto traits = r.host.natives().window_traits(r.label());
        if (!traits) return failure(traits.error());
        return value(read(*traits));
    };
}

// A monitor without a name keeps the key, with null, so the object has the same five keys for any
// monitor.
OrderedJson monitor_json(const Monitor& m) {
    return OrderedJson{
        {"name", m.name ? OrderedJson(*m.name) : OrderedJson()},
        {"size", {{"width", m.width}, {"height", m.height}}},
        {"position", {{"x", m.x}, {"y", m.y}}},
        {"workArea", {{"position", {{"x", m.work_x}, {"y", m.work_y}}}, {"size", {{"width", m.work_width}, {"height", m.work_height}}}}},
        {"scaleFactor", m.scale},
    };
}

// The left and top edges belong to the monitor, the right and bottom do not, so neighbours do not
// both claim a shared edge: with 1920-wide monitors at x 0 and 1920, the point x 1920 is on the
// second alone.
bool monitor_holds(const Monitor& m, double x, double y) {
    return x >= m.x && y >= m.y && x < double(m.x) + m.width && y < double(m.y) + m.height;
}

// The monitor holding a physical point, as JSON; null when none does.
Answer monitor_at(const Request& r, double x, double y) {
    auto monitors = r.shell.desktop().monitors();
    if (!monitors) return failure(monitors.error());
    // The first match wins, so where frames overlap, as with mirrored screens, the earlier monitor
    // in the list is the answer.
    for (const auto& m : *monitors)
        if (monitor_holds(m, x, y)) return value(monitor_json(m));
    // A point off all monitors is a successful answer of null; failure is kept for a monitor list
    // that cannot be read.
    return null_value();
}

// The physical position of the pointer: logical points scaled by the monitor they lie on.
Answer cursor_position(const Request& r) {
    auto pointer = r.shell.desktop().pointer();
    if (!pointer) return failure("the pointer position is not known");
    // The first monitor whose frame in points holds it, as the desktop facilities count.
    double scale = 1.0;
    // A monitor list that cannot be read is no error here: the scale stays 1 and the point is
    // answered unscaled, as it is when no monitor holds it.
    if (auto monitors = r.shell.desktop().monitors()) {
        for (const auto& m : *monitors) {
            // The frames are physical and the pointer logical, so the point is scaled by each
            // candidate before the test. At scale 2 the pointer (700, 400) becomes (1400, 800),
            // which a monitor of 2880 by 1800 at the origin holds, and (1400, 800) is answered. A
            // scale of zero is passed over, since it would turn any point into (0, 0).
            if (m.scale > 0 && monitor_holds(m, pointer->x * m.scale, pointer->y * m.scale)) {
                scale = m.scale;
                break;
            }
        }
    }
    return value(position_json({pointer->x * scale, pointer->y * scale}));
}

// Packs the colour with red in the highest byte and alpha in the lowest. [255, 128, 0] grows as
// 0xFF, 0xFF80, 0xFF8000 and ends as 0xFF8000FF, the missing alpha counting as 255.
Result<std::uint32_t> colour_argument(const Request& r) {
    auto* v = r.find("color");
    if (!v || v->is_null()) return error("missing required key color");
    if (!v->is_array() || (v->size() != 3 && v->size() != 4))
        return error(invalid_argument("color", "[r, g, b] or [r, g, b, a] of 0 to 255"));
    std::uint32_t rgba = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        std::uint64_t channel = 255;
        if (i < v->size()) {
            const auto& c = (*v)[i];
            // The type is tested before the range: -1 and 12.5 fail as not unsigned, 256 as too
            // large. One bad channel refuses the whole colour.
            if (!c.is_number_unsigned() || c.get<std::uint64_t>() > 255)
                return error(invalid_argument("color", "[r, g, b] or [r, g, b, a] of 0 to 255"));
            channel = c.get<std::uint64_t>();
        }
        rgba = rgba << 8 | static_cast<std::uint32_t>(channel);
    }
    return rgba;
}

// Needs both lookups, as resizable is in the state while maximizable and maximized are in the
// traits; either one failing ends the call before the window is touched.
Answer toggle_maximize(const Request& r) {
    auto label = r.label();
    auto state = r.shell.windows().window_state(label);
    if (!state) return failure(state.error());
    auto traits = r.host.natives().window_traits(label);
    if (!traits) return failure(traits.error());
    // As a title bar's double click: nothing for a window that cannot grow.
    if (!state->resizable || !traits->maximizable) return null_value();
    auto& natives = r.host.natives();
    return from(traits->maximized ? natives.unmaximize_window(label) : natives.maximize_window(label));
}

// Both the request and the label are passed on, so a change can go to the shell's windows or to
// the host's natives; from turns its result into the answer.
template <class F>
Operation change(F fn) {
    return [fn](const Request& r) -> std::optional<Answer> { return from(fn(r, r.label())); };
}

} // namespace

void register_window_facility(Registrar& r) {
    r.add("window|get_all_windows", [](const Request& req) -> std::optional<Answer> {
        // An explicit array, since a default OrderedJson is null: with no windows the page gets []
        // and not null.
        OrderedJson list = OrderedJson::array();
        for (auto& label : req.shell.windows().window_labels()) list.push_back(label);
        return value(std::move(list));
    });
    r.add("window|scale_factor", state_query([](const WindowState& s) { return OrderedJson(s.scale_factor); }));
    r.add("window|inner_position", state_query([](const WindowState& s) { return position_json(s.inner_position); }));
    r.add("window|outer_position", state_query([](const WindowState& s) { return position_json(s.outer_position); }));
    r.add("window|inner_size", state_query([](const WindowState& s) { return size_json(s.inner_size); }));
    r.add("window|outer_size", state_query([](const WindowState& s) { return size_json(s.outer_size); }));
    r.add("window|title", state_query([](const WindowState& s) { return OrderedJson(s.title); }));
    r.add("window|is_minimized", state_query([](const WindowState& s) { return OrderedJson(s.minimized); }));
    r.add("window|is_focused", state_query([](const WindowState& s) { return OrderedJson(s.focused); }));
    r.add("window|is_decorated", state_query([](const WindowState& s) { return OrderedJson(s.decorations); }));
    r.add("window|is_resizable", state_query([](const WindowState& s) { return OrderedJson(s.resizable); }));
    r.add("window|is_visible", state_query([](const WindowState& s) { return OrderedJson(s.visible); }));

    r.add("window|theme", trait_query([](const WindowTraits& t) { return OrderedJson(t.theme); }));
    r.add("window|is_fullscreen", trait_query([](const WindowTraits& t) { return OrderedJson(t.fullscreen); }));
    r.add("window|is_maximized", trait_query([](const WindowTraits& t) { return OrderedJson(t.maximized); }));
    r.add("window|is_maximizable", trait_query([](const WindowTraits& t) { return OrderedJson(t.maximizable); }));
    r.add("window|is_minimizable", trait_query([](const WindowTraits& t) { return OrderedJson(t.minimizable); }));
    r.add("window|is_closable", trait_query([](const WindowTraits& t) { return OrderedJson(t.closable); }));
    r.add("window|is_enabled", trait_query([](const WindowTraits& t) { return OrderedJson(t.enabled); }));
    r.add("window|is_always_on_top", trait_query([](const WindowTraits& t) { return OrderedJson(t.always_on_top); }));

    r.add("window|current_monitor", [](const Request& req) -> std::optional<Answer> {
        auto state = req.shell.windows().window_state(req.label());
        if (!state) return failure(state.error());
        // The window counts as on the monitor under the centre of its outer frame: one at x 1800
        // and 400 wide has its centre at 2000, and so is on the second of two 1920-wide monitors.
        // A centre off all of them gives null.
        return monitor_at(req, state->outer_position.x + state->outer_size.width / 2,
                          state->outer_position.y + state->outer_size.height / 2);
    });
    r.add("window|primary_monitor", [](const Request& req) -> std::optional<Answer> {
        auto monitors = req.shell.desktop().monitors();
        if (!monitors) return failure(monitors.error());
        // The front of the list is taken as the primary monitor. An empty list is tested first, as
        // front() on it is undefined.
        return monitors->empty() ? null_value() : value(monitor_json(monitors->front()));
    });
    r.add("window|monitor_from_point", [](const Request& req) -> std::optional<Answer> {
        auto x = req.number("x");
        if (!x) return failure(x.error());
        auto y = req.number("y");
        if (!y) return failure(y.error());
        return monitor_at(req, *x, *y);
    });
    r.add("window|available_monitors", [](const Request& req) -> std::optional<Answer> {
        auto monitors = req.shell.desktop().monitors();
        if (!monitors) return failure(monitors.error());
        OrderedJson list = OrderedJson::array();
        for (const auto& m : *monitors) list.push_back(monitor_json(m));
        return value(std::move(list));
    });
    r.add("window|cursor_position", [](const Request& req) -> std::optional<Answer> { return cursor_position(req); });
    // Android activities and iOS scenes have no counterpart here.
    r.add("window|activity_name", [](const Request&) -> std::optional<Answer> { return null_value(); });
    r.add("window|scene_identifier", [](const Request&) -> std::optional<Answer> { return null_value(); });
    r.add("window|internal_toggle_maximize", [](const Request& req) -> std::optional<Answer> { return toggle_maximize(req); });

    r.add("window|show", change([](const Request& q, const std::string& l) { return q.shell.windows().show_window(l); }));
    r.add("window|hide", change([](const Request& q, const std::string& l) { return q.shell.windows().hide_window(l); }));
    r.add("window|close", change([](const Request& q, const std::string& l) { return q.shell.windows().close_window(l); }));
    r.add("window|set_focus", change([](const Request& q, const std::string& l) { return q.shell.windows().focus_window(l); }));
    r.add("window|unminimize", change([](const Request& q, const std::string& l) { return q.shell.windows().unminimize_window(l); }));
    // Minimize, maximize, unmaximize and dragging go to the host's natives; the five changes above
    // go to the shell's windows, unminimize among them.
    r.add("window|minimize", change([](const Request& q, const std::string& l) { return q.host.natives().minimize_window(l); }));
    r.add("window|maximize", change([](const Request& q, const std::string& l) { return q.host.natives().maximize_window(l); }));
    r.add("window|unmaximize",
          change([](const Request& q, const std::string& l) { return q.host.natives().unmaximize_window(l); }));
    r.add("window|start_dragging",
          change([](const Request& q, const std::string& l) { return q.host.natives().start_dragging(l); }));
    r.add("window|set_background_color", [](const Request& req) -> std::optional<Answer> {
        // Not built with change, since the colour can fail: it is parsed first, and a bad one is
        // reported with the window left as it is.
        auto colour = colour_argument(req);
        if (!colour) return failure(colour.error());
        return from(req.shell.windows().set_window_background(req.label(), *colour));
    });
}

} // namespace pm::shell::facility
