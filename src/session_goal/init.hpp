// session_goal/init.hpp: the goal subsystem's start, once the management API is bound: the
// application handle first, then the listener that revokes turns of stopped sidecars, then every
// stored goal's timers, continuations and delivery replays.
#pragma once
#include "runtime/runtime.hpp"
#include "session_goal/manager.hpp"
#include <memory>

namespace pm::session_goal {

runtime::awaitable<void> initialize_session_goal_manager(std::shared_ptr<SessionGoalManager> manager,
                                                         std::shared_ptr<core::AppHandle> app);

} // namespace pm::session_goal
