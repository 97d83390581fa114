// tasks/scheduler_state.hpp: the scheduler's run-time state, shared by the controller, its loops,
// workers and claim guards: the executions in flight, the application handle, the store and the
// sidecar registry, and the small operations on an execution's entry with their front-end events.
//
// Lock order: a task's control lock, then session lifecycle locks, then the controller's loop
// handles, then `executions`, then the task store's write lock. The commit of an execution holds
// `executions` (read) while it takes the store's write lock; as the lock is fair, nothing waits
// for `executions` while it holds the store's lock.
#pragma once
#include "core/app_handle.hpp"
#include "core/keyed_lifecycle.hpp"
#include "pm/json_fwd.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "sidecar/registry.hpp"
#include "tasks/neighbours.hpp"
#include "tasks/task.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace pm::tasks {

class TaskStore;

struct PendingSessionBirth {
    std::string session_id;
    std::shared_ptr<core::KeyedLifecycleGuard> lifecycle_guard;
};

struct ActiveTaskExecution {
    std::string execution_id;
    std::optional<std::string> session_id;
    std::optional<PendingSessionBirth> pending_session_birth;
    std::optional<std::string> error;
    bool stop_requested = false;
    TaskExecutionState state = TaskExecutionState::running;
};

struct ReservedExecutionSession {
    std::string session_id;
    // The session's lifecycle lock; released once every share is gone.
    std::shared_ptr<core::KeyedLifecycleGuard> lifecycle_guard;
    bool session_birth_pending = false;
};

// Real per-request time-outs towards the session sidecars.
struct SchedulerTimeouts {
    std::chrono::milliseconds turn{3660 * 1000};
    std::chrono::milliseconds stop{65 * 1000};
};

// What the controller shares with its loops, workers and claim guards.
struct SchedulerCore {
    runtime::AsyncRwLock executions_lock;
    std::map<std::string, ActiveTaskExecution, std::less<>> executions;  // under executions_lock

    SchedulerNeighbours neighbours;
    SchedulerTimeouts timeouts;
    // The task control locks, shared with the store and everything that changes a task.
    LockTable task_control = std::make_shared<core::KeyedLifecycleRegistry>();

    std::shared_ptr<core::AppHandle> app() const;
    void set_app(std::shared_ptr<core::AppHandle> handle);
    // Null until bound (the store is then "not initialized").
    std::shared_ptr<TaskStore> store() const;
    sidecar::SharedSidecarState sidecars() const;
    void bind(std::weak_ptr<TaskStore> store, sidecar::SharedSidecarState sidecars);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<core::AppHandle> app_;
    std::weak_ptr<TaskStore> store_;
    sidecar::SharedSidecarState sidecars_;
};
using SharedSchedulerCore = std::shared_ptr<SchedulerCore>;

// Emits an event to the front end when a handle is installed; failures are ignored.
void emit_cron_ui_event(SchedulerCore& core, const std::string& event, const OrderedJson& payload);
// "cron:execution-state-changed" with the task's current entry (or nulls).
runtime::awaitable<void> emit_execution_state_event(SharedSchedulerCore core, std::string task_id);
// Removes the task's entry only when it is still this execution's.
runtime::awaitable<void> release_execution(SharedSchedulerCore core, std::string task_id, std::string execution_id);
runtime::awaitable<bool> execution_is_authorized(SharedSchedulerCore core, std::string task_id,
                                                 std::string execution_id);
runtime::awaitable<bool> clear_pending_session_birth(SharedSchedulerCore core, std::string task_id,
                                                     std::string execution_id, std::string session_id);

} // namespace pm::tasks
