/*
 * Moves legacy cron rows into the task store and puts running tasks back on the scheduler at
 * launch. initialize_cron_manager drives the sequence: migration comes before restore, so a task
 * that migration leaves in running status is picked up by the same launch. Each row is converted
 * to the legacy_upgrade shape, matched to an agent's workspace and handed to migrate_one, which
 * settles the task first, then its execution state, then its run history. The rows are only copied
 * out of the manager, so a later start walks the same rows again and relies on the task id to find
 * earlier work.
 */
#include "cron_task/init_recovery.hpp"

#include "core/legacy_upgrade.hpp"
#include "core/logger.hpp"
#include "cron_task/agent_configs.hpp"
#include "cron_task/run_records.hpp"
#include "pm/json.hpp"
#include "pm/json_write.hpp"
#include "pm/time_text.hpp"
#include "tasks/scheduler_controller.hpp"
#include "tasks/task_store.hpp"

namespace pm::cron_task {

using core::LogLevel;
using core::unified_log;
namespace legacy = core::legacy_upgrade;

namespace {

constexpr const char* kUnregisteredWorkspace =
    "Legacy Cron workspace is no longer registered; select a workspace before rerun";

// Restates a row in the types the legacy_upgrade rules work on. A row without a schedule leaves
// t.schedule untouched and is timed by interval_minutes, which is copied in either case.
legacy::LegacyCronTask recovery_legacy_row(const CronTask& row) {
    legacy::LegacyCronTask t;
    t.workspace_path = row.workspace_path;
    t.session_id = row.session_id;
    t.prompt = row.prompt;
    t.permission_mode = row.permission_mode;
    t.exit_reason = row.exit_reason;
    t.model = row.model;
    t.provider_id = row.provider_id;
    t.runtime = row.runtime;
    t.mcp_enabled_servers = row.mcp_enabled_servers;
    t.managed_kind = row.managed_kind;
    t.source_bot_id = row.source_bot_id;
    if (row.delivery) t.delivery = legacy::LegacyDelivery{row.delivery->bot_id, row.delivery->chat_id};
    t.name = row.name;
    if (row.schedule) {
        std::visit(
            [&t](const auto& s) {
                using S = std::decay_t<decltype(s)>;
                // The final branch takes whatever the earlier ones do not name, so a schedule type
                // added to the variant would still compile and be carried over as a Loop.
                if constexpr (std::is_same_v<S, ScheduleAt>) {
                    t.schedule = legacy::LegacyScheduleAt{s.at};
                } else if constexpr (std::is_same_v<S, ScheduleEvery>) {
                    legacy::LegacyScheduleEvery every;
                    every.minutes = s.minutes;
                    every.start_at = s.start_at;
                    // The window crosses over as compact JSON text, and an absent window leaves
                    // the field unset.
                    if (s.catch_up_window) every.catch_up_window = dump_compact(cron_window_to_json(*s.catch_up_window));
                    t.schedule = every;
                } else if constexpr (std::is_same_v<S, ScheduleCron>) {
                    t.schedule = legacy::LegacyScheduleCron{s.expr, s.tz};
                } else {
                    t.schedule = legacy::LegacyScheduleLoop{};
                }
            },
            *row.schedule);
    }
    t.end_conditions.deadline = row.end_conditions.deadline;
    t.end_conditions.max_executions = row.end_conditions.max_executions;
    t.end_conditions.ai_can_exit = row.end_conditions.ai_can_exit;
    t.runtime_config = row.runtime_config;
    t.interval_minutes = row.interval_minutes;
    t.execution_count = row.execution_count;
    // Both of these are two-way choices: any run mode but single_session becomes NewSession, and
    // any status but running becomes Stopped.
    t.run_mode = row.run_mode == RunMode::single_session ? legacy::RunMode::SingleSession : legacy::RunMode::NewSession;
    t.status = row.status == CronStatus::running ? legacy::LegacyStatus::Running : legacy::LegacyStatus::Stopped;
    t.notify_enabled = row.notify_enabled;
    switch (row.provider_intent) {
    case ProviderIntent::follow_agent: t.provider_intent = legacy::ProviderIntent::FollowAgent; break;
    case ProviderIntent::subscription: t.provider_intent = legacy::ProviderIntent::Subscription; break;
    case ProviderIntent::explicit_snapshot: t.provider_intent = legacy::ProviderIntent::Explicit; break;
    }
    // Only the presence of a provider environment is passed on, not its contents.
    t.has_provider_env = row.provider_env.has_value();
    return t;
}

// The whole history is searched because later transitions are recorded after the migration entry,
// so looking at the last one alone would miss it.
bool recovery_has_migration_entry(const tasks::Task& task) {
    for (const auto& entry : task.status_history)
        if (entry.source == tasks::TransitionSource::migration) return true;
    return false;
}

} // namespace

// An error from the store ends this row early through PM_CO_TRY, so execution state and run
// history are only touched once the task itself is settled.
runtime::awaitable<Result<tasks::Task>> migrate_one(CronTaskManager& manager, const CronTask& row,
                                                    std::optional<std::string> workspace_id) {
    auto store = manager.services().store;
    if (!store) co_return error(kStoreMissing);
    // A row that already names its task is tied to that id; otherwise the row's own id becomes the
    // task id, which is what lets a later launch find the same task.
    const std::string target = row.task_id.value_or(row.id);
    auto existing = co_await store->get(target);
    std::optional<tasks::Task> task;
    // A deleted task under this id that has no migration entry, met by a row without a task_id,
    // does not count as this row's task, and the code goes on to create one. A live task is reused
    // directly only if the row names it; a match by row id alone goes through
    // create_migrated_with_id again.
    if (existing && existing->deleted) {
        // A task the user deleted after it was migrated stays deleted.
        if (recovery_has_migration_entry(*existing) || row.task_id) co_return std::move(*existing);
    } else if (existing && row.task_id) {
        task = std::move(*existing);
    }
    if (!task) {
        // With no owning agent, a row with id "a1" gets the workspace id "legacy-a1". The input is
        // then set to blocked, overriding the status derived from the row, because the work has no
        // registered workspace to run in.
        std::string ws = workspace_id ? *workspace_id : "legacy-" + row.id;
        auto migration = legacy::migration_input(recovery_legacy_row(row), ws);
        if (!workspace_id) {
            migration.status = legacy::MigratedStatus::Blocked;
            migration.status_message = kUnregisteredWorkspace;
        }
        auto creation = PM_CO_TRY(tasks::migrated_task_creation(migration));
        PM_CO_TRY(auto created, co_await store->create_migrated_with_id(target, std::move(creation.input),
                                                                        std::move(creation.message), creation.status));
        task = std::move(created);
    }
    std::optional<std::int64_t> last_run;
    if (row.last_executed_at) last_run = millis_since_epoch(*row.last_executed_at);
    std::optional<std::string> session;
    if (!row.session_id.empty()) session = row.session_id;
    // Runs for a reused task as well as a new one. An empty session id is passed as absent, and
    // the task returned to the caller is the one after this import.
    PM_CO_TRY(auto imported, co_await store->import_legacy_execution_state(task->id, last_run, session, row.execution_count));
    auto merged = co_await migrate_cron_run_history(manager.services().data_dir, row.id, imported.id);
    // A history failure is logged but does not fail the row, since the task is already stored; the
    // next launch reaches this step again.
    if (!merged)
        unified_log(LogLevel::Warn, "[legacy-cron] run history migration failed " + row.id + " -> " + imported.id +
                                        ": " + merged.error());
    co_return std::move(imported);
}

runtime::awaitable<Result<void>> migrate_legacy_crons_on_startup(CronTaskManager& manager) {
    if (!manager.services().store) co_return error(kStoreMissing);
    // The first look at the legacy rows reads their file.
    auto store_error = co_await runtime::blocking([&manager] { return manager.legacy_store_error(); });
    // A store that failed validation holds no rows, so without this check the migration would
    // report success after moving nothing.
    if (store_error) co_return error("legacy Cron store failed validation: " + *store_error);
    auto data_dir = manager.services().data_dir;
    auto agents = co_await runtime::blocking([data_dir] { return read_agent_configs_from_disk(data_dir); });
    std::vector<legacy::AgentWorkspace> workspaces;
    for (const auto& agent : agents) workspaces.push_back({agent.id, agent.workspace_path});
    std::vector<CronTask> rows;
    // Copies are taken because migrate_one suspends while holding a reference to its row.
    for (const auto& [id, row] : manager.legacy_rows()) rows.push_back(row);
    std::uint64_t migrated = 0;
    std::vector<std::string> failures;
    for (const auto& row : rows) {
        // A Loop row counts neither as migrated nor as failed, so a file holding only such rows
        // still ends in ok.
        if (row.schedule && is_loop(*row.schedule)) {
            unified_log(LogLevel::Info, "[legacy-cron] retired Loop row " + row.id);
            continue;
        }
        auto legacy_row = recovery_legacy_row(row);
        // An empty workspace id is not a failure here: migrate_one answers it with a blocked task.
        auto result = co_await migrate_one(manager, row, legacy::workspace_id_for(legacy_row, workspaces));
        if (result) {
            ++migrated;
        } else {
            unified_log(LogLevel::Warn, "[legacy-cron] failed to migrate " + row.id + ": " + result.error());
            failures.push_back(row.id + ": " + result.error());
        }
    }
    if (migrated > 0) unified_log(LogLevel::Info, "[legacy-cron] migrated " + std::to_string(migrated) + " row(s) into TaskStore");
    // One bad row does not stop the others; the errors are gathered and returned together.
    // Failures "a: x" and "b: y" give a count of 2 and the text "a: x; b: y".
    if (!failures.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < failures.size(); ++i) joined += (i ? "; " : "") + failures[i];
        co_return error(std::to_string(failures.size()) + " legacy Cron row(s) remain read-only after migration failure: " +
                        joined);
    }
    co_return ok();
}

