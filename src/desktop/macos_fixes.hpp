// desktop/macos_fixes.hpp: the main window's button placement and the function-key text filter
// of the macOS build, as pure parts over a model of the window and the class list. This platform
// has no AppKit window or web-view class, so the installers only log that they did nothing.
#pragma once
#include "pm/result.hpp"
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::desktop {

struct Frame {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const Frame&) const = default;
};

// The window's standard buttons and the views that hold them (AppKit's axis points up).
struct ModelWindow {
    double frame_height = 0;
    std::optional<Frame> close;
    std::optional<Frame> miniaturize;
    std::optional<Frame> zoom;
    std::optional<Frame> title_bar;  // the close button's superview
    std::optional<Frame> container;  // the title bar's superview
};

inline constexpr double kTrafficLightX = 15.0;
inline constexpr double kTrafficLightY = 20.0;

// Pins the container to the window's top, tall enough for the buttons `y` points down, and lines
// the buttons up from `x` at their original spacing. Does nothing without the views it needs.
void inset_traffic_lights(ModelWindow& window, double x, double y);

// Non-empty, and every code unit is AppKit function-key text (U+F700-U+F74F) or a control
// character other than tab, line feed and carriage return.
bool is_pure_function_key_text(std::u16string_view text);

// The web view's class: an exact name, else the last class whose last "::" component is the name
// (optionally followed by digits); key-value-observing shadow classes only as a fall-back.
std::optional<std::string> find_webview_class(const std::vector<std::string>& classes, std::string_view name);

// The window shell's web-view class name in the macOS build.
inline constexpr std::string_view kWebviewClassName = "PMWebView";

// No AppKit window here: fails with the text the set-up sequence logs.
Result<void> install_native_layout_owner(const std::string& window_label, double x, double y);
// Once per process; logs its outcome (here: the class is not found).
void install_arrow_key_filter();

} // namespace pm::desktop
