#include "im/model/running.hpp"

#include "pm/json.hpp"
#include "pm/json_read.hpp"

namespace pm::im {

AgentInstance AgentInstance::from_config(const AgentConfig& config, std::string permission_mode) {
    AgentInstance a;
    a.agent_id = config.id;
    a.workspace_path = config.workspace_path;
    a.config = config;
    a.last_active_channel = make_cell(config.last_active_channel);
    a.last_active_private_target = make_cell(config.last_active_private_target);
    a.model = make_cell(config.model);
    std::optional<JsonValue> env;
    if (config.provider_env_json) {
        if (auto parsed = parse_json(*config.provider_env_json)) env = JsonValue(*parsed);
    }
    a.provider_env = make_cell(std::move(env));
    a.permission_mode = make_cell(std::move(permission_mode));
    a.mcp_servers_json = make_cell(config.mcp_servers_json);
    a.runtime_config = make_cell(config.runtime_config);
    return a;
}

AgentChannelLink AgentInstance::link_for(std::string channel_id) const {
    return AgentChannelLink{agent_id, std::move(channel_id), last_active_channel, last_active_private_target,
                            runtime_config};
}

} // namespace pm::im
