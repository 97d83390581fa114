/*
 * Works out when a running task is due, waits for that time in a loop and carries out the
 * execution. A run claims an entry in core->executions, reserves a session, and lets a separate
 * worker perform the turn and commit the count, history and status. Late jobs compare the entry's
 * execution id before touching it, so they leave a newer claim alone. A stop marks the entry,
 * aborts the loop and asks the sidecar to end the turn; if that is not confirmed, the entry stays
 * and blocks new claims. Where these locks nest, the order is control, executions, store.
 */
#include "tasks/task_scheduler.hpp"

#include "core/logger.hpp"
#include "desktop/notification.hpp"
#include "net/loopback_client.hpp"
#include "net/loopback_failure.hpp"
#include "pm/ids.hpp"
#include "pm/json.hpp"
#include "pm/json_write.hpp"
#include "pm/time_text.hpp"
#include "sidecar/runtime_identity.hpp"
#include "sidecar/session_lifecycle.hpp"
#include "tasks/task_execution.hpp"
#include "tasks/task_store.hpp"

#include <algorithm>
#include <limits>

namespace pm::tasks {

using core::LogLevel;
using core::unified_log;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

std::int64_t to_ms(WallClockTime t) { return millis_since_epoch(t); }

std::optional<WallClockTime> from_ms(std::int64_t ms) {
    // Instants far outside the clock's range cannot be represented.
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000;
    // The limit is 9,223,372,036,854 ms, around the year 2262, which is how far a 64-bit
    // nanosecond count reaches. Anything beyond it in either direction gives nullopt instead of an
    // overflowing conversion.
    if (ms > limit || ms < -limit) return std::nullopt;
    return from_millis_since_epoch(ms);
}

const char* state_word(TaskExecutionState s) {
    switch (s) {
    case TaskExecutionState::running: return "running";
    case TaskExecutionState::stopping: return "stopping";
    case TaskExecutionState::stop_failed: return "stop_failed";
    }
    return "running";
}

} // namespace

// ---- Schedule arithmetic ----

Result<void> validate_task_schedule(const Task& task, CronFireTimes& fire_times) {
    // Checks what the mode needs before a task is armed or its next time is computed. For a
    // recurring task, the expression is tested by asking for its next fire time; without one it
    // runs on an interval and has nothing to check here.
    switch (task.execution_mode) {
    case TaskExecutionMode::once: return ok();
    case TaskExecutionMode::scheduled:
        if (!task.dispatch_at) return error("Scheduled task requires dispatchAt");
        return ok();
    case TaskExecutionMode::recurring:
        if (task.cron_expression) {
            PM_TRY_VOID(fire_times.next_cron_fire_time(*task.cron_expression, task.cron_timezone));
        }
        return ok();
    case TaskExecutionMode::loop: return error("Legacy Loop tasks are retired");
    }
    return ok();
}

// An empty optional means there is nothing to wait for and ends the loop quietly; an error makes
// the loop block the task. The result depends on the stored task and `now` alone, so a restarted
// loop arrives at its due time from the same data.
Result<std::optional<WallClockTime>> next_execution_at(const Task& task, CronFireTimes& fire_times,
                                                       MissedIntervalPolicy& missed, WallClockTime now) {
    using Next = std::optional<WallClockTime>;
    if (task.deleted || task.status != TaskStatus::running) return Next{};
    // Must come before the switch: the scheduled case dereferences dispatch_at, which this check
    // has shown to be present.
    PM_TRY_VOID(validate_task_schedule(task, fire_times));
    // The start delay is program time: it shrinks with the test time scale.
    const auto start_delay = std::chrono::duration_cast<WallClockTime::duration>(runtime::scaled(kStartDelay));
    switch (task.execution_mode) {
    case TaskExecutionMode::once: return Next{now + start_delay};
    case TaskExecutionMode::scheduled: {
        auto at = from_ms(*task.dispatch_at);
        if (!at) return Next{};
        // A dispatch time already past is not dropped: the task then runs after the start delay.
        // With a time one hour ahead, the later value wins and the hour is kept.
        return Next{std::max(*at, now + start_delay)};
    }
    case TaskExecutionMode::recurring: {
        if (task.cron_expression) {
            std::string expression = *task.cron_expression;
            // Surrounding blanks are cut off before the expression is used: " 0 9 * * * " becomes
            // "0 9 * * *", and one made of blanks becomes an empty string.
            auto first = expression.find_first_not_of(" \t\r\n");
            auto last = expression.find_last_not_of(" \t\r\n");
            expression = first == std::string::npos ? std::string() : expression.substr(first, last - first + 1);
            auto fire = PM_TRY(fire_times.next_cron_fire_time(expression, task.cron_timezone));
            return Next{fire};
        }
        // Widened to 64 bits before the multiplication, so a large minute count cannot overflow.
        // An interval of 30 minutes gives 1800 seconds, unless the floor is higher.
        std::int64_t interval = task.interval_minutes
                                    ? std::int64_t(std::max(*task.interval_minutes, kIntervalFloorMinutes)) * 60
                                    : kDefaultIntervalSeconds;
        if (task.last_scheduled_at) {
            auto last = from_ms(*task.last_scheduled_at);
            // Counted from the last scheduled run, not from now, so run time does not shift the
            // rhythm: a last run at 10:00 with a 30-minute interval targets 10:30. A stored time
            // outside the clock's range falls back to counting from now.
            WallClockTime target = last ? *last + seconds(interval) : now + seconds(interval);
            // The target may already be past, for instance after the program was closed; the
            // policy then chooses the time, given the recurring window and the grace.
            return Next{missed.resolve_missed_interval_target(target, interval, now, task.recurring_window,
                                                              kGraceAfterLastScheduled)};
        }
        // Reached before the first scheduled run. Without a start time the task begins after the
        // start delay; with one, the start time itself is the first target, with no interval
        // added.
        if (!task.start_at) return Next{now + start_delay};
        auto start = parse_rfc3339(*task.start_at);
        if (!start) return error("invalid startAt: " + start.error());
        return Next{missed.resolve_missed_interval_target(*start, interval, now, task.recurring_window,
                                                          kGraceAfterStartAt)};
    }
    case TaskExecutionMode::loop: break;
    }
    return Next{};
}

// Either condition is enough, and both bounds are inclusive: with a maximum of 3, a count of 3
// ends the task and a count of 2 does not. A task without end conditions does not end here.
bool end_condition_reached(const Task& task, WallClockTime now) {
    if (!task.end_conditions) return false;
    const auto& ends = *task.end_conditions;
    if (ends.deadline && to_ms(now) >= *ends.deadline) return true;
    if (ends.max_executions && task.execution_count >= *ends.max_executions) return true;
    return false;
}

