// The floating ball's pure rules as tables: monitors, windows, placement and snapping, the
// companion and shield frames, the placement file, the texts of log lines, the fades, the
// start-up settings and the event names the shells refuse.
#include "floating_ball/floating_ball.hpp"
#include "pm/json.hpp"
#include "shell/desktop_facility.hpp"

#include <gtest/gtest.h>

namespace pm::floating_ball {
namespace {

// Sizes and positions are physical pixels, and the work area is the whole monitor less a strip of
// top_inset pixels at the top. An empty name leaves the name unset. top_inset must not exceed h,
// since the subtraction is unsigned and would wrap.
shell::Monitor geo_monitor(std::string name, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale,
                           std::int32_t top_inset = 0) {
    shell::Monitor m;
    if (!name.empty()) m.name = name;
    m.x = x;
    m.y = y;
    m.width = w;
    m.height = h;
    m.work_x = x;
    m.work_y = y + top_inset;
    m.work_width = w;
    m.work_height = h - static_cast<std::uint32_t>(top_inset);
    m.scale = scale;
    return m;
}

TEST(FbGeometry, MonitorForPointIsHalfOpenThenNearestWithTheEarlierWinningATie) {
    std::vector<shell::Monitor> two{geo_monitor("A", 0, 0, 1000, 800, 1), geo_monitor("B", 1000, 0, 1000, 800, 1)};
    struct Case {
        double x, y;
        std::string name;
    };
    // A covers x from 0 up to but not including 1000, so 999.9 is in A and 1000 in B. The point
    // (1000, 900) lies below both monitors and equally far from each, so the earlier entry, A,
    // wins.
    for (const auto& c : std::vector<Case>{{999.9, 10, "A"}, {1000, 10, "B"}, {5000, 10, "B"}, {-50, 900, "A"}, {1000, 900, "A"}}) {
        auto m = monitor_for_point_in(two, c.x, c.y);
        ASSERT_TRUE(m);
        EXPECT_EQ(*m->name, c.name) << c.x << "," << c.y;
    }
    EXPECT_FALSE(monitor_for_point_in({}, 1, 1));
    // Scale 2: pixels over the monitor's own factor.
    auto retina = monitor_for_point_in({geo_monitor("R", 0, 0, 2880, 1800, 2), geo_monitor("E", 2880, 0, 1920, 1080, 1)}, 1439, 5);
    // R is 2880 / 2 = 1440 points wide, so x = 1439 still falls on it. Reading the same x against
    // unscaled widths would not show whether the factor was applied.
    EXPECT_EQ(*retina->name, "R");
}

TEST(FbGeometry, PointInWindowCountsTheEdges) {
    shell::WindowState w;
    w.outer_position = {2760, 825};
    w.outer_size = {184, 184};
    w.scale_factor = 2;
    struct Case {
        double x, y;
        bool inside;
    };
    // At scale 2 the window spans 1380 to 1472 across and 412.5 to 504.5 down. Both the top-left
    // and the bottom-right corner count as inside, unlike the far edge of a monitor, and a tenth
    // of a point beyond either side is outside.
    for (const auto& c : std::vector<Case>{{1380, 412.5, true}, {1472, 504.5, true}, {1472.1, 450, false}, {1379.9, 450, false}}) {
        EXPECT_EQ(point_in_window(w, c.x, c.y), c.inside) << c.x << "," << c.y;
    }
    EXPECT_EQ(window_debug_frame(w), "visible=false focused=false pos=(1380.0,412.5) size=(92.0,92.0) scale=2.00");
    // A failed lookup is still printable, so a log line can be written without checking the result
    // first.
    EXPECT_EQ(window_debug_frame(Result<shell::WindowState>(error("no"))), "missing");
}

TEST(FbGeometry, PlacementRestsAtAnEdgeWithinTheWorkArea) {
    struct Case {
        FbPlacement p;
        double x, y;
    };
    // The work area starts at y = 28 and is 872 high, so ratio 0.36 gives 28 + 0.36 * 872 =
    // 341.92. A right dock leaves 6 points beside the 92-point ball: 1440 - 92 - 6 = 1342. Only
    // the exact text "left" docks left; "LEFT" and an empty dock go right. Ratios out of range end
    // at the limits: 28 at the top, 900 - 92 = 808 at the bottom.
    for (const auto& c : std::vector<Case>{{{"right", 0.36, {}}, 1342, 341.92},
                                           {{"left", 0.36, {}}, 6, 341.92},
                                           {{"LEFT", 0.5, {}}, 1342, 464},
                                           {{"", 2.0, {}}, 1342, 808},
                                           {{"left", -1, {}}, 6, 28}}) {
        auto at = ball_xy_in_work_area(kFallbackWorkArea, c.p);
        EXPECT_DOUBLE_EQ(at.x, c.x) << c.p.dock;
        EXPECT_NEAR(at.y, c.y, 1e-9) << c.p.y_ratio;
    }
    struct Snap {
        double x, y;
        std::string dock;
        double ratio;
    };
    // The side is chosen by the ball's centre, 46 points right of its corner. With x = 674 the
    // centre is on the middle, 720, which counts as right; 673.9 is left. The stored ratio is held
    // between 0.02 and 0.92, so dragging far above or below the work area still gives a usable
    // value.
    for (const auto& c : std::vector<Snap>{{600, 300, "left", (300 - 28) / 872.0},
                                           {674, 300, "right", (300 - 28) / 872.0},
                                           {673.9, 300, "left", (300 - 28) / 872.0},
                                           {100, -500, "left", 0.02},
                                           {100, 900, "left", 0.92}}) {
        auto p = snap_placement_in(kFallbackWorkArea, c.x, c.y);
        EXPECT_EQ(p.dock, c.dock) << c.x;
        EXPECT_NEAR(p.y_ratio, c.ratio, 1e-12) << c.y;
    }
}

TEST(FbGeometry, TheCompanionOpensBesideTheBallAndTheShieldCoversEveryMonitor) {
    struct Case {
        Point ball;
        double cw, ch, x, y;
    };
    // The 102 is the ball's 92 points plus the gap of 10. The side follows the ball's centre, as
    // in snapping, so 674 opens at 674 + 102 = 776. When a window is too large to fit, the left
    // and top margins win over the right and bottom ones.
    for (const auto& c : std::vector<Case>{{{1342, 300}, 440, 660, 892, 181},          // right dock: to the left, 10 apart
                                           {{6, 300}, 440, 660, 108, 181},             // left dock: corner + 102
                                           {{674, 300}, 440, 660, 776, 181},           // centre on the middle: right
                                           {{6, 800}, 440, 660, 108, 900 - 660 - 8},   // low: bottom - height - 8
                                           {{6, 0}, 440, 660, 108, 36},                // high: top + 8
                                           {{6, 300}, 2000, 1000, 8, 36}}) {           // too large: left and top + 8
        auto at = companion_xy_near_ball(kFallbackWorkArea, c.ball, c.cw, c.ch);
        EXPECT_DOUBLE_EQ(at.x, c.x) << c.ball.x << "," << c.ball.y;
        EXPECT_DOUBLE_EQ(at.y, c.y) << c.ball.x << "," << c.ball.y;
    }
    auto main = geo_monitor("M", 0, 0, 2880, 1800, 2);
    struct Shield {
        std::vector<shell::Monitor> monitors;
        Rect frame;
    };
    // Each monitor is scaled by its own factor before the union is taken: main becomes 1440 by
    // 900. With L on its left the frame runs from -1920 to 1440, which is 3360 wide, and takes the
    // taller height, 1080. An empty list falls back to a whole 1440 by 900 screen, not to its work
    // area.
    for (const auto& c : std::vector<Shield>{{{main}, {0, 0, 1440, 900}},
                                             {{main, geo_monitor("L", -1920, 0, 1920, 1080, 1)}, {-1920, 0, 3360, 1080}},
                                             {{main, geo_monitor("U", 0, -1080, 1920, 1080, 1)}, {0, -1080, 1920, 1980}},
                                             {{}, {0, 0, 1440, 900}}}) {
        auto f = shield_frame(c.monitors);
        EXPECT_EQ(std::vector<double>({f.x, f.y, f.width, f.height}),
                  std::vector<double>({c.frame.x, c.frame.y, c.frame.width, c.frame.height}));
    }
}

TEST(FbGeometry, ThePlacementFileIsReadStrictly) {
    EXPECT_EQ(placement_text({}), R"({"dock":"right","yRatio":0.36,"monitor":null})");
    EXPECT_EQ(placement_text({"left", 0.5, std::string("DELL")}), R"({"dock":"left","yRatio":0.5,"monitor":"DELL"})");
    struct Case {
        std::string text;
        bool valid;
    };
    // Unknown members and a missing or null monitor are accepted. A wrong type, a missing yRatio,
    // a repeated member or text after the object refuses the whole file rather than part of it.
    for (const auto& c : std::vector<Case>{{R"({"dock":"left","yRatio":0.5})", true},
                                           {R"({"dock":"left","yRatio":0.5,"monitor":null,"x":1})", true},
                                           {R"({"dock":"left","yRatio":"0.5"})", false},
                                           {R"({"dock":"left"})", false},
                                           {R"({"dock":"left","yRatio":0.5,"dock":"right"})", false},
                                           {R"({"dock":"left","yRatio":0.5} x)", false},
                                           {R"({"dock":"left","yRatio":0.5,"monitor":3})", false},
                                           {"", false}}) {
        EXPECT_EQ(parse_placement(c.text).has_value(), c.valid) << c.text;
    }
}

TEST(FbGeometry, FadesEaseInThirteenMillisecondSteps) {
    // The values are thousandths along the curve 3t² - 2t³. 120 ms holds nine whole steps of 13
    // ms, so the first is t = 1/9, or 25/729, which rounds to 34. The last step is exactly the
    // target.
    EXPECT_EQ(fade_alpha_steps(0, 1, 120), (std::vector<std::uint32_t>{34, 126, 259, 417, 583, 741, 874, 966, 1000}));
    EXPECT_EQ(fade_alpha_steps(1, 0, 180),
              (std::vector<std::uint32_t>{983, 936, 865, 774, 670, 558, 442, 330, 226, 135, 64, 17, 0}));
    EXPECT_EQ(fade_alpha_steps(0.2, 1, 0), (std::vector<std::uint32_t>{1000}));
    // 25 ms holds only one whole step, so the fade jumps straight to its end, just as a duration
    // of zero does.
    EXPECT_EQ(fade_alpha_steps(0.2, 1, 25), (std::vector<std::uint32_t>{1000}));
}

TEST(FbGeometry, TextsSettingsSelectionsAndEventNames) {
    EXPECT_EQ(pointer_text(shell::Position{812, 455.3}), "(812.0,455.3)");
    EXPECT_EQ(pointer_text(std::nullopt), "unavailable");
    struct Config {
        std::string text;
        bool gate, enabled;
    };
    // Text that is not a JSON object gives the defaults: gate on, ball off. A leading byte-order
    // mark is skipped. Only real booleans count, so "true" and 1 leave the defaults in place.
    for (const auto& c : std::vector<Config>{{"", true, false},
                                             {"[true]", true, false},
                                             {"{", true, false},
                                             {R"({"floatingBallEnabled":true})", true, true},
                                             {"\xEF\xBB\xBF{\"floatingBallEnabled\":true,\"floatingBallDevGate\":false}", false, true},
                                             {R"({"floatingBallEnabled":"true","floatingBallDevGate":1})", true, false}}) {
        auto config = parse_fb_config(c.text);
        EXPECT_EQ(config.dev_gate, c.gate) << c.text;
        EXPECT_EQ(config.enabled, c.enabled) << c.text;
    }
    EXPECT_FALSE(clean_selection(" \n\t "));
    std::string astral = "\xF0\x9F\x98\x80";  // one code point outside the BMP
    std::string long_text;
    for (int i = 0; i < 2500; ++i) long_text += astral;
    // Trimming comes before the cut, and the cut counts code points, not bytes: 2000 of the 2500
    // characters stay, at four bytes each.
    EXPECT_EQ(*clean_selection("  " + long_text + " "), long_text.substr(0, 2000 * 4));
    // Whitespace beyond ASCII is refused too: the no-break space and the ideographic space. The
    // literals are split before "b" because b is a hex digit and would otherwise be read as part
    // of the escape.
    for (const std::string& bad : std::vector<std::string>{"", "a b", "a\tb", "a\nb", std::string("a\x01") + "b", "a\xC2\xA0" "b", "a\xE3\x80\x80" "b"})
        EXPECT_EQ(shell::check_event_name(bad).error(), "Invalid event name: " + bad);
    for (const std::string& good : std::vector<std::string>{"fb:native-hover", "sse:key-1:message", "事件"}) EXPECT_TRUE(shell::check_event_name(good)) << good;
}

TEST(FbGeometry, TheScriptedDesktopTakesScriptsMemberByMember) {
    // The callback answers whether the caller is on the main thread.
    shell::ScriptedDesktop desk([] { return true; });
    EXPECT_TRUE(desk.accessibility_trusted(false));
    EXPECT_TRUE(desk.monitors()->empty());
    auto applied = desk.apply(Json::parse(R"({"monitors":[{"name":"M","size":[2880,1800],"position":[0,0],"workArea":[0,50,2880,1750],"scale":2}],
        "pointer":{"x":5,"y":6},"frontmost":{"pid":7,"appName":"Ed","title":"t","bounds":[0,0,10,10]}})"));
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(desk.monitors()->at(0).work_y, 50);
    EXPECT_DOUBLE_EQ(desk.scale_at(100, 100), 2.0);
    // The monitor is 1440 points wide, so x = 2000 is off it. The scale then falls back to 1
    // instead of using the nearest monitor.
    EXPECT_DOUBLE_EQ(desk.scale_at(2000, 100), 1.0);
    EXPECT_EQ(desk.frontmost_window()->pid, 7);
    EXPECT_FALSE(desk.apply(Json::parse(R"({"pointer":{"x":"a"}})")));
    EXPECT_FALSE(desk.apply(Json::parse(R"({"bogus":1})")));
    // Both refused scripts left the earlier pointer untouched.
    EXPECT_DOUBLE_EQ(desk.pointer()->x, 5);
    // An explicit null clears the pointer, which differs from leaving the member out.
    ASSERT_TRUE(desk.apply(Json::parse(R"({"pointer":null,"frontmost":{"pid":7,"terminated":true}})")));
    EXPECT_FALSE(desk.pointer());
    EXPECT_TRUE(desk.app_terminated(7));
    shell::ScriptedDesktop elsewhere([] { return false; });
    ASSERT_TRUE(elsewhere.apply(Json::parse(R"({"pointer":{"x":1,"y":2}})")));
    EXPECT_FALSE(elsewhere.pointer());  // off the main thread the pointer does not answer
}

} // namespace
} // namespace pm::floating_ball
