// im/model/running_access.hpp: the maps of running agents and stand-alone bots as code outside the
// IM layer reaches them. Each function takes a map's lock itself, only to copy or take what it
// gives back (nothing is awaited under it), the agents' map before the bots'.
#pragma once
#include "im/model/channel_view.hpp"
#include "runtime/runtime.hpp"

#include <optional>
#include <string>
#include <vector>

namespace pm::im {

// Empty maps, for the application's state at start.
AgentStatePtr make_agent_state();
ImBotStatePtr make_bot_state();

// One running channel: of an agent (`agent_id` set) or a stand-alone bot (the bot's id as
// `channel_id`). `channel` is null where the map holds an entry without an instance.
struct RunningChannel {
    std::optional<std::string> agent_id;
    std::string channel_id;
    ChannelViewPtr channel;
};

// A running agent, as its settings name it, and its channels in the order of their ids.
struct RunningAgent {
    std::string agent_id;
    std::string name;
    bool enabled = false;
    std::string workspace_path;
    std::vector<RunningChannel> channels;
};

// Copies of the maps, in their order.
runtime::awaitable<std::vector<RunningAgent>> running_agents(AgentState& agents);
runtime::awaitable<std::vector<RunningChannel>> running_bots(ImBotState& bots);

// The channel of that id: an agent's (agent by agent in map order), else a stand-alone bot's, so
// an agent channel hides a bot of the same id. A map not given is skipped; each map's lock is
// released before the next look.
runtime::awaitable<std::optional<RunningChannel>> find_running_channel(AgentStatePtr agents, ImBotStatePtr bots,
                                                                       std::string channel_id);

// The exit's first word to channels: under the map's lock each running channel's shutdown signal
// is raised (and each agent's heartbeat runner aborted) and the map is emptied. Nobody waits for
// the channels; they are given back, agent by agent, for their held messages to be saved once the
// sidecars are gone.
runtime::awaitable<std::vector<ChannelViewPtr>> signal_agents_shutdown(AgentState& agents);
runtime::awaitable<std::vector<ChannelViewPtr>> signal_bots_shutdown(ImBotState& bots);

} // namespace pm::im
