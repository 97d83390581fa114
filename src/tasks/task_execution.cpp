#include "tasks/task_execution.hpp"

#include "core/app_dirs.hpp"
#include "core/logger.hpp"
#include "pm/ids.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/strings.hpp"
#include "sidecar/runtime_identity.hpp"
#include "sidecar/session_lifecycle.hpp"
#include "tasks/task_docs.hpp"
#include "tasks/task_store.hpp"
#include "workspace_files/memory_rules.hpp"
#include "workspace_files/path_safety.hpp"

#include <chrono>
#include <limits>

namespace pm::tasks {

using core::LogLevel;
using core::unified_log;

namespace {

std::string trimmed(std::string_view text) {
    auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(" \t\r\n\f\v");
    return std::string(text.substr(first, last - first + 1));
}

// The stored session a single-session task keeps, as stored.
std::optional<std::string> own_session(const Task& task) {
    if (task.run_mode != TaskRunMode::single_session) return std::nullopt;
    if (task.preselected_session_id) return task.preselected_session_id;
    if (!task.session_ids.empty()) return task.session_ids.front();
    return std::nullopt;
}

} // namespace

std::string select_execution_session(const Task& task) {
    if (task.run_mode == TaskRunMode::single_session) {
        if (task.preselected_session_id) {
            auto id = trimmed(*task.preselected_session_id);
            if (!id.empty()) return id;
        }
        if (!task.session_ids.empty()) return task.session_ids.front();
    }
    return uuid_v4();
}

runtime::awaitable<void> release_task_owner(sidecar::SharedSidecarState sidecars, std::string task_id,
                                            std::string session_id) {
    if (!sidecars) co_return;
    auto released = co_await runtime::blocking([sidecars, task_id, session_id] {
        return sidecar::release_session_sidecar(*sidecars, session_id, sidecar::SidecarOwner::task(task_id));
    });
    if (!released) {
        unified_log(LogLevel::Warn, "[task] failed to release Task owner task=" + task_id + " session=" + session_id +
                                        ": " + released.error());
    }
}

runtime::awaitable<void> release_task_sessions(sidecar::SharedSidecarState sidecars, Task task,
                                               std::optional<std::string> execution_session) {
    if (!sidecars) co_return;
    std::vector<std::string> sessions;
    if (execution_session) sessions.push_back(*execution_session);
    if (auto own = own_session(task); own && (sessions.empty() || sessions.front() != *own)) sessions.push_back(*own);
    for (auto& session : sessions) co_await release_task_owner(sidecars, task.id, session);
}

Result<void> validate_task_stop_confirmation(int status, std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed) return error("parse /task/stop response: " + parsed.error());
    const Json& j = *parsed;
    if (status >= 200 && status <= 299 && j.is_object()) {
        auto it = j.find("success");
        if (it != j.end() && it->is_boolean() && it->get<bool>()) return ok();
    }
    if (j.is_object()) {
        auto it = j.find("error");
        if (it != j.end() && it->is_string()) return error(it->get<std::string>());
    }
    return error(std::string(kStopNotConfirmed));
}

std::optional<std::string> schedule_kind(const Task& task) {
    switch (task.execution_mode) {
    case TaskExecutionMode::once:
    case TaskExecutionMode::scheduled: return std::string("at");
    case TaskExecutionMode::recurring: return std::string(task.cron_expression ? "cron" : "every");
    case TaskExecutionMode::loop: return std::nullopt;
    }
    return std::nullopt;
}

