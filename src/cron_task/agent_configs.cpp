/*
 * Copies the needed fields of each agent the IM reader returns into a flat record, keeping their
 * order.
 */
#include "cron_task/agent_configs.hpp"

#include "im/model/for_cron_task.hpp"
#include "pm/json.hpp"

namespace pm::cron_task {

std::vector<AgentOnDisk> read_agent_configs_from_disk(const std::filesystem::path& data_dir) {
    std::vector<AgentOnDisk> out;
    for (const auto& agent : im::read_agent_configs_from_disk(data_dir)) {
        AgentOnDisk entry;
        entry.id = agent.id;
        entry.enabled = agent.enabled;
        entry.workspace_path = agent.workspace_path;
        entry.memory_auto_update = agent.memory_auto_update;
        // Heartbeat and active hours are each optional; the flag tells that active hours exist,
        // separately from the zone they name.
        if (agent.heartbeat && agent.heartbeat->active_hours) {
            entry.heartbeat_has_active_hours = true;
            entry.heartbeat_timezone = agent.heartbeat->active_hours->timezone;
        }
        out.push_back(std::move(entry));
    }
    return out;
}

} // namespace pm::cron_task
