// tasks/schedule_arithmetic.hpp: the schedule arithmetic: whether a task's schedule is valid, when it
// runs next, whether it has reached its end, and how long the loop sleeps towards a due time.
#pragma once
#include "pm/result.hpp"
#include "tasks/neighbours.hpp"
#include "tasks/task.hpp"
#include "tasks/task_inputs.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

namespace pm::tasks {

using WallClockTime = std::chrono::system_clock::time_point;

inline constexpr std::chrono::seconds kStartDelay{2};
inline constexpr std::uint32_t kIntervalFloorMinutes = 5;
inline constexpr std::int64_t kDefaultIntervalSeconds = 3600;
inline constexpr std::int64_t kGraceAfterLastScheduled = 5;
inline constexpr std::int64_t kGraceAfterStartAt = 2;

Result<void> validate_task_schedule(const Task& task, CronFireTimes& fire_times);
// None: the task has no next execution (not running, the schedule is spent, or its next run lies
// past the clock's range).
Result<std::optional<WallClockTime>> next_execution_at(const Task& task, CronFireTimes& fire_times,
                                                       MissedIntervalPolicy& missed, WallClockTime now);
bool end_condition_reached(const Task& task, WallClockTime now);
// One sleep of the loop while `due` lies ahead: the whole seconds left, at least 1, at most 30.
std::chrono::seconds loop_wait_step(WallClockTime now, WallClockTime due);

} // namespace pm::tasks
