// session_goal/commands.hpp: the front end's goal commands (create, get, pause, resume, cancel)
// and the lifecycle snapshot of user-scheduled work (running tasks and goals, and the sessions
// they keep from deletion).
#pragma once
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "session_goal/manager.hpp"
#include <memory>

namespace pm::ipc {
class Registry;
}
namespace pm::tasks {
class TaskStore;
class TaskSchedulerController;
}

namespace pm::session_goal {

struct GoalCommandState {
    std::shared_ptr<SessionGoalManager> goals;
    std::shared_ptr<tasks::TaskStore> tasks;  // null: no task store yet
    sidecar::SharedSidecarState sidecars;
    // Its executions in flight keep their sessions; null: none tracked.
    std::shared_ptr<tasks::TaskSchedulerController> scheduler;
};

void register_session_goal_commands(ipc::Registry& registry, GoalCommandState state);

// {"runningTaskCount", "deleteProtectedSessionIds"}.
runtime::awaitable<Result<OrderedJson>> user_scheduler_lifecycle_snapshot(GoalCommandState state);

} // namespace pm::session_goal
