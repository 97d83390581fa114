// im/model/start_config.hpp: whether a configured agent channel or stand-alone bot may start, and
// with what, answered from what is on disk now (config.json and projects.json).
#pragma once
#include "im/model/types.hpp"
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace pm::im {

struct AgentChannelStartConfig {
    AgentConfig agent;
    ChannelConfig channel;
    ImConfig bot;  // heartbeats always off here: an agent's heartbeat runs at agent level
};

struct ArchivedAgentWorkspaces {
    std::set<std::string> agent_ids;
    std::set<std::string> path_identities;
};

using AgentChannelKey = std::pair<std::string, std::string>;  // (agent id, channel id)

// The platform's credentials are filled in.
bool is_startable(const ImConfig& config);

std::optional<AgentChannelStartConfig> current_agent_channel_start_config(const std::filesystem::path& data_dir,
                                                                          const std::string& agent_id,
                                                                          const std::string& channel_id);
std::optional<ImConfig> current_legacy_bot_config(const std::filesystem::path& data_dir, const std::string& bot_id);
std::vector<AgentChannelKey> find_missing_startable_agent_channels(const std::vector<AgentConfig>& agents,
                                                                   const std::set<AgentChannelKey>& running,
                                                                   const std::vector<AgentChannelKey>& collected,
                                                                   const ArchivedAgentWorkspaces& archived);
bool should_report_missing_configured_channel(const AgentConfig& agent, const ChannelConfig& channel);
ArchivedAgentWorkspaces read_archived_agent_workspaces_from_disk(const std::filesystem::path& data_dir);
bool is_agent_workspace_archived_with(const AgentConfig& agent, const ArchivedAgentWorkspaces& archived);

} // namespace pm::im
