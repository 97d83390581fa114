// cron_task/memory_evolution.hpp: the schedule of a workspace's two hidden memory maintenance
// tasks (gardener and molt): their first start aligned to the agent's daily window, the window
// they carry, and the marking of the sessions their runs created in sessions.json.
#pragma once
#include "cron_task/memory_auto_update.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "tasks/task.hpp"
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pm::cron_task {

inline constexpr std::uint32_t kGardenerIntervalMinutes = 4320;
inline constexpr std::uint32_t kMoltIntervalMinutes = 20160;

// RFC 3339 ("+00:00"): max(interval, 5) minutes from now, moved to the next window start when
// that lies outside the window.
std::string first_start_at(std::uint32_t interval_minutes, const std::optional<MemoryAutoUpdateConfig>& config,
                           const std::optional<HeartbeatHours>& heartbeat, Instant now);
tasks::RecurringWindow maintenance_window(const std::optional<MemoryAutoUpdateConfig>& config,
                                          const std::optional<HeartbeatHours>& heartbeat);

// Task id -> managed kind, for the workspace's gardener and molt tasks.
std::map<std::string, std::string> maintenance_task_map(const std::vector<tasks::Task>& tasks,
                                                        const std::string& workspace_path);

// Sets `systemMaintenanceKind` on the sessions those tasks created; other members and their
// order stay. Writes only when something changed, through replace_file. The caller holds
// `sessions.lock` (blocking).
Result<std::size_t> mark_maintenance_sessions(const std::map<std::string, std::string>& tasks,
                                              const std::filesystem::path& sessions_json);

// ---- The two hidden tasks of a workspace ----
struct CronServices;

struct MemoryEvolutionJob {
    const char* name;
    const char* managed_kind;
    const char* skill;
    std::uint32_t interval_minutes;
};
extern const MemoryEvolutionJob kGardenerJob;
extern const MemoryEvolutionJob kMoltJob;

struct ConfigureMemoryEvolutionTasksRequest {
    std::string agent_id;
    std::string workspace_id;
    std::string workspace_path;
    std::optional<std::string> runtime;
    std::optional<std::string> runtime_config;  // compact JSON text, as tasks keep it
    std::optional<std::vector<std::string>> mcp_enabled_servers;
    std::optional<MemoryAutoUpdateConfig> memory_auto_update;
    std::optional<HeartbeatHours> heartbeat;
    bool enabled = false;
};
Result<ConfigureMemoryEvolutionTasksRequest> evolution_request_from_json(const Json& value);

struct ConfigureMemoryEvolutionTasksResult {
    bool enabled = false;
    std::optional<std::string> gardener_task_id;
    std::optional<std::string> molt_task_id;
};

// The job's prompt (its task document) for the workspace.
std::string memory_evolution_prompt(const MemoryEvolutionJob& job, const std::string& workspace_path);

// Enabled: both tasks created or brought up to date and armed. Disabled: both stopped, kept.
// Either way the sessions their runs created are marked afterwards.
runtime::awaitable<Result<ConfigureMemoryEvolutionTasksResult>> configure_memory_evolution_tasks(
    const CronServices& services, ConfigureMemoryEvolutionTasksRequest request);

} // namespace pm::cron_task
