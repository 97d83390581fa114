// sidecar/cron_execute.hpp: the records of a background turn: the task-turn request of
// POST /cron/execute-sync, the goal-turn request of POST /goal/execute-sync, and their common
// reply, plus the reply that stands in when the exchange itself failed.
#pragma once
#include "core/keyed_lifecycle.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/registry.hpp"
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::sidecar {

struct CronExecutePayload {
    std::string task_id;
    std::string queue_id;
    std::string prompt;
    std::optional<std::string> managed_kind;
    bool initialize_session = false;
    std::optional<std::string> session_id;
    std::optional<bool> ai_can_exit;
    std::optional<std::string> permission_mode;
    std::optional<std::string> model;
    std::optional<std::string> provider_id;
    std::optional<std::string> runtime;
    std::optional<std::string> runtime_config_json;   // any JSON value, passed through as text
    std::optional<std::vector<std::string>> mcp_enabled_servers;
    std::optional<std::string> run_mode;
    std::optional<std::uint32_t> interval_minutes;
    std::optional<std::uint32_t> execution_number;
    std::optional<std::string> schedule_kind;
};

struct GoalExecutePayload {
    std::string goal_id;
    std::string objective;
    std::string session_id;
    std::uint32_t turn_number = 0;
    bool ai_can_exit = false;
    std::string permission_mode;
    std::string queue_id;
    std::uint64_t expected_control_revision = 0;
};

struct BackgroundTurnResponse {
    bool success = false;
    bool termination_unconfirmed = false;
    std::optional<std::string> error;
    std::optional<bool> ai_requested_exit;
    std::optional<std::string> exit_reason;
    std::optional<std::string> output_text;
    bool goal_channel_delivery_expected = false;
    std::optional<std::string> session_id;
    bool operator==(const BackgroundTurnResponse&) const = default;
};

// Compact JSON bodies, keys in their fixed order, absent values left out.
Result<std::string> serialize_cron_execute_payload(const CronExecutePayload& payload);
std::string serialize_goal_execute_payload(const GoalExecutePayload& payload);
// Refuses a reply without `success`, with a repeated key or with a value of the wrong type.
Result<BackgroundTurnResponse> parse_background_turn_response(std::string_view body);
BackgroundTurnResponse unconfirmed_transport_response(std::string session_id, std::string error_text);

inline constexpr std::chrono::milliseconds kBackgroundTurnTimeout{3660 * 1000};

// One background turn on a session sidecar: who asks (`subject_id`, logged and traced as the
// execution), which session and workspace, the owner placed on the sidecar, the route and the
// trace phase.
struct BackgroundTurnTarget {
    std::string subject_id;
    std::string session_id;
    std::string workspace_path;
    SidecarOwner owner;
    std::optional<std::string> runtime_override;
    std::optional<std::string> runtime_source_override;
    std::string route;
    std::string trace_phase;
    std::chrono::milliseconds timeout = kBackgroundTurnTimeout;
    // A sidecar the caller has ensured already: posted to as is, not ensured again.
    std::optional<std::uint16_t> known_port;
};

// Ensures the session sidecar with the target's owner (the caller holds the session's lifecycle
// lock through `held`), posts `body` to the route and reads the reply. An error means the turn
// cannot have started (no sidecar, refused connection); a reply whose termination is unconfirmed
// means it may still run (time-out, broken connection, unreadable body).
runtime::awaitable<Result<BackgroundTurnResponse>> execute_background_turn(SharedSidecarState state,
                                                                           BackgroundTurnTarget target,
                                                                           std::string body,
                                                                           std::shared_ptr<core::KeyedLifecycleGuard> held);
// The task turn: POST /cron/execute-sync with the Task owner of the payload's task.
runtime::awaitable<Result<BackgroundTurnResponse>> execute_cron_task(SharedSidecarState state,
                                                                     CronExecutePayload payload,
                                                                     std::string workspace_path,
                                                                     std::shared_ptr<core::KeyedLifecycleGuard> held,
                                                                     std::chrono::milliseconds timeout =
                                                                         kBackgroundTurnTimeout);

} // namespace pm::sidecar
