/*
 * Carries an active goal forward one turn at a time and ends it once its deadline has passed.
 * continuation_task waits, makes one attempt through run_once and, when that returns a number of
 * seconds, requests the next continuation; an empty result means this chain schedules nothing
 * more. Beside it, ensure_deadline replaces the timer of a goal, and deadline_task sleeps up to
 * the instant and then commits the end. Both sides keep their tasks in maps guarded by
 * tasks_mutex_, and that lock is released before any goal operation is awaited.
 */
#include "session_goal/scheduler.hpp"

#include "core/logger.hpp"
#include "pm/ids.hpp"
#include "session_goal/execution.hpp"
#include "session_goal/manager.hpp"
#include "sidecar/cron_execute.hpp"

#include <algorithm>

namespace pm::session_goal {

using core::LogLevel;
using core::unified_log;
using runtime::awaitable;

namespace {

// Separates an expected refusal from a failure worth retrying. A goal paused between the two reads
// gives turn_conflict, so run_once stops quietly; one that vanished gives goal_changed, so it
// retries after 3 s and then finds no goal at its first read.
bool sched_is_deferral(const GoalMutationError& e) {
    return e.kind == GoalErrorKind::stale_revision || e.kind == GoalErrorKind::turn_conflict ||
           e.kind == GoalErrorKind::terminal;
}

} // namespace

awaitable<void> SessionGoalManager::continuation_task(std::string goal_id, std::uint64_t delay_seconds) {
    if (delay_seconds > 0) co_await runtime::sleep_for(std::chrono::seconds(delay_seconds));
    {
        // The entry goes before the attempt, so it covers the wait and not the turn, and the
        // request made below does not meet an entry left by this task.
        std::lock_guard lock(tasks_mutex_);
        continuations_.erase(goal_id);
    }
    auto next = co_await run_once(goal_id);
    // The test is on the optional, not on the number: a delay of 0 still asks for another attempt.
    if (next) request_continuation(goal_id, *next);
}

// Returns the seconds to wait before the next attempt, or nothing when no retry belongs here. The
// goal is read again after each long wait, and the request's queue id, turn number and control
// revision tell whether what is stored still concerns this attempt.
awaitable<std::optional<std::uint64_t>> SessionGoalManager::run_once(std::string goal_id) {
    using E = GoalMutationError;
    const std::optional<std::uint64_t> none;
    constexpr std::uint64_t kRetry = kStoreRetry.count();
    // Only an active goal continues, and queued chat output goes out before its next turn.
    auto first = co_await get(goal_id);
    if (!first) {
        unified_log(LogLevel::Error, "[Goal] Cannot read " + goal_id + " for continuation: " + first.error().display());
        co_return none;
    }
    // There are two layers: `first` carries a failed read, `*first` an absent goal. An absent,
    // paused or ended goal is a normal stop and is not logged.
    if (!*first || (*first)->status != GoalStatus::active) co_return none;
    if (!(*first)->delivery_outbox.empty()) {
        co_await ensure_delivery_replay(goal_id);
        co_return none;
    }
    // A deadline or execution limit reached ends the goal instead of a turn.
    if (auto reason = end_condition_reason(**first, runtime::wall_now())) {
        auto ended = co_await stop_goal_for_end_condition(goal_id, *reason, false);
        if (!ended) {
            unified_log(LogLevel::Error,
                        "[Goal] End-condition commit failed for " + goal_id + ": " + ended.error().display());
            // The next attempt tests the end condition again before it prepares a turn, so a
            // failed commit does not let one more turn through while the condition holds.
            co_return kRetry;
        }
        co_return none;
    }
    // The turn is prepared from a fresh read: the goal may have changed while it waited.
    auto prepared = [&](GoalResult<std::optional<SessionGoal>> read) -> GoalResult<GoalContinuationRequest> {
        if (!read) return goal_fail(read.error());
        if (!*read) return goal_fail(E::goal_changed("Goal identity changed"));
        const SessionGoal& g = **read;
        if (g.status == GoalStatus::paused) return goal_fail(E::turn_conflict("Goal is paused"));
        if (is_terminal(g.status)) return goal_fail(E::terminal("Goal is terminal"));
        if (g.current_turn) return goal_fail(E::turn_conflict("A Goal turn already owns this Session"));
        if (!g.delivery_outbox.empty())
            return goal_fail(E::turn_conflict("Goal channel delivery must drain before continuation"));
        GoalContinuationRequest request;
        request.goal = g;
        // A new id for each attempt; comparing it with current_turn later shows whether the turn
        // in the store is this one.
        request.queue_id = uuid_v4();
        request.turn_number = saturating_inc(g.turn_count);
        request.expected_control_revision = g.control_revision;
        return request;
    }(co_await get(goal_id));
    if (!prepared) {
        if (sched_is_deferral(prepared.error())) {
            unified_log(LogLevel::Info, "[Goal] Continuation " + goal_id + " deferred: " + prepared.error().display());
            co_return none;
        }
        unified_log(LogLevel::Error,
                    "[Goal] Continuation " + goal_id + " preparation failed: " + prepared.error().display());
        co_return kRetry;
    }
    // Kept const because its id, turn number and control revision are compared with the store
    // after the awaits below.
    const GoalContinuationRequest request = std::move(*prepared);
    // Without an application handle nothing can run: a dispatch failure, retried with back-off.
    auto app = app_handle();
    if (!app) {
        auto recorded = co_await record_dispatch_failure(goal_id, request.expected_control_revision,
                                                         std::string("App handle unavailable"));
        if (!recorded || is_terminal(recorded->status)) co_return none;
        co_return failure_backoff(recorded->consecutive_failures);
    }
    auto executed = co_await execute(*this, app, request);
    // A reply that may hide a running turn is settled first.
    if (executed && executed->termination_unconfirmed) {
        // The closure captures by reference, which holds because it lives until the end of this
        // full expression, suspensions included. A goal that is gone needs no stop. The identity
        // check comes first, so when it refuses, stop_goal_turn is not called.
        auto confirmed = co_await [&]() -> awaitable<Result<void>> {
            auto read = co_await get(goal_id);
            if (!read) co_return error(read.error().display());
            if (!*read) co_return ok();
            PM_CO_TRY_VOID(validate_goal_stop_identity(**read, request.queue_id));
            co_return co_await stop_goal_turn(**read, request.queue_id);
        }();
        if (!confirmed) {
            unified_log(LogLevel::Error, "[Goal] Turn " + request.queue_id +
                                             " termination is unconfirmed; preserving exact authority: " +
                                             confirmed.error());
            // The turn may still be running, so it is neither finalized nor counted as a failure,
            // and no new attempt is timed.
            co_return none;
        }
    }
    // A turn already counted, a goal that ended or one whose controls changed meanwhile: done.
    auto after = co_await get(goal_id);
    std::optional<SessionGoal> goal = after ? *after : std::nullopt;
    // Example: turn_count was 4, so the request carries 5. If the count now reads 5, the turn was
    // finalized elsewhere and must not be counted again as a failure. A failed read leaves `goal`
    // empty and skips this test.
    if (goal && (goal->turn_count >= request.turn_number || is_terminal(goal->status) ||
                 goal->control_revision != request.expected_control_revision))
        co_return none;
    // Otherwise the turn failed.
    std::string failure;
    // Even a successful reply is a failure at this point, because the store does not show the turn
    // as counted.
    if (!executed)
        failure = executed.error();
    else if (executed->success)
        failure = "Goal turn returned before durable finalization";
    else
        failure = executed->error.value_or("Goal turn failed");
    // The sidecar claimed it: finalized here on its behalf.
    if (goal && goal->current_turn && goal->current_turn->queue_id == request.queue_id) {
        TurnOutcome outcome;
        outcome.success = false;
        outcome.error = failure;
        // The generation comes from the fresh read: the goal had no current turn when the request
        // was prepared, so the request cannot supply it.
        auto finalized = co_await finalize_turn_from_sidecar(neighbours_.sidecars, goal_id, request.queue_id, outcome,
                                                             goal->current_turn->sidecar_generation);
        if (!finalized) {
            unified_log(LogLevel::Error, "[Goal] Failed to finalize dispatched turn " + request.queue_id + ": " +
                                             finalized.error().display());
            co_return kRetry;
        }
        co_return none;
    }
    // Never claimed: counted here as a dispatch failure.
    auto recorded = co_await record_dispatch_failure(goal_id, request.expected_control_revision, failure);
    if (!recorded) {
        unified_log(LogLevel::Error,
                    "[Goal] Failed to record dispatch failure for " + goal_id + ": " + recorded.error().display());
        co_return kRetry;
    }
    if (is_terminal(recorded->status)) co_return none;
    auto delay = failure_backoff(recorded->consecutive_failures);
    // value_or above replaces only an absent error, so a reply with an empty error text can still
    // arrive here.
    unified_log(LogLevel::Warn, "[Goal] Continuation " + goal_id + " failure #" +
                                    std::to_string(recorded->consecutive_failures) + "; retrying in " +
                                    std::to_string(delay) + "s: " + (failure.empty() ? "unknown failure" : failure));
    co_return delay;
}

// ---- Deadlines ----

awaitable<void> SessionGoalManager::ensure_deadline(std::string goal_id) {
    // A failed read, a missing goal, an ended goal and one without a deadline all become "no
    // timer". A paused goal keeps its timer.
    auto armed_with = [](const GoalResult<std::optional<SessionGoal>>& read) -> std::optional<Instant> {
        if (!read || !*read || is_terminal((*read)->status)) return std::nullopt;
        return (*read)->end_conditions.deadline;
    };
    auto deadline = armed_with(co_await get(goal_id));
    // The old handle is taken out under the lock but aborted after it, so abort() does not run
    // with tasks_mutex_ held.
    runtime::TaskHandle old;
    {
        std::lock_guard lock(tasks_mutex_);
        if (auto it = deadline_timers_.find(goal_id); it != deadline_timers_.end()) {
            old = it->second;
            deadline_timers_.erase(it);
        }
        if (deadline && !stopping_) {
            // The lambda captures nothing: its parameters are copied into the coroutine frame, so
            // they outlive this call, and `self` keeps the manager alive while the timer runs.
            auto task = [](std::shared_ptr<SessionGoalManager> self, std::string id, Instant at) -> awaitable<void> {
                co_await runtime::sleep_for_real(runtime::Duration{0});  // never start inline under the lock
                co_await self->deadline_task(std::move(id), at);
            };
            deadline_timers_.emplace(goal_id, runtime::spawn(task(shared_from_this(), goal_id, *deadline), "goal-deadline"));
        }
    }
    old.abort();
    if (!deadline) co_return;
    // A change between the first read and the arming removes the timer again.
    if (armed_with(co_await get(goal_id)) != deadline) co_await cancel_deadline(goal_id);
}

// Waits in steps and reads the wall clock after each, so a clock change is noticed within one
// step. With 70 s left and an unscaled step the waits are about 30, 30 and 10 s. A failed commit
// is retried until it succeeds or the goal is gone.
awaitable<void> SessionGoalManager::deadline_task(std::string goal_id, Instant deadline) {
    for (;;) {
        auto now = runtime::wall_now();
        if (now < deadline) {
            // The deadline is a wall-clock instant; only the longest single wait follows the test scale.
            auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            auto step = std::chrono::duration_cast<std::chrono::milliseconds>(runtime::scaled(kDeadlineStep));
            // Less than 1 ms left truncates to 0 and would spin without the lower bound. The inner
            // max keeps the upper bound from falling below the lower one, which std::clamp does
            // not allow.
            auto wait = std::clamp(remaining, std::chrono::milliseconds(1), std::max(step, std::chrono::milliseconds(1)));
            co_await runtime::sleep_for_real(wait);
            continue;
        }
        auto ended = co_await stop_goal_for_end_condition(goal_id, "Goal deadline reached", true);
        if (ended) break;
        if (ended.error().kind == GoalErrorKind::goal_changed) {
            unified_log(LogLevel::Warn, "[Goal] Deadline cleanup owner " + goal_id + " no longer exists; stopping watchdog");
            break;
        }
        unified_log(LogLevel::Error, "[Goal] Deadline terminal commit failed for " + goal_id + ": " +
                                         ended.error().display() + "; retrying");
        co_await runtime::sleep_for(kStoreRetry);
    }
    std::lock_guard lock(tasks_mutex_);
    deadline_timers_.erase(goal_id);
}

} // namespace pm::session_goal
