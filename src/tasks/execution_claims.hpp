// tasks/execution_claims.hpp: claiming an execution: the guard that settles a claim when its
// worker ends, the fresh entry of a claim, and the reservation of the session a claimed execution
// runs in (with the watch that clears its pending birth once the session's metadata exists).
#pragma once
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "tasks/scheduler_state.hpp"
#include "tasks/task.hpp"

#include <optional>
#include <string>

namespace pm::tasks {

// Settles a claim when its worker finishes; a worker that ends without settling leaves its
// entry `stop_failed`, so no new execution starts until a stop is retried.
class ExecutionClaimGuard {
public:
    inline static const std::string kAbandonedMessage =
        "Task execution worker ended before lifecycle settlement; stop it before rerunning";
    ExecutionClaimGuard(SharedSchedulerCore core, std::string task_id, std::string execution_id);
    ExecutionClaimGuard(const ExecutionClaimGuard&) = delete;
    ExecutionClaimGuard& operator=(const ExecutionClaimGuard&) = delete;
    ~ExecutionClaimGuard();
    runtime::awaitable<void> settle();

private:
    SharedSchedulerCore core_;
    std::string task_id_;
    std::string execution_id_;
    bool settled_ = false;
};

// Whether the session's metadata is in sessions.json of the data folder the core's sidecar
// registry is handed (blocking read on the blocking pool).
runtime::awaitable<bool> session_metadata_exists(const SchedulerCore& core, std::string session_id);

std::string busy_refusal(const std::string& task_id);

// The entry a new claim puts into `executions`.
ActiveTaskExecution fresh_entry(std::string execution_id);

// The caller holds the task's control lock and a fresh claim `execution_id`. None: the task runs
// without a session (the memory auto-update batch).
runtime::awaitable<Result<std::optional<ReservedExecutionSession>>> reserve_claimed_execution_session(
    SharedSchedulerCore core, Task task, std::string execution_id);

} // namespace pm::tasks
