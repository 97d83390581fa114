/*
 * Arms and disarms task schedules, starts manual runs and answers which tasks and sessions are
 * executing. Two tables carry the state: the loop handles, one per armed task, and the executions
 * in the shared core, one per claimed turn. Starting, stopping and manual runs first take the
 * task's control lock, then the table locks for short steps. The store and sidecars arrive through
 * bind and the app handle through initialize; until then, starting a task or a manual run returns
 * an error. A stop that cannot be confirmed leaves its execution in the table, which blocks new
 * runs of that task until a later stop succeeds or the entry is otherwise released.
 */
#include "tasks/scheduler_controller.hpp"

#include "core/logger.hpp"
#include "net/loopback_client.hpp"
#include "net/loopback_failure.hpp"
#include "pm/ids.hpp"
#include "pm/json.hpp"
#include "pm/json_write.hpp"
#include "tasks/scheduler_loop.hpp"
#include "tasks/task_execution.hpp"
#include "tasks/task_store.hpp"

namespace pm::tasks {

using core::LogLevel;
using core::unified_log;

TaskSchedulerController::TaskSchedulerController(SchedulerNeighbours neighbours, SchedulerTimeouts timeouts)
    : core_(std::make_shared<SchedulerCore>()) {
    // Unset neighbours are filled in here, which is why later code dereferences fire_times without
    // a null test.
    core_->neighbours = with_defaults(std::move(neighbours));
    core_->timeouts = timeouts;
}

// The store is passed weakly, so each operation asks the core for it again and has to handle null.
void TaskSchedulerController::bind(std::weak_ptr<TaskStore> store, sidecar::SharedSidecarState sidecars) {
    core_->bind(std::move(store), std::move(sidecars));
}

void TaskSchedulerController::initialize(std::shared_ptr<core::AppHandle> app) { core_->set_app(std::move(app)); }

// Returns a copy taken under the read lock, so the state may already have moved on when the caller
// looks at it.
runtime::awaitable<std::optional<ExecutionProjection>> TaskSchedulerController::execution_projection(std::string task_id) {
    auto read = co_await core_->executions_lock.read();
    auto it = core_->executions.find(task_id);
    if (it == core_->executions.end()) co_return std::nullopt;
    co_return ExecutionProjection{it->second.state, it->second.error};
}

runtime::awaitable<bool> TaskSchedulerController::is_executing(std::string task_id) {
    auto read = co_await core_->executions_lock.read();
    // The presence of an entry is what counts, whatever its state: a turn that is stopping or
    // whose stop failed is still executing.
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

// Joins the sessions of current executions with those the stored tasks protect. The set removes
// duplicates and sorts the ids; a null scheduler or store simply adds none.
runtime::awaitable<std::vector<std::string>> persistent_task_session_ids(
    std::shared_ptr<TaskSchedulerController> scheduler, std::shared_ptr<TaskStore> store) {
    std::set<std::string> ids;
    if (scheduler) ids = co_await scheduler->tracked_session_ids();
    if (store) {
        // Deleted tasks protect nothing, so the whole map can be asked.
        const std::shared_ptr<const TaskMap> tasks = co_await store->snapshot();
        for (const auto& [task_id, record] : *tasks) ids.insert(record->protected_session_ids.begin(), record->protected_session_ids.end());
    }
    co_return std::vector<std::string>(ids.begin(), ids.end());
}

runtime::awaitable<bool> TaskSchedulerController::loop_running(std::string task_id) {
    auto read = co_await loop_handles_lock_.read();
    auto it = loop_handles_.find(task_id);
    // A loop that ended by itself can leave its handle in the table until the next start or stop
    // removes it, so finding a handle is not enough.
    co_return it != loop_handles_.end() && !it->second.is_finished();
}

runtime::awaitable<Result<void>> TaskSchedulerController::start(std::string task_id) {
    // The guard lives in this coroutine's frame and so covers the whole awaited start; the callee
    // relies on that and does not take the lock itself.
    auto control = co_await acquire_task_control(core_->task_control, task_id);
    co_return co_await start_with_control_held(task_id, control);
}

runtime::awaitable<Result<void>> TaskSchedulerController::stop(std::string task_id) {
    auto control = co_await acquire_task_control(core_->task_control, task_id);
    co_return co_await stop_with_control_held(task_id, control);
}

// Arms the task's loop. The unnamed guard parameter makes the caller show that it holds the
// control lock. Calling this for a task whose loop is alive succeeds without a second loop or a
// second started event, unless an execution is stopping or has failed to stop.
runtime::awaitable<Result<void>> TaskSchedulerController::start_with_control_held(std::string task_id,
                                                                                  TaskControlGuard&) {
    auto store = core_->store();
    if (!store) co_return error("task store not initialized");
    auto task = co_await store->get(task_id);
    // Lets go of the store once the task has been read, so that arming does not prolong the
    // store's life.
    store.reset();
    if (!task) co_return error("task not found: " + task_id);
    if (task->deleted || task->status != TaskStatus::running) co_return error("task " + task_id + " is not running");
    PM_CO_TRY_VOID(validate_task_schedule(*task, *core_->neighbours.fire_times));
    {
        // Held from the checks to the insertion, so two loops cannot be entered for one task. The
        // executions lock is taken inside this one; code that took them in the opposite order
        // could deadlock.
        auto handles = co_await loop_handles_lock_.write();
        auto projection = co_await execution_projection(task_id);
        // Comes before the live-loop test, so a stopping or failed turn is reported even when a
        // handle is present.
        if (projection && projection->state != TaskExecutionState::running)
            co_return error("task " + task_id + " has an unresolved " + std::string(to_string(projection->state)) +
                            " execution");
        if (auto it = loop_handles_.find(task_id); it != loop_handles_.end()) {
            if (!it->second.is_finished()) co_return ok();
            loop_handles_.erase(it);
        }
        // Reached only without a live loop, so the execution belongs to something else, such as a
        // manual run of a stopped task. Arming is refused until that entry is gone.
        if (projection) co_return error("task " + task_id + " has an unresolved running execution");
        loop_handles_[task_id] = runtime::spawn(run_scheduler_loop(core_, task_id), "task-scheduler-loop");
    }
    OrderedJson started = OrderedJson::object();
    started["taskId"] = task->id;
    // A task without an interval, such as one on a cron schedule, reports 0.
    started["intervalMinutes"] = task->interval_minutes.value_or(0);
    started["executionCount"] = task->execution_count;
    emit_cron_ui_event(*core_, "cron:scheduler-started", started);
    unified_log(LogLevel::Info, "[task-scheduler] armed task=" + task_id);
    co_return ok();
}

namespace {

// Asks the session's sidecar to end one turn and succeeds only when that is confirmed or there is
// nothing to ask. The reference parameters are sound because the caller awaits this directly and
// keeps the arguments alive meanwhile.
runtime::awaitable<Result<void>> stop_task_turn(SharedSchedulerCore core, const Task& task,
                                                const std::optional<std::string>& session_id,
                                                const std::string& execution_id) {
    if (!session_id) co_return ok();
    auto sidecars = core->sidecars();
    if (!sidecars) co_return error("SidecarManager state not available");
    auto found = sidecars->get_session_port(*session_id);
    if (!found) co_return error("Sidecar lock poisoned: " + found.error());
    const auto port = *found;
    // With no port for the session there is no sidecar to ask, so the turn counts as stopped.
    if (!port) co_return ok();
    OrderedJson body = OrderedJson::object();
    body["taskId"] = task.id;
    body["queueId"] = execution_id;
    net::LoopbackClient client;
    auto reply = co_await client.post(*port, "/task/stop", "application/json", dump_compact(body), core->timeouts.stop);
    if (!reply) {
        // These two kinds concern the reply rather than the sending, so the message differs; in
        // both cases the stop stays unconfirmed.
        auto kind = net::classify_loopback_error(reply.error());
        if (kind == net::LoopbackFailure::Response || kind == net::LoopbackFailure::TooLarge)
            co_return error("read /task/stop response: " + reply.error());
        co_return error("request /task/stop: " + reply.error());
    }
    // Receiving a reply is not yet a confirmation; its status and body decide.
    co_return validate_task_stop_confirmation(reply->status, reply->body);
}

} // namespace

// Disarms the loop first and then settles the turn in progress, so no new turn is scheduled while
// the sidecar is being asked. The execution entry is removed only after a confirmed stop. On
// failure it stays as stop_failed, and calling stop again retries with the same execution id.
runtime::awaitable<Result<void>> TaskSchedulerController::stop_with_control_held(std::string task_id,
                                                                                 TaskControlGuard&) {
    std::optional<std::pair<std::string, std::optional<std::string>>> entry;  // execution id, session id
    {
        // Marks the entry and copies its ids under one lock, then lets the lock go, because the
        // sidecar request may take long and readers should see the stopping state meanwhile.
        // Clearing the error removes the message of an earlier failed stop.
        auto write = co_await core_->executions_lock.write();
        if (auto it = core_->executions.find(task_id); it != core_->executions.end()) {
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
    // The handle was copied out and erased above, so the abort runs without the handles lock.
    if (loop) loop->abort();

    std::optional<Task> task;
    if (auto store = core_->store()) task = co_await store->get(task_id);
    auto app = core_->app();

    Result<void> stopped = ok();
    // Without an execution there is nothing to confirm, so the stop succeeds even when the app or
    // the task is gone. The sessions are released only when both are there.
    if (!entry) {
        if (app && task) co_await release_task_sessions(core_->sidecars(), *task, std::nullopt);
    } else if (!app) {
        stopped = error(std::string("Task scheduler app handle is unavailable"));
    } else if (!task) {
        stopped = error("task not found while stopping: " + task_id);
    } else {
        stopped = co_await stop_task_turn(core_, *task, entry->second, entry->first);
        // Sessions are let go only after the turn is confirmed stopped, since an unconfirmed turn
        // may still be using them.
        if (stopped) co_await release_task_sessions(core_->sidecars(), *task, entry->second);
    }

    if (stopped) {
        if (entry) {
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
        // The executions lock was free during the request, so the entry is looked up again and its
        // execution id compared. A turn that has gone or been replaced is not marked as failed,
        // though the caller still gets the error.
        if (it != core_->executions.end() && entry && it->second.execution_id == entry->first) {
            it->second.state = TaskExecutionState::stop_failed;
            it->second.error = message;
        }
    }
    co_await emit_execution_state_event(core_, task_id);
    unified_log(LogLevel::Error, "[task-scheduler] task=" + task_id + " " + message);
    co_return error(std::move(message));
}

// Runs a task once, outside its schedule, and returns the session id without waiting for the turn
// to end. It claims the execution, reserves a session for it and hands both to a spawned worker.
// The control lock is only tried, so a task being started or stopped elsewhere is refused at once.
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
    if (!core_->app()) co_return error("task scheduler app handle is unavailable");
    std::string execution_id = uuid_v4();
    {
        // The test and the insertion share one write lock, so of two competing claims only one
        // succeeds. The entry goes in before the session is reserved, which makes it the claim
        // that others see.
        auto write = co_await core_->executions_lock.write();
        if (core_->executions.count(task_id)) co_return error("task " + task_id + " is already executing");
        core_->executions.emplace(task_id, fresh_entry(execution_id));
    }
    auto reserved = co_await reserve_claimed_execution_session(core_, *task, execution_id);
    if (!reserved) {
        // From the claim until the worker takes over, each failure path has to release the entry;
        // otherwise later calls would keep answering that the task is already executing.
        co_await release_execution(core_, task_id, execution_id);
        co_return error(reserved.error());
    }
    // The reservation can succeed yet hold no session. This call has to return a session id, so it
    // gives the claim back and refuses.
    if (!*reserved) {
        co_await release_execution(core_, task_id, execution_id);
        co_return error("task " + task_id + " does not execute in a Session");
    }
    co_await emit_execution_state_event(core_, task_id);
    // Copied before the reservation is moved into the worker below.
    std::string session_id = reserved->value().session_id;
    runtime::spawn(run_claim_worker(core_, task_id, execution_id, std::move(*reserved), true, nullptr),
                   "task-manual-run");
    co_return session_id;
}

namespace {

// Arguments by value: the coroutine outlives the neighbour's call.
runtime::awaitable<bool> execution_in_session(std::weak_ptr<TaskSchedulerController> scheduler,
                                              std::string session_id) {
    // The strong pointer keeps the controller alive across the await; once the controller is gone,
    // the answer is false.
    auto held = scheduler.lock();
    if (!held) co_return false;
    co_return co_await held->task_running_in_session(std::move(session_id));
}

} // namespace

std::function<runtime::awaitable<bool>(std::string session_id)> running_in_session_neighbour(
    std::weak_ptr<TaskSchedulerController> scheduler) {
    // The callback captures only a weak pointer, so whoever stores it does not keep the controller
    // alive.
    return [scheduler = std::move(scheduler)](std::string session_id) {
        return execution_in_session(scheduler, std::move(session_id));
    };
}


} // namespace pm::tasks
