// tasks/task_notifications.hpp: telling the user about a task's status change (desktop notice
// with a task-centre badge, and the task's IM channel when it names one).
#pragma once
#include "tasks/neighbours.hpp"
#include "tasks/task.hpp"
#include <optional>
#include <string>
#include <vector>

namespace pm::tasks {

// The event name of a change ("endCondition", "verifying", "done", "blocked", "stopped"), if any.
std::optional<std::string> notification_event_name(const StatusTransition& transition);
// "task:<id>:<event>:<at>".
std::string notification_id(const std::string& task_id, const std::string& event, std::int64_t at);

// Never fails; the IM part runs as a background job that is not awaited. Decides on the caller's
// loop; only a desktop notice to show goes to the blocking pool (the notifier reads its settings
// from disk), so a change that shows none never leaves the loop.
runtime::awaitable<void> dispatch_notification(const TaskNeighbours& neighbours, const Task& task,
                                               const StatusTransition& transition);

} // namespace pm::tasks
