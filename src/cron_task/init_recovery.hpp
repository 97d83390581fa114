// cron_task/init_recovery.hpp: bringing scheduled work into a runnable state once per launch:
// system skills, the legacy cron rows and their run history migrated into the task store (again
// at every start, without duplicates), running tasks re-armed, the memory jobs reconciled.
#pragma once
#include "core/app_handle.hpp"
#include "cron_task/manager.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pm::cron_task {

struct CronStartup {
    std::shared_ptr<CronTaskManager> manager;
    std::shared_ptr<core::AppHandle> app;
    // The system skills sync; empty where it is not part of the program.
    std::function<runtime::awaitable<Result<void>>()> sync_system_skills;
    // The memory auto-update reconcile from the agents on disk; empty where it is not wired.
    std::function<runtime::awaitable<Result<void>>()> reconcile_memory_jobs;
};

// Every step runs in order; a failure is logged and the next step still runs.
runtime::awaitable<void> initialize_cron_manager(CronStartup startup);

runtime::awaitable<Result<void>> migrate_legacy_crons_on_startup(CronTaskManager& manager);
// One row: the task it names, created or brought up to date; `workspace_id` absent when no
// agent owns the row's workspace.
runtime::awaitable<Result<tasks::Task>> migrate_one(CronTaskManager& manager, const CronTask& row,
                                                    std::optional<std::string> workspace_id);

// Installs the handle, re-arms every running task (retiring Loop tasks), then
// "task:scheduler-ready".
runtime::awaitable<void> restore_scheduled_tasks(CronTaskManager& manager, std::shared_ptr<core::AppHandle> app);

} // namespace pm::cron_task
