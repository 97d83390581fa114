// desktop/global_shortcut.hpp: the global summon shortcut (`globalSummonShortcut` in
// config.json): a press brings the main window to the front, or hides it when it is already
// there. A new combination is registered before the old one is dropped, so a refusal keeps the
// old one working.
#pragma once
#include "pm/result.hpp"
#include "shell/plugins.hpp"
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace pm::desktop {

class DesktopState;

struct GlobalSummonConfig {
    bool enabled = true;
    std::string accelerator = "CmdOrCtrl+Shift+M";
    bool operator==(const GlobalSummonConfig&) const = default;
};
// {"enabled", "accelerator"} in this order.
void to_json(nlohmann::ordered_json& j, const GlobalSummonConfig& config);

GlobalSummonConfig load_summon_config(DesktopState& state);
Result<void> save_summon_config(DesktopState& state, const GlobalSummonConfig& config);
Result<shell::Shortcut> parse_accelerator(std::string_view accelerator);

Result<void> register_summon(DesktopState& state, const std::string& accelerator);
Result<void> unregister_summon(DesktopState& state);
// At set-up, after the tray and the forced wake lock. Never fails.
void setup_on_startup(DesktopState& state);
// The handler the shell's shortcut service delivers every press to (main thread).
void on_summon_pressed(DesktopState& state);
// cmd_set_global_summon_shortcut, serialised whole.
Result<void> set_global_summon_shortcut(DesktopState& state, bool enabled, const std::string& accelerator);

} // namespace pm::desktop
