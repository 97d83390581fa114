/*
 * Registers the desktop commands as thin handlers that take named arguments and pass them to the
 * language, notification, wake-lock and shortcut functions. Every handler here captures the shared
 * state by value, so the state lives at least as long as the handler. The async handlers hand
 * their work to the blocking pool and await it, while the sync ones call straight through. The
 * updater's commands are added last, on the same registry and state.
 */
#include "desktop/commands.hpp"

#include "core/logger.hpp"
#include "desktop/desktop_state.hpp"
#include "desktop/global_shortcut.hpp"
#include "desktop/i18n.hpp"
#include "desktop/notification.hpp"
#include "desktop/notification_badge.hpp"
#include "desktop/updater.hpp"
#include "desktop/wake_lock.hpp"
#include "ipc/registry.hpp"
#include "pm/json.hpp"
#include "pm/json_write.hpp"

namespace pm::desktop {

using runtime::awaitable;

void register_desktop_commands(ipc::Registry& r, std::shared_ptr<DesktopState> state) {
    r.async("cmd_get_ui_language_state", ipc::args(), [state]() -> awaitable<UiLanguageChangedPayload> {
        co_return co_await runtime::blocking([state] { return ui_language_payload(current_ui_language(state->config_path()), state->system_locale); });
    });
    r.async("cmd_set_ui_language", ipc::args(ipc::str("value")),
            [state](std::string value) -> awaitable<Result<UiLanguageChangedPayload>> {
                // The wire text is converted before the hop to the pool. The task there gets its
                // own copies of the result and of the state pointer, so it needs nothing from this
                // handler's frame.
                auto language = ui_language_from_wire(value);
                co_return co_await runtime::blocking([state, language] { return apply_ui_language(*state, language); });
            });
    r.async("cmd_sync_ui_language_from_config", ipc::args(), [state]() -> awaitable<UiLanguageChangedPayload> {
        co_return co_await runtime::blocking([state] { return sync_ui_language_from_config(*state); });
    });

    r.sync("cmd_show_notification",
           ipc::args(ipc::str("title"), ipc::opt_str("body"), ipc::opt_str("tabId"), ipc::opt_str("sessionId"),
                     ipc::opt_str("workspacePath")),
           [state](std::string title, std::optional<std::string> body, std::optional<std::string> tab_id,
                   std::optional<std::string> session_id, std::optional<std::string> workspace_path) {
               // This line has to read the ids before they are moved into the navigation below.
               // The body is left out of the log.
               core::unified_log(core::LogLevel::Info, "[Notification] cmd_show_notification title='" + title +
                                                           "' tab_id=" + json_option_text(tab_id) + " session_id=" +
                                                           json_option_text(session_id) + " workspace_path=" + json_option_text(workspace_path));
               auto navigation = make_navigation(std::move(tab_id), std::move(session_id), std::move(workspace_path));
               // A missing body is passed on as an empty one, so the two cannot be told apart from
               // here on.
               show_with_navigation_target_inner(*state, title, body.value_or(""), std::move(navigation), std::nullopt);
           });
    // Treats the call as an activation of the window from outside and returns the same flag that
    // it logs.
    r.sync("cmd_consume_notification_click", ipc::args(), [state]() {
        bool consumed = on_window_activated_externally(*state);
        core::unified_log(core::LogLevel::Info, std::string("[Notification] cmd_consume_notification_click consumed=") +
                                                    (consumed ? "true" : "false"));
        return consumed;
    });
    r.sync("cmd_set_notification_badge", ipc::args(ipc::u32("count"), ipc::boolean("enabled")),
           [state](std::uint32_t count, bool enabled) { set_notification_badge(*state, count, enabled); });

    // The Result of the change is returned as it is, so a failure reaches the caller instead of
    // ending in the pool.
    r.async("cmd_set_force_wake_lock", ipc::args(ipc::boolean("value")), [state](bool value) -> awaitable<Result<void>> {
        co_return co_await runtime::blocking([state, value] { return apply_force_wake_lock(*state, value); });
    });

    r.async("cmd_get_global_summon_shortcut", ipc::args(), [state]() -> awaitable<GlobalSummonConfig> {
        co_return co_await runtime::blocking([state] { return load_summon_config(*state); });
    });
    // On the blocking pool: the settings lock may be waited for, and calls are serialised whole.
    r.async("cmd_set_global_summon_shortcut", ipc::args(ipc::boolean("enabled"), ipc::str("accelerator")),
            [state](bool enabled, std::string accelerator) -> awaitable<Result<void>> {
                co_return co_await runtime::blocking([state, enabled, accelerator] {
                    return set_global_summon_shortcut(*state, enabled, accelerator);
                });
            });

    register_updater_commands(r, state);
}

} // namespace pm::desktop
