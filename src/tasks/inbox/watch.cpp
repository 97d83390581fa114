#include "tasks/inbox/watch.hpp"

#include "core/logger.hpp"
#include "net/loopback_client.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "sidecar/types.hpp"

namespace pm::tasks::inbox {

using core::LogLevel;
using core::unified_log;

namespace {

struct RegisterWatchResponse {
    bool accepted = false;
    std::optional<std::string> reason, delivery, target_state, final_state, terminal_reason, latest_result;
};

Result<RegisterWatchResponse> parse_register_response(std::string_view body) {
    auto parsed = PM_TRY(parse_json(body));
    JsonFields r(parsed, "");
    PM_TRY_VOID(r.check_object());
    RegisterWatchResponse out;
    out.accepted = PM_TRY(r.boolean("accepted"));
    out.reason = PM_TRY(r.opt_string("reason"));
    out.delivery = PM_TRY(r.opt_string("delivery"));
    out.target_state = PM_TRY(r.opt_string("targetStateAtRegistration"));
    out.final_state = PM_TRY(r.opt_string("finalState"));
    out.terminal_reason = PM_TRY(r.opt_string("terminalReason"));
    out.latest_result = PM_TRY(r.opt_string("latestResult"));
    return out;
}

std::optional<std::pair<std::uint16_t, std::string>> lookup_live_port(sidecar::SidecarRegistry& registry,
                                                                      const std::string& session_id) {
    auto found = registry.session_port_state(session_id);
    if (!found || !*found) return std::nullopt;
    const auto* record = &**found;
    if (record->state == sidecar::SidecarState::Starting) return std::make_pair(record->port, std::string("starting"));
    if (record->state == sidecar::SidecarState::Healthy) return std::make_pair(record->port, std::string("healthy"));
    return std::nullopt;
}

runtime::awaitable<Result<RegisterWatchResponse>> register_on_target_sidecar(std::uint16_t port,
                                                                              const std::string& observed,
                                                                              const SessionWatchRequest& request,
                                                                              std::chrono::milliseconds timeout) {
    OrderedJson body = OrderedJson::object();
    body["watchId"] = request.watch_id;
    body["watcherSessionId"] = request.watcher_session_id;
    body["watcherResumeWorkspacePath"] = request.watcher_resume_workspace_path
                                             ? OrderedJson(*request.watcher_resume_workspace_path)
                                             : OrderedJson(nullptr);
    body["targetSessionId"] = request.target_session_id;
    body["targetLabel"] = request.target_label;
    body["observedSidecarState"] = observed;
    const bool starting = observed == "starting";
    const auto deadline = runtime::now() + kWatchStartingDeadline;
    net::LoopbackClient client;
    for (;;) {
        auto reply = co_await client.post(port, "/api/session-watch/register", "application/json", dump_compact(body), timeout);
        const bool retry = starting && runtime::now() < deadline;
        if (!reply) {
            if (retry) {
                co_await runtime::sleep_for(kWatchRetryPause);
                continue;
            }
            co_return error("target watch register HTTP failed: " + reply.error());
        }
        if (reply->status == 503 && retry) {
            co_await runtime::sleep_for(kWatchRetryPause);
            continue;
        }
        if (reply->status < 200 || reply->status > 299)
            co_return error("target watch register HTTP " + std::to_string(reply->status));
        auto parsed = parse_register_response(reply->body);
        if (!parsed) co_return error("target watch register response parse failed: " + parsed.error());
        co_return std::move(*parsed);
    }
}

} // namespace

runtime::awaitable<SessionWatchResult> register_session_watch(sidecar::SharedSidecarState sidecars,
                                                              SessionWatchRequest request, InboxTimeouts timeouts) {
    SessionWatchResult out;
    out.watch_id = request.watch_id;
    out.target_session_id = request.target_session_id;
    auto live = lookup_live_port(*sidecars, request.target_session_id);
    if (!live) {
        out.target_state_at_registration = "idle";
        out.delivery = "already_idle";
        co_return out;
    }
    auto reply = co_await register_on_target_sidecar(live->first, live->second, request, timeouts.watch);
    if (!reply) {
        unified_log(LogLevel::Warn, "[session-watch] failed to register watch_id=" + request.watch_id +
                                        " target=" + request.target_session_id + ": " + reply.error());
        out.target_state_at_registration = "unknown";
        out.delivery = "error";
        out.final_state = "registration_failed";
        out.terminal_reason = "watch_registration_failed";
        co_return out;
    }
    out.target_state_at_registration = reply->target_state.value_or("unknown");
    std::string word = reply->delivery ? *reply->delivery
                                       : (reply->accepted ? std::string("registered") : reply->reason.value_or("error"));
    if (reply->accepted && word == "registered") {
        unified_log(LogLevel::Info, "[session-watch] registered watch_id=" + request.watch_id + " target=" +
                                        request.target_session_id + " watcher=" + request.watcher_session_id +
                                        " state=" + out.target_state_at_registration);
        out.delivery = "registered";
        out.latest_result = reply->latest_result;
        co_return out;
    }
    out.delivery = word == "already_idle" ? "already_idle" : "error";
    out.final_state = reply->final_state;
    out.terminal_reason = reply->terminal_reason;
    out.latest_result = reply->latest_result;
    co_return out;
}

} // namespace pm::tasks::inbox
