// app/environment.hpp: the process environment, read once at start-up into one value whose parts
// are handed to the subsystems that use them, as the home's folders are. Nothing else in the
// program reads a variable; a child's environment is ours with its changes on top
// (platform/spawn.hpp).
#pragma once
#include "core/app_dirs.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pm::app {

// A variable's value, or none when it is not set.
using VariableLookup = std::function<std::optional<std::string>(std::string_view name)>;

struct Environment {
    // HOME.
    core::AppDirs dirs;

    // Where outside services are reached instead of their built-in addresses
    // (PELLOMARIX_<SERVICE>_URL and the keys beside them); none, as for an empty value, keeps the
    // built-in one.
    struct Services {
        std::optional<std::string> update_url;      // PELLOMARIX_UPDATE_URL
        std::optional<std::string> update_pubkey;   // PELLOMARIX_UPDATE_PUBKEY
    } services;
    // A CA file every outbound request trusts beside the system's (PELLOMARIX_EXTRA_CA_FILE).
    std::optional<std::filesystem::path> extra_ca_file;

    // The window shell: PELLOMARIX_SHELL ("headless" or "gtk"; none or empty: chosen by the
    // display), and whether a display is named (DISPLAY or WAYLAND_DISPLAY, not empty).
    std::optional<std::string> forced_shell;
    bool display = false;

    // Reads every part through `variable`.
    static Environment read(const VariableLookup& variable);
    // The process's environment as it is now: what main reads, once.
    static Environment of_process();
};

} // namespace pm::app
