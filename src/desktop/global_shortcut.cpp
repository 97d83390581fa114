/*
 * Ties one system-wide key combination to the main window. The combination is registered with the
 * shell, remembered in state.current_accelerator and stored in the settings file. At start-up the
 * press handler is installed, then the stored combination is registered if enabled. Later changes
 * go through set_global_summon_shortcut, which parses, registers or unregisters, and then saves. A
 * press goes from the shortcut service to the main thread, where on_summon_pressed hides or shows
 * the window.
 */
#include "desktop/global_shortcut.hpp"

#include "core/config_io.hpp"
#include "core/logger.hpp"
#include "desktop/desktop_state.hpp"
#include "desktop/tray.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "shell/shell.hpp"

namespace pm::desktop {

using core::LogLevel;
using core::unified_log;

namespace {

const char* flag(bool v) { return v ? "true" : "false"; }

// The outcome starts as an error, so if with_shell never calls the lambda the caller gets a
// failure, not a false success.
template <class F>
Result<void> with_shortcuts(DesktopState& state, F&& fn) {
    Result<void> outcome = error("no window shell");
    state.with_shell([&](shell::Shell& shell) { outcome = fn(shell.global_shortcuts()); });
    return outcome;
}

std::optional<std::string> held_accelerator(DesktopState& state) {
    std::lock_guard lock(state.current_accelerator_mutex);
    return state.current_accelerator;
}

} // namespace

void to_json(nlohmann::ordered_json& j, const GlobalSummonConfig& config) {
    j = nlohmann::ordered_json::object();
    j["enabled"] = config.enabled;
    j["accelerator"] = config.accelerator;
}

GlobalSummonConfig load_summon_config(DesktopState& state) {
    GlobalSummonConfig defaults;
    auto path = state.config_path();
    if (!path) return defaults;
    auto read = core::read_config_file(*path);
    if (!read || !read->is_object()) return defaults;
    const Json& parsed = *read;
    auto it = parsed.find("globalSummonShortcut");
    if (it == parsed.end() || !it->is_object()) return defaults;
    auto enabled = it->find("enabled");
    auto accelerator = it->find("accelerator");
    // The entry is taken whole or not at all: {"enabled": false} without an accelerator gives the
    // defaults, which are enabled.
    if (enabled == it->end() || !enabled->is_boolean() || accelerator == it->end() || !accelerator->is_string())
        return defaults;
    return {enabled->get<bool>(), accelerator->get<std::string>()};
}

Result<void> save_summon_config(DesktopState& state, const GlobalSummonConfig& config) {
    auto path = state.config_path();
    if (!path) return error("[global-shortcut] no data dir");
    auto stored = core::with_config_lock(*path, false, [&config](Json& root) -> Result<void> {
        root["globalSummonShortcut"] = Json{{"enabled", config.enabled}, {"accelerator", config.accelerator}};
        return ok();
    });
    if (!stored) return error(stored.error());
    return ok();
}

Result<shell::Shortcut> parse_accelerator(std::string_view accelerator) { return shell::parse_shortcut(accelerator); }

Result<void> register_summon(DesktopState& state, const std::string& accelerator) {
    auto shortcut = PM_TRY(parse_accelerator(accelerator));
    auto current = held_accelerator(state);
    // The same text again means a fresh registration. A failure to drop the old one does not stop
    // the new attempt, and current_accelerator already holds this text.
    if (current && *current == accelerator) {
        auto again = with_shortcuts(state, [&](shell::GlobalShortcuts& service) {
            (void)service.unregister_shortcut(shortcut);
            return service.register_shortcut(shortcut);
        });
        if (!again) return error("注册失败: " + again.error());
        unified_log(LogLevel::Info, "[global-shortcut] re-registered '" + accelerator + "'");
        return ok();
    }
    auto registered = with_shortcuts(state, [&](shell::GlobalShortcuts& service) -> Result<void> {
        // A refusal returns here, before the old combination is touched or current_accelerator is
        // written. With A held and B refused, A stays registered and recorded.
        PM_TRY_VOID(service.register_shortcut(shortcut));
        if (current)
            if (auto previous = parse_accelerator(*current)) (void)service.unregister_shortcut(*previous);
        return ok();
    });
    if (!registered) return error("注册失败: " + registered.error());
    {
        std::lock_guard lock(state.current_accelerator_mutex);
        state.current_accelerator = accelerator;
    }
    unified_log(LogLevel::Info, "[global-shortcut] registered '" + accelerator + "'");
    return ok();
}

Result<void> unregister_summon(DesktopState& state) {
    auto current = held_accelerator(state);
    if (!current) return ok();
    // A held text that does not parse skips the service call and is only forgotten. If the service
    // refuses, the return leaves current_accelerator set, so a later call can try again.
    if (auto shortcut = parse_accelerator(*current)) {
        auto dropped = with_shortcuts(state, [&](shell::GlobalShortcuts& service) {
            return service.unregister_shortcut(*shortcut);
        });
        if (!dropped) return error("注销失败: " + dropped.error());
    }
    {
        std::lock_guard lock(state.current_accelerator_mutex);
        state.current_accelerator.reset();
    }
    unified_log(LogLevel::Info, "[global-shortcut] unregistered '" + *current + "'");
    return ok();
}

void setup_on_startup(DesktopState& state) {
    state.with_shell([&state](shell::Shell& shell) {
        // Installed even when the shortcut is disabled, since register_summon sets no handler and
        // the shortcut may be enabled later. The lambda holds state by reference, so state must
        // outlive it.
        shell.global_shortcuts().set_handler([&state](const shell::Shortcut&, shell::ShortcutState pressed) {
            // Without this test, letting go of the keys would run on_summon_pressed a second time.
            if (pressed != shell::ShortcutState::Pressed) return;
            state.with_shell([&state](shell::Shell& s) { s.run_on_main_thread([&state] { on_summon_pressed(state); }); });
        });
    });
    auto config = load_summon_config(state);
    if (!config.enabled) {
        unified_log(LogLevel::Info, "[global-shortcut] disabled in config, skipping registration");
        return;
    }
    if (auto registered = register_summon(state, config.accelerator); !registered)
        unified_log(LogLevel::Warn, "[global-shortcut] startup registration of '" + config.accelerator + "' failed: " +
                                        registered.error() + " — leaving inactive");
}

// Only a window that is both visible and focused is hidden; one that is hidden or visible behind
// another is summoned. If window_state fails, both flags stay false and the press summons.
void on_summon_pressed(DesktopState& state) {
    bool hide = false, present = false;
    bool visible = false, focused = false;
    state.with_shell([&](shell::Shell& shell) {
        present = shell.windows().has_window("main");
        if (!present) return;
        if (auto st = shell.windows().window_state("main")) {
            visible = st->visible;
            focused = st->focused;
        }
        hide = visible && focused;
        if (!hide) return;
        unified_log(LogLevel::Info, "[global-shortcut] hide (already visible+focused)");
        if (auto hidden = shell.windows().hide_window("main"); !hidden)
            unified_log(LogLevel::Error, "[global-shortcut] hide failed: " + hidden.error());
    });
    if (!present) {
        unified_log(LogLevel::Warn, "[global-shortcut] no main window, ignoring");
        return;
    }
    // Also taken when hide_window failed: the error is logged and the window is not summoned
    // instead.
    if (hide) return;
    unified_log(LogLevel::Info, std::string("[global-shortcut] summon (visible=") + flag(visible) +
                                    ", focused=" + flag(focused) + ")");
    show_main_window(state);
}

Result<void> set_global_summon_shortcut(DesktopState& state, bool enabled, const std::string& accelerator) {
    // Held across registering and saving, so two changes cannot interleave and leave one
    // combination registered and the other stored.
    std::lock_guard serial(state.shortcut_change_mutex);
    // Checked when disabling too, because the text is saved in both cases.
    PM_TRY_VOID(parse_accelerator(accelerator));
    if (enabled) PM_TRY_VOID(register_summon(state, accelerator));
    else PM_TRY_VOID(unregister_summon(state));
    // Reached only when the step before succeeded, so a refused combination is not stored.
    return save_summon_config(state, {enabled, accelerator});
}

} // namespace pm::desktop
