/*
 * Puts stored goals back to work at startup and keeps their recorded turns in step with the
 * sidecars that run them. The removal notices are subscribed to before the stored goals are
 * walked, so a sidecar that stops during recovery still reaches the listener. One notice leads to
 * the abort of at most one turn; when notices were dropped, the stored turns are compared with the
 * set of live sidecars instead. Both kinds of round repeat until they succeed or the store proves
 * unavailable.
 */
#include "session_goal/init.hpp"

#include "core/logger.hpp"
#include "session_goal/scheduler.hpp"
#include "sidecar/registry.hpp"

namespace pm::session_goal {

using core::LogLevel;
using core::unified_log;
using runtime::awaitable;

namespace {

// One revoke round; an error text when it must be tried again.
awaitable<Result<void>> init_revoke(SessionGoalManager& manager, const sidecar::SidecarNotice& notice) {
    // Terminal goals are included because a canceled goal can still hold the turn it had when it
    // ended, and that turn must be revoked too.
    auto found = co_await manager.get_for_session(notice.session_id, std::nullopt, true);
    if (!found) co_return error(found.error().display());
    // The generation ties the notice to one run of the sidecar: a notice for generation 4 leaves a
    // turn claimed under generation 5 alone.
    if (!*found || !(*found)->current_turn || (*found)->current_turn->sidecar_generation != notice.generation)
        co_return ok();
    auto aborted = co_await manager.abort_turn((*found)->id, (*found)->current_turn->queue_id);
    if (!aborted) co_return error(aborted.error().display());
    // Read afresh, because the abort changed the goal. A failed read does not fail the round,
    // since the revoke itself is already committed.
    auto live = co_await manager.get_for_session(notice.session_id, std::nullopt, false);
    if (live && *live && (*live)->status == GoalStatus::active) co_await manager.ensure_continuation((*live)->id, 0);
    co_return ok();
}

awaitable<Result<void>> init_reconcile(SessionGoalManager& manager) {
    auto sidecars = manager.neighbours().sidecars;
    std::set<std::pair<std::string, std::uint64_t>> live;
    if (sidecars) {
        auto found = sidecars->live_sidecar_set();
        if (!found) co_return error("Sidecar lock poisoned: " + found.error());
        live = std::move(*found);
    }
    auto snapshot = co_await manager.startup_snapshot();
    if (!snapshot) co_return error(snapshot.error().display());
    for (const auto& goal : *snapshot) {
        // The key pairs session and generation, so a turn of generation 3 is aborted even while
        // generation 4 of the same session is live.
        if (!goal.current_turn || live.contains({goal.session_id, goal.current_turn->sidecar_generation})) continue;
        // abort_turn asks for the next continuation of an active goal itself. After a failure the
        // next round takes a new snapshot, in which the turns already cleared are skipped.
        auto aborted = co_await manager.abort_turn(goal.id, goal.current_turn->queue_id);
        if (!aborted) co_return error(aborted.error().display());
    }
    co_return ok();
}

// With the store unavailable no goal can hold a turn: nothing to revoke, so the round is done.
bool init_nothing_to_revoke(SessionGoalManager& manager, const std::string& failure, bool& logged) {
    // The load error is found when the manager is constructed, so trying again could not change
    // the answer.
    if (!manager.load_error()) return false;
    if (!logged) {
        unified_log(LogLevel::Error, "[Goal] Sidecar lifecycle listener has nothing to revoke: " + failure);
        logged = true;
    }
    return true;
}

awaitable<void> init_listener(std::shared_ptr<SessionGoalManager> manager,
                              runtime::Broadcast<sidecar::SidecarNotice>::Receiver receiver) {
    // Shared by both retry loops, so an unavailable store is logged once for the life of the
    // listener.
    bool corrupt_logged = false;
    for (;;) {
        auto received = co_await receiver.recv();
        if (received.closed) co_return;
        if (received.lagged > 0) {
            unified_log(LogLevel::Warn, "[Goal] Sidecar lifecycle listener lagged by " + std::to_string(received.lagged) +
                                            " event(s); reconciling authorities");
            for (;;) {
                auto done = co_await init_reconcile(*manager);
                if (done || init_nothing_to_revoke(*manager, done.error(), corrupt_logged)) break;
                unified_log(LogLevel::Error, "[Goal] Authority reconciliation is not durable: " + done.error() + "; retrying");
                co_await runtime::sleep_for(kStoreRetry);
            }
            // The reconciliation has covered whatever the dropped notices would have said, so the
            // loop goes back to receiving.
            continue;
        }
        if (!received.value) continue;
        const auto notice = *received.value;
        // Later notices wait in the channel while this one is retried; if too many pile up, the
        // lag branch above makes up for them.
        for (;;) {
            auto done = co_await init_revoke(*manager, notice);
            if (done || init_nothing_to_revoke(*manager, done.error(), corrupt_logged)) break;
            unified_log(LogLevel::Error, "[Goal] Authority revoke is not durable after Session " + notice.session_id +
                                             " generation " + std::to_string(notice.generation) +
                                             " stopped: " + done.error() + "; retrying");
            co_await runtime::sleep_for(kStoreRetry);
        }
    }
}

} // namespace

awaitable<void> initialize_session_goal_manager(std::shared_ptr<SessionGoalManager> manager,
                                                std::shared_ptr<core::AppHandle> app) {
    // Must come before the recovery below: stopping a turn and releasing an owner both return an
    // error while the handle is unset.
    manager->set_app_handle(std::move(app));
    if (auto sidecars = manager->neighbours().sidecars) {
        auto notices = sidecars->subscribe_removal_notices();
        if (!notices) {
            unified_log(LogLevel::Error, "[Goal] Failed to subscribe to Sidecar lifecycle: " + notices.error());
        } else {
            // Handing the task to the manager lets abort_background end the listener with the
            // other tasks.
            manager->keep_background(
                runtime::spawn(init_listener(manager, std::move(*notices)), "goal-sidecar-listener"));
        }
    }
    auto snapshot = co_await manager->startup_snapshot();
    if (!snapshot) {
        unified_log(LogLevel::Error, "[Goal] Startup recovery failed: " + snapshot.error().display());
        co_return;
    }
    for (const auto& goal : *snapshot) {
        if (is_terminal(goal.status)) {
            // A finished goal needs no timer or continuation, but it may still owe its channel
            // some output.
            if (!goal.delivery_outbox.empty()) co_await manager->ensure_delivery_replay(goal.id);
            continue;
        }
        if (goal.end_conditions.deadline) co_await manager->ensure_deadline(goal.id);
        if (goal.status == GoalStatus::active)
            co_await manager->ensure_continuation(goal.id, 0);
        else if (!goal.delivery_outbox.empty())
            co_await manager->ensure_delivery_replay(goal.id);
    }
    unified_log(LogLevel::Info, "[Goal] Session Goal manager initialized");
}

} // namespace pm::session_goal