// Waiting in short steps lets the loop notice a changed wall clock or a resumed machine within
// about 30 seconds. A due time 95 seconds away is waited for as 30, 30, 30 and 5. With 400 ms left
// the cast gives 0, which is raised to 1 second, so the loop does not spin.
seconds loop_wait_step(WallClockTime now, WallClockTime due) {
    auto left = std::chrono::duration_cast<seconds>(due - now);
    return std::clamp(left, seconds(1), seconds(30));
}

// ---- Core ----

std::shared_ptr<core::AppHandle> SchedulerCore::app() const {
    std::lock_guard lock(mutex_);
    return app_;
}
void SchedulerCore::set_app(std::shared_ptr<core::AppHandle> handle) {
    std::lock_guard lock(mutex_);
    app_ = std::move(handle);
}
std::shared_ptr<TaskStore> SchedulerCore::store() const {
    std::lock_guard lock(mutex_);
    // The core holds the store weakly, so this is null once its owners have dropped it; callers
    // check the result and release it before long waits.
    return store_.lock();
}
sidecar::SharedSidecarState SchedulerCore::sidecars() const {
    std::lock_guard lock(mutex_);
    return sidecars_;
}
void SchedulerCore::bind(std::weak_ptr<TaskStore> store, sidecar::SharedSidecarState sidecars) {
    std::lock_guard lock(mutex_);
    store_ = std::move(store);
    sidecars_ = std::move(sidecars);
}

// Without an app handle the event is dropped, and a failed emit is ignored: UI events do not
// influence a run.
void emit_cron_ui_event(SchedulerCore& core, const std::string& event, const OrderedJson& payload) {
    auto app = core.app();
    if (app) (void)app->emit_all(event, payload);
}

// Copies the state under the read lock and emits after releasing it. When the entry is gone,
// `state` is sent as null, which tells listeners that the task is no longer executing.
runtime::awaitable<void> emit_execution_state_event(SharedSchedulerCore core, std::string task_id) {
    std::optional<std::pair<TaskExecutionState, std::optional<std::string>>> seen;
    {
        auto read = co_await core->executions_lock.read();
        if (auto it = core->executions.find(task_id); it != core->executions.end())
            seen.emplace(it->second.state, it->second.error);
    }
    OrderedJson payload = OrderedJson::object();
    payload["taskId"] = task_id;
    payload["state"] = seen ? OrderedJson(state_word(seen->first)) : OrderedJson(nullptr);
    payload["error"] = seen && seen->second ? OrderedJson(*seen->second) : OrderedJson(nullptr);
    emit_cron_ui_event(*core, "cron:execution-state-changed", payload);
}

// Erases the claim whatever its state, but not one with another execution id. This is for callers
// that gave up before a worker started or have a confirmed stop; a finishing worker uses settle.
runtime::awaitable<void> release_execution(SharedSchedulerCore core, std::string task_id, std::string execution_id) {
    std::optional<ActiveTaskExecution> removed;  // dropped after the lock: it may hold a session lock
    auto write = co_await core->executions_lock.write();
    if (auto it = core->executions.find(task_id); it != core->executions.end() && it->second.execution_id == execution_id) {
        removed = std::move(it->second);
        core->executions.erase(it);
    }
    write.unlock();
}

runtime::awaitable<bool> execution_is_authorized(SharedSchedulerCore core, std::string task_id,
                                                 std::string execution_id) {
    auto read = co_await core->executions_lock.read();
    auto it = core->executions.find(task_id);
    // A claim loses its authority when it is removed, replaced by another id or asked to stop, so
    // a run that started earlier can find out here that it may no longer proceed.
    co_return it != core->executions.end() && it->second.execution_id == execution_id && !it->second.stop_requested;
}

// Returns true when this call removed the record. Task, execution and session must match, so a
// late watcher cannot clear the birth of a newer run.
runtime::awaitable<bool> clear_pending_session_birth(SharedSchedulerCore core, std::string task_id,
                                                     std::string execution_id, std::string session_id) {
    // Declared outside the lock's scope because dropping it may release the session's lock, which
    // should happen after the executions lock is gone.
    std::optional<PendingSessionBirth> cleared;
    {
        auto write = co_await core->executions_lock.write();
        auto it = core->executions.find(task_id);
        if (it == core->executions.end() || it->second.execution_id != execution_id) co_return false;
        auto& pending = it->second.pending_session_birth;
        if (!pending || pending->session_id != session_id) co_return false;
        cleared = std::move(pending);
        // Moving from an optional leaves it engaged, so it has to be reset to read as no pending
        // birth.
        pending.reset();
    }
    co_return true;
}

// ---- Claims ----

ExecutionClaimGuard::ExecutionClaimGuard(SharedSchedulerCore core, std::string task_id, std::string execution_id)
    : core_(std::move(core)), task_id_(std::move(task_id)), execution_id_(std::move(execution_id)) {}

// Ends a claim whose worker returned normally. An entry in stopping or stop_failed is left in
// place, because the stop owns it and it must keep blocking new runs.
runtime::awaitable<void> ExecutionClaimGuard::settle() {
    std::optional<ActiveTaskExecution> removed;
    {
        auto write = co_await core_->executions_lock.write();
        auto it = core_->executions.find(task_id_);
        if (it != core_->executions.end() && it->second.execution_id == execution_id_ &&
            it->second.state == TaskExecutionState::running) {
            removed = std::move(it->second);
            core_->executions.erase(it);
        }
    }
    removed.reset();
    co_await emit_execution_state_event(core_, task_id_);
    // Set last: if the coroutine is cut off earlier, the destructor still reports the claim.
    // Should the entry already be erased, that report finds nothing to change.
    settled_ = true;
}

namespace {

// The entry is kept, not erased, since the turn may still be running somewhere. Marked
// stop_failed, it refuses new executions until a stop succeeds.
runtime::awaitable<void> abandon_claim(SharedSchedulerCore core, std::string task_id, std::string execution_id) {
    {
        auto write = co_await core->executions_lock.write();
        auto it = core->executions.find(task_id);
        if (it != core->executions.end() && it->second.execution_id == execution_id) {
            it->second.stop_requested = true;
            it->second.state = TaskExecutionState::stop_failed;
            it->second.error = ExecutionClaimGuard::kAbandonedMessage;
        }
    }
    co_await emit_execution_state_event(core, task_id);
}

} // namespace

