/*
 * Manages the life of a claim in the `executions` map and picks the session a claimed run works
 * in. Reserving locks the session, binds it to the task and records it in the claim's entry; if
 * the session has no metadata yet, a detached watch polls until it appears or the entry stops
 * waiting for it. When the worker ends, the guard removes the entry, or marks it `stop_failed` if
 * settling didn't complete. Each change to an entry first checks the execution id, since the map
 * is keyed by task and may hold a later claim.
 */
#include "tasks/execution_claims.hpp"

#include "pm/ids.hpp"
#include "pm/json.hpp"
#include "sidecar/runtime_identity.hpp"
#include "sidecar/session_lifecycle.hpp"
#include "tasks/task_execution.hpp"
#include "tasks/task_store.hpp"

#include <algorithm>
#include <limits>

namespace pm::tasks {

using std::chrono::milliseconds;

ExecutionClaimGuard::ExecutionClaimGuard(SharedSchedulerCore core, std::string task_id, std::string execution_id)
    : core_(std::move(core)), task_id_(std::move(task_id)), execution_id_(std::move(execution_id)) {}

// Must be awaited before the guard goes out of scope. Only an entry still in `running` is removed;
// one already marked `stop_failed` stays and keeps its state.
runtime::awaitable<void> ExecutionClaimGuard::settle() {
    std::optional<ActiveTaskExecution> removed;
    {
        auto write = co_await core_->executions_lock.write();
        auto it = core_->executions.find(task_id_);
        if (it != core_->executions.end() && it->second.execution_id == execution_id_ &&
            it->second.state == TaskExecutionState::running) {
            // The entry is moved out so that what it owns, such as a share of a session lock, is
            // destroyed after the executions lock is released.
            removed = std::move(it->second);
            core_->executions.erase(it);
        }
    }
    removed.reset();
    co_await emit_execution_state_event(core_, task_id_);
    // Set last: if an await above throws, the guard still counts as unsettled and its destructor
    // takes the abandon path.
    settled_ = true;
}

namespace {

// Runs detached from the guard, so it takes its own copies of the core and the ids.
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

// A destructor can't await the executions lock, so the marking is spawned and may happen some time
// after the guard is gone.
ExecutionClaimGuard::~ExecutionClaimGuard() {
    if (settled_ || !core_) return;
    runtime::spawn(abandon_claim(core_, task_id_, execution_id_), "task-claim-abandoned");
}

runtime::awaitable<bool> session_metadata_exists(const SchedulerCore& core, std::string session_id) {
    auto sidecars = core.sidecars();
    try {
        co_return co_await runtime::blocking([data_dir = sidecars ? sidecars->neighbours().data_dir : std::nullopt,
                                              session_id] {
            return sidecar::resolve_session_runtime_identity_full(data_dir, session_id).has_value();
        });
    } catch (const std::exception&) {
        // A failed lookup counts as a missing session, so callers need no error path of their own.
        co_return false;
    }
}

std::string busy_refusal(const std::string& task_id) {
    return "task " + task_id + " is stopping or changing scheduler state; retry after it settles";
}

namespace {

// Has no time limit. It ends when the metadata appears or when the entry is gone, has another
// execution id or no longer waits for this session.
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
        // The counter stops at its maximum, because wrapping to 0 would bring back the short
        // interval.
        if (polls < std::numeric_limits<std::uint32_t>::max()) ++polls;
        // Polls 1 to 50 wait 20 ms each, about one second in all; from poll 51 on the wait is 250
        // ms.
        co_await runtime::sleep_for(polls < 51 ? milliseconds(20) : milliseconds(250));
    }
}

void observe_reserved_session_birth(SharedSchedulerCore core, std::string task_id, std::string execution_id,
                                    std::string session_id) {
    runtime::spawn(watch_session_birth(std::move(core), std::move(task_id), std::move(execution_id),
                                       std::move(session_id)),
                   "task-session-birth");
}

} // namespace

ActiveTaskExecution fresh_entry(std::string execution_id) {
    ActiveTaskExecution entry;
    entry.execution_id = std::move(execution_id);
    return entry;
}

// The caller holds the task's control lock and a fresh claim `execution_id`.
runtime::awaitable<Result<std::optional<ReservedExecutionSession>>> reserve_claimed_execution_session(
    SharedSchedulerCore core, Task task, std::string execution_id) {
    using Reserved = std::optional<ReservedExecutionSession>;
    // An empty reservation is a valid answer here; `run_one_claimed` sends such a task to the
    // memory batch.
    if (task.managed_kind && *task.managed_kind == "memory_auto_update_batch") co_return Reserved{};
    auto store = core->store();
    if (!store) co_return error("task store not initialized");

    std::string session = select_execution_session(task);
    // The session is locked before its metadata is read, so the choice below is made while this
    // claim holds it.
    auto held = co_await acquire_session_lifecycle(store->neighbours().session_locks, {session});
    bool exists = co_await session_metadata_exists(*core, session);
    auto bound_ids = task_bound_session_ids(task);
    bool bound = std::find(bound_ids.begin(), bound_ids.end(), session) != bound_ids.end();
    bool birth_pending = !exists;

    // A bound session without metadata is replaced: if the task lists A and A has no metadata, a
    // new id B is bound and locked. An unbound A without metadata is kept, appended to the task
    // and treated as a pending birth.
    if (bound && !exists) {
        std::string reborn = uuid_v4();
        auto reborn_held = co_await acquire_session_lifecycle(store->neighbours().session_locks, {reborn});
        PM_CO_TRY_VOID(store->ensure_writable());
        Result<SessionBinding> binding = error(std::string());
        {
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
        if (binding->newly_added) store->emit_session_appended(binding->task, session);
    }

    // The lock is shared between the reservation and, for a pending birth, the map entry. It is
    // released only when both have let go, so the session can stay locked after the turn.
    auto holder = std::make_shared<core::KeyedLifecycleGuard>(std::move(held));
    {
        auto write = co_await core->executions_lock.write();
        auto it = core->executions.find(task.id);
        // A stop or another claim may have come in during the awaits above, so the entry is
        // checked again before the session is handed out. The binding already written to the store
        // stays.
        if (it == core->executions.end() || it->second.execution_id != execution_id || it->second.stop_requested) {
            // The executions lock goes first, so the session lock isn't released while the map is
            // locked.
            write.unlock();
            holder.reset();
            co_return error("Task execution was canceled before Session dispatch");
        }
        it->second.session_id = session;
        if (birth_pending) it->second.pending_session_birth = PendingSessionBirth{session, holder};
    }
    // Started only after the entry holds the pending birth; a watch that ran earlier could find
    // nothing to wait for and end at once.
    if (birth_pending) observe_reserved_session_birth(core, task.id, execution_id, session);
    co_return Reserved{ReservedExecutionSession{session, std::move(holder), birth_pending}};
}

} // namespace pm::tasks
