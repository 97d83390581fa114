/*
 * Carries out one continuation turn of a goal while trying to hold a wake lock. It makes sure the
 * session has a sidecar, reads the goal again to see that nothing changed meanwhile, and only then
 * sends the turn and waits for its response. The lock is released before the result goes back to
 * the caller, whether the turn succeeded or returned an error.
 */
#include "session_goal/execution.hpp"

#include "core/logger.hpp"
#include "desktop/wake_lock.hpp"
#include "platform/wake_lock.hpp"
#include "sidecar/cron_execute.hpp"
#include "sidecar/session_lifecycle.hpp"

namespace pm::session_goal {

using core::LogLevel;
using core::unified_log;
using runtime::awaitable;

namespace {

constexpr const char* kChangedWhileStarting = "Goal changed while its Sidecar was starting";

// The wake lock of one turn, released (on the blocking pool: bus calls) when the turn is over.
class TurnWakeLock {
public:
    // Does not fail: without wake locks, or when taking one fails, it logs a warning and returns
    // an empty object, and the turn goes ahead without a lock.
    static awaitable<TurnWakeLock> acquire(std::shared_ptr<platform::WakeLocks> locks, std::string name,
                                           const std::string& goal_id) {
        TurnWakeLock out;
        if (!locks) {
            unified_log(LogLevel::Warn, "[Goal] Wake-lock acquire failed for " + goal_id +
                                            ": wake locks are unavailable; continuing");
            co_return out;
        }
        // The closure copies the pointer and the name, since it runs on another thread.
        auto held = co_await runtime::blocking([locks, name]() { return desktop::acquire_assertion(*locks, name); });
        if (!held) {
            unified_log(LogLevel::Warn, "[Goal] Wake-lock acquire failed for " + goal_id + ": " + held.error() +
                                            "; continuing");
            co_return out;
        }
        // A unique_ptr cannot be captured by a closure that must be copyable. The shared_ptr
        // around it lets release() pass the lock to the blocking pool in a plain capture.
        out.held_ = std::make_shared<std::unique_ptr<platform::HeldWakeLock>>(std::move(*held));
        co_return out;
    }
    awaitable<void> release() {
        if (!held_) co_return;
        // Moving the pointer out first leaves held_ empty before the suspension, so a second
        // release() returns at once.
        auto held = std::move(held_);
        co_await runtime::blocking([held]() { desktop::release_assertion(*held); });
    }

private:
    std::shared_ptr<std::unique_ptr<platform::HeldWakeLock>> held_;
};

awaitable<Result<sidecar::BackgroundTurnResponse>> execution_run(SessionGoalManager& manager,
                                                                 GoalContinuationRequest request) {
    auto sidecars = manager.neighbours().sidecars;
    if (!sidecars) co_return error("SidecarManager state not available");
    // Refers into request, which was taken by value and lives in the coroutine frame, so it stays
    // valid across the awaits below. The manager is held only by reference and must outlive the
    // turn.
    const SessionGoal& goal = request.goal;
    auto owner = sidecar::SidecarOwner::goal(goal.id);
    PM_CO_TRY(auto ensured, co_await sidecar::ensure_session_sidecar_with_runtime_identity_override_lifecycle(
                 sidecars, goal.session_id, goal.workspace_path, owner, std::nullopt, std::nullopt));
    // Starting the sidecar suspends, and the goal can be paused, ended or removed in that time;
    // the copy in the request would not show it.
    auto fresh = co_await manager.get(goal.id);
    if (!fresh) co_return error(fresh.error().display());
    // Released under the same owner it was ensured with. The result is dropped because the turn is
    // refused either way.
    if (!*fresh || (*fresh)->status != GoalStatus::active) {
        (void)co_await runtime::blocking([sidecars, session = goal.session_id, owner]() {
            return sidecar::release_session_sidecar(*sidecars, session, owner);
        });
        co_return error(kChangedWhileStarting);
    }
    const SessionGoal& now = **fresh;
    // Being active is not enough. A request made at revision 7 is refused once the goal stands at
    // 8, even if it was paused and resumed in between; so is one that finds a turn in progress or
    // deliveries still queued.
    if (now.control_revision != request.expected_control_revision || now.current_turn || !now.delivery_outbox.empty())
        co_return error(kChangedWhileStarting);
    sidecar::GoalExecutePayload payload;
    // Filled from the request's copy of the goal; the fresh one serves only for the checks above.
    payload.goal_id = goal.id;
    payload.objective = goal.objective;
    payload.session_id = goal.session_id;
    payload.turn_number = request.turn_number;
    payload.ai_can_exit = goal.end_conditions.ai_can_exit;
    payload.permission_mode = goal.permission_mode;
    payload.queue_id = request.queue_id;
    payload.expected_control_revision = request.expected_control_revision;
    unified_log(LogLevel::Info, "[Goal] Dispatching continuation " + request.queue_id + " turn " +
                                    std::to_string(request.turn_number) + " for Session " + goal.session_id);
    sidecar::BackgroundTurnTarget target;
    target.subject_id = goal.id;
    target.session_id = goal.session_id;
    target.workspace_path = goal.workspace_path;
    target.owner = owner;
    target.route = "/goal/execute-sync";
    target.trace_phase = "goal_execute";
    // The port of the sidecar ensured above is handed on with the target.
    target.known_port = ensured.port;
    co_return co_await sidecar::execute_background_turn(sidecars, std::move(target),
                                                        sidecar::serialize_goal_execute_payload(payload), nullptr);
}

} // namespace

awaitable<Result<sidecar::BackgroundTurnResponse>> execute(SessionGoalManager& manager,
                                                           std::shared_ptr<core::AppHandle> app,
                                                           GoalContinuationRequest request) {
    (void)app;
    // Kept in this frame because acquire() takes the id by reference and may still use it after
    // suspending.
    const std::string goal_id = request.goal.id;
    auto wake = co_await TurnWakeLock::acquire(manager.neighbours().wake_locks, "Goal " + goal_id, goal_id);
    auto result = co_await execution_run(manager, std::move(request));
    // Called explicitly because releasing has to be awaited, which a destructor cannot do. Errors
    // from the turn arrive as a value in result, so they pass through here too.
    co_await wake.release();
    co_return result;
}

} // namespace pm::session_goal
