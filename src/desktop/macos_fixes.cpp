/*
 * Works on plain data in place of real windows and classes: it computes button frames, classifies
 * typed text and picks a class name from a list. The functions stand alone, except that
 * install_arrow_key_filter asks find_webview_class once per process.
 */
#include "desktop/macos_fixes.hpp"

#include "core/logger.hpp"

#include <mutex>

namespace pm::desktop {

void inset_traffic_lights(ModelWindow& window, double x, double y) {
    if (!window.close || !window.miniaturize || !window.title_bar || !window.container) return;
    double h = window.close->height;
    window.container->height = y + h;
    // The axis points up, so the container's origin is its lower edge. With frame_height 800, y 20
    // and buttons 14 high, the height is 34 and the origin 766.
    window.container->y = window.frame_height - (y + h);
    // Taken before the loop, which overwrites close->x. With x 15 and a spacing of 20 the buttons
    // land at 15, 35 and 55.
    double spacing = window.miniaturize->x - window.close->x;
    std::optional<Frame>* buttons[] = {&window.close, &window.miniaturize, &window.zoom};
    for (int i = 0; i < 3; ++i)
        if (*buttons[i]) (*buttons[i])->x = x + i * spacing;
}

bool is_pure_function_key_text(std::u16string_view text) {
    if (text.empty()) return false;
    for (char16_t unit : text) {
        bool function_key = unit >= 0xF700 && unit <= 0xF74F;
        bool control = unit <= 0x08 || unit == 0x0B || unit == 0x0C || (unit >= 0x0E && unit <= 0x1F) ||
                       (unit >= 0x7F && unit <= 0x9F);
        if (!function_key && !control) return false;
    }
    return true;
}

std::optional<std::string> find_webview_class(const std::vector<std::string>& classes, std::string_view name) {
    for (const auto& cls : classes)
        if (cls == name) return cls;
    std::optional<std::string> chosen, fallback;
    for (const auto& cls : classes) {
        std::string_view last(cls);
        if (auto sep = last.rfind("::"); sep != std::string_view::npos) last = last.substr(sep + 2);
        // For "PMWebView", "a::PMWebView2" passes and "PMWebViewDelegate" does not. The size test
        // comes first and keeps the index in range.
        bool accepted = last == name || (last.size() > name.size() && last.substr(0, name.size()) == name &&
                                         last[name.size()] >= '0' && last[name.size()] <= '9');
        if (!accepted) continue;
        bool shadow = cls.size() >= 17 && cls.rfind("..NSKVONotifying_", 0) == 0;
        (shadow ? fallback : chosen) = cls;
    }
    return chosen ? chosen : fallback;
}

Result<void> install_native_layout_owner(const std::string&, double, double) {
    return error("ns_window() returned null");
}

void install_arrow_key_filter() {
    static std::once_flag once;
    std::call_once(once, [] {
        // No Objective-C runtime here: the class list is empty, which on Linux is no fault.
        if (!find_webview_class({}, kWebviewClassName))
            core::unified_log(core::LogLevel::Debug, "[macos_arrow_filter] " + std::string(kWebviewClassName) +
                                                        " class not found; insertText filter not installed");
    });
}

} // namespace pm::desktop
