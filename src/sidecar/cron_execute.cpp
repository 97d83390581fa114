// sidecar/cron_execute.cpp: background turn payloads and replies.
#include "sidecar/cron_execute.hpp"

#include "core/logger.hpp"
#include "core/perf_trace.hpp"
#include "core/utils/unicode_text.hpp"
#include "net/loopback_client.hpp"
#include "net/loopback_failure.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "sidecar/runtime_identity.hpp"
#include "sidecar/session_lifecycle.hpp"

namespace pm::sidecar {

// Optional members are tested for presence, not value, so an ai_can_exit holding false is still
// written as "aiCanExit":false and an interval_minutes holding 0 as 0. The one source of failure
// is the runtime config text.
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
        // The config arrives as text but goes out as a nested JSON value. Assigning the text
        // itself would send one quoted string. A text that does not parse fails the whole payload,
        // and the error is prefixed with the key it belongs to.
        auto config = parse_ordered_json(*p.runtime_config_json);
        if (!config) return error("runtimeConfig: " + config.error());
        j["runtimeConfig"] = std::move(*config);
    }
    if (p.mcp_enabled_servers) j["mcpEnabledServers"] = *p.mcp_enabled_servers;
    if (p.run_mode) j["runMode"] = *p.run_mode;
    if (p.interval_minutes) j["intervalMinutes"] = *p.interval_minutes;
    if (p.execution_number) j["executionNumber"] = *p.execution_number;
    if (p.schedule_kind) j["scheduleKind"] = *p.schedule_kind;
    return dump_compact(j);
}

// Every member is written, since none is optional, and no embedded JSON has to be parsed. That is
// why this one returns a plain string where the task version returns a Result.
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
    return dump_compact(j);
}

// PM_TRY leaves at the first field that fails, so a half-filled response never gets out. Two flags
// read as false when absent, while aiRequestedExit stays empty, which lets a caller tell "not
// said" from "said no".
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

// The pair success=false and termination_unconfirmed=true has to be read together: it reports a
// turn whose outcome is unknown, not one known to have failed. The session id comes from the
// request, as no reply could supply it.
BackgroundTurnResponse unconfirmed_transport_response(std::string session_id, std::string error_text) {
    BackgroundTurnResponse out;
    out.success = false;
    out.termination_unconfirmed = true;
    out.error = std::move(error_text);
    out.session_id = std::move(session_id);
    return out;
}

namespace {

using core::LogLevel;
using core::unified_log;

// Keeps the three states apart in the log: an empty optional gives None, the others Some(true) or
// Some(false).
std::string debug_flag(const std::optional<bool>& v) {
    if (!v) return "None";
    return std::string("Some(") + (*v ? "true" : "false") + ")";
}


// Measures one turn from construction, so the duration covers ensuring the sidecar as well as the
// exchange. It refers to the target instead of copying it and must not outlive it; in
// execute_background_turn both live in the coroutine frame, so the reference holds across each
// co_await.
class TurnTrace {
public:
    TurnTrace(const BackgroundTurnTarget& target, std::string runtime)
        : target_(target), runtime_(std::move(runtime)), started_(std::chrono::steady_clock::now()) {}
    // The duration is taken at this call, so build the trace when the outcome is known, not ahead
    // of it. The caller adds its details and emits it.
    core::PerfTrace make(std::string status) const {
        core::PerfTrace trace(core::PerfTraceKind::BackgroundJob, target_.trace_phase);
        trace.duration_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_).count();
        trace.status = std::move(status);
        trace.runtime = runtime_;
        trace.detail("executionId", target_.subject_id);
        return trace;
    }
    // For failures that come before any HTTP reply. Once a status code exists, the trace is built
    // with make() so that the code can be added.
    void error(const std::string& text) const {
        auto trace = make("error");
        trace.detail("error", text);
        core::emit_perf_trace(trace);
    }

private:
    const BackgroundTurnTarget& target_;
    std::string runtime_;
    std::chrono::steady_clock::time_point started_;
};

} // namespace

