// cron_task/agent_configs.hpp: the few facts of the configured agents that scheduled tasks and
// memory jobs need (id, enabled, bound workspace, memory auto-update settings, heartbeat zone),
// read from config.json and projects.json. Narrow until the IM data model owns these records.
#pragma once
#include "pm/json_fwd.hpp"
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pm::cron_task {

struct AgentOnDisk {
    std::string id;
    bool enabled = true;
    std::string workspace_path;
    // The agent's `memoryAutoUpdate` object as compact JSON, when it has one.
    std::optional<std::string> memory_auto_update;
    // The `timezone` of the heartbeat's active hours, when given.
    std::optional<std::string> heartbeat_timezone;
    bool heartbeat_has_active_hours = false;
};

// Agents in the order of `agents`; an agent bound to no workspace is left out. A project of
// projects.json that alone claims the agent gives its path; else the agent's `workspacePath`.
// Missing or unreadable files give no agents.
std::vector<AgentOnDisk> read_agent_configs_from_disk(const std::filesystem::path& data_dir);

} // namespace pm::cron_task