ExecutionClaimGuard::~ExecutionClaimGuard() {
    if (settled_ || !core_) return;
    // A destructor cannot await a lock, so the marking runs as a job of its own. The coroutine
    // takes the core and ids by value and does not depend on this object.
    runtime::spawn(abandon_claim(core_, task_id_, execution_id_), "task-claim-abandoned");
}

// Runs the lookup on the blocking pool to keep the loop free. An exception counts as not found, so
// the birth watcher tries again and a reservation treats the session as missing.
runtime::awaitable<bool> session_metadata_exists(const SchedulerCore& core, std::string session_id) {
    auto sidecars = core.sidecars();
    try {
        co_return co_await runtime::blocking([data_dir = sidecars ? sidecars->neighbours().data_dir : std::nullopt,
                                              session_id] {
            return sidecar::resolve_session_runtime_identity_full(data_dir, session_id).has_value();
        });
    } catch (const std::exception&) {
        co_return false;
    }
}

std::string busy_refusal(const std::string& task_id) {
    return "task " + task_id + " is stopping or changing scheduler state; retry after it settles";
}

namespace {

// Waits until a new session's metadata appears, then drops the entry's share of the session lock.
// It also ends when the execution is gone or replaced, or its pending birth was cleared elsewhere,
// so it does not outlive the claim for long.
runtime::awaitable<void> watch_session_birth(SharedSchedulerCore core, std::string task_id, std::string execution_id,
                                             std::string session_id) {
    std::uint32_t polls = 0;
    for (;;) {
        if (co_await session_metadata_exists(*core, session_id)) {
            co_await clear_pending_session_birth(core, task_id, execution_id, session_id);
            co_return;
        }
        {
            auto read = co_await core->executions_lock.read();
            auto it = core->executions.find(task_id);
            if (it == core->executions.end() || it->second.execution_id != execution_id ||
                !it->second.pending_session_birth || it->second.pending_session_birth->session_id != session_id)
                co_return;
        }
        if (polls < std::numeric_limits<std::uint32_t>::max()) ++polls;
        // The first 50 waits are 20 ms, about one second together, since a new session tends to
        // show up soon; after that it polls at 250 ms. The counter stops at its maximum, so it
        // cannot wrap back to the fast rate.
        co_await runtime::sleep_for(polls < 51 ? milliseconds(20) : milliseconds(250));
    }
}

void observe_reserved_session_birth(SharedSchedulerCore core, std::string task_id, std::string execution_id,
                                    std::string session_id) {
    runtime::spawn(watch_session_birth(std::move(core), std::move(task_id), std::move(execution_id),
                                       std::move(session_id)),
                   "task-session-birth");
}

// For callers that do not hold the control lock, such as the loop after its run has returned. The
// outcome of the update is ignored, and a vanished store makes this a no-op.
runtime::awaitable<void> block_task(SharedSchedulerCore core, const Task& task, std::string message) {
    auto store = core->store();
    if (!store) co_return;
    TaskUpdateStatusInput in{task.id, TaskStatus::blocked, TransitionActor::system, TransitionSource::scheduler,
                             std::move(message)};
    (void)co_await store->update_status(std::move(in));
}

// For code that already holds the task's control lock; the guard is handed to the store instead of
// being acquired a second time.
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

ActiveTaskExecution fresh_entry(std::string execution_id) {
    ActiveTaskExecution entry;
    entry.execution_id = std::move(execution_id);
    return entry;
}

// The caller holds the task's control lock and a fresh claim `execution_id`.
runtime::awaitable<Result<std::optional<ReservedExecutionSession>>> reserve_claimed_execution_session(
    SharedSchedulerCore core, Task task, std::string execution_id) {
    using Reserved = std::optional<ReservedExecutionSession>;
    // This managed kind runs as a batch without a session, so there is nothing to reserve. The
    // empty optional is a success here: run_one passes it on to the worker, while trigger_now
    // refuses it.
    if (task.managed_kind && *task.managed_kind == "memory_auto_update_batch") co_return Reserved{};
    auto store = core->store();
    if (!store) co_return error("task store not initialized");

    std::string session = select_execution_session(task);
    // The session's lock is taken before its metadata is checked, so others that honour the lock
    // cannot change the session between the check and the binding.
    auto held = co_await acquire_session_lifecycle(store->neighbours().session_locks, {session});
    bool exists = co_await session_metadata_exists(*core, session);
    auto bound_ids = task_bound_session_ids(task);
    bool bound = std::find(bound_ids.begin(), bound_ids.end(), session) != bound_ids.end();
    // Missing metadata means the session has yet to be created by its first turn.
    bool birth_pending = !exists;

    // A session the task was already bound to has lost its metadata, so the task gets a new id
    // instead. A session that is not yet bound and does not exist is simply new and takes the
    // other branch.
    if (bound && !exists) {
        std::string reborn = uuid_v4();
        // The new session's lock is held before the binding is written, so the id is already
        // protected when it becomes visible in the store.
        auto reborn_held = co_await acquire_session_lifecycle(store->neighbours().session_locks, {reborn});
        PM_CO_TRY_VOID(store->ensure_writable());
        Result<SessionBinding> binding = error(std::string());
        {
            // The write lock covers the binding alone; the events below are emitted after it has
            // been released.
            auto write = co_await store->lock_write();
            binding = co_await store->set_execution_session_locked(write, task.id, reborn);
        }
        if (!binding) co_return error(binding.error());
        if (binding->newly_added) store->emit_session_appended(binding->task, reborn);
        Json rebound = {{"taskId", task.id}, {"replacedSessionId", session}, {"sessionId", reborn},
                        {"reason", "session_missing"}};
        store->emit_event("task:session-rebound", rebound);
        held = std::move(reborn_held);  // the replaced session's lock goes here
        session = reborn;
        birth_pending = true;
    } else {
        PM_CO_TRY_VOID(store->ensure_writable());
        Result<SessionBinding> binding = error(std::string());
        {
            auto write = co_await store->lock_write();
            binding = co_await store->append_session_locked(write, task.id, session);
        }
        if (!binding) co_return error(binding.error());
        // Binding a session the task already has is allowed but not announced again, so a
        // recurring task reusing its session sends no repeated event.
        if (binding->newly_added) store->emit_session_appended(binding->task, session);
    }

    // The lock becomes shared between the reservation and, for a new session, the entry's pending
    // birth. It is released when the last of the two lets go.
    auto holder = std::make_shared<core::KeyedLifecycleGuard>(std::move(held));
    {
        auto write = co_await core->executions_lock.write();
        auto it = core->executions.find(task.id);
        // Several awaits have passed since the claim was made, so it is checked again before the
        // session is attached. The executions lock is dropped before the session's lock here too.
        if (it == core->executions.end() || it->second.execution_id != execution_id || it->second.stop_requested) {
            write.unlock();
            holder.reset();
            co_return error("Task execution was canceled before Session dispatch");
        }
        it->second.session_id = session;
        if (birth_pending) it->second.pending_session_birth = PendingSessionBirth{session, holder};
    }
    // Started after the pending birth is stored; otherwise the watcher could find no record on its
    // first look and give up.
    if (birth_pending) observe_reserved_session_birth(core, task.id, execution_id, session);
    co_return Reserved{ReservedExecutionSession{session, std::move(holder), birth_pending}};
}

// What a worker hands back to the loop that awaits it.
struct WorkerSlot {
    // If both fields are empty after the join, the worker ended without reporting, which run_one
    // describes as cancelled.
    std::optional<Result<RunDisposition>> result;
    std::optional<std::string> failure;
};

// Carries one claim from start to settlement. `slot` is null for manual runs, where nobody waits
// for the result, so their error is logged here; for scheduled runs the loop logs it.
runtime::awaitable<void> run_claim_worker(SharedSchedulerCore core, std::string task_id, std::string execution_id,
                                          std::optional<ReservedExecutionSession> reservation, bool manual,
                                          std::shared_ptr<WorkerSlot> slot) {
    // Created before the first await, so an exception or a cancelled worker also leaves a marked
    // entry instead of one that looks as if it were running.
    ExecutionClaimGuard guard(core, task_id, execution_id);
    Result<RunDisposition> result = error(std::string());
    try {
        result = co_await run_one_claimed(core, task_id, execution_id, std::move(reservation), manual);
    } catch (const std::exception& e) {
        // Left unsettled on purpose: the guard marks the entry stop_failed.
        if (slot) slot->failure = e.what();
        co_return;
    }
    if (manual && !result) {
        unified_log(LogLevel::Error, "[task-scheduler] immediate run failed task=" + task_id + ": " + result.error());
    }
    // The claim is settled before the result is published, so by the time the loop continues, a
    // normally finished entry no longer counts as an overlap.
    co_await guard.settle();
    if (slot) slot->result = std::move(result);
}

// Claims and performs one scheduled execution and waits for its worker. An error ends the loop, as
// does Stop; Continue makes the loop compute the next time.
runtime::awaitable<Result<RunDisposition>> run_one(SharedSchedulerCore core, std::string task_id) {
    auto control = co_await acquire_task_control(core->task_control, task_id);
    auto store = core->store();
    if (!store) co_return error("task store not initialized");
    auto task = co_await store->get(task_id);
    // Read again under the control lock, because the task may have been stopped or deleted while
    // the loop was waiting for the due time.
    if (!task || task->deleted || task->status != TaskStatus::running) co_return RunDisposition::Stop;

    std::string execution_id = uuid_v4();
    bool overlap = false;
    {
        auto write = co_await core->executions_lock.write();
        // Testing and inserting under one write lock lets a single claimant win. An entry may come
        // from a manual run or an unconfirmed stop.
        if (core->executions.count(task_id)) overlap = true;
        else core->executions.emplace(task_id, fresh_entry(execution_id));
    }
    if (overlap) {
        unified_log(LogLevel::Warn, "[task-scheduler] overlap skipped task=" + task_id);
        co_await runtime::sleep_for(seconds(5));
        // An overlap is no failure: after five seconds the loop goes on and works out the next
        // time again.
        co_return RunDisposition::Continue;
    }
    auto reserved = co_await reserve_claimed_execution_session(core, *task, execution_id);
    if (!reserved) {
        // No worker exists yet that could settle the claim, so it is released here; otherwise the
        // task would stay blocked by its own entry.
        co_await release_execution(core, task_id, execution_id);
        co_return error(reserved.error());
    }
    co_await emit_execution_state_event(core, task_id);
    // Must precede the join: the worker takes this same lock before it commits, so waiting with it
    // held would leave both waiting for each other.
    control.release();

    auto slot = std::make_shared<WorkerSlot>();
    // A job separate from the loop: a stop aborts the loop's handle, while the turn itself is
    // ended through the sidecar. The shared slot stays valid whichever of the two finishes first.
    auto worker = runtime::spawn(run_claim_worker(core, task_id, execution_id, std::move(*reserved), false, slot),
                                 "task-execution-worker");
    co_await worker.join();
    if (slot->result) co_return std::move(*slot->result);
    co_return error("task execution worker failed: " + slot->failure.value_or("the worker was cancelled"));
}

// Reads the task afresh for each round, so edits to the schedule take effect at the next
// computation. It ends when the task is no longer running, has no next time, or a run fails or
// returns Stop.
runtime::awaitable<void> run_scheduler_loop(SharedSchedulerCore core, std::string task_id) {
    for (;;) {
        auto store = core->store();
        if (!store) break;
        auto task = co_await store->get(task_id);
        if (!task || task->deleted || task->status != TaskStatus::running) break;
        // Checked before waiting, so a task whose deadline passed while the program was closed is
        // finished without another run.
        if (end_condition_reached(*task, runtime::wall_now())) {
            TaskUpdateStatusInput in{task_id, TaskStatus::done, TransitionActor::system,
                                     TransitionSource::end_condition, std::string("Task end condition reached")};
            store.reset();
            if (auto s = core->store()) (void)co_await s->update_status(std::move(in));
            break;
        }
        auto next = next_execution_at(*task, *core->neighbours.fire_times, *core->neighbours.missed_interval,
                                      runtime::wall_now());
        // The loop may now wait for hours; holding the store through that would keep it alive
        // after its owners have let go.
        store.reset();
        if (!next) {
            // A schedule that cannot be computed, such as an invalid cron expression, blocks the
            // task with the reason, so it does not sit in running with no loop.
            co_await block_task(core, *task, next.error());
            break;
        }
        if (!*next) break;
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

// Recognises the error by its wording, since no error code comes with it. "Provider 'x' has no API
// Key" matches; the same words later in a longer text do not, because the prefix must be at the
// start. Changing those messages elsewhere changes which runs block a task.
bool is_provider_configuration_error(const std::optional<std::string>& text) {
    if (!text || text->rfind("Provider '", 0) != 0) return false;
    return text->find("not found in config") != std::string::npos || text->find("has no API Key") != std::string::npos;
}

runtime::awaitable<void> deliver_task_result(SharedSchedulerCore core, std::shared_ptr<core::AppHandle> app,
                                             const Task& snapshot, const TaskExecutionOutcome& outcome) {
    std::string body;
    // Output is preferred even for a failed run; the standard sentences are used when there is
    // none.
    if (outcome.output_text) body = *outcome.output_text;
    else if (outcome.success) body = "Task '" + snapshot.name + "' completed successfully.";
    else body = "Task '" + snapshot.name + "' failed: " + outcome.error.value_or("unknown error");

    // The IM delivery needs a non-empty channel. Without a thread, "_auto_" is passed on.
    if (snapshot.notification && snapshot.notification->bot_channel_id && !snapshot.notification->bot_channel_id->empty()) {
        CronDelivery target{*snapshot.notification->bot_channel_id, snapshot.notification->bot_thread.value_or("_auto_"),
                            "task-center"};
        (void)co_await core->neighbours.bot_delivery->deliver_cron_result_to_bot(app, std::move(target), snapshot.id,
                                                                                 body, outcome.session_id);
    }
    // The desktop notice is the default: a task without notification settings gets one, and it is
    // left out when the settings switch it off.
    if (!snapshot.notification || snapshot.notification->desktop) {
        std::string session = outcome.session_id.value_or("");
        NotificationBadgeIncrement badge;
        // Uses the snapshot's count advanced by the same helper as the commit, so successive runs
        // of a task get different badge ids.
        badge.id = "task:" + snapshot.id + ":" + std::to_string(saturating_next(snapshot.execution_count));
        badge.source = "task";
        badge.created_at = now_ms();
        badge.target = desktop::NotificationBadgeTarget::session(session, snapshot.workspace_path);
        auto navigation = desktop::make_navigation(std::nullopt, session, snapshot.workspace_path);
        core->neighbours.notifier->show_with_navigation(*app, outcome.success ? "定时任务执行完成" : "定时任务执行失败",
                                                        body, std::move(navigation), badge);
    }
}

} // namespace

// Performs the turn, commits the execution, reports it and decides whether the schedule goes on.
// Continue or Stop goes back to the loop; an error means the run could not be committed or the
// store is gone, not that the turn failed. A failed turn is recorded like a successful one.
runtime::awaitable<Result<RunDisposition>> run_one_claimed(SharedSchedulerCore core, std::string task_id,
                                                           std::string execution_id,
                                                           std::optional<ReservedExecutionSession> reservation,
                                                           bool manual) {
    if (!co_await execution_is_authorized(core, task_id, execution_id)) co_return RunDisposition::Stop;
    auto store = core->store();
    if (!store) co_return error("task store not initialized");
    auto found = co_await store->get(task_id);
    if (!found || found->deleted) co_return RunDisposition::Stop;
    // A manual run is also allowed on a stopped task, which trigger_now has already checked; a
    // scheduled one needs the task to be running.
    if (!manual && found->status != TaskStatus::running) co_return RunDisposition::Stop;
    const Task snapshot = std::move(*found);
    // Remembered so that the commit can tell whether somebody changed the status while the turn
    // was running.
    const TaskStatus expected = snapshot.status;
    // The turn can take long, so the store is not kept alive during it and is fetched again for
    // the commit.
    store.reset();

    const auto started = std::chrono::steady_clock::now();
    auto app = core->app();
    // Stands if there is no app handle. The run then goes on as failed: it is counted and written
    // to the history, and a scheduled task is blocked.
    Result<TaskExecutionOutcome> result = error(std::string("task scheduler app handle is unavailable"));
    {
        OrderedJson starting = OrderedJson::object();
        starting["taskId"] = task_id;
        starting["executionNumber"] = saturating_next(snapshot.execution_count);
        starting["trigger"] = manual ? "manual" : "scheduled";
        emit_cron_ui_event(*core, "cron:execution-starting", starting);
    }
    // Copied now because the reservation is moved into the turn below, while the id is still
    // needed to clear the pending birth.
    const std::optional<std::string> reserved_session =
        reservation ? std::optional<std::string>(reservation->session_id) : std::nullopt;
    if (app) {
        if (reservation) {
            result = co_await execute_task(core, snapshot, execution_id, std::move(*reservation));
        } else if (!snapshot.managed_kind || *snapshot.managed_kind != "memory_auto_update_batch") {
            result = error("task " + task_id + " requires a reserved execution Session");
        } else {
            result = co_await core->neighbours.memory_batch->run_managed_task_batch(app, snapshot, execution_id);
        }
    }
    reservation.reset();
    // The session's lock goes with the turn; only a turn that may still run keeps its birth watch.
    if (reserved_session && !(result && result->termination_unconfirmed))
        co_await clear_pending_session_birth(core, task_id, execution_id, *reserved_session);

    CronRunRecord record;
    record.ts = now_ms();
    if (result) {
        record.ok = result->success;
        record.duration_ms = result->duration_ms;
        record.content = result->output_text;
        record.error = result->error;
    } else {
        record.ok = false;
        // No outcome means no reported duration, so the time is measured here with the steady
        // clock, which wall-clock changes do not affect.
        record.duration_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started).count());
        record.error = result.error();
    }