// Runs in three steps: get a port, post the body, parse the reply. Each exit emits one trace
// first, and a new exit should do the same. `held` is a by-value parameter, so this frame keeps
// its own share of the guard until the turn has ended, beyond the call that ensures the sidecar.
runtime::awaitable<Result<BackgroundTurnResponse>> execute_background_turn(SharedSidecarState state,
                                                                           BackgroundTurnTarget target,
                                                                           std::string body,
                                                                           std::shared_ptr<core::KeyedLifecycleGuard> held) {
    unified_log(LogLevel::Info, "[sidecar] background turn " + target.subject_id + " called in workspace " +
                                    target.workspace_path);
    // An empty override is labelled like a missing one, but for the trace only; the ensure call
    // below still receives the override unchanged.
    std::string trace_runtime =
        target.runtime_override && !target.runtime_override->empty() ? *target.runtime_override : "builtin";
    TurnTrace trace(target, trace_runtime);

    Result<EnsureSidecarResult> ensured = error(std::string("not ensured"));
    // With a known port the owner and both runtime overrides of the target go unused, and is_new
    // is reported as false even if the caller has only just started that sidecar.
    if (target.known_port) {
        EnsureSidecarResult known;
        known.port = *target.known_port;
        known.is_new = false;
        ensured = known;
    } else {
        ensured = co_await ensure_session_sidecar_with_runtime_identity_override_lifecycle_held(
            state, target.session_id, target.workspace_path, target.owner, target.runtime_override,
            target.runtime_source_override, held);
    }
    if (!ensured) {
        std::string text = "ensure_sidecar failed: " + ensured.error();
        trace.error(text);
        unified_log(LogLevel::Error,
                    "[sidecar] ensure_session_sidecar failed for task " + target.subject_id + ": " + text);
        co_return error(std::move(text));
    }
    unified_log(LogLevel::Info, "[sidecar] Background Sidecar ready for " + target.subject_id + " on port " +
                                    std::to_string(ensured->port) + " (isNew=" + (ensured->is_new ? "true" : "false") +
                                    ")");
    // Built for the log line alone; the client is given the port and the route separately.
    std::string url = "http://127.0.0.1:" + std::to_string(ensured->port) + target.route;
    unified_log(LogLevel::Info, "[sidecar] Executing background turn " + target.subject_id + " via " + url);

    net::LoopbackClient client;
    // The body is moved into the request, so nothing below may read or resend it. The default
    // timeout is 3660 * 1000 ms, or 61 minutes, and this coroutine can stay suspended here for
    // that long.
    auto reply = co_await client.post(ensured->port, target.route, "application/json", std::move(body), target.timeout);
    if (!reply) {
        std::string text = "[sidecar] HTTP request failed: " + reply.error();
        trace.error(text);
        // A refused connection never reached the runtime: the turn cannot have started.
        if (net::classify_loopback_error(reply.error()) == net::LoopbackFailure::Connect) co_return error(std::move(text));
        // Other failures, a time-out for example, can come after the sidecar accepted the request.
        // They are returned as a value and not as an error, because an error tells the caller that
        // the turn did not start and a retry could then run it twice.
        co_return unconfirmed_transport_response(target.session_id, std::move(text));
    }
    // The body may carry the turn's whole output text, so the log takes its first 500 characters.
    unified_log(LogLevel::Info, "[sidecar] Background turn " + target.subject_id + " response: status=" +
                                    std::to_string(reply->status) + ", body=" + std::string(core::text::first_chars(reply->body, 500)));
    // The body decides the outcome, not the HTTP status: a 500 with the body {"success":false}
    // parses and is returned like any other reply. The status is only logged and traced.
    auto parsed = parse_background_turn_response(reply->body);
    if (!parsed) {
        std::string text =
            "[sidecar] Failed to parse response JSON: " + parsed.error() + " (body: " + reply->body + ")";
        auto failed = trace.make("error");
        failed.detail("statusCode", reply->status);
        failed.detail("error", text);
        core::emit_perf_trace(failed);
        // Something answered, so the turn may have run even though its result cannot be read.
        co_return unconfirmed_transport_response(target.session_id, std::move(text));
    }
    unified_log(LogLevel::Info, "[sidecar] Background turn " + target.subject_id + " parsed response: success=" +
                                    (parsed->success ? "true" : "false") + ", error=" + json_option_text(parsed->error) +
                                    ", ai_requested_exit=" + debug_flag(parsed->ai_requested_exit));
    // The trace follows the turn's own success flag. An absent aiRequestedExit is flattened to
    // false here, while the log line above still shows None.
    auto done = trace.make(parsed->success ? "ok" : "error");
    done.detail("statusCode", reply->status);
    done.detail("isNewSidecar", ensured->is_new);
    done.detail("aiRequestedExit", parsed->ai_requested_exit.value_or(false));
    core::emit_perf_trace(done);
    // A turn that ran and failed is also a value, with success=false inside, so callers must check
    // both the Result and the flag.
    co_return std::move(*parsed);
}

runtime::awaitable<Result<BackgroundTurnResponse>> execute_cron_task(SharedSidecarState state,
                                                                     CronExecutePayload payload,
                                                                     std::string workspace_path,
                                                                     std::shared_ptr<core::KeyedLifecycleGuard> held,
                                                                     std::chrono::milliseconds timeout) {
    // The session id is optional in the payload but required here; this check must stay ahead of
    // the dereference below.
    if (!payload.session_id) {
        co_return error("[sidecar] execute_cron_task requires session_id for task " + payload.task_id);
    }
    BackgroundTurnTarget target;
    target.subject_id = payload.task_id;
    target.session_id = *payload.session_id;
    target.workspace_path = std::move(workspace_path);
    target.owner = SidecarOwner::task(payload.task_id);
    // The overrides are taken from the payload only when the turn initializes the session.
    // Otherwise they stay empty, the trace says "builtin", and payload.runtime still travels in
    // the body.
    if (payload.initialize_session) {
        target.runtime_override = payload.runtime;
        if (payload.runtime_config_json) {
            auto config = parse_json(*payload.runtime_config_json);
            // A parse failure is passed over at this point because the serialization below parses
            // the same text again and reports it.
            if (config) target.runtime_source_override = runtime_source_from_runtime_config(&*config);
        }
    }
    target.route = "/cron/execute-sync";
    target.trace_phase = "task_execute";
    target.timeout = timeout;
    // Done before the turn is started, so a bad runtime config returns its error without a sidecar
    // being ensured or a trace emitted.
    auto body = PM_CO_TRY(serialize_cron_execute_payload(payload));
    co_return co_await execute_background_turn(std::move(state), std::move(target), std::move(body), std::move(held));
}

} // namespace pm::sidecar
