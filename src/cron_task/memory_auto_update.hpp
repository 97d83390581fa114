// cron_task/memory_auto_update.hpp: the per-agent memory auto-update job's settings
// (`memoryAutoUpdate` of an agent in config.json), its daily window, the scan that picks the
// sessions whose conversations earned a memory update, the batch's counters, and the record of
// a finished batch in the settings file.
#pragma once
#include "bridges/local_http.hpp"
#include "core/app_handle.hpp"
#include "cron_task/agent_configs.hpp"
#include "sidecar/registry.hpp"
#include "tasks/neighbours.hpp"
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "tasks/task.hpp"
#include "tasks/task_inputs.hpp"
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::tasks {
struct SchedulerCore;
}
namespace pm::workspace_files {
class ProtectedIdentities;
}

namespace pm::cron_task {

using Instant = std::chrono::system_clock::time_point;
inline constexpr const char* kDefaultWindowZone = "Asia/Shanghai";

// The settings record and its reader are the IM data model's (`memoryAutoUpdate` of an agent).
using MemoryAutoUpdateConfig = im::MemoryAutoUpdateConfig;

// The heartbeat's active-hours zone, the only part of the heartbeat read here.
struct HeartbeatHours {
    std::optional<std::string> timezone;
};

struct ConfigureMemoryAutoUpdateTaskRequest {
    std::string agent_id;
    std::string workspace_path;
    std::optional<MemoryAutoUpdateConfig> memory_auto_update;
    std::optional<HeartbeatHours> heartbeat;  // present when the heartbeat has active hours
};

tasks::RecurringWindow recurring_window(const MemoryAutoUpdateConfig& config);
bool is_in_update_window(const MemoryAutoUpdateConfig& config, Instant now);
Instant next_scan_start_at(const MemoryAutoUpdateConfig& config, Instant now);
MemoryAutoUpdateConfig apply_heartbeat_timezone_fallback(MemoryAutoUpdateConfig config,
                                                         const std::optional<HeartbeatHours>& heartbeat);

// One entry per agent on disk with a `memoryAutoUpdate` object; a disabled agent carries none.
std::vector<ConfigureMemoryAutoUpdateTaskRequest> load_disk_memory_auto_update_agents(const std::filesystem::path& data_dir);
std::optional<ConfigureMemoryAutoUpdateTaskRequest> load_enabled_memory_auto_update_agent_by_id(
    const std::filesystem::path& data_dir, const std::string& agent_id);
// The disk's entry wins; an agent no longer on disk keeps only its id and workspace.
ConfigureMemoryAutoUpdateTaskRequest authoritative_configure_request(
    const ConfigureMemoryAutoUpdateTaskRequest& request, const std::vector<ConfigureMemoryAutoUpdateTaskRequest>& disk);

// ---- The scan ----
struct MemoryBatchSummary {
    std::string completed_at;
    std::uint32_t checked = 0;
    std::uint32_t eligible = 0;
    std::uint32_t updated = 0;
    std::uint32_t skipped_recent_input = 0;
    std::uint32_t skipped_busy = 0;
    std::uint32_t skipped_inactive = 0;
    std::uint32_t skipped_no_threshold = 0;
    std::uint32_t skipped_min_interval = 0;
    std::uint32_t skipped_duplicate = 0;
    std::uint32_t failed = 0;
    // A runtime turn may still be running after the batch.
    bool termination_unconfirmed = false;
};
using MemoryAutoUpdateBatchResult = MemoryBatchSummary;
std::string format_batch_summary(const MemoryBatchSummary& summary);

std::string message_text(const Json& value);
bool is_automatic_user_text(std::string_view text);
bool is_human_user_message(const Json* attachments, std::string_view text);
// `sessions/<id>.jsonl`; nothing for an id that could leave the folder ("/", "\", NUL, "..").
std::optional<std::filesystem::path> session_jsonl_path(const std::filesystem::path& data_dir, std::string_view id);

// Session ids to update, in the order of sessions.json (blocking: reads the transcripts).
std::vector<std::string> collect_candidates(const std::filesystem::path& data_dir, const std::string& workspace_path,
                                            const MemoryAutoUpdateConfig& config, MemoryBatchSummary& summary,
                                            Instant now);

// Writes the agent's settings in config.json back whole, with `lastBatchAt` (now) and
// `lastBatchSessionCount` set, under the settings lock; an unknown agent writes nothing (blocking).
Result<void> update_successful_completion(const std::filesystem::path& config_path, const std::string& agent_id,
                                          std::uint32_t updated, Instant now);

// ---- The hidden batch task of each agent ----
struct CronServices;

struct ConfigureMemoryAutoUpdateTaskResult {
    bool enabled = false;
    std::optional<std::string> task_id;
};
Result<ConfigureMemoryAutoUpdateTaskRequest> configure_request_from_json(const Json& value);

// Creates, re-arms, moves, stops or de-duplicates the agent's hidden task so that it matches the
// agent's settings on disk (whatever the request says). One call per agent at a time.
runtime::awaitable<Result<ConfigureMemoryAutoUpdateTaskResult>> configure_memory_auto_update_task(
    const CronServices& services, ConfigureMemoryAutoUpdateTaskRequest request);
// Every agent on disk, then the hidden tasks of agents no longer there (switched off).
runtime::awaitable<Result<void>> reconcile_memory_auto_update_tasks_from_disk(const CronServices& services);

// Stops a managed task without deleting it; arms one so the scheduler runs it.
runtime::awaitable<Result<void>> stop_managed_task(const CronServices& services, const tasks::Task& task,
                                                   std::string reason);
runtime::awaitable<Result<void>> arm_managed_task(const CronServices& services, const tasks::Task& task);
// Puts a managed task that is not running back to todo (saying why) and starts its run.
runtime::awaitable<Result<void>> run_managed_task_from_todo(const CronServices& services, const std::string& task_id,
                                                           tasks::TaskStatus status, std::string reason);
// Empties, in a re-arming update, the schedule fields and overrides a managed task never carries
// (empty texts and the clear flags are what erase them).
void clear_fields_managed_tasks_never_carry(tasks::TaskUpdateInput& update);

// ---- The batch run ----
// The reply of a session sidecar's POST /api/memory/update, classified.
struct MemoryUpdateOutcome {
    enum class Kind { updated, busy, failed, unconfirmed, not_authorized, passed_over } kind = Kind::failed;
    std::string text;
    bool operator==(const MemoryUpdateOutcome&) const = default;
};
// Status code and body as received; `reason` is "<code> <phrase>" for the read-failure text.
MemoryUpdateOutcome classify_memory_update_reply(const std::string& status_line, const std::string& body);
// {"queueId", "sessionId", "source": "auto", "taskId"} in this order.
std::string memory_update_request_body(const std::string& execution_id, const std::string& session_id,
                                       const std::string& task_id);

struct MemoryBatchInputs {
    std::shared_ptr<core::AppHandle> app;
    std::string agent_id;
    std::string workspace_path;
    std::string task_id;
    std::string execution_id;
    MemoryAutoUpdateConfig settings;  // after the heartbeat zone fall-back
    sidecar::SharedSidecarState sidecars;
};

// Runs each hidden memory task's batch in place of a session turn: one session after another,
// each on its own sidecar owned by the task for the request. At most one batch per workspace.
class MemoryAutoUpdateRunner final : public tasks::MemoryBatchRunner {
public:
    // `protected_files` judges the workspace's UPDATE_MEMORY.md as every door judges what it
    // opens: the process's one set; none makes one for the home of `data_dir`.
    explicit MemoryAutoUpdateRunner(std::filesystem::path data_dir,
                                    std::shared_ptr<workspace_files::ProtectedIdentities> protected_files = {},
                                    std::chrono::milliseconds request_timeout = std::chrono::seconds(3660));
    // The scheduler is built after its neighbours; held weakly, as it holds this runner.
    void bind(std::weak_ptr<tasks::SchedulerCore> scheduler);

    runtime::awaitable<Result<tasks::TaskExecutionOutcome>> run_managed_task_batch(
        std::shared_ptr<core::AppHandle> app, tasks::Task task, std::string execution_id) override;
    // Never fails: every problem ends in the counters, the flag and the log.
    runtime::awaitable<MemoryAutoUpdateBatchResult> run_batch(MemoryBatchInputs inputs);

private:
    runtime::awaitable<MemoryUpdateOutcome> update_single_session(const MemoryBatchInputs& in,
                                                                  std::shared_ptr<tasks::SchedulerCore> scheduler,
                                                                  const bridges::local_http::JsonClient& client,
                                                                  const std::string& session_id);
    bool acquire_workspace(const std::string& key);
    void release_workspace(const std::string& key);

    std::filesystem::path data_dir_;
    std::shared_ptr<workspace_files::ProtectedIdentities> protected_files_;
    std::chrono::milliseconds request_timeout_;
    std::mutex mutex_;
    std::weak_ptr<tasks::SchedulerCore> scheduler_;
    std::set<std::string> in_flight_workspaces_;  // workspace path identities
};

} // namespace pm::cron_task
