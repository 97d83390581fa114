// session_goal/types.hpp: the records of session goals: the stored goal with its end conditions,
// turn authority and delivery outbox, the view that leaves the backend, the creation argument,
// and the error every goal operation reports.
#pragma once
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::session_goal {

using Instant = std::chrono::system_clock::time_point;

enum class GoalStatus { active, paused, complete, blocked, canceled };
std::string_view status_name(GoalStatus status);
Result<GoalStatus> parse_goal_status(std::string_view text);
bool is_terminal(GoalStatus status);

enum class GoalTurnKind { user_query, continuation };
std::string_view turn_kind_name(GoalTurnKind kind);
Result<GoalTurnKind> parse_turn_kind(std::string_view text);

struct GoalEndConditions {
    std::optional<Instant> deadline;
    std::optional<std::uint32_t> max_executions;
    bool ai_can_exit = true;
    bool operator==(const GoalEndConditions&) const = default;
};

struct GoalTurnAuthority {
    std::string queue_id;
    GoalTurnKind kind = GoalTurnKind::continuation;
    std::uint32_t turn_number = 0;
    std::uint64_t sidecar_generation = 0;
    Instant created_at{};
    bool operator==(const GoalTurnAuthority&) const = default;
};

struct GoalDeliveryOutboxItem {
    std::string id;
    std::string text;
    Instant created_at{};
    bool operator==(const GoalDeliveryOutboxItem&) const = default;
};

struct SessionGoal {
    std::string id;
    std::string workspace_path;
    std::string session_id;
    std::string objective;
    GoalStatus status = GoalStatus::paused;
    GoalEndConditions end_conditions;
    bool notify_enabled = true;
    std::string permission_mode;
    std::uint32_t turn_count = 0;
    Instant created_at{};
    Instant updated_at{};
    std::uint64_t total_duration_ms = 0;
    std::uint64_t total_tokens = 0;
    std::optional<Instant> last_executed_at;
    std::optional<std::string> terminal_reason;
    std::uint64_t revision = 1;
    std::uint64_t control_revision = 1;
    std::optional<GoalTurnAuthority> current_turn;
    std::vector<GoalDeliveryOutboxItem> delivery_outbox;
    std::uint32_t consecutive_failures = 0;
    bool operator==(const SessionGoal&) const = default;

    // Not terminal, or still holding a turn or undelivered output.
    bool unfinished() const;
};

// The creation argument of the front end.
struct SessionGoalConfig {
    std::string workspace_path;
    std::string session_id;
    std::string objective;
    GoalEndConditions end_conditions;
    bool notify_enabled = true;
    std::string permission_mode;
};

enum class GoalErrorKind { stale_revision, stale_turn, turn_conflict, terminal, goal_changed, goal_error, store_corrupt };

struct GoalMutationError {
    GoalErrorKind kind = GoalErrorKind::goal_error;
    std::string message;

    static GoalMutationError stale_revision(std::string message) { return {GoalErrorKind::stale_revision, std::move(message)}; }
    static GoalMutationError stale_turn(std::string message) { return {GoalErrorKind::stale_turn, std::move(message)}; }
    static GoalMutationError turn_conflict(std::string message) { return {GoalErrorKind::turn_conflict, std::move(message)}; }
    static GoalMutationError terminal(std::string message) { return {GoalErrorKind::terminal, std::move(message)}; }
    static GoalMutationError goal_changed(std::string message) { return {GoalErrorKind::goal_changed, std::move(message)}; }
    static GoalMutationError other(std::string message) { return {GoalErrorKind::goal_error, std::move(message)}; }
    static GoalMutationError store_corrupt(std::string message) { return {GoalErrorKind::store_corrupt, std::move(message)}; }

    std::string_view code() const;
    // "<code>: <message>", or the message alone for goal_error.
    std::string display() const;
};

template <class T>
using GoalResult = Result<T, GoalMutationError>;
inline tl::unexpected<GoalMutationError> goal_fail(GoalMutationError e) { return tl::unexpected(std::move(e)); }

// ---- Counters that stop at their largest value ----
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
inline std::uint32_t saturating_inc(std::uint32_t a) { return a == UINT32_MAX ? a : a + 1; }

// ---- Instants ----
// UTC with "Z"; a fraction of 3, 6 or 9 digits only when there is one.
std::string instant_text(Instant t);
// Any RFC 3339 offset, nanoseconds kept.
Result<Instant> parse_instant(std::string_view text);

// ---- JSON forms ----
OrderedJson end_conditions_to_json(const GoalEndConditions& c);
Result<GoalEndConditions> end_conditions_from_json(const Json& value, std::string_view path);
OrderedJson goal_to_json(const SessionGoal& goal);
Result<SessionGoal> goal_from_json(const Json& value, std::string_view path);
// The projection the front end, the event and the management API see.
OrderedJson goal_view(const SessionGoal& goal);
// An object read by key, or an array by position (the last three may be left off).
Result<SessionGoalConfig> goal_config_from_json(const Json& value);

} // namespace pm::session_goal
