// cron_task/agent_configs.hpp: the few facts of the configured agents that scheduled tasks and
// memory jobs need (id, enabled, bound workspace, memory auto-update settings, heartbeat zone),
// taken from the IM settings reader (im/model/config_store).
#pragma once
#include "im/model/for_cron_task.hpp"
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
    // The agent's `memoryAutoUpdate` settings, when it has them.
    std::optional<im::MemoryAutoUpdateConfig> memory_auto_update;
    // The `timezone` of the heartbeat's active hours, when given.
    std::optional<std::string> heartbeat_timezone;
    bool heartbeat_has_active_hours = false;
};

// Agents in the order of `agents`, as the IM settings reader returns them (broken agents and
// agents bound to no workspace left out).
std::vector<AgentOnDisk> read_agent_configs_from_disk(const std::filesystem::path& data_dir);

} // namespace pm::cron_task
