/*
 * Applies the checks around a task change, writes it through the store and leaves the running part
 * to the scheduler. A call first looks up the task's record, where the ordinary calls also refuse
 * managed tasks, and turns the store's error text into an AppResult kind. Running, status updates
 * and deletion hold the task's control lock across both the store write and the scheduler call,
 * handing the same guard to the _with_control_held methods. Source-thought links change after the
 * task itself is stored, and a failed link is logged rather than returned.
 */
#include "tasks/task_rules.hpp"

#include "core/logger.hpp"
#include "pm/json.hpp"

#include <limits>

namespace pm::tasks {

using core::LogLevel;
using core::unified_log;
using Kind = TaskApplicationError::Kind;

namespace {

TaskApplicationError fail(Kind kind, std::string message) { return TaskApplicationError{kind, std::move(message)}; }
// Gives the unexpected wrapper rather than an AppResult, so one helper serves coroutines with
// different value types.
tl::unexpected<TaskApplicationError> refuse(Kind kind, std::string message) {
    return tl::unexpected(fail(kind, std::move(message)));
}

} // namespace

// The state names what the leftover execution is doing; `retry` picks the advice, true for a
// caller whose earlier stop has to be repeated. run_with_control passes false.
TaskApplicationError TaskApplicationError::unresolved(const std::string& task_id, TaskExecutionState state, bool retry) {
    return fail(Kind::UnresolvedExecution, "task " + task_id + " still has an unresolved " + std::string(to_string(state)) +
                                               " execution; " +
                                               (retry ? "retry stop before rerunning" : "stop it before rerunning"));
}

TaskApplication::TaskApplication(std::shared_ptr<TaskStore> store, std::shared_ptr<ThoughtStore> thoughts,
                                 std::shared_ptr<TaskSchedulerController> scheduler)
    : store_(std::move(store)), thoughts_(std::move(thoughts)), scheduler_(std::move(scheduler)) {}

// Accepts managed tasks, unlike ordinary_record, and reports a soft-deleted record as not found.
runtime::awaitable<AppResult<Task>> TaskApplication::any_task(std::string task_id) {
    if (!store_) co_return refuse(Kind::StoreUnavailable, "task store not initialized");
    StoredTaskPtr record = co_await store_->find(task_id);
    if (!record || record->deleted) co_return refuse(Kind::NotFound, "task not found: " + task_id);
    co_return record->task();
}

// The gate for user-facing changes: a managed record is refused with the shared refusal text, so
// the methods that start here cannot alter a task owned by a manager.
runtime::awaitable<AppResult<StoredTaskPtr>> TaskApplication::ordinary_record(std::string task_id) {
    if (!store_) co_return refuse(Kind::StoreUnavailable, "task store not initialized");
    StoredTaskPtr record = co_await store_->find(task_id);
    if (!record) co_return refuse(Kind::NotFound, "task not found: " + task_id);
    if (record->managed) co_return refuse(Kind::Failed, kManagedRefusal);
    co_return record;
}

runtime::awaitable<AppResult<Task>> TaskApplication::ordinary_task(std::string task_id) {
    PM_CO_TRY(auto record, co_await ordinary_record(std::move(task_id)));
    co_return record->task();
}

// The guard taken from this table is later passed to the scheduler's _with_control_held methods,
// so it has to come from the same table the scheduler locks.
LockTable task_control_locks_of(const std::shared_ptr<TaskStore>& store,
                                const std::shared_ptr<TaskSchedulerController>& scheduler) {
    if (store) return store->task_control_locks();
    if (scheduler) return scheduler->task_control_locks();
    return std::make_shared<core::KeyedLifecycleRegistry>();
}

// Tries the lock instead of waiting: while a stop or another state change holds it, the caller
// gets Busy at once and can retry.
runtime::awaitable<AppResult<TaskRunStart>> TaskApplication::run(std::string task_id) {
    auto control = co_await try_acquire_task_control(control_locks(), task_id);
    if (!control) co_return refuse(Kind::Busy, busy_refusal(task_id));
    co_return co_await run_with_control(task_id, *control);
}

runtime::awaitable<AppResult<TaskRunStart>> TaskApplication::run_with_control(std::string task_id,
                                                                              TaskControlGuard& control) {
    PM_CO_TRY(auto found, co_await any_task(task_id));
    if (found.status != TaskStatus::todo) {
        co_return refuse(Kind::InvalidState, "task is in state '" + std::string(to_string(found.status)) +
                                                 "'; use 'brantovo task rerun " + task_id + "' to re-dispatch it");
    }
    if (auto projection = co_await scheduler_->execution_projection(task_id))
        co_return tl::unexpected(TaskApplicationError::unresolved(task_id, projection->state, false));
    if (auto valid = validate_task_schedule(found, *scheduler_->core()->neighbours.fire_times); !valid)
        co_return refuse(Kind::InvalidSchedule, valid.error());
    // The status is written before the scheduler starts, because start_with_control_held refuses a
    // task whose stored status is not running.
    TaskUpdateStatusInput in{task_id, TaskStatus::running, TransitionActor::system, TransitionSource::scheduler,
                             std::string("dispatched")};
    auto changed = co_await store_->update_status_with_task_control_held(std::move(in), control);
    if (!changed) co_return refuse(Kind::Failed, changed.error());
    auto armed = co_await scheduler_->start_with_control_held(task_id, control);
    if (!armed) {
        // The task is already stored as running but has no loop, so it is moved to blocked with
        // the start error as the message. If that write fails too, it is logged and the caller
        // still gets the start error.
        TaskUpdateStatusInput blocked{task_id, TaskStatus::blocked, TransitionActor::system,
                                      TransitionSource::scheduler, "scheduler start failed: " + armed.error()};
        auto moved = co_await store_->update_status_with_task_control_held(std::move(blocked), control);
        if (!moved)
            unified_log(LogLevel::Warn, "[task-application] scheduler start failed and blocked transition failed task=" +
                                            task_id + ": " + moved.error());
        co_return refuse(Kind::Failed, armed.error());
    }
    std::uint32_t count = changed->task.execution_count;
    // The commit of a run raises the count by one, so a stored count of 4 announces execution 5.
    // At the largest 32-bit value the number stays put instead of wrapping to 0.
    std::uint32_t next = count == std::numeric_limits<std::uint32_t>::max() ? count : count + 1;
    co_return TaskRunStart{std::move(changed->task), next};
}

runtime::awaitable<AppResult<Task>> TaskApplication::create_direct(TaskCreateDirectInput input) {
    if (!store_) co_return refuse(Kind::StoreUnavailable, "task store not initialized");
    if (input.managed_kind) {
        auto kind = *input.managed_kind;
        // A kind made of blanks counts as none: "  " passes, while "x" is refused because callers
        // may not create managed tasks this way.
        if (kind.find_first_not_of(" \t\r\n") != std::string::npos) co_return refuse(Kind::Failed, kManagedRefusal);
    }
    auto created = co_await store_->create_direct_internal(std::move(input), "created (direct)", TransitionActor::user,
                                                           TransitionSource::ui);
    if (!created) co_return refuse(Kind::Failed, created.error());
    // The task exists by now, so a failed thought link must not turn the creation into an error.
    co_await link_source_thought(*created);
    co_return std::move(*created);
}

// Unlike the other two creations, this one does not touch a source thought.
runtime::awaitable<AppResult<Task>> TaskApplication::create_attached(TaskCreateAttachedInput input) {
    if (!store_) co_return refuse(Kind::StoreUnavailable, "task store not initialized");
    auto created = co_await store_->create_attached(std::move(input));
    if (!created) co_return refuse(Kind::Failed, created.error());
    co_return std::move(*created);
}

runtime::awaitable<AppResult<Task>> TaskApplication::create_from_alignment(TaskCreateFromAlignmentInput input) {
    if (!store_) co_return refuse(Kind::StoreUnavailable, "task store not initialized");
    auto created = co_await store_->create_from_alignment(std::move(input));
    if (!created) co_return refuse(Kind::Failed, created.error());
    co_await link_source_thought(*created);
    co_return std::move(*created);
}

runtime::awaitable<AppResult<Task>> TaskApplication::update_ordinary(TaskUpdateInput input) {
    // The check reads input.id before the input is moved into the store on the next line; swapping
    // the two would look up an emptied id.
    PM_CO_TRY_VOID(co_await ordinary_record(input.id));
    auto updated = co_await store_->update(std::move(input));
    if (!updated) co_return refuse(Kind::Failed, updated.error());
    co_return std::move(*updated);
}

// Waits for the control lock, unlike run, so a status change queues behind a start or stop in
// progress. The record is read after the lock is taken, which keeps the `settled` decision valid
// until the call ends.
runtime::awaitable<AppResult<Task>> TaskApplication::update_status_ordinary(std::string task_id, TaskStatus status,
                                                                            std::optional<std::string> message) {
    auto control = co_await acquire_task_control(control_locks(), task_id);
    PM_CO_TRY(auto gate, co_await ordinary_record(task_id));
    // A task in one of these four states has no status to gain from a stop request, but an
    // execution may have outlived the change.
    const bool settled = gate->status == TaskStatus::done || gate->status == TaskStatus::blocked ||
                         gate->status == TaskStatus::stopped || gate->status == TaskStatus::archived;
    if (status == TaskStatus::stopped && settled) {
        // Nothing to record; only what may still run is stopped.
        auto stopped = co_await scheduler_->stop_with_control_held(task_id, control);
        if (!stopped) co_return refuse(Kind::Failed, stopped.error());
        // Returns the record read above, since no transition was written.
        co_return gate->task();
    }
    TaskUpdateStatusInput in{task_id, status, TransitionActor::user, TransitionSource::ui, std::move(message)};
    auto changed = co_await store_->update_status_with_task_control_held(std::move(in), control);
    if (!changed) co_return refuse(Kind::Failed, changed.error());
    co_return std::move(changed->task);
}

runtime::awaitable<AppResult<Task>> TaskApplication::archive_ordinary(std::string task_id,
                                                                      std::optional<std::string> message) {
    PM_CO_TRY_VOID(co_await ordinary_record(task_id));
    TaskUpdateStatusInput in{task_id, TaskStatus::archived, TransitionActor::user, TransitionSource::ui,
                             std::move(message)};
    // No guard is held here, so this uses update_status and not the variant that expects one.
    auto changed = co_await store_->update_status(std::move(in));
    if (!changed) co_return refuse(Kind::Failed, changed.error());
    co_return std::move(changed->task);
}

runtime::awaitable<AppResult<Task>> TaskApplication::append_session_ordinary(std::string task_id,
                                                                             std::string session_id) {
    PM_CO_TRY_VOID(co_await ordinary_record(task_id));
    auto appended = co_await store_->append_session(std::move(task_id), std::move(session_id));
    if (!appended) co_return refuse(Kind::Failed, appended.error());
    co_return std::move(*appended);
}

// Keeps the control lock from the execution check to the final stop, so no start that takes this
// lock can slip in between.
runtime::awaitable<Result<void>> TaskApplication::soft_delete(std::string task_id) {
    auto control = co_await acquire_task_control(control_locks(), task_id);
    if (auto projection = co_await scheduler_->execution_projection(task_id)) {
        co_return error("task " + task_id + " still has an unresolved " + std::string(to_string(projection->state)) +
                        " execution; stop it before deleting");
    }
    // Checked before the write lock, so a store that cannot be written refuses before anything is
    // edited.
    PM_CO_TRY_VOID(store_->ensure_writable());
    {
        auto write = co_await store_->lock_write();
        const auto& tasks = store_->tasks_locked();
        auto it = tasks.find(task_id);
        if (it == tasks.end()) co_return error(TaskOpError::not_found(task_id).text());
        // Deleting twice succeeds without a second history entry or another stop.
        if (it->second->deleted) co_return ok();
        Task changed = it->second->task();
        const std::int64_t now = now_ms();
        // The entry records the old status as its origin, so it has to be added before `status` is
        // overwritten. The edits go to a copy that is then committed.
        changed.status_history.push_back(StatusTransition{changed.status, TaskStatus::deleted, now,
                                                          TransitionActor::user, std::string("deleted"),
                                                          TransitionSource::ui});
        changed.status = TaskStatus::deleted;
        changed.deleted = true;
        changed.deleted_at = now;
        changed.updated_at = now;
        PM_CO_TRY_VOID(co_await store_->commit_task_locked(write, changed));
    }
    // The store's lock is released before the stop, which may wait for the runtime.
    auto stopped = co_await scheduler_->stop_with_control_held(task_id, control);
    // The deletion is persisted at this point. The returned result is the stop's, so an error from
    // here does not mean the task is still present.
    unified_log(LogLevel::Info, "[task] soft-deleted id=" + task_id);
    co_return stopped;
}

// Takes the whole task, not its id, because the source thought's id is needed after the deletion.
runtime::awaitable<AppResult<void>> TaskApplication::delete_task(Task task) {
    if (!store_) co_return refuse(Kind::StoreUnavailable, "task store not initialized");
    auto deleted = co_await soft_delete(task.id);
    if (!deleted) co_return refuse(Kind::Failed, deleted.error());
    co_await unlink_source_thought(task);
    co_return AppResult<void>{};
}

runtime::awaitable<AppResult<void>> TaskApplication::delete_internal(std::string task_id) {
    // Uses any_task, so internal callers can delete managed tasks as well.
    PM_CO_TRY(auto task, co_await any_task(task_id));
    co_return co_await delete_task(std::move(task));
}

// Does nothing when the task has no source thought or there is no thought store.
runtime::awaitable<void> TaskApplication::link_source_thought(const Task& task) {
    if (!task.source_thought_id || !thoughts_) co_return;
    auto linked = co_await thoughts_->link_task(*task.source_thought_id, task.id);
    if (!linked)
        unified_log(LogLevel::Warn, "[task-application] created " + task.id + " but thought link failed: " + linked.error());
}

runtime::awaitable<void> TaskApplication::unlink_source_thought(const Task& task) {
    if (!task.source_thought_id || !thoughts_) co_return;
    auto unlinked = co_await thoughts_->unlink_task(*task.source_thought_id, task.id);
    if (!unlinked)
        unified_log(LogLevel::Warn, "[task-application] deleted " + task.id + " but thought unlink failed: " +
                                        unlinked.error());
}

} // namespace pm::tasks