runtime::awaitable<void> restore_scheduled_tasks(CronTaskManager& manager, std::shared_ptr<core::AppHandle> app) {
    auto scheduler = manager.services().scheduler;
    auto store = manager.services().store;
    // The handle is installed before any task is started. With no store or no scheduler the
    // function returns early, and "task:scheduler-ready" is not sent.
    if (scheduler) scheduler->initialize(app);
    if (!store || !scheduler) {
        unified_log(LogLevel::Error, "[task-scheduler] TaskStore is not initialized");
        co_return;
    }
    tasks::TaskListFilter filter;
    filter.status = std::vector<tasks::TaskStatus>{tasks::TaskStatus::running};
    // Managed tasks need re-arming as much as ordinary ones, so the listing asks for them
    // explicitly.
    filter.include_managed = true;
    for (const auto& task : co_await store->list(filter)) {
        // Stopping the task takes it out of the running list, so the next launch does not meet it
        // again. The result is dropped, and a failed write means one more attempt at the next
        // start.
        if (task->execution_mode == tasks::TaskExecutionMode::loop) {
            (void)co_await store->update_status({task->id, tasks::TaskStatus::stopped, tasks::TransitionActor::system,
                                                 tasks::TransitionSource::migration,
                                                 std::string("Legacy Loop tasks are retired")});
            continue;
        }
        auto started = co_await scheduler->start(task->id);
        // A task that cannot be armed is moved to blocked with the reason, so that it does not go
        // on showing as running with nothing to fire it. The loop then carries on with the rest.
        if (!started) {
            unified_log(LogLevel::Error, "[task-scheduler] failed to restore task " + task->id + ": " + started.error());
            (void)co_await store->update_status({task->id, tasks::TaskStatus::blocked, tasks::TransitionActor::system,
                                                 tasks::TransitionSource::scheduler,
                                                 "Task scheduler recovery failed: " + started.error()});
        }
    }
    if (app) (void)app->emit_all("task:scheduler-ready", Json::object());
}

