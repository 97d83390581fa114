// desktop/tray.hpp: the tray icon with its menu (Open, Settings, the forced-wake-lock check item,
// Quit), labelled in the effective UI locale, and show_main_window, which brings the main window
// to the front for the tray, the summon shortcut and the application shell.
#pragma once
#include "desktop/i18n.hpp"
#include "pm/result.hpp"
#include "shell/plugins.hpp"
#include <string>
#include <string_view>

namespace pm::desktop {

class DesktopState;

// The tray's 32 x 32 RGBA template glyph (PNG bytes).
std::string_view tray_icon_png();
// Success when `png` is a 32 x 32, 8-bit RGBA PNG image.
Result<void> check_tray_icon(std::string_view png);

// Builds the menu, the icon and the handlers and registers the handles. Main thread.
Result<void> setup_tray(DesktopState& state);
// Shows, unminimises and focuses the window "main", opening it again first when it was closed
// (through the state's main-window opener; without one, a missing window is only logged); from
// any thread (the work runs on the main thread). Never fails.
void show_main_window(DesktopState& state);
// The same, done when it returns (it waits for the main thread a short while): true when the
// window "main" is there and was shown.
bool show_main_window_now(DesktopState& state);
// Sets the four labels to the texts of `locale`.
void apply_tray_locale(DesktopState& state, Locale locale);

// The handlers the tray is built with (main thread).
void on_tray_menu_item(DesktopState& state, const std::string& item_id);
void on_tray_click(DesktopState& state, shell::TrayClick click);

} // namespace pm::desktop
