/*
 * Each turn of the loop re-reads the task, sleeps until the next due time, claims an execution and
 * waits for the worker it spawns. A claim is an entry in the shared executions map, tagged with a
 * fresh execution id; the worker settles it, or run_one releases it if no session can be reserved.
 * The worker returns nothing itself, so its outcome comes back through a WorkerSlot. The control
 * lock covers the status check up to the spawn and is dropped before the run, so others that need
 * it do not wait for the whole execution.
 */
#include "tasks/scheduler_loop.hpp"

#include "core/logger.hpp"
#include "pm/ids.hpp"
#include "tasks/execution_claims.hpp"
#include "tasks/schedule_arithmetic.hpp"
#include "tasks/task_store.hpp"

namespace pm::tasks {

using core::LogLevel;
using core::unified_log;
using std::chrono::seconds;

runtime::awaitable<void> run_claim_worker(SharedSchedulerCore core, std::string task_id, std::string execution_id,
                                          std::optional<ReservedExecutionSession> reservation, bool manual,
                                          std::shared_ptr<WorkerSlot> slot) {
    // Built before the run, so that every way out of the coroutine passes through its destructor.
    ExecutionClaimGuard guard(core, task_id, execution_id);
    // A placeholder that is never read: the run either overwrites it or throws, and the throw path
    // returns first.
    Result<RunDisposition> result = error(std::string());
    try {
        result = co_await run_one_claimed(core, task_id, execution_id, std::move(reservation), manual);
    } catch (const std::exception& e) {
        // Left unsettled on purpose: the guard marks the entry stop_failed.
        if (slot) slot->failure = e.what();
        co_return;
    }
    // A scheduled run's failure goes back through the slot and is logged by the loop, so only a
    // manual one is logged here.
    if (manual && !result) {
        unified_log(LogLevel::Error, "[task-scheduler] immediate run failed task=" + task_id + ": " + result.error());
    }
    co_await guard.settle();
    if (slot) slot->result = std::move(result);
}

namespace {

// The task is taken by reference and must outlive the await. A refused status change is ignored,
// as the loop ends either way.
runtime::awaitable<void> block_task(SharedSchedulerCore core, const Task& task, std::string message) {
    auto store = core->store();
    if (!store) co_return;
    TaskUpdateStatusInput in{task.id, TaskStatus::blocked, TransitionActor::system, TransitionSource::scheduler,
                             std::move(message)};
    (void)co_await store->update_status(std::move(in));
}

runtime::awaitable<Result<RunDisposition>> run_one(SharedSchedulerCore core, std::string task_id) {
    // The status is checked again under the control lock, because the task may have been stopped
    // or deleted while the loop slept.
    auto control = co_await acquire_task_control(core->task_control, task_id);
    auto store = core->store();
    if (!store) co_return error("task store not initialized");
    auto task = co_await store->get(task_id);
    if (!task || task->deleted || task->status != TaskStatus::running) co_return RunDisposition::Stop;

    std::string execution_id = uuid_v4();
    bool overlap = false;
    {
        // Test and insertion share one write lock, so two claimers cannot both find the task free.
        auto write = co_await core->executions_lock.write();
        if (core->executions.count(task_id)) overlap = true;
        else core->executions.emplace(task_id, fresh_entry(execution_id));
    }
    if (overlap) {
        unified_log(LogLevel::Warn, "[task-scheduler] overlap skipped task=" + task_id);
        co_await runtime::sleep_for(seconds(5));
        co_return RunDisposition::Continue;
    }
    auto reserved = co_await reserve_claimed_execution_session(core, *task, execution_id);
    if (!reserved) {
        // No worker guards this claim yet, so it is withdrawn by hand; left in place, it would
        // make later turns look like overlaps.
        co_await release_execution(core, task_id, execution_id);
        co_return error(reserved.error());
    }
    co_await emit_execution_state_event(core, task_id);
    control.release();

    auto slot = std::make_shared<WorkerSlot>();
    auto worker = runtime::spawn(run_claim_worker(core, task_id, execution_id, std::move(*reserved), false, slot),
                                 "task-execution-worker");
    co_await worker.join();
    if (slot->result) co_return std::move(*slot->result);
    co_return error("task execution worker failed: " + slot->failure.value_or("the worker was cancelled"));
}

} // namespace

runtime::awaitable<void> run_scheduler_loop(SharedSchedulerCore core, std::string task_id) {
    for (;;) {
        auto store = core->store();
        if (!store) break;
        auto task = co_await store->get(task_id);
        if (!task || task->deleted || task->status != TaskStatus::running) break;
        if (end_condition_reached(*task, runtime::wall_now())) {
            TaskUpdateStatusInput in{task_id, TaskStatus::done, TransitionActor::system,
                                     TransitionSource::end_condition, std::string("Task end condition reached")};
            store.reset();
            if (auto s = core->store()) (void)co_await s->update_status(std::move(in));
            break;
        }
        auto next = next_execution_at(*task, *core->neighbours.fire_times, *core->neighbours.missed_interval,
                                      runtime::wall_now());
        // The loop may now sleep for long, and a strong pointer held meanwhile would keep the
        // store alive.
        store.reset();
        // An error means the due time cannot be worked out, and the task is blocked with its text.
        // An empty value means no further run, and the loop ends without touching the status.
        if (!next) {
            co_await block_task(core, *task, next.error());
            break;
        }
        if (!*next) break;
        // The wall clock is read again after each step, so a changed clock is noticed; a due time
        // already past skips the wait.
        for (auto now = runtime::wall_now(); now < **next; now = runtime::wall_now())
            co_await runtime::sleep_for(loop_wait_step(now, **next));
        auto ran = co_await run_one(core, task_id);
        if (!ran) {
            unified_log(LogLevel::Error, "[task-scheduler] task=" + task_id + " run failed: " + ran.error());
            break;
        }
        if (*ran == RunDisposition::Stop) break;
    }
    unified_log(LogLevel::Info, "[task-scheduler] loop exited task=" + task_id);
}

} // namespace pm::tasks
