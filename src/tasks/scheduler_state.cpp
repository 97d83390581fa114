/*
 * Keeps the state that the scheduler's loops and workers share, behind two separate locks. The
 * mutex guards the handles and is held only to copy or replace them; the asynchronous
 * executions_lock guards the entries. Operations made for one execution compare its id as well as
 * the task's, since a later execution may hold the entry by then.
 */
#include "tasks/scheduler_state.hpp"

#include "pm/json.hpp"

namespace pm::tasks {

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
    // Null before bind and again once the store is destroyed, so callers test the result each
    // time.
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

void emit_cron_ui_event(SchedulerCore& core, const std::string& event, const OrderedJson& payload) {
    auto app = core.app();
    if (app) (void)app->emit_all(event, payload);
}

runtime::awaitable<void> emit_execution_state_event(SharedSchedulerCore core, std::string task_id) {
    // Copied out so that the event is built and sent with the lock released; it stays empty, and
    // the payload's fields null, when the task has no entry.
    std::optional<std::pair<TaskExecutionState, std::optional<std::string>>> seen;
    {
        auto read = co_await core->executions_lock.read();
        if (auto it = core->executions.find(task_id); it != core->executions.end())
            seen.emplace(it->second.state, it->second.error);
    }
    OrderedJson payload = OrderedJson::object();
    payload["taskId"] = task_id;
    payload["state"] = seen ? OrderedJson(std::string(to_string(seen->first))) : OrderedJson(nullptr);
    payload["error"] = seen && seen->second ? OrderedJson(*seen->second) : OrderedJson(nullptr);
    emit_cron_ui_event(*core, "cron:execution-state-changed", payload);
}

runtime::awaitable<void> release_execution(SharedSchedulerCore core, std::string task_id, std::string execution_id) {
    std::optional<ActiveTaskExecution> removed;  // dropped after the lock: it may hold a session lock
    auto write = co_await core->executions_lock.write();
    // A late release from an earlier execution must not remove the entry of its successor.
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
    // A requested stop withdraws the authorization at once, although the entry is still there.
    co_return it != core->executions.end() && it->second.execution_id == execution_id && !it->second.stop_requested;
}

runtime::awaitable<bool> clear_pending_session_birth(SharedSchedulerCore core, std::string task_id,
                                                     std::string execution_id, std::string session_id) {
    // Declared outside the block, so that its share of the session's lifecycle guard is dropped
    // after the write lock.
    std::optional<PendingSessionBirth> cleared;
    {
        auto write = co_await core->executions_lock.write();
        auto it = core->executions.find(task_id);
        if (it == core->executions.end() || it->second.execution_id != execution_id) co_return false;
        auto& pending = it->second.pending_session_birth;
        if (!pending || pending->session_id != session_id) co_return false;
        cleared = std::move(pending);
        // A moved-from optional still counts as filled; the reset is what empties it.
        pending.reset();
    }
    co_return true;
}

} // namespace pm::tasks
