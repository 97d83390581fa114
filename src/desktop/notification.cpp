/*
 * Shows desktop toasts and remembers where a click on one should lead. A finished session record
 * is filtered by owner and origin, dropped if the main window has the focus, then given localised
 * texts, a badge entry and a navigation target. A toast that was shown leaves its target in
 * state.pending_click. When the window is next activated from outside,
 * on_window_activated_externally takes that target and sends it on as an event. The activation
 * names no toast, so the slot holds at most one target and turns ambiguous when a second arrives
 * too soon.
 */
#include "desktop/notification.hpp"

#include "core/config_io.hpp"
#include "core/logger.hpp"
#include "core/utils/unicode_text.hpp"
#include "desktop/i18n.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "runtime/runtime.hpp"
#include "shell/shell.hpp"

namespace pm::desktop {

using core::LogLevel;
using core::unified_log;

namespace {

// Blank text counts as absent, so a field of spaces cannot make a target look complete in
// make_navigation.
std::optional<std::string> clean_optional_string(std::optional<std::string> text) {
    if (!text) return std::nullopt;
    auto trimmed = core::text::trim(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::string optional_navigation(const std::optional<NotificationNavigation>& navigation) {
    return json_option_text(navigation ? std::optional<std::string>(navigation_text(*navigation)) : std::nullopt);
}

// The limit itself still counts as fresh. queue_pending_click and take_pending_click share this
// test, so they agree on when a target expires.
bool fresh(std::chrono::steady_clock::time_point since, std::chrono::steady_clock::time_point now) {
    return now - since <= kPendingClickFresh;
}

std::int64_t now_utc_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(runtime::wall_now().time_since_epoch()).count();
}

} // namespace

std::optional<NotificationNavigation> make_navigation(std::optional<std::string> tab_id,
                                                      std::optional<std::string> session_id,
                                                      std::optional<std::string> workspace_path) {
    NotificationNavigation navigation{clean_optional_string(std::move(tab_id)),
                                      clean_optional_string(std::move(session_id)),
                                      clean_optional_string(std::move(workspace_path))};
    // A tab is enough alone, but a session needs its workspace path. A session id without a path
    // yields no target, and a toast shown without a target queues no click.
    if (navigation.tab_id || (navigation.session_id && navigation.workspace_path)) return navigation;
    return std::nullopt;
}

std::string navigation_text(const NotificationNavigation& navigation) {
    return "tab_id=" + json_option_text(navigation.tab_id) + " session_id=" + json_option_text(navigation.session_id) +
           " workspace_path=" + json_option_text(navigation.workspace_path);
}

void to_json(nlohmann::ordered_json& j, const NotificationNavigation& navigation) {
    j = nlohmann::ordered_json::object();
    if (navigation.tab_id) j["tabId"] = *navigation.tab_id;
    if (navigation.session_id) j["sessionId"] = *navigation.session_id;
    if (navigation.workspace_path) j["workspacePath"] = *navigation.workspace_path;
}

NotificationPrefs read_notification_prefs(const std::optional<std::filesystem::path>& config_path) {
    NotificationPrefs defaults;
    if (!config_path) return defaults;
    auto read = core::read_config_file(*config_path);
    if (!read || !read->is_object()) return defaults;
    const Json& parsed = *read;
    std::optional<bool> values[4];
    const char* keys[4] = {"osNotifications", "cronNotifications", "notificationSound", "notificationBadge"};
    for (int i = 0; i < 4; ++i) {
        auto it = parsed.find(keys[i]);
        // A null value counts as a missing key.
        if (it == parsed.end() || it->is_null()) continue;
        // One value of the wrong type discards the others too: with {"notificationBadge": true,
        // "notificationSound": "yes"} the badge setting is not used either.
        if (!it->is_boolean()) return defaults;  // the partial config does not read at all
        values[i] = it->get<bool>();
    }
    NotificationPrefs prefs;
    // cronNotifications is only a fall-back for osNotifications: {"cronNotifications": false}
    // alone turns toasts off, but with "osNotifications": true beside it they are on. With neither
    // key they are on.
    prefs.enabled = values[0] ? *values[0] : values[1].value_or(true);
    prefs.sound = values[2].value_or(true);
    prefs.badge = values[3].value_or(false);
    return prefs;
}

// Moves the slot between empty, one click and ambiguous. A second target within kPendingClickFresh
// of the first makes it ambiguous, because nothing tells which toast will be clicked. If the first
// is stale, the new one replaces it.
void queue_pending_click(DesktopState& state, NotificationNavigation navigation) {
    auto now = state.now();
    std::lock_guard lock(state.pending_click_mutex);
    auto& pending = state.pending_click;
    if (auto* clicked = std::get_if<PendingClick>(&pending)) {
        // Keeps the first target's time, so further toasts do not extend the ambiguous period.
        if (fresh(clicked->queued_at, now)) pending = PendingAmbiguous{clicked->queued_at};
        else pending = PendingClick{navigation, now};
    } else if (auto* ambiguous = std::get_if<PendingAmbiguous>(&pending)) {
        // Inside the ambiguous period the new target is dropped; afterwards it starts again as a
        // single click.
        if (!fresh(ambiguous->since, now)) pending = PendingClick{navigation, now};
    } else {
        pending = PendingClick{navigation, now};
    }
    unified_log(LogLevel::Info, "[Notification] Pending click queued " + navigation_text(navigation));
}

std::optional<NotificationNavigation> take_pending_click(DesktopState& state) {
    auto now = state.now();
    std::lock_guard lock(state.pending_click_mutex);
    // Emptied whatever is found, so a target is used at most once and an expired or ambiguous one
    // does not linger.
    auto taken = std::exchange(state.pending_click, PendingEmpty{});
    if (auto* clicked = std::get_if<PendingClick>(&taken)) {
        if (!fresh(clicked->queued_at, now)) {
            unified_log(LogLevel::Debug, "[Notification] Pending click for " + navigation_text(clicked->navigation) +
                                             " expired");
            return std::nullopt;
        }
        return clicked->navigation;
    }
    if (std::holds_alternative<PendingAmbiguous>(taken))
        unified_log(LogLevel::Debug, "[Notification] Pending click was Ambiguous; raising window without deep-link");
    return std::nullopt;
}

void show_with_navigation_target_inner(DesktopState& state, const std::string& title, const std::string& body,
                                       std::optional<NotificationNavigation> navigation,
                                       std::optional<NotificationBadgeIncrement> badge) {
    auto prefs = read_notification_prefs(state.config_path());
    if (!prefs.enabled) {
        unified_log(LogLevel::Debug, "[Notification] Suppressed by user preference (osNotifications=false): title='" +
                                         title + "'");
        return;
    }
    bool silent = !prefs.sound;
    unified_log(LogLevel::Info, "[Notification] Showing toast title='" + title + "' navigation=" +
                                    optional_navigation(navigation) + " silent=" + (silent ? "true" : "false"));
    // Comes before the toast, so the badge is counted even if the toast then fails.
    if (prefs.badge && badge) emit_badge_increment(state, *badge);
    shell::Notification toast;
    toast.title = title;
    toast.body = body;
    if (!silent) toast.sound = "NSUserNotificationDefaultSoundName";
    Result<void> shown = error("no window shell");
    state.with_shell([&](shell::Shell& shell) { shown = shell.notifications().show(toast); });
    if (!shown) {
        unified_log(LogLevel::Warn, "[Notification] The notification service failed to show the toast: " + shown.error());
        return;
    }
    // Only a toast that was shown can be clicked. Queueing after a failure could send a later
    // activation to a target the user was never offered.
    if (navigation) queue_pending_click(state, std::move(*navigation));
}

// Any one of three marks rejects a record: the turn's owner, the origin's kind or its surface. A
// record without an owner is judged by its origin alone.
bool is_generic_session_completion_eligible(const bridges::SessionCompletionTerminal& record) {
    if (record.turn_owner && (record.turn_owner->kind == "task" || record.turn_owner->kind == "goal")) return false;
    const auto& origin = record.origin;
    if (origin.kind == "automation" || origin.kind == "agent-channel") return false;
    for (const char* surface : {"cron", "task_run", "memory_update", "channel_message", "channel_heartbeat"})
        if (origin.surface == surface) return false;
    return true;
}

void submit_session_completion(DesktopState& state, bridges::SessionCompletionTerminal record) {
    if (!is_generic_session_completion_eligible(record)) {
        std::string owner = record.turn_owner
                                ? "Some(SessionCompletionTurnOwner { kind: " + dump_compact(Json(record.turn_owner->kind)) +
                                      ", id: " + dump_compact(Json(record.turn_owner->id)) + " })"
                                : std::string("None");
        std::string origin = "SessionCompletionOrigin { kind: " + dump_compact(Json(record.origin.kind)) +
                             ", surface: " + dump_compact(Json(record.origin.surface)) + " }";
        unified_log(LogLevel::Debug, "[Notification] Generic session completion suppressed by owner/origin: session=" +
                                         record.session_id + " turn=" + record.turn_id + " owner=" + owner +
                                         " origin=" + origin);
        return;
    }
    auto window = main_window_flags(state);
    // All three flags are needed: a window that is visible but not focused still gets a toast.
    // Returning here skips the badge as well.
    if (window.exists && window.visible && window.focused) {
        unified_log(LogLevel::Debug, "[Notification] Session completion toast suppressed while main window is focused: session=" +
                                         record.session_id + " turn=" + record.turn_id);
        return;
    }
    auto locale = effective_locale(current_ui_language(state.config_path()), state.system_locale);
    std::string_view title_key = "notification.sessionCompleteTitle", body_key = "notification.sessionCompleteBody";
    if (record.status == bridges::SessionCompletionStatus::Stopped) {
        title_key = "notification.sessionStoppedTitle";
        body_key = "notification.sessionStoppedBody";
    } else if (record.status == bridges::SessionCompletionStatus::Error) {
        title_key = "notification.sessionErrorTitle";
        body_key = "notification.sessionErrorBody";
    }
    auto navigation = make_navigation(std::nullopt, record.session_id, record.workspace_path);
    // The id is built from session and turn, for example "session-completion:s1:t1", so submitting
    // the same turn again yields the same id.
    NotificationBadgeIncrement badge{"session-completion:" + record.session_id + ":" + record.turn_id,
                                     "session-completion", now_utc_ms(),
                                     NotificationBadgeTarget::session(record.session_id, record.workspace_path)};
    show_with_navigation_target_inner(state, std::string(t(title_key, locale)), std::string(t(body_key, locale)),
                                      std::move(navigation), std::move(badge));
}

bridges::SessionCompletionSubmitter completion_submitter(std::shared_ptr<DesktopState> state) {
    // The captured shared_ptr keeps the state alive for as long as the submitter exists.
    return [state](bridges::SessionCompletionTerminal record) { submit_session_completion(*state, std::move(record)); };
}

namespace {
// Both parameters are taken by value, so they live in the coroutine frame after the spawning call
// has returned. The work reads the settings file, so it runs on the blocking pool and does not
// hold up the coroutine's own thread.
runtime::awaitable<void> submit_on_blocking_pool(std::shared_ptr<DesktopState> state, bridges::SessionCompletionTerminal record) {
    co_await runtime::blocking([state, record = std::move(record)]() mutable { submit_session_completion(*state, std::move(record)); });
}
} // namespace

std::function<void(const nlohmann::json&)> background_completion_submitter(std::shared_ptr<DesktopState> state) {
    return [state](const nlohmann::json& value) {
        // Wraps the bare record as {"completionTerminal": value} so that the parser for
        // event-stream data can read it. A record it rejects is dropped without a log line here.
        auto record = bridges::completion_terminal_from_sse_data(dump_compact(Json{{"completionTerminal", value}}));
        if (!record) return;
        runtime::spawn(submit_on_blocking_pool(state, std::move(*record)), "background-completion-notify");
    };
}

// True means a target was taken, even if the event could not be sent; it is gone from the slot
// either way. Expired and ambiguous clicks give false.
bool on_window_activated_externally(DesktopState& state) {
    auto navigation = take_pending_click(state);
    if (!navigation) return false;
    unified_log(LogLevel::Info, "[Notification] External activation consumed pending click " + navigation_text(*navigation));
    OrderedJson payload;
    to_json(payload, *navigation);
    if (auto sent = state.events()->emit_all("notification:click", payload); !sent)
        unified_log(LogLevel::Warn, "[Notification] Failed to emit notification:click: " + sent.error());
    return true;
}

} // namespace pm::desktop
