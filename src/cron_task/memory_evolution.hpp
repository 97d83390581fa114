// cron_task/memory_evolution.hpp: the schedule of a workspace's two hidden memory maintenance
// tasks (gardener and molt): their first start aligned to the agent's daily window, the window
// they carry, and the marking of the sessions their runs created in sessions.json.
#pragma once
#include "cron_task/memory_auto_update.hpp"
#include "pm/result.hpp"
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
// order stay. Writes only when something changed, through a flushed temporary file and a rename.
// The caller holds `sessions.lock` (blocking).
Result<std::size_t> mark_maintenance_sessions(const std::map<std::string, std::string>& tasks,
                                              const std::filesystem::path& sessions_json,
                                              const std::filesystem::path& temporary);

} // namespace pm::cron_task
