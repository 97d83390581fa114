// desktop/notification.hpp: desktop notifications (toasts) under the user's preferences, and
// the way back from a click: the destination of the last toast is remembered for 30 s and handed
// to the front end as "notification:click" at the next activation from outside. Two toasts with
// a destination within 30 s make it ambiguous; the activation then only raises the window.
#pragma once
#include "bridges/session_completion.hpp"
#include "desktop/desktop_state.hpp"
#include "desktop/notification_badge.hpp"
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace pm::desktop {

inline constexpr std::chrono::milliseconds kPendingClickFresh{30000};

// Trimmed, empty texts dropped; a destination only with a tab id, or with both a session id and
// a workspace path.
std::optional<NotificationNavigation> make_navigation(std::optional<std::string> tab_id,
                                                      std::optional<std::string> session_id,
                                                      std::optional<std::string> workspace_path);
// "tab_id=Some(\"t\") session_id=None workspace_path=None".
std::string navigation_text(const NotificationNavigation& navigation);
// {"tabId","sessionId","workspacePath"}, absent fields left out.
void to_json(nlohmann::ordered_json& j, const NotificationNavigation& navigation);

struct NotificationPrefs {
    bool enabled = true;
    bool sound = true;
    bool badge = false;
    bool operator==(const NotificationPrefs&) const = default;
};
NotificationPrefs read_notification_prefs(const std::optional<std::filesystem::path>& config_path);

void queue_pending_click(DesktopState& state, NotificationNavigation navigation);
std::optional<NotificationNavigation> take_pending_click(DesktopState& state);

// The show operation every caller uses. Never fails; reads config.json (blocking).
void show_with_navigation_target_inner(DesktopState& state, const std::string& title, const std::string& body,
                                       std::optional<NotificationNavigation> navigation,
                                       std::optional<NotificationBadgeIncrement> badge);

bool is_generic_session_completion_eligible(const bridges::SessionCompletionTerminal& record);
// Blocking (window queries, a file read): run it on the blocking pool.
void submit_session_completion(DesktopState& state, bridges::SessionCompletionTerminal record);
// The submitter the event relay and the background-completion poller hand completions to.
bridges::SessionCompletionSubmitter completion_submitter(std::shared_ptr<DesktopState> state);

// The same for a record the supervisor read as JSON; the work runs on the blocking pool.
std::function<void(const nlohmann::json& completion_terminal)> background_completion_submitter(
    std::shared_ptr<DesktopState> state);

// Delivers a remembered click; true when one was taken.
bool on_window_activated_externally(DesktopState& state);

} // namespace pm::desktop
