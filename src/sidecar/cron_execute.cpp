// sidecar/cron_execute.cpp: background turn payloads and replies.
#include "sidecar/cron_execute.hpp"

#include "pm/json.hpp"
#include "pm/json_read.hpp"

namespace pm::sidecar {

Result<std::string> serialize_cron_execute_payload(const CronExecutePayload& p) {
    OrderedJson j = OrderedJson::object();
    j["taskId"] = p.task_id;
    j["queueId"] = p.queue_id;
    j["prompt"] = p.prompt;
    if (p.managed_kind) j["managedKind"] = *p.managed_kind;
    j["initializeSession"] = p.initialize_session;
    if (p.session_id) j["sessionId"] = *p.session_id;
    if (p.ai_can_exit) j["aiCanExit"] = *p.ai_can_exit;
    if (p.permission_mode) j["permissionMode"] = *p.permission_mode;
    if (p.model) j["model"] = *p.model;
    if (p.provider_id) j["providerId"] = *p.provider_id;
    if (p.runtime) j["runtime"] = *p.runtime;
    if (p.runtime_config_json) {
        auto config = parse_ordered_json(*p.runtime_config_json);
        if (!config) return error("runtimeConfig: " + config.error());
        j["runtimeConfig"] = std::move(*config);
    }
    if (p.mcp_enabled_servers) j["mcpEnabledServers"] = *p.mcp_enabled_servers;
    if (p.run_mode) j["runMode"] = *p.run_mode;
    if (p.interval_minutes) j["intervalMinutes"] = *p.interval_minutes;
    if (p.execution_number) j["executionNumber"] = *p.execution_number;
    if (p.schedule_kind) j["scheduleKind"] = *p.schedule_kind;
    try {
        return j.dump();
    } catch (const std::exception& e) {
        return error(std::string(e.what()));
    }
}

std::string serialize_goal_execute_payload(const GoalExecutePayload& p) {
    OrderedJson j = OrderedJson::object();
    j["goalId"] = p.goal_id;
    j["objective"] = p.objective;
    j["sessionId"] = p.session_id;
    j["turnNumber"] = p.turn_number;
    j["aiCanExit"] = p.ai_can_exit;
    j["permissionMode"] = p.permission_mode;
    j["queueId"] = p.queue_id;
    j["expectedControlRevision"] = p.expected_control_revision;
    return j.dump();
}

Result<BackgroundTurnResponse> parse_background_turn_response(std::string_view body) {
    auto parsed = PM_TRY(parse_json_strict(body));
    JsonFields r(parsed, "");
    BackgroundTurnResponse out;
    out.success = PM_TRY(r.boolean("success"));
    out.termination_unconfirmed = PM_TRY(r.opt_boolean("terminationUnconfirmed")).value_or(false);
    out.error = PM_TRY(r.opt_string("error"));
    out.ai_requested_exit = PM_TRY(r.opt_boolean("aiRequestedExit"));
    out.exit_reason = PM_TRY(r.opt_string("exitReason"));
    out.output_text = PM_TRY(r.opt_string("outputText"));
    out.goal_channel_delivery_expected = PM_TRY(r.opt_boolean("goalChannelDeliveryExpected")).value_or(false);
    out.session_id = PM_TRY(r.opt_string("sessionId"));
    return out;
}

BackgroundTurnResponse unconfirmed_transport_response(std::string session_id, std::string error_text) {
    BackgroundTurnResponse out;
    out.success = false;
    out.termination_unconfirmed = true;
    out.error = std::move(error_text);
    out.session_id = std::move(session_id);
    return out;
}

} // namespace pm::sidecar
