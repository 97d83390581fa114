/*
 * Works out whether a task's schedule is usable, when it next runs and whether it has ended. It
 * holds no state: the caller passes the current time, and cron evaluation and missed interval
 * slots go to the neighbours given as arguments. next_execution_at validates first, so its later
 * branches can rely on the fields that validation demands.
 */
#include "tasks/schedule_arithmetic.hpp"

#include "pm/time_arithmetic.hpp"
#include "pm/time_text.hpp"
#include "runtime/runtime.hpp"

#include <algorithm>
#include <limits>

namespace pm::tasks {

using std::chrono::seconds;

namespace {

std::int64_t to_ms(WallClockTime t) { return millis_since_epoch(t); }

// The limit is 9,223,372,036,854 ms, about 292 years either side of 1970, the most whose
// nanoseconds still fit in 64 bits.
std::optional<WallClockTime> from_ms(std::int64_t ms) {
    // Instants far outside the clock's range cannot be represented.
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000;
    if (ms > limit || ms < -limit) return std::nullopt;
    return from_millis_since_epoch(ms);
}

} // namespace

Result<void> validate_task_schedule(const Task& task, CronFireTimes& fire_times) {
    switch (task.execution_mode) {
    case TaskExecutionMode::once: return ok();
    case TaskExecutionMode::scheduled:
        if (!task.dispatch_at) return error("Scheduled task requires dispatchAt");
        return ok();
    case TaskExecutionMode::recurring:
        // A cron expression wins over an interval when both are set. With neither, the task still
        // passes, because next_execution_at falls back to the default interval.
        if (task.cron_expression) {
            PM_TRY_VOID(fire_times.next_cron_fire_time(*task.cron_expression, task.cron_timezone));
        } else if (task.interval_minutes) {
            PM_TRY_VOID(check_interval_minutes(*task.interval_minutes, "intervalMinutes"));
        }
        return ok();
    case TaskExecutionMode::loop: return error("Legacy Loop tasks are retired");
    }
    return ok();
}

Result<std::optional<WallClockTime>> next_execution_at(const Task& task, CronFireTimes& fire_times,
                                                       MissedIntervalPolicy& missed, WallClockTime now) {
    using Next = std::optional<WallClockTime>;
    // Tested before validation, so a stopped or deleted task yields no next run rather than a
    // schedule error.
    if (task.deleted || task.status != TaskStatus::running) return Next{};
    PM_TRY_VOID(validate_task_schedule(task, fire_times));
    // The start delay is program time: it shrinks with the test time scale.
    const auto start_delay = std::chrono::duration_cast<WallClockTime::duration>(runtime::scaled(kStartDelay));
    switch (task.execution_mode) {
    case TaskExecutionMode::once: return Next{now + start_delay};
    case TaskExecutionMode::scheduled: {
        auto at = from_ms(*task.dispatch_at);
        if (!at) return Next{};
        // A dispatch time already past is moved to just after now: due 10:00:00, asked at
        // 10:05:00, it runs at 10:05:02 with an unscaled delay.
        return Next{std::max(*at, now + start_delay)};
    }
    case TaskExecutionMode::recurring: {
        if (task.cron_expression) {
            std::string expression = *task.cron_expression;
            auto first = expression.find_first_not_of(" \t\r\n");
            auto last = expression.find_last_not_of(" \t\r\n");
            // An all-blank expression becomes empty here, since substr throws when given npos as
            // its start.
            expression = first == std::string::npos ? std::string() : expression.substr(first, last - first + 1);
            auto fire = PM_TRY(fire_times.next_cron_fire_time(expression, task.cron_timezone));
            return Next{fire};
        }
        // An interval of 3 minutes is raised to 5 and gives 300 seconds, 10 minutes give 600, and
        // no interval gives 3600.
        std::int64_t interval = task.interval_minutes
                                    ? std::int64_t(std::max(*task.interval_minutes, kIntervalFloorMinutes)) * 60
                                    : kDefaultIntervalSeconds;
        if (task.last_scheduled_at) {
            auto last = from_ms(*task.last_scheduled_at);
            // A slot past the clock's range is no next run.
            auto target = shifted(last.value_or(now), seconds(interval));
            if (!target) return Next{};
            return missed.resolve_missed_interval_target(*target, interval, now, task.recurring_window,
                                                         kGraceAfterLastScheduled);
        }
        if (!task.start_at) return Next{now + start_delay};
        auto start = parse_rfc3339(*task.start_at);
        if (!start) return error("invalid startAt: " + start.error());
        return missed.resolve_missed_interval_target(*start, interval, now, task.recurring_window, kGraceAfterStartAt);
    }
    case TaskExecutionMode::loop: break;
    }
    return Next{};
}

bool end_condition_reached(const Task& task, WallClockTime now) {
    if (!task.end_conditions) return false;
    const auto& ends = *task.end_conditions;
    // The deadline is inclusive, and either condition alone ends the task: with a maximum of 3, a
    // count of 3 has reached it.
    if (ends.deadline && to_ms(now) >= *ends.deadline) return true;
    if (ends.max_executions && task.execution_count >= *ends.max_executions) return true;
    return false;
}

seconds loop_wait_step(WallClockTime now, WallClockTime due) {
    // The cast drops fractions: 10.9 seconds left gives a sleep of 10, and the remaining 0.9
    // becomes 0, which the clamp raises to 1 so that the loop does not spin.
    auto left = std::chrono::duration_cast<seconds>(due - now);
    return std::clamp(left, seconds(1), seconds(30));
}

} // namespace pm::tasks
