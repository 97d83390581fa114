// sidecar/cron_execute.hpp: the records of a background turn: the task-turn request of
// POST /cron/execute-sync, the goal-turn request of POST /goal/execute-sync, and their common
// reply, plus the reply that stands in when the exchange itself failed.
#pragma once
#include "pm/result.hpp"
#include <cstdint>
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

} // namespace pm::sidecar
