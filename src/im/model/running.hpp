// im/model/running.hpp: the running IM state inside the IM layer: the map of agents with their
// channels and the cells they share, and the map of stand-alone bots. Code outside the layer
// reaches them only through im/model/running_access.hpp.
#pragma once
#include "im/model/channel_view.hpp"
#include "im/model/types.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace pm::im {

// One running channel of an agent.
struct ChannelInstance {
    ChannelViewPtr bot;
    std::string channel_id;
};

// A running agent: its channels and the cells they share.
struct AgentInstance {
    std::string agent_id;
    std::string workspace_path;
    AgentConfig config;
    std::map<std::string, ChannelInstance> channels;
    SharedCellPtr<std::optional<LastActiveChannel>> last_active_channel;
    SharedCellPtr<std::optional<LastActivePrivateTarget>> last_active_private_target;
    SharedCellPtr<std::optional<std::string>> model;
    SharedCellPtr<std::optional<JsonValue>> provider_env;  // "providerEnvJson" parsed
    SharedCellPtr<std::string> permission_mode;
    SharedCellPtr<std::optional<std::string>> mcp_servers_json;
    SharedCellPtr<std::optional<JsonValue>> runtime_config;
    // The agent-level heartbeat runner's slots: all empty, or all set together.
    std::optional<runtime::TaskHandle> heartbeat_runner;
    AgentWakeSender heartbeat_wake;
    SharedCellPtr<HeartbeatConfig> heartbeat_config;
    SharedCellPtr<std::optional<MemoryEvolutionConfig>> memory_evolution;

    // A new entry from the agent's settings: cells filled from them (a "providerEnvJson" that is
    // no valid JSON gives none), `permission_mode` from the channel's projected settings, no runner.
    static AgentInstance from_config(const AgentConfig& config, std::string permission_mode);
    // The link a channel of this agent gets.
    AgentChannelLink link_for(std::string channel_id) const;
};

// The map of running agents: `agents` is touched only while `mutex` is held, and only for short
// look-ups and inserts (never across a health query, a start, a stop or a sleep).
struct AgentState {
    runtime::AsyncMutex mutex;
    std::map<std::string, AgentInstance> agents;
};

// The map of running stand-alone bots, under the same rule.
struct ImBotState {
    runtime::AsyncMutex mutex;
    std::map<std::string, ChannelViewPtr> bots;
};

} // namespace pm::im