    // The sidecar may still be working on the turn. Setting stop_requested makes the commit gate
    // below return Stop, so this run is neither counted nor written to the history, and the
    // stop_failed entry survives settle until a stop is retried.
    if (result && result->termination_unconfirmed) {
        std::string message = result->error.value_or("Task turn termination was not confirmed; retry stop before rerunning");
        {
            auto write = co_await core->executions_lock.write();
            auto it = core->executions.find(task_id);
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
    // The read lock stays held across the commit. Marking an entry as stopped needs the write
    // lock, so authority cannot be withdrawn between the check and the persisted count.
    auto read = co_await core->executions_lock.read();
    {
        auto it = core->executions.find(task_id);
        if (it == core->executions.end() || it->second.execution_id != execution_id || it->second.stop_requested)
            co_return RunDisposition::Stop;
    }
    store = core->store();
    if (!store) co_return error("task store not initialized");
    // Three outcomes: an error when persisting failed, an empty value when the task was changed or
    // deleted meanwhile, and the committed task otherwise.
    Result<std::optional<Task>> commit = std::optional<Task>{};
    if (auto writable = store->ensure_writable(); !writable) {
        commit = error(writable.error());
    } else {
        auto write = co_await store->lock_write();
        const auto& tasks = store->tasks_locked();
        auto it = tasks.find(task_id);
        if (it == tasks.end()) {
            // An unchanged status and no deletion are required. If the user stopped the task
            // during the turn, the count stays as it was and the loop ends.
            commit = error(TaskOpError::not_found(task_id).text());
        } else if (it->second->task.status == expected && !it->second->task.deleted) {
            Task changed = it->second->task;
            const std::int64_t now = now_ms();
            changed.execution_count = saturating_next(changed.execution_count);
            changed.last_executed_at = now;
            // Interval targets are counted from last_scheduled_at, so a manual run must not move
            // it: a run-now at 10:10 leaves a 10:30 target where it is.
            if (!manual) changed.last_scheduled_at = now;
            changed.updated_at = now;
            auto persisted = co_await store->commit_task_locked(write, changed);
            if (persisted) commit = std::optional<Task>(std::move(changed));
            else commit = error(persisted.error());
        }
        write.unlock();
        if (commit && *commit) {
            Json complete = {{"taskId", task_id},
                             {"executionCount", (*commit)->execution_count},
                             {"lastExecutedAt", *(*commit)->last_executed_at}};
            store->emit_event("task:execution-complete", complete);
        }
    }
    // Released before the status helpers and the deliveries, which may take time and do not rely
    // on it.
    read.unlock();
    if (!commit) {
        // A schedule that cannot record its runs would repeat them without reaching its execution
        // limit, so it is blocked. A manual run returns the error without touching the status.
        if (!manual)
            co_await block_task_with_control_held(core, control, snapshot,
                                                  "Task execution commit failed; scheduler stopped: " + commit.error());
        co_return error("task execution commit failed: " + commit.error());
    }
    if (!*commit) co_return RunDisposition::Stop;
    const Task committed = std::move(**commit);
    store.reset();

    auto appended = co_await core->neighbours.run_history->append(task_id, record);
    // The execution is already counted, so a failed history write is a warning and does not undo
    // the run.
    if (!appended) unified_log(LogLevel::Warn, "[task-scheduler] run history write failed task=" + task_id + ": " +
                                                   appended.error());
    {
        OrderedJson complete = OrderedJson::object();
        complete["taskId"] = task_id;
        complete["success"] = record.ok;
        complete["executionCount"] = committed.execution_count;
        emit_cron_ui_event(*core, "cron:execution-complete", complete);
        if (record.error) {
            OrderedJson failed = OrderedJson::object();
            failed["taskId"] = task_id;
            failed["error"] = *record.error;
            emit_cron_ui_event(*core, "cron:execution-error", failed);
        }
    }
    // A run that ended without an outcome sends no notification; its error was emitted as an event
    // above.
    if (app && result) co_await deliver_task_result(core, app, snapshot, *result);

    // Covers a manual run on a stopped task, whose status must stay as it is. A manual run of a
    // running task returns on the next line, leaving the schedule to its own loop.
    if (committed.status != TaskStatus::running) co_return RunDisposition::Stop;
    if (manual) co_return RunDisposition::Continue;
    // These errors would meet the next run as well, so even a recurring task is blocked instead of
    // failing again at each interval.
    if (!result || is_provider_configuration_error(record.error)) {
        co_await block_task_with_control_held(core, control, committed, record.error.value_or("Task execution failed"));
        co_return RunDisposition::Stop;
    }
    const bool recurring = committed.execution_mode == TaskExecutionMode::recurring ||
                           committed.execution_mode == TaskExecutionMode::loop;
    // A recurring task survives an ordinary failed turn and continues; a one-time or scheduled
    // task gets here by success alone.
    if (result->success || recurring) {
        // An exit reason from the turn itself finishes a recurring task early, with that reason as
        // the message.
        if (result->exit_reason) {
            co_await finish_task_with_control_held(core, control, committed, *result->exit_reason,
                                                   TransitionSource::end_condition);
            co_return RunDisposition::Stop;
        }
        // Tests the committed task, so this run is included: with a maximum of 3, the third run
        // finishes the task here, without waiting for another round of the loop.
        if (!recurring || end_condition_reached(committed, runtime::wall_now())) {
            co_await finish_task_with_control_held(core, control, committed, "Task execution completed",
                                                   TransitionSource::end_condition);
            co_return RunDisposition::Stop;
        }
        co_return RunDisposition::Continue;
    }
    // Left for a one-time or scheduled task whose turn failed. It becomes blocked, not done, and
    // keeps the error as its message.
    co_await block_task_with_control_held(core, control, committed, result->error.value_or("Task execution failed"));
    co_return RunDisposition::Stop;
}

// ---- Controller ----

TaskSchedulerController::TaskSchedulerController(SchedulerNeighbours neighbours, SchedulerTimeouts timeouts)
    : core_(std::make_shared<SchedulerCore>()) {
    core_->neighbours = with_defaults(std::move(neighbours));
    core_->timeouts = timeouts;
}

void TaskSchedulerController::bind(std::weak_ptr<TaskStore> store, sidecar::SharedSidecarState sidecars) {
    core_->bind(std::move(store), std::move(sidecars));
}

void TaskSchedulerController::initialize(std::shared_ptr<core::AppHandle> app) { core_->set_app(std::move(app)); }

// Returns a copy, so the caller holds no lock afterwards. An entry in stopping or stop_failed is
// reported too, which is how callers detect unresolved executions.
runtime::awaitable<std::optional<ExecutionProjection>> TaskSchedulerController::execution_projection(std::string task_id) {
    auto read = co_await core_->executions_lock.read();
    auto it = core_->executions.find(task_id);
    if (it == core_->executions.end()) co_return std::nullopt;
    co_return ExecutionProjection{it->second.state, it->second.error};
}

// True for an entry in whatever state, including one whose stop failed, since its turn may still
// be running.
runtime::awaitable<bool> TaskSchedulerController::is_executing(std::string task_id) {
    auto read = co_await core_->executions_lock.read();
    co_return core_->executions.count(task_id) > 0;
}

runtime::awaitable<std::set<std::string>> TaskSchedulerController::executing_snapshot() {
    std::set<std::string> out;
    auto read = co_await core_->executions_lock.read();
    for (const auto& [id, entry] : core_->executions) out.insert(id);
    co_return out;
}

runtime::awaitable<std::map<std::string, ExecutionProjection>> TaskSchedulerController::projection_snapshot() {
    std::map<std::string, ExecutionProjection> out;
    auto read = co_await core_->executions_lock.read();
    for (const auto& [id, entry] : core_->executions) out.emplace(id, ExecutionProjection{entry.state, entry.error});
    co_return out;
}

runtime::awaitable<bool> TaskSchedulerController::authorize_dispatch(std::string task_id, std::string execution_id) {
    co_return co_await execution_is_authorized(core_, std::move(task_id), std::move(execution_id));
}

runtime::awaitable<void> TaskSchedulerController::emit_execution_state(std::string task_id) {
    co_await emit_execution_state_event(core_, std::move(task_id));
}

// Entries being stopped count as well, because their turn may still be using the session.
runtime::awaitable<bool> TaskSchedulerController::task_running_in_session(std::string session_id) {
    auto read = co_await core_->executions_lock.read();
    for (const auto& [id, entry] : core_->executions)
        if (entry.session_id == session_id) co_return true;
    co_return false;
}

runtime::awaitable<std::set<std::string>> TaskSchedulerController::tracked_session_ids() {
    std::set<std::string> out;
    auto read = co_await core_->executions_lock.read();
    for (const auto& [id, entry] : core_->executions)
        if (entry.session_id) out.insert(*entry.session_id);
    co_return out;
}

// Joins the sessions of current executions with those the stored tasks protect, managed tasks
// included. The set removes duplicates and gives a sorted result; either argument may be null and
// then adds nothing.
runtime::awaitable<std::vector<std::string>> persistent_task_session_ids(
    std::shared_ptr<TaskSchedulerController> scheduler, std::shared_ptr<TaskStore> store) {
    std::set<std::string> ids;
    if (scheduler) ids = co_await scheduler->tracked_session_ids();
    if (store) {
        TaskListFilter all;
        all.include_managed = true;
        // The list is asked for after the scheduler's sessions were collected, with no lock held
        // across both, so the result is a collection over time and not a single snapshot.
        for (const auto& task : co_await store->list(all))
            for (auto& id : task_protected_session_ids(*task)) ids.insert(std::move(id));
    }
    co_return std::vector<std::string>(ids.begin(), ids.end());
}

runtime::awaitable<bool> TaskSchedulerController::loop_running(std::string task_id) {
    auto read = co_await loop_handles_lock_.read();
    auto it = loop_handles_.find(task_id);
    // A handle can remain in the map after its loop has ended, so its presence alone does not
    // prove that the loop is running.
    co_return it != loop_handles_.end() && !it->second.is_finished();
}

runtime::awaitable<Result<void>> TaskSchedulerController::start(std::string task_id) {
    auto control = co_await acquire_task_control(core_->task_control, task_id);
    co_return co_await start_with_control_held(task_id, control);
}

runtime::awaitable<Result<void>> TaskSchedulerController::stop(std::string task_id) {
    auto control = co_await acquire_task_control(core_->task_control, task_id);
    co_return co_await stop_with_control_held(task_id, control);
}

// Arms the loop of a task already stored as running. Calling it again while the loop is alive
// succeeds without starting a second one. The unnamed guard is proof that the caller holds the
// control lock.
runtime::awaitable<Result<void>> TaskSchedulerController::start_with_control_held(std::string task_id,
                                                                                  TaskControlGuard&) {
    auto store = core_->store();
    if (!store) co_return error("task store not initialized");
    auto task = co_await store->get(task_id);
    store.reset();
    if (!task) co_return error("task not found: " + task_id);
    if (task->deleted || task->status != TaskStatus::running) co_return error("task " + task_id + " is not running");
    PM_CO_TRY_VOID(validate_task_schedule(*task, *core_->neighbours.fire_times));
    {
        // Held from the checks to the insertion, so two starts cannot both find no loop and spawn
        // one each.
        auto handles = co_await loop_handles_lock_.write();
        auto projection = co_await execution_projection(task_id);
        // A stopping or stop_failed execution is refused first, even if a loop were alive, because
        // its turn has not been confirmed ended.
        if (projection && projection->state != TaskExecutionState::running)
            co_return error("task " + task_id + " has an unresolved " + state_word(projection->state) + " execution");
        if (auto it = loop_handles_.find(task_id); it != loop_handles_.end()) {
            if (!it->second.is_finished()) co_return ok();
            // A finished loop leaves its handle behind; it is removed so that a new loop can take
            // its place.
            loop_handles_.erase(it);
        }
        // A running execution without a live loop, for example a manual run of a task that was not
        // armed, has to end before a schedule begins.
        if (projection) co_return error("task " + task_id + " has an unresolved running execution");
        loop_handles_[task_id] = runtime::spawn(run_scheduler_loop(core_, task_id), "task-scheduler-loop");
    }
    OrderedJson started = OrderedJson::object();
    started["taskId"] = task->id;
    started["intervalMinutes"] = task->interval_minutes.value_or(0);
    started["executionCount"] = task->execution_count;
    emit_cron_ui_event(*core_, "cron:scheduler-started", started);
    unified_log(LogLevel::Info, "[task-scheduler] armed task=" + task_id);
    co_return ok();
}

namespace {

// Success means that no turn is left to stop: either none reached a session, the session has no
// sidecar port, or the sidecar's reply confirmed the stop. Anything unclear is returned as an
// error, so the caller keeps the claim.
runtime::awaitable<Result<void>> stop_task_turn(SharedSchedulerCore core, const Task& task,
                                                const std::optional<std::string>& session_id,
                                                const std::string& execution_id) {
    if (!session_id) co_return ok();
    auto sidecars = core->sidecars();
    if (!sidecars) co_return error("SidecarManager state not available");
    auto found = sidecars->get_session_port(*session_id);
    if (!found) co_return error("Sidecar lock poisoned: " + found.error());
    const auto port = *found;
    if (!port) co_return ok();
    OrderedJson body = OrderedJson::object();
    body["taskId"] = task.id;
    // The execution id travels as the queue id, so the request names this particular turn and not
    // merely the task.
    body["queueId"] = execution_id;
    net::LoopbackClient client;
    auto reply = co_await client.post(*port, "/task/stop", "application/json", dump_compact(body), core->timeouts.stop);
    if (!reply) {
        // Both cases are failures; the wording tells whether a reply had begun to arrive or the
        // request itself did not get through.
        auto kind = net::classify_loopback_error(reply.error());
        if (kind == net::LoopbackFailure::Response || kind == net::LoopbackFailure::TooLarge)
            co_return error("read /task/stop response: " + reply.error());
        co_return error("request /task/stop: " + reply.error());
    }
    co_return validate_task_stop_confirmation(reply->status, reply->body);
}

} // namespace

// Works in a fixed order: withdraw the claim's authority, end the loop, stop the turn, then
// release or mark the entry. Calling it again after a failure repeats the attempt, and without an
// entry it still removes the loop. The caller must hold the control lock.
runtime::awaitable<Result<void>> TaskSchedulerController::stop_with_control_held(std::string task_id,
                                                                                 TaskControlGuard&) {
    std::optional<std::pair<std::string, std::optional<std::string>>> entry;  // execution id, session id
    {
        auto write = co_await core_->executions_lock.write();
        if (auto it = core_->executions.find(task_id); it != core_->executions.end()) {
            // Done first, so from here on the worker's commit gate refuses and a dispatch check
            // fails, even if the sidecar takes long to answer. Clearing the error removes the
            // message of an earlier failed attempt.
            it->second.stop_requested = true;
            it->second.state = TaskExecutionState::stopping;
            it->second.error.reset();
            entry.emplace(it->second.execution_id, it->second.session_id);
        }
    }
    if (entry) co_await emit_execution_state_event(core_, task_id);
    std::optional<runtime::TaskHandle> loop;
    {
        auto handles = co_await loop_handles_lock_.write();
        if (auto it = loop_handles_.find(task_id); it != loop_handles_.end()) {
            loop = it->second;
            loop_handles_.erase(it);
        }
    }
    // Aborted after the handles lock is released. The handle has already left the map, so a later
    // start sees no loop.
    if (loop) loop->abort();

    std::optional<Task> task;
    if (auto store = core_->store()) task = co_await store->get(task_id);
    auto app = core_->app();

    Result<void> stopped = ok();
    // Without an execution there is no turn to confirm, so the stop succeeds and just lets go of
    // the task's sessions when app and task are available.
    if (!entry) {
        if (app && task) co_await release_task_sessions(core_->sidecars(), *task, std::nullopt);
    } else if (!app) {
        // With an execution present, a missing app handle or task means the end of the turn cannot
        // be checked, so the stop counts as failed and does not drop the claim.
        stopped = error(std::string("Task scheduler app handle is unavailable"));
    } else if (!task) {
        stopped = error("task not found while stopping: " + task_id);
    } else {
        stopped = co_await stop_task_turn(core_, *task, entry->second, entry->first);
        if (stopped) co_await release_task_sessions(core_->sidecars(), *task, entry->second);
    }

    if (stopped) {
        if (entry) {
            // Removes the entry after confirmation; this makes the task free for a new run. The
            // event that follows then carries a null state.
            co_await release_execution(core_, task_id, entry->first);
            co_await emit_execution_state_event(core_, task_id);
        }
        if (app) {
            OrderedJson payload = OrderedJson::object();
            payload["taskId"] = task_id;
            emit_cron_ui_event(*core_, "cron:task-stopped", payload);
        }
        co_return ok();
    }
    std::string message =
        "Task schedule is stopped, but the current turn could not be confirmed stopped: " + stopped.error();
    {
        auto write = co_await core_->executions_lock.write();
        auto it = core_->executions.find(task_id);
        // The worker may have changed the entry during the awaits, so it is looked up again by
        // execution id before it is marked. It stays in the map and blocks reruns until a later
        // stop succeeds.
        if (it != core_->executions.end() && entry && it->second.execution_id == entry->first) {
            it->second.state = TaskExecutionState::stop_failed;
            it->second.error = message;
        }
    }
    co_await emit_execution_state_event(core_, task_id);
    unified_log(LogLevel::Error, "[task-scheduler] task=" + task_id + " " + message);
    co_return error(std::move(message));
}

// Starts a run outside the schedule and returns its session id without waiting for the turn. It
// does not wait for the control lock either: a task that is stopping answers busy.
runtime::awaitable<Result<std::string>> TaskSchedulerController::trigger_now(std::string task_id) {
    auto control = co_await try_acquire_task_control(core_->task_control, task_id);
    if (!control) co_return error(busy_refusal(task_id));
    auto store = core_->store();
    if (!store) co_return error("task store not initialized");
    auto task = co_await store->get(task_id);
    store.reset();
    if (!task) co_return error("task not found: " + task_id);
    if (task->deleted) co_return error("task " + task_id + " is deleted");
    if (task->status != TaskStatus::running && task->status != TaskStatus::stopped)
        co_return error("task " + task_id + " is " + std::string(to_string(task->status)) +
                        "; run-now only supports running or stopped tasks");
    // Checked before claiming, so the caller gets the error directly instead of a detached run
    // that fails later.
    if (!core_->app()) co_return error("task scheduler app handle is unavailable");
    std::string execution_id = uuid_v4();
    {
        auto write = co_await core_->executions_lock.write();
        // A scheduled run in progress is refused rather than queued, and so is an entry left by a
        // failed stop.
        if (core_->executions.count(task_id)) co_return error("task " + task_id + " is already executing");
        core_->executions.emplace(task_id, fresh_entry(execution_id));
    }
    auto reserved = co_await reserve_claimed_execution_session(core_, *task, execution_id);
    if (!reserved) {
        co_await release_execution(core_, task_id, execution_id);
        co_return error(reserved.error());
    }
    // Tasks that run as a batch have no session id to return, so the claim is given back.
    if (!*reserved) {
        co_await release_execution(core_, task_id, execution_id);
        co_return error("task " + task_id + " does not execute in a Session");
    }
    co_await emit_execution_state_event(core_, task_id);
    // Copied before the reservation is moved into the worker on the next line.
    std::string session_id = reserved->value().session_id;
    runtime::spawn(run_claim_worker(core_, task_id, execution_id, std::move(*reserved), true, nullptr),
                   "task-manual-run");
    co_return session_id;
}

namespace {

// Arguments by value: the coroutine outlives the neighbour's call.
runtime::awaitable<bool> execution_in_session(std::weak_ptr<TaskSchedulerController> scheduler,
                                              std::string session_id) {
    auto held = scheduler.lock();
    // A scheduler that is gone executes nothing, so the answer is false.
    if (!held) co_return false;
    co_return co_await held->task_running_in_session(std::move(session_id));
}

} // namespace

std::function<runtime::awaitable<bool>(std::string session_id)> running_in_session_neighbour(
    std::weak_ptr<TaskSchedulerController> scheduler) {
    // Captures the scheduler weakly, so the component that stores this function does not keep the
    // scheduler alive.
    return [scheduler = std::move(scheduler)](std::string session_id) {
        return execution_in_session(scheduler, std::move(session_id));
    };
}

} // namespace pm::tasks
