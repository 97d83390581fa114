// session_goal/execution.hpp: one continuation turn on the session's sidecar: a wake lock for
// its length, the sidecar ensured with the goal as owner, a last check that the goal has not
// moved on, then POST /goal/execute-sync, which answers when the turn is over.
#pragma once
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "session_goal/manager.hpp"
#include <memory>

namespace pm::sidecar {
struct BackgroundTurnResponse;
}

namespace pm::session_goal {

// The sidecar's reply (possibly one made up with terminationUnconfirmed), or why no turn ran.
runtime::awaitable<Result<sidecar::BackgroundTurnResponse>> execute(SessionGoalManager& manager,
                                                                    std::shared_ptr<core::AppHandle> app,
                                                                    GoalContinuationRequest request);

} // namespace pm::session_goal
