// app/main_window.hpp: the main window's options, its initialisation script (renderer boot
// reports and the theme bootstrap), the navigation guard and the page-load log.
#pragma once
#include "shell/shell.hpp"
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pm::app {

enum class NavigationClass { Allow, OpenExternally, Block };

struct ParsedUrl {
    std::string scheme;  // lower case, without ":"
    std::string host;    // lower case, without port or user info
};
ParsedUrl parse_url(std::string_view url);

// `frontend_host` is the host the shell serves the own front end from (may be empty).
NavigationClass classify_navigation(std::string_view url, std::string_view frontend_host = {});

// Opens an address with the system's handler without waiting (replaceable in tests).
using ExternalOpener = std::function<void(const std::string& url)>;
// True lets the navigation proceed.
bool navigation_guard(std::string_view url, std::string_view frontend_host, const ExternalOpener& open);

void log_page_load(const shell::PageLoadEvent& event);

// The initialisation script with its three values substituted.
std::string render_init_script(std::string_view appearance_mode, std::string_view run_id, std::string_view label);

inline constexpr std::uint32_t kLightSurface = 0xFAF6EEFF;  // RGBA
inline constexpr std::uint32_t kDarkSurface = 0x1A1614FF;
std::uint32_t startup_surface(std::string_view appearance_mode);

// What the main window is built from: the same at start-up and whenever it is opened again.
struct MainWindowSource {
    std::optional<std::filesystem::path> config;  // config.json; none without a home
    std::string run_id;                           // this process's bootstrap run id
    std::string frontend_host;
    ExternalOpener open_externally;
};
// The window "main", hidden: its options with the initialisation script, the navigation guard and
// the page-load log, then the layout owner (a warning here) and the start-up surface of the theme
// stored now. Fails only when the window cannot be built. Main thread.
Result<void> open_main_window(shell::Windows& windows, const MainWindowSource& source);

} // namespace pm::app
