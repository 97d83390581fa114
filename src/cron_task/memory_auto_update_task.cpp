// The hidden batch task that runs the memory auto-update: configuring, arming and stopping it,
// and reconciling it with the agents' settings on disk.
#include "cron_task/memory_auto_update.hpp"

#include "core/logger.hpp"
#include "core/workspace_path.hpp"
#include "cron_task/manager.hpp"
#include "tasks/task_rules.hpp"
#include "tasks/task_store.hpp"
#include "pm/json.hpp"
#include "pm/time_text.hpp"

namespace pm::cron_task {

using core::LogLevel;
using core::unified_log;
using core::workspace_path::normalize_workspace_path_identity;

namespace {

// Keeps one managed batch task per agent in step with the settings on disk. Configuring is the
// centre: under a lock per agent it reads the disk again, clears away surplus tasks or one for an
// old workspace, then stops, creates or updates the task, and arms it last. A task is stopped
// before it is deleted or edited. Reconciling runs that same path for the agents found on disk,
// then for managed tasks whose agent is no longer among them.
constexpr const char* kMemoryTaskName = "Memory Auto-Update";
constexpr const char* kMemoryTaskDescription = "System-managed memory auto-update dispatcher.";
constexpr const char* kMemoryTaskDocument =
    "System-managed memory auto-update dispatcher. This Task is hidden from ordinary UI.";
// Together with the agent id, this is how an existing task is found. With a different string,
// tasks already stored would not be recognised and a second one would be created beside them.
constexpr const char* kMemoryBatchKind = "memory_auto_update_batch";
constexpr tasks::TaskRunMode kMemoryTaskRunMode = tasks::TaskRunMode::new_session;

// Shared by the create and update paths so that both write the same settings. Configuring treats a
// task with desktop notification on as out of date.
tasks::NotificationConfig quiet_notification() {
    return tasks::NotificationConfig{false, std::nullopt, std::nullopt, std::vector<std::string>{}};
}

// Lenient, unlike the reading of the update settings: a heartbeat of the wrong shape counts as
// none, and a timezone that is not a string is left out, without an error.
std::optional<HeartbeatHours> heartbeat_from_json(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto hours = value.find("activeHours");
    if (hours == value.end() || !hours->is_object()) return std::nullopt;
    HeartbeatHours out;
    if (auto tz = hours->find("timezone"); tz != hours->end() && tz->is_string()) out.timezone = tz->get<std::string>();
    return out;
}

// Does not stop the task itself; callers run stop_managed_task first and give up if that fails.
runtime::awaitable<Result<void>> delete_batch_task(const CronServices& services, const std::string& task_id) {
    tasks::TaskApplication app(services.store, services.thoughts, services.scheduler);
    auto deleted = co_await app.delete_internal(task_id);
    if (!deleted) co_return error(deleted.error().message);
    co_return ok();
}

} // namespace

Result<ConfigureMemoryAutoUpdateTaskRequest> configure_request_from_json(const Json& value) {
    if (!value.is_object()) return error("invalid type, expected struct ConfigureMemoryAutoUpdateTaskRequest");
    ConfigureMemoryAutoUpdateTaskRequest r;
    auto agent = value.find("agentId");
    auto path = value.find("workspacePath");
    if (agent == value.end()) return error("missing field `agentId`");
    if (!agent->is_string()) return error("invalid type for `agentId`, expected a string");
    if (path == value.end()) return error("missing field `workspacePath`");
    if (!path->is_string()) return error("invalid type for `workspacePath`, expected a string");
    r.agent_id = agent->get<std::string>();
    r.workspace_path = path->get<std::string>();
    // Absent and null both leave the settings empty, which means off. Settings that are present
    // but malformed fail the whole request.
    if (auto m = value.find("memoryAutoUpdate"); m != value.end() && !m->is_null())
        r.memory_auto_update = PM_TRY(im::read_memory_auto_update_config(*m, "memoryAutoUpdate"));
    if (auto h = value.find("heartbeat"); h != value.end() && !h->is_null()) r.heartbeat = heartbeat_from_json(*h);
    return r;
}

// Leaves a task that is neither running nor verifying in its present status, and merely ends an
// execution the scheduler still holds for it. The reason is recorded just for a real change of
// status.
runtime::awaitable<Result<void>> stop_managed_task(const CronServices& services, const tasks::Task& task,
                                                   std::string reason) {
    if (!services.store) co_return error(kStoreMissing);
    // For these two states the store makes the change to stopped, and the scheduler is not called
    // from here.
    if (task.status == tasks::TaskStatus::running || task.status == tasks::TaskStatus::verifying) {
        auto stopped = co_await services.store->update_status({task.id, tasks::TaskStatus::stopped,
                                                                tasks::TransitionActor::system,
                                                                tasks::TransitionSource::scheduler, std::move(reason)});
        if (!stopped) co_return error(stopped.error());
        co_return ok();
    }
    if (services.scheduler && co_await services.scheduler->is_executing(task.id)) {
        PM_CO_TRY_VOID(co_await services.scheduler->stop(task.id));
    }
    co_return ok();
}

// Brings status and scheduler into agreement, and may be called again on an armed task without
// disturbing it. The status comes from the task passed in, so callers must hand over a fresh copy.
runtime::awaitable<Result<void>> arm_managed_task(const CronServices& services, const tasks::Task& task) {
    if (!services.store || !services.scheduler) co_return error(kStoreMissing);
    auto& scheduler = *services.scheduler;
    if (auto projection = co_await scheduler.execution_projection(task.id)) {
        // An execution in any other state is cleared away first, so that the start below does not
        // meet a leftover.
        if (projection->state != tasks::TaskExecutionState::running) {
            // After this stop the flow goes on to the lines below, which start the task again
            // according to its status.
            PM_CO_TRY_VOID(co_await scheduler.stop(task.id));
        } else if (task.status == tasks::TaskStatus::running) {
            co_return ok();
        }
    }
    // The status already says running but no running execution backs it, so just the scheduler's
    // half is started and the status is left alone.
    if (task.status == tasks::TaskStatus::running) co_return co_await scheduler.start(task.id);
    // From here the status is not running, so an execution still alive does not belong to it and
    // has to end before the new run begins.
    if (co_await scheduler.is_executing(task.id)) PM_CO_TRY_VOID(co_await scheduler.stop(task.id));
    co_return co_await run_managed_task_from_todo(services, task.id, task.status, "memory auto-update enabled");
}

// Used when an existing task is updated. A task that still has a cron expression fails the
// "current" check in the configuration, so that field has to be reset along with the rest.
void clear_fields_managed_tasks_never_carry(tasks::TaskUpdateInput& update) {
    update.cron_expression = "";
    update.cron_timezone = "";
    update.permission_mode = "";
    update.preselected_session_id = "";
    update.clear_provider_override = true;
}

runtime::awaitable<Result<void>> run_managed_task_from_todo(const CronServices& services, const std::string& task_id,
                                                           tasks::TaskStatus status, std::string reason) {
    if (status != tasks::TaskStatus::todo) {
        auto moved = co_await services.store->update_status({task_id, tasks::TaskStatus::todo,
                                                              tasks::TransitionActor::system,
                                                              tasks::TransitionSource::scheduler, std::move(reason)});
        if (!moved) co_return error(moved.error());
    }
    tasks::TaskApplication app(services.store, services.thoughts, services.scheduler);
    auto run = co_await app.run(task_id);
    if (!run) co_return error(run.error().message);
    co_return ok();
}

runtime::awaitable<Result<ConfigureMemoryAutoUpdateTaskResult>> configure_memory_auto_update_task(
    const CronServices& services, ConfigureMemoryAutoUpdateTaskRequest request) {
    std::vector<std::string> key{request.agent_id};
    auto locks = services.memory_configure_locks;
    // Held until the function returns. Two calls for the same agent would otherwise both find no
    // task and each create one.
    auto guard = co_await locks->acquire(std::move(key));
    auto data_dir = services.data_dir;
    // Read after the lock is taken, so a call that had to wait works with the settings as they are
    // now and not as they were when it was made.
    auto disk = co_await runtime::blocking([data_dir] { return load_disk_memory_auto_update_agents(data_dir); });
    request = authoritative_configure_request(request, disk);
    if (!services.store) co_return error(kStoreMissing);

    tasks::TaskListFilter filter;
    filter.only_managed = true;
    std::vector<tasks::Task> mine;
    // A managed task keeps its agent's id in workspace_id, as set on creation below; the folder is
    // in workspace_path.
    for (const auto& t : co_await services.store->list(filter))
        if (t->managed_kind == std::optional<std::string>(kMemoryBatchKind) && t->workspace_id == request.agent_id)
            mine.push_back(*t);
    // The oldest task is kept and later ones count as duplicates. The stable sort leaves tasks
    // with equal times in the order listed.
    std::stable_sort(mine.begin(), mine.end(),
                     [](const tasks::Task& a, const tasks::Task& b) { return a.created_at < b.created_at; });
    std::optional<tasks::Task> existing;
    if (!mine.empty()) existing = mine.front();
    for (std::size_t i = 1; i < mine.size(); ++i) {
        const auto& dup = mine[i];
        unified_log(LogLevel::Warn, "[memory-auto-update] deleting duplicate managed Task " + dup.id + " for agent " +
                                        request.agent_id);
        // A duplicate that cannot be stopped or deleted ends the whole call, so the kept task is
        // not armed while a second one may still run.
        if (auto stopped = co_await stop_managed_task(services, dup, "duplicate managed Task cleanup"); !stopped)
            co_return error("failed to stop duplicate managed Task " + dup.id + ": " + stopped.error());
        if (auto deleted = co_await delete_batch_task(services, dup.id); !deleted)
            co_return error("failed to delete duplicate managed Task " + dup.id + ": " + deleted.error());
    }
    // Normalized paths are compared, so another spelling of the same folder does not replace the
    // task. A real move does, because the update further down does not write the workspace path.
    if (existing && normalize_workspace_path_identity(existing->workspace_path) !=
                        normalize_workspace_path_identity(request.workspace_path)) {
        PM_CO_TRY_VOID(co_await stop_managed_task(services, *existing, "memory auto-update workspace changed; recreating"));
        if (auto deleted = co_await delete_batch_task(services, existing->id); !deleted)
            co_return error("failed to replace stale-workspace managed Task " + existing->id + ": " + deleted.error());
        existing.reset();
    }
    // Switching off stops the task but keeps it, and its id goes back to the caller. Switching on
    // again finds this task and reuses it.
    if (!request.memory_auto_update || !request.memory_auto_update->enabled) {
        if (!existing) co_return ConfigureMemoryAutoUpdateTaskResult{false, std::nullopt};
        PM_CO_TRY_VOID(co_await stop_managed_task(services, *existing, "memory auto-update disabled"));
        co_return ConfigureMemoryAutoUpdateTaskResult{false, existing->id};
    }
    // The order matters: the heartbeat zone must be in the settings before the window is built
    // from them, and fresh_start uses the same settings, so start time and window agree on the
    // zone.
    auto settings = apply_heartbeat_timezone_fallback(*request.memory_auto_update, request.heartbeat);
    auto window = recurring_window(settings);
    const Instant now = runtime::wall_now();
    auto fresh_start = [&] { return rfc3339_utc_exact(next_scan_start_at(settings, now), UtcSuffix::PlusZero); };
    tasks::Task task;
    if (!existing) {
        tasks::TaskCreateDirectInput in;
        in.name = kMemoryTaskName;
        in.description = kMemoryTaskDescription;
        in.task_md_content = kMemoryTaskDocument;
        in.workspace_id = request.agent_id;
        in.workspace_path = request.workspace_path;
        in.tags = {"system", "memory"};
        in.executor = tasks::TaskExecutor::agent;
        in.execution_mode = tasks::TaskExecutionMode::recurring;
        // The batch picks its own sessions; the store refuses a single-session task without one.
        in.run_mode = kMemoryTaskRunMode;
        // The interval also appears in the "current" check and in the update below. The three must
        // change together, or the task would look out of date at every call.
        in.interval_minutes = 30;
        in.start_at = fresh_start();
        in.recurring_window = window;
        in.end_conditions = tasks::TaskEndConditions{std::nullopt, std::nullopt, false};
        in.notification = quiet_notification();
        in.managed_kind = kMemoryBatchKind;
        PM_CO_TRY(auto created, co_await services.store->create_system_managed_direct(std::move(in)));
        task = std::move(created);
    } else {
        // The stored start is kept while the window is unchanged. Inside the window a fresh start
        // is ten seconds from now and differs at each call, so the task would be stopped and armed
        // again every time. Configured at 10:00:00 it starts at 10:00:10; a call at 10:05:00 keeps
        // 10:00:10 and finds nothing to change.
        bool keep_start = existing->recurring_window == window && existing->start_at &&
                          parse_rfc3339_exact(*existing->start_at).has_value();
        std::string start = keep_start ? *existing->start_at : fresh_start();
        // Description, tags, document text and end conditions are not compared. A change to those
        // alone is not written until one of the compared fields differs too.
        bool current = existing->name == kMemoryTaskName &&
                       existing->execution_mode == tasks::TaskExecutionMode::recurring &&
                       existing->run_mode == kMemoryTaskRunMode &&
                       existing->interval_minutes == std::optional<std::uint32_t>(30) && !existing->cron_expression &&
                       existing->start_at == start && existing->recurring_window == window &&
                       (!existing->notification || !existing->notification->desktop) &&
                       existing->managed_kind == std::optional<std::string>(kMemoryBatchKind);
        if (current) {
            task = *existing;
        } else {
            // Stopped before the edit, so no run goes on under the old window or start time.
            // Arming at the end starts it with the new ones.
            PM_CO_TRY_VOID(co_await stop_managed_task(services, *existing, "memory auto-update settings changed; re-arming"));
            tasks::TaskUpdateInput update;
            update.id = existing->id;
            update.name = kMemoryTaskName;
            update.description = kMemoryTaskDescription;
            update.tags = std::vector<std::string>{"system", "memory"};
            update.prompt = kMemoryTaskDocument;
            update.start_at = start;
            update.recurring_window = window;
            update.interval_minutes = 30;
            update.execution_mode = tasks::TaskExecutionMode::recurring;
            update.run_mode = kMemoryTaskRunMode;
            update.end_conditions = tasks::TaskEndConditions{std::nullopt, std::nullopt, false};
            update.notification = quiet_notification();
            clear_fields_managed_tasks_never_carry(update);
            update.clear_runtime_override = true;
            update.clear_mcp_override = true;
            // Taken after the stop and released before arming, so that the lock covers the update
            // and nothing else.
            auto control = co_await tasks::acquire_task_control(services.store->task_control_locks(), existing->id);
            auto updated = co_await services.store->update_with_task_control_held(std::move(update), control);
            control.release();
            if (!updated) co_return error(updated.error());
            task = std::move(*updated);
        }
    }
    // Reached for new, updated and unchanged tasks alike. For an unchanged one this repairs a
    // missing execution, and does nothing if it is already running.
    PM_CO_TRY_VOID(co_await arm_managed_task(services, task));
    unified_log(LogLevel::Info, "[memory-auto-update] armed managed Task " + task.id + " for agent " + request.agent_id +
                                    " workspace " + request.workspace_path);
    co_return ConfigureMemoryAutoUpdateTaskResult{true, task.id};
}

runtime::awaitable<Result<void>> reconcile_memory_auto_update_tasks_from_disk(const CronServices& services) {
    auto data_dir = services.data_dir;
    auto disk = co_await runtime::blocking([data_dir] { return load_disk_memory_auto_update_agents(data_dir); });
    std::set<std::string> seen;
    for (const auto& agent : disk) {
        // Noted before configuring, so that an agent whose configuration fails is not taken below
        // for one that has gone from the disk.
        seen.insert(agent.agent_id);
        auto configured = co_await configure_memory_auto_update_task(services, agent);
        // A failure is logged and the loop goes on, so one agent's broken task does not keep the
        // others from being armed.
        if (!configured)
            unified_log(LogLevel::Warn, "[memory-auto-update] startup reconcile failed for agent " + agent.agent_id +
                                            " workspace " + agent.workspace_path + ": " + configured.error());
    }
    if (!services.store) co_return ok();
    tasks::TaskListFilter filter;
    filter.only_managed = true;
    // Listed after the first loop, so tasks just created or deleted there are seen as they now
    // stand.
    for (const auto& t : co_await services.store->list(filter)) {
        if (t->managed_kind != std::optional<std::string>(kMemoryBatchKind) || seen.count(t->workspace_id)) continue;
        // Sent without settings, and with no disk entry for the agent it stays that way, so the
        // task is stopped. Passing the task's own path avoids a false change of workspace. If the
        // agent has come back to disk meanwhile, its settings there win.
        auto off = co_await configure_memory_auto_update_task(
            services, ConfigureMemoryAutoUpdateTaskRequest{t->workspace_id, t->workspace_path, std::nullopt, std::nullopt});
        // Unlike in the first loop, a failure here ends the pass and is returned, leaving the
        // remaining tasks as they are.
        if (!off) co_return error(off.error());
    }
    co_return ok();
}

} // namespace pm::cron_task
