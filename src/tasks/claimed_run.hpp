// tasks/claimed_run.hpp: the claimed run of one execution: the turn, the commit of the run into
// the task, the run history record, the front-end events, the result's delivery, and what the
// loop does next.
#pragma once
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "tasks/scheduler_state.hpp"

#include <optional>
#include <string>

namespace pm::tasks {

enum class RunDisposition { Continue, Stop };

// The claimed run of one execution: turn, commit, run history, announcements, disposition.
runtime::awaitable<Result<RunDisposition>> run_one_claimed(SharedSchedulerCore core, std::string task_id,
                                                           std::string execution_id,
                                                           std::optional<ReservedExecutionSession> reservation,
                                                           bool manual);

} // namespace pm::tasks