sidecar::CronExecutePayload build_task_turn_request(const Task& task, std::string prompt, std::string execution_id,
                                                    std::string session_id, bool initialize_session) {
    sidecar::CronExecutePayload p;
    p.task_id = task.id;
    p.queue_id = std::move(execution_id);
    p.prompt = std::move(prompt);
    p.managed_kind = task.managed_kind;
    p.initialize_session = initialize_session;
    p.session_id = std::move(session_id);
    p.ai_can_exit = task.end_conditions ? task.end_conditions->ai_can_exit : false;
    p.permission_mode = task.permission_mode;
    if (initialize_session) {
        p.model = task.model;
        p.provider_id = task.provider_id;
        p.runtime = task.runtime;
        p.runtime_config_json = task.runtime_config;
        p.mcp_enabled_servers = task.mcp_enabled_servers;
    }
    p.run_mode = task.run_mode == TaskRunMode::single_session ? "single_session" : "new_session";
    p.interval_minutes = task.interval_minutes;
    p.execution_number = saturating_next(task.execution_count);
    p.schedule_kind = schedule_kind(task);
    return p;
}

runtime::awaitable<Result<TaskExecutionOutcome>> execute_task(SharedSchedulerCore core, Task task,
                                                              std::string execution_id,
                                                              ReservedExecutionSession reservation) {
    const auto started = std::chrono::steady_clock::now();
    // Early checks release the session hold and leave the sidecar's owners alone.
    auto early = [&reservation](std::string text) -> Result<TaskExecutionOutcome> {
        reservation.lifecycle_guard.reset();
        return error(std::move(text));
    };
    if (task.managed_kind && (*task.managed_kind == "memory_molt" || *task.managed_kind == "memory_gardener")) {
        std::string workspace = task.workspace_path;
        const auto bound = core->sidecars();
        auto home = pm::core::AppDirs::home_of_data(bound ? bound->neighbours().data_dir : std::nullopt);
        auto substrate = co_await runtime::blocking([workspace, home]() -> Result<void> {
            auto root = PM_TRY(workspace_files::validate_workspace_root(workspace, home));
            PM_TRY_VOID(workspace_files::ensure_memory_rule_substrate(root, home));
            return ok();
        });
        if (!substrate) co_return early("ensure memory rule substrate: " + substrate.error());
    }
    auto sidecars = core->sidecars();
    if (!sidecars) co_return early("SidecarManager state not available");
    auto store = core->store();
    std::optional<Task> current;
    if (store) current = co_await store->get(task.id);
    if (!current) co_return early("task " + task.id + " disappeared before dispatch");
    auto prompt = co_await runtime::blocking(
        [docs = store->docs_data_dir(), copy = *current] { return compose_dispatch_prompt(docs, copy); });
    if (!prompt) co_return early(prompt.error());

    auto request = build_task_turn_request(task, std::move(*prompt), execution_id, reservation.session_id,
                                           reservation.session_birth_pending);
    auto reply = co_await sidecar::execute_cron_task(sidecars, std::move(request), task.workspace_path,
                                                     std::move(reservation.lifecycle_guard), core->timeouts.turn);

    // Whether the task keeps its owner on the session's sidecar.
    const bool unconfirmed = reply && reply->termination_unconfirmed;
    if (!unconfirmed) {
        std::string session = reservation.session_id;
        bool identity_known = co_await runtime::blocking(
            [data_dir = sidecars->neighbours().data_dir, session] {
                return sidecar::resolve_session_runtime_identity_full(data_dir, session).has_value();
            });
        bool authorized = co_await execution_is_authorized(core, task.id, execution_id);
        bool keep = false;
        if (authorized && store) {
            auto now = co_await store->get(task.id);
            keep = now && !now->deleted && identity_known && now->run_mode == TaskRunMode::single_session &&
                   now->status == TaskStatus::running;
        }
        if (!keep) co_await release_task_owner(sidecars, task.id, reservation.session_id);
    }

    if (!reply) {
        unified_log(LogLevel::Error, "[task] execution transport failed task=" + task.id + ": " + reply.error());
        co_return error(reply.error());
    }
    TaskExecutionOutcome out;
    out.success = reply->success;
    out.error = reply->error;
    out.termination_unconfirmed = reply->termination_unconfirmed;
    if (reply->ai_requested_exit.value_or(false)) out.exit_reason = reply->exit_reason;
    out.output_text = reply->output_text;
    out.session_id = reply->session_id ? reply->session_id : std::optional<std::string>(reservation.session_id);
    out.duration_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    co_return out;
}

} // namespace pm::tasks
