/*
 * Announces each counted toast to the front end and displays the unread count it sends back.
 * emit_badge_increment writes an increment as JSON and broadcasts it; no count is kept here. The
 * count returns through set_notification_badge, which formats it once and puts the same label on
 * the application icon and the tray title within one with_shell call. Failures are logged as
 * warnings and go no further.
 */
#include "desktop/notification_badge.hpp"

#include "core/logger.hpp"
#include "desktop/desktop_state.hpp"
#include "desktop/tray.hpp"
#include "pm/json.hpp"
#include "shell/shell.hpp"

namespace pm::desktop {

using core::LogLevel;
using core::unified_log;

NotificationBadgeTarget NotificationBadgeTarget::session(std::string session_id, std::string workspace_path) {
    return {Type::Session, std::move(session_id), std::move(workspace_path), std::nullopt};
}

NotificationBadgeTarget NotificationBadgeTarget::task_center(std::optional<std::string> task_id) {
    return {Type::TaskCenter, {}, {}, std::move(task_id)};
}

void to_json(nlohmann::ordered_json& j, const NotificationBadgeTarget& target) {
    j = nlohmann::ordered_json::object();
    if (target.type == NotificationBadgeTarget::Type::Session) {
        j["type"] = "session";
        j["session_id"] = target.session_id;
        j["workspace_path"] = target.workspace_path;
    } else {
        j["type"] = "task-center";
        // Without a task id the key is left out, not written as null.
        if (target.task_id) j["task_id"] = *target.task_id;
    }
}

void to_json(nlohmann::ordered_json& j, const NotificationBadgeIncrement& increment) {
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // keys in the payload.
    j = nlohmann::ordered_json::object();
    j["id"] = increment.id;
    j["source"] = increment.source;
    j["createdAt"] = increment.created_at;
    nlohmann::ordered_json target;
    to_json(target, increment.target);
    j["target"] = std::move(target);
}

std::optional<std::string> badge_label(std::uint32_t count) {
    if (count == 0) return std::nullopt;
    if (count > 99) return std::string("99+");
    return std::to_string(count);
}

void emit_badge_increment(DesktopState& state, const NotificationBadgeIncrement& increment) {
    OrderedJson payload;
    to_json(payload, increment);
    if (auto sent = state.events()->emit_all("notification:badge-increment", payload); !sent)
        unified_log(LogLevel::Warn, "[NotificationBadge] Failed to emit badge increment: " + sent.error());
}

void set_notification_badge(DesktopState& state, std::uint32_t count, bool enabled) {
    // Disabling the badge takes the same path as a count of 0: the label is empty, and both places
    // are cleared.
    auto label = badge_label(enabled ? count : 0);
    auto handles = state.tray_handles();
    state.with_shell([&](shell::Shell& shell) {
        // Without a main window only the icon badge is skipped; the tray title below is still
        // updated.
        if (shell.windows().has_window("main")) {
            if (auto set = shell.notifications().set_badge(label); !set)
                unified_log(LogLevel::Warn, "[NotificationBadge] Failed to set macOS Dock badge: " + set.error());
        }
        if (!handles) return;
        auto& tray = shell.tray();
        if (auto set = tray.set_title(handles->tray, label.value_or("")); !set)
            unified_log(LogLevel::Warn, "[NotificationBadge] Failed to set macOS tray title: " + set.error());
        // Each step runs only if the one before it succeeded, so the first failure is the one
        // logged and the template flag is never set after a failed icon.
        Result<void> restored = check_tray_icon(tray_icon_png());
        if (restored) restored = tray.set_icon(handles->tray, std::string(tray_icon_png()));
        if (restored) restored = tray.set_icon_as_template(handles->tray, true);
        if (!restored)
            unified_log(LogLevel::Warn, "[NotificationBadge] Failed to restore macOS tray template icon: " + restored.error());
    });
}

} // namespace pm::desktop
