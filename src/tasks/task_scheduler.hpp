// tasks/task_scheduler.hpp: the task scheduler. The schedule arithmetic (when a task runs next,
// whether it has reached its end), the controller's run-time state (the armed loops, the
// executions in flight and the application handle), the per-task loop with its claims and
// session reservation, the claimed run that commits an execution, and arming and stopping.
//
// Lock order: a task's control lock, then session lifecycle locks, then `loop_handles`, then
// `executions`, then the task store's write lock. The commit of an execution holds `executions`
// (read) while it takes the store's write lock; as the lock is fair, nothing waits for
// `executions` while it holds the store's lock.
#pragma once
#include "core/app_handle.hpp"
#include "core/keyed_lifecycle.hpp"
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "sidecar/registry.hpp"
#include "tasks/neighbours.hpp"
#include "tasks/task.hpp"
#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace pm::tasks {

class TaskStore;
using WallClockTime = std::chrono::system_clock::time_point;

// ---- Schedule arithmetic ----
inline constexpr std::chrono::seconds kStartDelay{2};
inline constexpr std::uint32_t kIntervalFloorMinutes = 5;
inline constexpr std::int64_t kDefaultIntervalSeconds = 3600;
inline constexpr std::int64_t kGraceAfterLastScheduled = 5;
inline constexpr std::int64_t kGraceAfterStartAt = 2;

Result<void> validate_task_schedule(const Task& task, CronFireTimes& fire_times);
// None: the task has no next execution (not running, or the schedule is spent).
Result<std::optional<WallClockTime>> next_execution_at(const Task& task, CronFireTimes& fire_times,
                                                       MissedIntervalPolicy& missed, WallClockTime now);
bool end_condition_reached(const Task& task, WallClockTime now);
// One sleep of the loop while `due` lies ahead: the whole seconds left, at least 1, at most 30.
std::chrono::seconds loop_wait_step(WallClockTime now, WallClockTime due);

// ---- Run-time state ----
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

enum class RunDisposition { Continue, Stop };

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

// Settles a claim when its worker finishes; a worker that ends without settling leaves its
// entry `stop_failed`, so no new execution starts until a stop is retried.
class ExecutionClaimGuard {
public:
    inline static const std::string kAbandonedMessage =
        "Task execution worker ended before lifecycle settlement; stop it before rerunning";
    ExecutionClaimGuard(SharedSchedulerCore core, std::string task_id, std::string execution_id);
    ExecutionClaimGuard(const ExecutionClaimGuard&) = delete;
    ExecutionClaimGuard& operator=(const ExecutionClaimGuard&) = delete;
    ~ExecutionClaimGuard();
    runtime::awaitable<void> settle();

private:
    SharedSchedulerCore core_;
    std::string task_id_;
    std::string execution_id_;
    bool settled_ = false;
};

// Whether the session's metadata is in sessions.json of the data folder the core's sidecar
// registry is handed (blocking read on the blocking pool).
runtime::awaitable<bool> session_metadata_exists(const SchedulerCore& core, std::string session_id);

// The claimed run of one execution: turn, commit, run history, announcements, disposition.
runtime::awaitable<Result<RunDisposition>> run_one_claimed(SharedSchedulerCore core, std::string task_id,
                                                           std::string execution_id,
                                                           std::optional<ReservedExecutionSession> reservation,
                                                           bool manual);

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
