/*
 * Carries one claimed execution from its authority check to the decision whether the scheduler
 * loop goes on. The turn runs without the store handle or the task's control lock; both are taken
 * afterwards, and the claim is checked again before the run is counted in the task. Only a
 * committed run reaches the history, the completion events and the delivery. The control lock then
 * stays held to the end, so the closing status change happens under the same control as the
 * commit.
 */
#include "tasks/claimed_run.hpp"

#include "core/logger.hpp"
#include "desktop/notification.hpp"
#include "pm/json.hpp"
#include "tasks/schedule_arithmetic.hpp"
#include "tasks/task_execution.hpp"
#include "tasks/task_store.hpp"

namespace pm::tasks {

using core::LogLevel;
using core::unified_log;
using std::chrono::milliseconds;

namespace {

// The caller already holds the task's control lock and lends it here, which is why the store
// method for a held lock is used. Without a store nothing happens, and the result of the update is
// dropped, so callers can't learn whether the status changed.
runtime::awaitable<void> set_status_with_control_held(SharedSchedulerCore core, TaskControlGuard& control,
                                                      const Task& task, TaskStatus status, std::string message,
                                                      TransitionSource source) {
    auto store = core->store();
    if (!store) co_return;
    TaskUpdateStatusInput in{task.id, status, TransitionActor::system, source, std::move(message)};
    (void)co_await store->update_status_with_task_control_held(std::move(in), control);
}

runtime::awaitable<void> block_task_with_control_held(SharedSchedulerCore core, TaskControlGuard& control,
                                                      const Task& task, std::string message) {
    co_await set_status_with_control_held(core, control, task, TaskStatus::blocked, std::move(message),
                                          TransitionSource::scheduler);
}

runtime::awaitable<void> finish_task_with_control_held(SharedSchedulerCore core, TaskControlGuard& control,
                                                       const Task& task, std::string message,
                                                       TransitionSource source) {
    co_await set_status_with_control_held(core, control, task, TaskStatus::done, std::move(message), source);
}

// The text must begin with `Provider '` and also contain one of the two phrases. "Provider 'x' has
// no API Key" matches; "Error: Provider 'x' has no API Key" does not, because the prefix is tested
// at position 0.
bool is_provider_configuration_error(const std::optional<std::string>& text) {
    if (!text || text->rfind("Provider '", 0) != 0) return false;
    return text->find("not found in config") != std::string::npos || text->find("has no API Key") != std::string::npos;
}

// The body is the turn's own output when there is any, even for a failed run; the generated
// sentences are the fallback. The bot channel and the desktop notice are decided separately, so a
// run can reach both, one or neither.
runtime::awaitable<void> deliver_task_result(SharedSchedulerCore core, std::shared_ptr<core::AppHandle> app,
                                             const Task& snapshot, const TaskExecutionOutcome& outcome) {
    std::string body;
    if (outcome.output_text) body = *outcome.output_text;
    else if (outcome.success) body = "Task '" + snapshot.name + "' completed successfully.";
    else body = "Task '" + snapshot.name + "' failed: " + outcome.error.value_or("unknown error");

    if (snapshot.notification && snapshot.notification->bot_channel_id && !snapshot.notification->bot_channel_id->empty()) {
        CronDelivery target{*snapshot.notification->bot_channel_id, snapshot.notification->bot_thread.value_or("_auto_"),
                            "task-center"};
        (void)co_await core->neighbours.bot_delivery->deliver_cron_result_to_bot(app, std::move(target), snapshot.id,
                                                                                 body, outcome.session_id);
    }
    // A task without notification settings still gets the desktop notice; with settings, their
    // `desktop` flag decides.
    if (!snapshot.notification || snapshot.notification->desktop) {
        std::string session = outcome.session_id.value_or("");
        NotificationBadgeIncrement badge;
        // Uses the same expression on the same snapshot as `executionNumber` in the starting
        // event, so the badge carries the number announced when the run began.
        badge.id = "task:" + snapshot.id + ":" + std::to_string(saturating_next(snapshot.execution_count));
        badge.source = "task";
        badge.created_at = now_ms();
        badge.target = desktop::NotificationBadgeTarget::session(session, snapshot.workspace_path);
        auto navigation = desktop::make_navigation(std::nullopt, session, snapshot.workspace_path);
        co_await core->neighbours.notifier->show_with_navigation(
            *app, outcome.success ? "定时任务执行完成" : "定时任务执行失败", body, std::move(navigation), std::move(badge));
    }
}

} // namespace

runtime::awaitable<Result<RunDisposition>> run_one_claimed(SharedSchedulerCore core, std::string task_id,
                                                           std::string execution_id,
                                                           std::optional<ReservedExecutionSession> reservation,
                                                           bool manual) {
    if (!co_await execution_is_authorized(core, task_id, execution_id)) co_return RunDisposition::Stop;
    auto store = core->store();
    if (!store) co_return error("task store not initialized");
    auto found = co_await store->get(task_id);
    if (!found || found->deleted) co_return RunDisposition::Stop;
    // A scheduled run needs a task in `running`; a manual one may start from another status.
    if (!manual && found->status != TaskStatus::running) co_return RunDisposition::Stop;
    const Task snapshot = std::move(*found);
    // Remembered for the commit, which goes ahead only if the task still has this status after the
    // turn.
    const TaskStatus expected = snapshot.status;
    // The handle is given up for the length of the turn and fetched anew before the commit.
    store.reset();

    const auto started = std::chrono::steady_clock::now();
    auto app = core->app();
    // This error stands if there is no app handle, so that case flows through the record and the
    // commit like another failed run.
    Result<TaskExecutionOutcome> result = error(std::string("task scheduler app handle is unavailable"));
    {
        OrderedJson starting = OrderedJson::object();
        starting["taskId"] = task_id;
        starting["executionNumber"] = saturating_next(snapshot.execution_count);
        starting["trigger"] = manual ? "manual" : "scheduled";
        emit_cron_ui_event(*core, "cron:execution-starting", starting);
    }
    // The id is copied now because the reservation is moved into the turn, and clearing the
    // pending birth afterwards still needs it.
    const std::optional<std::string> reserved_session =
        reservation ? std::optional<std::string>(reservation->session_id) : std::nullopt;
    if (app) {
        if (reservation) {
            result = co_await execute_task(core, snapshot, execution_id, std::move(*reservation));
        } else if (!snapshot.managed_kind || *snapshot.managed_kind != "memory_auto_update_batch") {
            // Only the memory batch may run without a session; for other tasks a missing
            // reservation becomes the run's error instead of an early return.
            result = error("task " + task_id + " requires a reserved execution Session");
        } else {
            result = co_await core->neighbours.memory_batch->run_managed_task_batch(app, snapshot, execution_id);
        }
    }
    // Moving out of the optional's value leaves the optional engaged, so the reset is what ends
    // the reservation object here.
    reservation.reset();
    // The session's lock goes with the turn; only a turn that may still run keeps its birth watch.
    if (reserved_session && !(result && result->termination_unconfirmed))
        co_await clear_pending_session_birth(core, task_id, execution_id, *reserved_session);

    // Two kinds of failure meet in this record. An outcome with `success` false keeps its own
    // duration and output, while an error without an outcome gets the time measured here and no
    // content.
    CronRunRecord record;
    record.ts = now_ms();
    if (result) {
        record.ok = result->success;
        record.duration_ms = result->duration_ms;
        record.content = result->output_text;
        record.error = result->error;
    } else {
        record.ok = false;
        record.duration_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started).count());
        record.error = result.error();
    }

    // A turn that may still be running must not be committed as finished. Setting `stop_requested`
    // on the entry makes the commit gate below return Stop, so the run gets no count, history
    // record or delivery.
    if (result && result->termination_unconfirmed) {
        std::string message = result->error.value_or("Task turn termination was not confirmed; retry stop before rerunning");
        {
            auto write = co_await core->executions_lock.write();
            auto it = core->executions.find(task_id);
            // The entry may by now be gone or belong to another execution of the same task; the id
            // check keeps this run from marking a claim that isn't its own.
            if (it != core->executions.end() && it->second.execution_id == execution_id) {
                it->second.stop_requested = true;
                it->second.state = TaskExecutionState::stop_failed;
                it->second.error = message;
            }
        }
        co_await emit_execution_state_event(core, task_id);
    }

    // Commit gate: nothing is committed once the claim lost its authority.
    auto control = co_await acquire_task_control(core->task_control, task_id);
    // Held from the check of the entry until the commit is over. Setting `stop_requested` or
    // erasing the entry takes the write lock, so a stop lands either before the check or after the
    // commit, not between them.
    auto read = co_await core->executions_lock.read();
    {
        auto it = core->executions.find(task_id);
        if (it == core->executions.end() || it->second.execution_id != execution_id || it->second.stop_requested)
            co_return RunDisposition::Stop;
    }
    store = core->store();
    if (!store) co_return error("task store not initialized");
    // Three results are kept apart: an error means the commit failed, an empty value means the
    // task was deleted or changed status during the turn, and a task means the run was counted.
    Result<std::optional<Task>> commit = std::optional<Task>{};
    if (auto writable = store->ensure_writable(); !writable) {
        commit = error(writable.error());
    } else {
        auto write = co_await store->lock_write();
        const auto& tasks = store->tasks_locked();
        auto it = tasks.find(task_id);
        if (it == tasks.end()) {
            commit = error(TaskOpError::not_found(task_id).text());
        } else if (it->second->status == expected && !it->second->deleted) {
            // Starts from the stored task, not the snapshot, so edits made during the turn
            // survive. With a stored count of 4 the changed copy gets 5.
            Task changed = it->second->task();
            const std::int64_t now = now_ms();
            changed.execution_count = saturating_next(changed.execution_count);
            changed.last_executed_at = now;
            // A manual run counts as an execution but leaves the schedule's own time mark alone.
            if (!manual) changed.last_scheduled_at = now;
            changed.updated_at = now;
            auto persisted = co_await store->commit_task_locked(write, changed);
            if (persisted) commit = std::optional<Task>(std::move(changed));
            else commit = error(persisted.error());
        }
        // The store's write lock goes before the event is emitted, so emitting doesn't hold up
        // other users of the store.
        write.unlock();
        if (commit && *commit) {
            Json complete = {{"taskId", task_id},
                             {"executionCount", (*commit)->execution_count},
                             {"lastExecutedAt", *(*commit)->last_executed_at}};
            store->emit_event("task:execution-complete", complete);
        }
    }
    read.unlock();
    if (!commit) {
        // Blocking a scheduled task stops the loop from running work it can't count. The snapshot
        // is used because there is no committed task; a manual run just returns the error.
        if (!manual)
            co_await block_task_with_control_held(core, control, snapshot,
                                                  "Task execution commit failed; scheduler stopped: " + commit.error());
        co_return error("task execution commit failed: " + commit.error());
    }
    // The task was deleted or left the expected status during the turn, so the run ends without
    // history, completion events or delivery.
    if (!*commit) co_return RunDisposition::Stop;
    const Task committed = std::move(**commit);
    store.reset();

    // The run is already counted in the task, so a failed history write is logged and the rest
    // goes on.
    auto appended = co_await core->neighbours.run_history->append(task_id, record);
    if (!appended) unified_log(LogLevel::Warn, "[task-scheduler] run history write failed task=" + task_id + ": " +
                                                   appended.error());
    {
        OrderedJson complete = OrderedJson::object();
        complete["taskId"] = task_id;
        complete["success"] = record.ok;
        complete["executionCount"] = committed.execution_count;
        emit_cron_ui_event(*core, "cron:execution-complete", complete);
        // A failed run sends both events: `cron:execution-complete` with `success` false, then
        // this one with the text.
        if (record.error) {
            OrderedJson failed = OrderedJson::object();
            failed["taskId"] = task_id;
            failed["error"] = *record.error;
            emit_cron_ui_event(*core, "cron:execution-error", failed);
        }
    }
    // Without an outcome there is nothing to deliver, so such a run shows only in the record and
    // the events. The snapshot supplies the notification settings as they were before the turn.
    if (app && result) co_await deliver_task_result(core, app, snapshot, *result);

    if (committed.status != TaskStatus::running) co_return RunDisposition::Stop;
    // Manual runs leave here, before the code that can block or finish the task, so their result
    // doesn't change its status.
    if (manual) co_return RunDisposition::Continue;
    // These failures block even a recurring task, which would otherwise continue after a failed
    // run. `record.error` is read because it is filled from the outcome or from the bare error,
    // whichever exists.
    if (!result || is_provider_configuration_error(record.error)) {
        co_await block_task_with_control_held(core, control, committed, record.error.value_or("Task execution failed"));
        co_return RunDisposition::Stop;
    }
    const bool recurring = committed.execution_mode == TaskExecutionMode::recurring ||
                           committed.execution_mode == TaskExecutionMode::loop;
    if (result->success || recurring) {
        // An exit reason given by the turn ends the task even when it is recurring, and becomes
        // the status message.
        if (result->exit_reason) {
            co_await finish_task_with_control_held(core, control, committed, *result->exit_reason,
                                                   TransitionSource::end_condition);
            co_return RunDisposition::Stop;
        }
        // The end condition is judged on the committed task, so this run is included: after a
        // commit from 4 to 5 the check sees 5. A recurring task that failed also comes through
        // here and continues if its end condition isn't met.
        if (!recurring || end_condition_reached(committed, runtime::wall_now())) {
            co_await finish_task_with_control_held(core, control, committed, "Task execution completed",
                                                   TransitionSource::end_condition);
            co_return RunDisposition::Stop;
        }
        co_return RunDisposition::Continue;
    }
    // Reached only by a failed run that is neither recurring nor a loop; it is blocked instead of
    // being marked done.
    co_await block_task_with_control_held(core, control, committed, result->error.value_or("Task execution failed"));
    co_return RunDisposition::Stop;
}

} // namespace pm::tasks
