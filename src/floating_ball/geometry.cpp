// The pure parts of the floating ball: geometry, the placement file, the texts of log lines, the
// fade curve and the start-up settings.
#include "core/app_dirs.hpp"
#include "core/config_io.hpp"
#include "core/utils/bom.hpp"
#include "floating_ball/floating_ball.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "workspace_files/protected_paths.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>

namespace pm::floating_ball {

namespace {
// All geometry in this file is in logical units, so these sizes are compared with pixel values
// already divided by the scale.
constexpr double kBallSize = 92;
constexpr double kBallHalf = 46;
constexpr double kDockInset = 6;

// Text longer than 63 characters is cut by snprintf rather than overrunning the buffer.
std::string fb_fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}
} // namespace

nlohmann::ordered_json snap_result_json(const SnapResult& r) { return OrderedJson{{"dock", r.dock}}; }

// Pixels divided by the monitor's own scale: a 2880 by 1800 screen at scale 2 becomes 1440 by 900.
Rect monitor_frame(const shell::Monitor& m) {
    double s = m.scale;
    return {m.x / s, m.y / s, m.width / s, m.height / s};
}

// Used for placing the ball and the companion, while monitor_frame serves hit tests and the
// shield.
Rect monitor_work_area(const shell::Monitor& m) {
    double s = m.scale;
    return {m.work_x / s, m.work_y / s, m.work_width / s, m.work_height / s};
}

// Picks the monitor that holds the point, else the nearest one, so an empty list is the sole case
// without an answer.
std::optional<shell::Monitor> monitor_for_point_in(const std::vector<shell::Monitor>& monitors, double x, double y) {
    if (monitors.empty()) return std::nullopt;
    for (const auto& m : monitors) {
        auto f = monitor_frame(m);
        // The right and bottom edges are excluded, so a shared edge has one owner: with screens at
        // 0 to 1440 and 1440 to 2880, x = 1440 belongs to the second.
        if (f.x <= x && x < f.x + f.width && f.y <= y && y < f.y + f.height) return m;
    }
    std::optional<shell::Monitor> best;
    double best_distance = std::numeric_limits<double>::infinity();
    for (const auto& m : monitors) {
        auto f = monitor_frame(m);
        // The distance along an axis is 0 while the point lies within the frame's span on that
        // axis.
        double dx = std::max({f.x - x, x - (f.x + f.width), 0.0});
        double dy = std::max({f.y - y, y - (f.y + f.height), 0.0});
        double d = dx * dx + dy * dy;
        // The strict comparison keeps the earlier monitor on a tie. Testing best first guarantees
        // a pick even if a distance does not compare below infinity.
        if (!best || d < best_distance) {
            best = m;
            best_distance = d;
        }
    }
    return best;
}

bool point_in_window(const shell::WindowState& w, double x, double y) {
    double s = w.scale_factor;
    // Written as a negation so that a NaN scale is refused along with zero and negative ones.
    if (!(s > 0)) return false;
    double left = w.outer_position.x / s, top = w.outer_position.y / s;
    double right = left + w.outer_size.width / s, bottom = top + w.outer_size.height / s;
    return left <= x && x <= right && top <= y && y <= bottom;
}

// Turns a placement into the ball's top-left corner. A dock value other than "left" means right:
// in a 1440 by 900 area at the origin that gives x = 1440 - 92 - 6 = 1342.
Point ball_xy_in_work_area(const Rect& work, const FbPlacement& placement) {
    double x = placement.dock == "left" ? work.x + kDockInset : work.x + work.width - kBallSize - kDockInset;
    // The ratio may come unchecked from the placement file, so the result is clamped here. In a
    // height of 900, a ratio of 0.92 gives 828, which is pulled up to 808 to keep the whole ball
    // visible.
    double y = work.y + work.height * placement.y_ratio;
    if (y < work.y) y = work.y;
    // A work area lower than the ball leaves no range: it rests at the top.
    if (y > work.y + work.height - kBallSize) y = std::max(work.y, work.y + work.height - kBallSize);
    return {x, y};
}