runtime::awaitable<void> initialize_cron_manager(CronStartup startup) {
    if (startup.sync_system_skills) {
        if (auto synced = co_await startup.sync_system_skills(); !synced)
            unified_log(LogLevel::Error, "[system-skills] startup sync failed before task recovery: " + synced.error());
    }
    if (startup.manager) {
        // Restore does not depend on the outcome of the migration, because tasks already in the
        // store can be re-armed without it.
        if (auto migrated = co_await migrate_legacy_crons_on_startup(*startup.manager); !migrated)
            unified_log(LogLevel::Error, "[legacy-cron] startup migration failed: " + migrated.error());
        co_await restore_scheduled_tasks(*startup.manager, startup.app);
    }
    if (startup.reconcile_memory_jobs) {
        if (auto reconciled = co_await startup.reconcile_memory_jobs(); !reconciled)
            unified_log(LogLevel::Warn, "[memory-auto-update] startup disk-first reconcile failed: " + reconciled.error());
    }
    // Sent after the memory jobs are reconciled, and also when there is no manager or an earlier
    // step failed.
    if (startup.app) (void)startup.app->emit_all("cron:manager-ready", Json::object());
    unified_log(LogLevel::Info, "[task-scheduler] startup recovery complete");
}

} // namespace pm::cron_task
