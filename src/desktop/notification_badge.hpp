// desktop/notification_badge.hpp: the unread badge. Each toast that counts is announced to the
// front end as one "notification:badge-increment"; the front end keeps the count and sets the
// label (the application icon's badge and the tray title) with cmd_set_notification_badge.
#pragma once
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace pm::desktop {

class DesktopState;

struct NotificationBadgeTarget {
    enum class Type { Session, TaskCenter };
    Type type = Type::Session;
    std::string session_id;      // Session
    std::string workspace_path;  // Session
    std::optional<std::string> task_id;  // TaskCenter, optional
    bool operator==(const NotificationBadgeTarget&) const = default;

    static NotificationBadgeTarget session(std::string session_id, std::string workspace_path);
    static NotificationBadgeTarget task_center(std::optional<std::string> task_id);
};

struct NotificationBadgeIncrement {
    std::string id;
    std::string source;
    std::int64_t created_at = 0;  // ms since the epoch, UTC
    NotificationBadgeTarget target;
    bool operator==(const NotificationBadgeIncrement&) const = default;
};
// {"id","source","createdAt","target"} in this order; the target tagged by "type" with
// snake_case keys ("session_id", "workspace_path" / "task_id" when present).
void to_json(nlohmann::ordered_json& j, const NotificationBadgeIncrement& increment);
void to_json(nlohmann::ordered_json& j, const NotificationBadgeTarget& target);

// None for 0, the digits for 1 to 99, "99+" above.
std::optional<std::string> badge_label(std::uint32_t count);

void emit_badge_increment(DesktopState& state, const NotificationBadgeIncrement& increment);
// The icon badge and the tray title (and the tray's template icon again). Never fails.
void set_notification_badge(DesktopState& state, std::uint32_t count, bool enabled);

} // namespace pm::desktop
