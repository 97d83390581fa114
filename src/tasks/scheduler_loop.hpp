// tasks/scheduler_loop.hpp: the per-task loop (sleep to the next due time, claim, reserve the
// session, run a worker and await it) and the worker that runs one claimed execution.
#pragma once
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "tasks/claimed_run.hpp"
#include "tasks/scheduler_state.hpp"

#include <memory>
#include <optional>
#include <string>

namespace pm::tasks {

// What a worker hands back to the loop that awaits it.
struct WorkerSlot {
    std::optional<Result<RunDisposition>> result;
    std::optional<std::string> failure;
};

// Runs the claimed execution and settles its claim; a manual run has no slot.
runtime::awaitable<void> run_claim_worker(SharedSchedulerCore core, std::string task_id, std::string execution_id,
                                          std::optional<ReservedExecutionSession> reservation, bool manual,
                                          std::shared_ptr<WorkerSlot> slot);

// Runs until the task stops running, its schedule is spent or a run asks to stop.
runtime::awaitable<void> run_scheduler_loop(SharedSchedulerCore core, std::string task_id);

} // namespace pm::tasks
