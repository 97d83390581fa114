// tasks/task_execution.hpp: one execution of a task as one agent turn in a session sidecar
// (POST /cron/execute-sync), and the small rules about a task's sessions that the scheduler and
// its stop path share: which session an execution uses, releasing the task's owner from session
// sidecars, and judging the runtime's answer to a task-scoped stop.
#pragma once
#include <cstdint>
#include <limits>
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/cron_execute.hpp"
#include "sidecar/registry.hpp"
#include "tasks/neighbours.hpp"
#include "tasks/scheduler_controller.hpp"
#include "tasks/task.hpp"
#include <optional>
#include <string>
#include <string_view>

namespace pm::tasks {

// Run counters stop at their largest value instead of wrapping.
inline std::uint32_t saturating_next(std::uint32_t count) {
    return count == std::numeric_limits<std::uint32_t>::max() ? count : count + 1;
}

// A single-session task's preselected (trimmed) or first session; otherwise a fresh id.
std::string select_execution_session(const Task& task);
// Removes the task's owner from the session's sidecar; a failure is logged.
runtime::awaitable<void> release_task_owner(sidecar::SharedSidecarState sidecars, std::string task_id,
                                            std::string session_id);
// The execution session (when given), then the task's own single-session session, each once.
runtime::awaitable<void> release_task_sessions(sidecar::SharedSidecarState sidecars, Task task,
                                               std::optional<std::string> execution_session);
inline constexpr std::string_view kStopNotConfirmed = "VedadorEduzir did not confirm the Task-scoped stop";
Result<void> validate_task_stop_confirmation(int status, std::string_view body);

// "at", "cron", "every", or nothing for a loop task.
std::optional<std::string> schedule_kind(const Task& task);
// The turn request: values from `task` as the caller passed it, the prompt from the re-read copy.
sidecar::CronExecutePayload build_task_turn_request(const Task& task, std::string prompt, std::string execution_id,
                                                    std::string session_id, bool initialize_session);

// Runs the turn while the caller's reservation holds the session's lifecycle lock; the hold is
// released when the exchange (or an early check) has ended. An error means the turn did not
// run or failed for certain; an outcome with `termination_unconfirmed` may still be running.
runtime::awaitable<Result<TaskExecutionOutcome>> execute_task(SharedSchedulerCore core, Task task,
                                                              std::string execution_id,
                                                              ReservedExecutionSession reservation);

} // namespace pm::tasks
