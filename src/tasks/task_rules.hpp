// tasks/task_rules.hpp: the rules every surface applies when it runs, creates, changes or
// deletes a task (the task commands, the scheduled tasks' manager, the memory jobs and the
// management API's task routes): the order of checks, the locks held, the status transitions
// written with their actor, source and message, and the source thought's links. It never talks
// to a sidecar.
#pragma once
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "tasks/scheduler_controller.hpp"
#include "tasks/task.hpp"
#include "tasks/task_inputs.hpp"
#include "tasks/task_store.hpp"
#include "tasks/thought_store.hpp"
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace pm::tasks {

struct TaskApplicationError {
    enum class Kind : std::uint8_t { StoreUnavailable, NotFound, Busy, InvalidState, UnresolvedExecution,
                                     InvalidSchedule, Failed };
    Kind kind = Kind::Failed;
    std::string message;
    // The display form is the message alone.
    explicit operator std::string() const { return message; }

    static TaskApplicationError unresolved(const std::string& task_id, TaskExecutionState state, bool retry);
};
template <class T>
using AppResult = Result<T, TaskApplicationError>;

// The outcome of a dispatch: the task as it now stands and the number its next execution carries.
struct TaskRunStart {
    Task task;
    std::uint32_t next_execution_number = 0;
};

// The task control locks: the store's (through its scheduler), else the scheduler's, else a
// table of their own when there is neither.
LockTable task_control_locks_of(const std::shared_ptr<TaskStore>& store,
                                const std::shared_ptr<TaskSchedulerController>& scheduler);

class TaskApplication {
public:
    // `thoughts` may be null: then every source-thought step is skipped.
    TaskApplication(std::shared_ptr<TaskStore> store, std::shared_ptr<ThoughtStore> thoughts,
                    std::shared_ptr<TaskSchedulerController> scheduler);

    runtime::awaitable<AppResult<TaskRunStart>> run(std::string task_id);
    runtime::awaitable<AppResult<TaskRunStart>> run_with_control(std::string task_id, TaskControlGuard& control);
    runtime::awaitable<AppResult<Task>> create_direct(TaskCreateDirectInput input);
    runtime::awaitable<AppResult<Task>> create_attached(TaskCreateAttachedInput input);
    // The store's task, whatever linking the source thought did.
    runtime::awaitable<AppResult<Task>> create_from_alignment(TaskCreateFromAlignmentInput input);
    runtime::awaitable<AppResult<Task>> ordinary_task(std::string task_id);
    // The same check, giving the task's record: for a caller that needs only its summary fields.
    runtime::awaitable<AppResult<StoredTaskPtr>> ordinary_record(std::string task_id);
    runtime::awaitable<AppResult<Task>> any_task(std::string task_id);
    runtime::awaitable<AppResult<Task>> update_ordinary(TaskUpdateInput input);
    runtime::awaitable<AppResult<Task>> update_status_ordinary(std::string task_id, TaskStatus status,
                                                               std::optional<std::string> message);
    runtime::awaitable<AppResult<Task>> archive_ordinary(std::string task_id, std::optional<std::string> message);
    runtime::awaitable<AppResult<Task>> append_session_ordinary(std::string task_id, std::string session_id);
    // Takes the control lock itself; never call it with the lock held.
    runtime::awaitable<AppResult<void>> delete_task(Task task);
    runtime::awaitable<AppResult<void>> delete_internal(std::string task_id);
    runtime::awaitable<void> link_source_thought(const Task& task);
    runtime::awaitable<void> unlink_source_thought(const Task& task);

    // The store's soft delete: control lock, unresolved-execution check, persist, then the stop.
    runtime::awaitable<Result<void>> soft_delete(std::string task_id);

private:
    LockTable control_locks() const { return task_control_locks_of(store_, scheduler_); }

    std::shared_ptr<TaskStore> store_;
    std::shared_ptr<ThoughtStore> thoughts_;
    std::shared_ptr<TaskSchedulerController> scheduler_;
};

} // namespace pm::tasks