// Leaves the monitor unset, since a bare rectangle does not tell which one it is; snap_ball fills
// it in.
FbPlacement snap_placement_in(const Rect& work, double x, double y) {
    FbPlacement p;
    double middle = work.x + work.width * 0.5;
    // The ball's centre decides the side, and a tie goes right: with a middle of 720, x = 673
    // docks left and x = 674 docks right.
    p.dock = x + kBallHalf < middle ? "left" : "right";
    double ratio = work.height > 0 ? (y - work.y) / work.height : 0.02;
    // The negated test also catches a NaN ratio, which a plain less-than would let through into
    // the saved file.
    if (!(ratio >= 0.02)) ratio = 0.02;
    if (ratio > 0.92) ratio = 0.92;
    p.y_ratio = ratio;
    return p;
}

// Puts the companion on the side of the ball that faces the middle of the work area, 10 units
// away, and keeps a margin of 8 to the area's edges.
Point companion_xy_near_ball(const Rect& work, Point ball, double cw, double ch) {
    double lower_x = work.x + 8;
    // std::clamp requires its lower bound not to exceed the upper one. A panel larger than the
    // work area would break that without the max; with it, the panel rests at the top-left margin.
    double upper_x = std::max(work.x + work.width - cw - 8, lower_x);
    double x = ball.x + kBallHalf > work.x + work.width * 0.5 ? ball.x - 10 - cw : ball.x + kBallSize + 10;
    x = std::clamp(x, lower_x, upper_x);
    double lower_y = work.y + 8;
    double upper_y = std::max(work.y + work.height - ch - 8, lower_y);
    // For a ball at y = 400 and a panel 660 high this starts at 400 + 46 - 165 = 281. In an area
    // 900 high the upper bound is 232, so 232 is the result.
    double y = std::clamp(ball.y + kBallHalf - ch / 4, lower_y, upper_y);
    return {x, y};
}

// The bounding box of the monitor frames: 1440 by 900 at the origin beside 1920 by 1080 at (1440,
// -100) gives x 0, y -100, width 3360, height 1080.
Rect shield_frame(const std::vector<shell::Monitor>& monitors) {
    double inf = std::numeric_limits<double>::infinity();
    double min_x = inf, min_y = inf, max_x = -inf, max_y = -inf;
    for (const auto& m : monitors) {
        auto f = monitor_frame(m);
        min_x = std::min(min_x, f.x);
        min_y = std::min(min_y, f.y);
        max_x = std::max(max_x, f.x + f.width);
        max_y = std::max(max_y, f.y + f.height);
    }
    // An empty list leaves the infinities in place, and they must not reach a window position or
    // size.
    if (!std::isfinite(min_x) || !std::isfinite(min_y) || !std::isfinite(max_x) || !std::isfinite(max_y))
        return kFallbackShield;
    return {min_x, min_y, max_x - min_x, max_y - min_y};
}

// Writes the form that parse_placement reads back, with an unset monitor as null.
std::string placement_text(const FbPlacement& p) {
    OrderedJson j;
    j["dock"] = p.dock;
    j["yRatio"] = p.y_ratio;
    j["monitor"] = json_or_null<OrderedJson>(p.monitor);
    return dump_compact(j);
}

