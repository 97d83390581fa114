/*
 * Connects the front end's goal commands to the goal manager and builds the snapshot of scheduled
 * work. The handlers decode their arguments, await one manager call and turn its outcome into JSON
 * or an error text. The snapshot draws on tasks, goals, sidecars and bound sessions in turn,
 * adding to one running count and one set of session ids.
 */
#include "session_goal/commands.hpp"

#include "ipc/registry.hpp"
#include "pm/json.hpp"
#include "sidecar/registry.hpp"
#include "tasks/scheduler_controller.hpp"
#include "tasks/task.hpp"
#include "tasks/task_store.hpp"

#include <set>
#include <stdexcept>

namespace pm::session_goal {

using runtime::awaitable;

namespace {

// Shared ending of the commands that change a goal: a failure becomes its display text, a success
// the JSON view of the goal as the manager returned it.
Result<OrderedJson> cmd_view(GoalResult<SessionGoal> result) {
    if (!result) return error(result.error().display());
    return goal_view(*result);
}

Result<GoalStatus> cmd_status_from_json(const Json& value) {
    if (!value.is_string()) return error("invalid type: expected a string");
    return parse_goal_status(value.get<std::string>());
}

} // namespace

// The argument decoders find these by argument-dependent lookup.
void from_json(const nlohmann::json& j, SessionGoalConfig& out) {
    auto value = goal_config_from_json(j);
    // This hook returns void, so an exception is the only way to report a bad value; out is left
    // untouched in that case.
    if (!value) throw std::invalid_argument(value.error());
    out = std::move(*value);
}
void from_json(const nlohmann::json& j, GoalStatus& out) {
    auto value = cmd_status_from_json(j);
    if (!value) throw std::invalid_argument(value.error());
    out = *value;
}

// A source whose pointer is null is passed over, but an error from the goals or the sidecars fails
// the whole snapshot, so the caller does not get a list of protected sessions that lacks some.
awaitable<Result<OrderedJson>> user_scheduler_lifecycle_snapshot(GoalCommandState state) {
    std::uint64_t running = 0;
    // A set, because several sources can name the same session: one with both a task and a goal is
    // listed once, though each may add to the running count.
    std::set<std::string> protected_ids;
    if (state.tasks) {
        tasks::TaskListFilter running_ones;
        running_ones.status = std::vector<tasks::TaskStatus>{tasks::TaskStatus::running};
        running = (co_await state.tasks->list_stored(std::move(running_ones))).size();
    }
    // Called whether or not there is a task store or a scheduler, so it has to accept null for
    // either.
    for (auto& id : co_await tasks::persistent_task_session_ids(state.scheduler, state.tasks))
        protected_ids.insert(std::move(id));
    if (state.goals) {
        auto goals = co_await state.goals->startup_snapshot();
        if (!goals) co_return error(goals.error().display());
        for (const auto& goal : *goals) {
            // Two separate tests: only an active goal counts as running, while any unfinished one
            // protects its session. Two running tasks and one active goal give a count of 3.
            if (goal.status == GoalStatus::active) ++running;
            if (goal.unfinished()) protected_ids.insert(goal.session_id);
        }
    }
    if (state.sidecars) {
        auto ids = state.sidecars->persistent_owner_session_ids();
        if (!ids) co_return error(ids.error());
        for (auto& id : *ids) protected_ids.insert(std::move(id));
    }
    // Bound sessions are reached through the goal manager's neighbours, so without a manager they
    // add nothing.
    if (state.goals)
        for (auto& id : co_await state.goals->neighbours().im->bound_session_ids()) protected_ids.insert(std::move(id));
    OrderedJson out = OrderedJson::object();
    out["runningTaskCount"] = running;
    // Copied from the set, so the ids come out sorted and without duplicates.
    out["deleteProtectedSessionIds"] = std::vector<std::string>(protected_ids.begin(), protected_ids.end());
    co_return out;
}

void register_session_goal_commands(ipc::Registry& r, GoalCommandState state) {
    // The five goal commands call through this pointer without a check, so state.goals must be set
    // before they run, unlike in the snapshot. The handlers are coroutines that read captures from
    // their closure, so the registry must keep a handler alive while a call to it is in progress.
    auto goals = state.goals;
    r.async("cmd_create_session_goal", ipc::args(ipc::record<SessionGoalConfig>("config", goal_config_from_json)),
            [goals](SessionGoalConfig config) -> awaitable<Result<OrderedJson>> {
                co_return cmd_view(co_await goals->create_goal_waiting_for_turn(std::move(config)));
            });
    r.async("cmd_get_session_goal",
            ipc::args(ipc::str("sessionId"), ipc::opt_str("workspacePath"), ipc::opt_bool("includeTerminal")),
            [goals](std::string session_id, std::optional<std::string> workspace,
                    std::optional<bool> include_terminal) -> awaitable<Result<OrderedJson>> {
                auto found = co_await goals->get_for_session(std::move(session_id), std::move(workspace),
                                                             include_terminal.value_or(false));
                // Two layers to unwrap: a failed lookup is an error, whereas a lookup that finds
                // no goal succeeds with JSON null.
                if (!found) co_return error(found.error().display());
                co_return *found ? goal_view(**found) : OrderedJson(nullptr);
            });
    r.async("cmd_pause_session_goal", ipc::args(ipc::str("goalId")),
            [goals](std::string goal_id) -> awaitable<Result<OrderedJson>> {
                co_return cmd_view(co_await goals->pause_goal_and_stop(std::move(goal_id)));
            });
    r.async("cmd_resume_session_goal", ipc::args(ipc::str("goalId")),
            [goals](std::string goal_id) -> awaitable<Result<OrderedJson>> {
                co_return cmd_view(co_await goals->resume_goal(std::move(goal_id)));
            });
    r.async("cmd_mark_session_goal_terminal",
            ipc::args(ipc::str("goalId"), ipc::record<GoalStatus>("status", cmd_status_from_json), ipc::opt_str("reason")),
            [goals](std::string goal_id, GoalStatus status,
                    std::optional<std::string> reason) -> awaitable<Result<OrderedJson>> {
                // The status and the optional reason go to the manager as decoded; this command
                // and the cancel path are one and the same.
                co_return cmd_view(co_await goals->cancel_goal_and_stop(std::move(goal_id), status, std::move(reason)));
            });
    r.async("cmd_get_user_scheduler_lifecycle_snapshot", ipc::args(),
            [state]() -> awaitable<Result<OrderedJson>> { co_return co_await user_scheduler_lifecycle_snapshot(state); });
}

} // namespace pm::session_goal
