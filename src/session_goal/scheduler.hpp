// session_goal/scheduler.hpp: the continuation loop of an active goal (one attempt per task:
// end conditions, preparation, the turn, failure counting with back-off) and the deadline timer.
// The operations are SessionGoalManager's (ensure_continuation, run_once, ensure_deadline); this
// header only names the constants they share.
#pragma once
#include <chrono>

namespace pm::session_goal {

inline constexpr std::chrono::seconds kStoreRetry{3};
inline constexpr std::chrono::milliseconds kDeadlineStep{30000};

} // namespace pm::session_goal