// Rejects the whole text if a field has the wrong type, but does not check the dock's wording or
// the ratio's range; ball_xy_in_work_area copes with both.
std::optional<FbPlacement> parse_placement(std::string_view text) {
    auto parsed = parse_json_strict(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& j = *parsed;
    auto dock = j.find("dock");
    auto ratio = j.find("yRatio");
    if (dock == j.end() || !dock->is_string() || ratio == j.end() || !ratio->is_number()) return std::nullopt;
    FbPlacement p;
    p.dock = dock->get<std::string>();
    p.y_ratio = ratio->get<double>();
    // A missing monitor and a null one both mean that no monitor was recorded.
    if (auto m = j.find("monitor"); m != j.end() && !m->is_null()) {
        if (!m->is_string()) return std::nullopt;
        p.monitor = m->get<std::string>();
    }
    return p;
}

// Without a home there is no path, and the callers then neither read nor write a placement.
std::optional<std::filesystem::path> placement_path(const std::filesystem::path& home) {
    if (home.empty()) return std::nullopt;
    return home / core::kDataFolderName / "floating_ball.json";
}

std::string pointer_text(const std::optional<shell::Position>& pointer) {
    if (!pointer) return "unavailable";
    return "(" + fb_fixed(pointer->x, 1) + "," + fb_fixed(pointer->y, 1) + ")";
}

std::string window_debug_frame(const Result<shell::WindowState>& window) {
    if (!window) return "missing";
    const auto& w = *window;
    std::string text = std::string("visible=") + (w.visible ? "true" : "false") + " focused=" + (w.focused ? "true" : "false") + " ";
    double s = w.scale_factor;
    if (!(s > 0)) return text + "frame=unavailable";
    return text + "pos=(" + fb_fixed(w.outer_position.x / s, 1) + "," + fb_fixed(w.outer_position.y / s, 1) + ") size=(" +
           fb_fixed(w.outer_size.width / s, 1) + "," + fb_fixed(w.outer_size.height / s, 1) + ") scale=" + fb_fixed(s, 2);
}

// One opacity per 13 ms, in thousandths. The start value is not included and the last entry is the
// target.
std::vector<std::uint32_t> fade_alpha_steps(double from, double to, std::uint64_t duration_ms) {
    std::uint64_t steps = duration_ms / 13;
    // Short fades jump straight to the target: 20 ms gives one step, while 130 ms gives ten.
    if (steps < 2) steps = 1;
    std::vector<std::uint32_t> out;
    for (std::uint64_t i = 1; i <= steps; ++i) {
        double t = static_cast<double>(i) / static_cast<double>(steps);
        // Smoothstep, slow at both ends: fading from 0 to 1 in ten steps, step 1 yields 28 and
        // step 5 yields 500.
        double eased = t * t * (3 - 2 * t);
        double opacity = from + (to - from) * eased;
        out.push_back(static_cast<std::uint32_t>(std::lround(std::clamp(opacity, 0.0, 1.0) * 1000)));
    }
    return out;
}

namespace {

// A setting counts only if it is a real boolean; a string such as "true" leaves the default of
// FbConfig in place.
FbConfig fb_config_from(const Json& settings) {
    FbConfig config;
    if (!settings.is_object()) return config;
    if (auto g = settings.find("floatingBallDevGate"); g != settings.end() && g->is_boolean()) config.dev_gate = g->get<bool>();
    if (auto e = settings.find("floatingBallEnabled"); e != settings.end() && e->is_boolean()) config.enabled = e->get<bool>();
    return config;
}

} // namespace

FbConfig parse_fb_config(std::string_view text) {
    // A leading byte order mark is not valid JSON, so it has to go before parsing.
    auto parsed = parse_json(core::utils::strip_bom(text));
    if (!parsed) return {};
    return fb_config_from(*parsed);
}

// Reads the same settings as parse_fb_config, but from the config file under the home folder. No
// home or an unreadable file gives the defaults.
FbConfig load_fb_config(const std::filesystem::path& home) {
    if (home.empty()) return {};
    auto parsed = core::read_config_file(core::config_json_path(home / core::kDataFolderName));
    if (!parsed) return {};
    return fb_config_from(*parsed);
}

// Unset values are written as null, so the three keys are present in the object either way.
nlohmann::ordered_json context_json(const FbContext& c) {
    OrderedJson j;
    j["appName"] = json_or_null<OrderedJson>(c.app_name);
    j["windowTitle"] = json_or_null<OrderedJson>(c.window_title);
    j["selection"] = json_or_null<OrderedJson>(c.selection);
    return j;
}

nlohmann::ordered_json screenshot_json(const FbScreenshot& s) {
    OrderedJson j;
    j["dataUrl"] = s.data_url;
    j["appName"] = json_or_null<OrderedJson>(s.app_name);
    j["windowTitle"] = json_or_null<OrderedJson>(s.window_title);
    return j;
}

} // namespace pm::floating_ball
