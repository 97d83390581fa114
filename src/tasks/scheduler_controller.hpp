// tasks/scheduler_controller.hpp: the task scheduler's controller: arming and stopping a task's
// loop, manual runs, and the queries on the executions in flight. The schedule arithmetic
// (schedule_arithmetic.hpp), the run-time state (scheduler_state.hpp) and the claims
// (execution_claims.hpp) come with it, as its users reach them through this header.
#pragma once
#include "core/app_handle.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "sidecar/registry.hpp"
#include "tasks/execution_claims.hpp"
#include "tasks/neighbours.hpp"
#include "tasks/schedule_arithmetic.hpp"
#include "tasks/scheduler_state.hpp"
#include "tasks/task.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pm::tasks {

class TaskStore;

class TaskSchedulerController final : public TaskScheduler {
public:
    explicit TaskSchedulerController(SchedulerNeighbours neighbours = {}, SchedulerTimeouts timeouts = {});

    // The store and the sidecar registry are built after the controller (each asks it).
    void bind(std::weak_ptr<TaskStore> store, sidecar::SharedSidecarState sidecars);
    // Installs the application handle; events are skipped until then.
    void initialize(std::shared_ptr<core::AppHandle> app);
    const SharedSchedulerCore& core() const { return core_; }
    LockTable task_control_locks() override { return core_->task_control; }

    runtime::awaitable<std::optional<ExecutionProjection>> execution_projection(std::string task_id) override;
    runtime::awaitable<bool> is_executing(std::string task_id);
    runtime::awaitable<std::set<std::string>> executing_snapshot();
    // Task id -> (state, error), copied under one read lock.
    runtime::awaitable<std::map<std::string, ExecutionProjection>> projection_snapshot();
    runtime::awaitable<bool> authorize_dispatch(std::string task_id, std::string execution_id);
    runtime::awaitable<void> emit_execution_state(std::string task_id);
    // An execution in flight is bound to the session (the supervisor keeps its sidecar).
    runtime::awaitable<bool> task_running_in_session(std::string session_id);
    // The session of every execution in flight that has one, read under one lock.
    runtime::awaitable<std::set<std::string>> tracked_session_ids();

    runtime::awaitable<Result<void>> start(std::string task_id);
    runtime::awaitable<Result<void>> stop(std::string task_id);
    runtime::awaitable<Result<void>> start_with_control_held(std::string task_id, TaskControlGuard& control);
    runtime::awaitable<Result<void>> stop_with_control_held(std::string task_id, TaskControlGuard& control) override;
    // A manual run now, beside the schedule; returns once the worker is spawned, with the id of
    // the session that runs it.
    runtime::awaitable<Result<std::string>> trigger_now(std::string task_id);

    // Whether a loop is armed for the task and still running (tests and diagnostics).
    runtime::awaitable<bool> loop_running(std::string task_id);

private:
    SharedSchedulerCore core_;
    runtime::AsyncRwLock loop_handles_lock_;
    std::map<std::string, runtime::TaskHandle> loop_handles_;
};

// The sessions the task side keeps from deletion, sorted, each once: those of the scheduler's
// executions in flight (when a scheduler is given) and the bound sessions of every task (managed
// ones included) that still protects them (when the store exists).
runtime::awaitable<std::vector<std::string>> persistent_task_session_ids(
    std::shared_ptr<TaskSchedulerController> scheduler, std::shared_ptr<TaskStore> store);

std::string busy_refusal(const std::string& task_id);

// The supervisor's question whether an execution holds the session, for its neighbours. It holds
// the scheduler weakly: the scheduler holds the sidecar registry, which holds its neighbours.
std::function<runtime::awaitable<bool>(std::string session_id)> running_in_session_neighbour(
    std::weak_ptr<TaskSchedulerController> scheduler);

} // namespace pm::tasks
