#include "im/model/running_access.hpp"

#include "core/logger.hpp"
#include "im/model/running.hpp"

namespace pm::im {

using core::LogLevel;
using core::unified_log;

AgentStatePtr make_agent_state() { return std::make_shared<AgentState>(); }
ImBotStatePtr make_bot_state() { return std::make_shared<ImBotState>(); }

runtime::awaitable<std::vector<RunningAgent>> running_agents(AgentState& agents) {
    std::vector<RunningAgent> out;
    auto guard = co_await agents.mutex.lock();
    for (const auto& [agent_id, agent] : agents.agents) {
        RunningAgent copy{agent_id, agent.config.name, agent.config.enabled, agent.workspace_path, {}};
        for (const auto& [channel_id, instance] : agent.channels) copy.channels.push_back({agent_id, channel_id, instance.bot});
        out.push_back(std::move(copy));
    }
    co_return out;
}

runtime::awaitable<std::vector<RunningChannel>> running_bots(ImBotState& bots) {
    std::vector<RunningChannel> out;
    auto guard = co_await bots.mutex.lock();
    for (const auto& [bot_id, bot] : bots.bots) out.push_back({std::nullopt, bot_id, bot});
    co_return out;
}

runtime::awaitable<std::optional<RunningChannel>> find_running_channel(AgentStatePtr agents, ImBotStatePtr bots,
                                                                       std::string channel_id) {
    if (agents) {
        auto guard = co_await agents->mutex.lock();
        for (const auto& [agent_id, agent] : agents->agents) {
            auto it = agent.channels.find(channel_id);
            if (it != agent.channels.end()) co_return RunningChannel{agent_id, channel_id, it->second.bot};
        }
    }
    if (bots) {
        auto guard = co_await bots->mutex.lock();
        auto it = bots->bots.find(channel_id);
        if (it != bots->bots.end()) co_return RunningChannel{std::nullopt, channel_id, it->second};
    }
    co_return std::nullopt;
}

runtime::awaitable<std::vector<ChannelViewPtr>> signal_agents_shutdown(AgentState& agents) {
    std::map<std::string, AgentInstance> stopping;
    {
        auto guard = co_await agents.mutex.lock();
        for (auto& [agent_id, agent] : agents.agents) {
            unified_log(LogLevel::Info, "[agent] Signaling shutdown for agent " + agent_id);
            for (auto& [channel_id, channel] : agent.channels) {
                unified_log(LogLevel::Info, "[agent] Shutting down channel " + channel_id + " of agent " + agent_id);
                if (channel.bot) channel.bot->signal_shutdown();
            }
            if (agent.heartbeat_runner) agent.heartbeat_runner->abort();
        }
        stopping.swap(agents.agents);
    }
    std::vector<ChannelViewPtr> channels;
    for (auto& [agent_id, agent] : stopping)
        for (auto& [channel_id, channel] : agent.channels)
            if (channel.bot) channels.push_back(channel.bot);
    co_return channels;
}

runtime::awaitable<std::vector<ChannelViewPtr>> signal_bots_shutdown(ImBotState& bots) {
    std::map<std::string, ChannelViewPtr> stopping;
    {
        auto guard = co_await bots.mutex.lock();
        for (auto& [bot_id, bot] : bots.bots) {
            unified_log(LogLevel::Info, "[im] Signaling shutdown for bot " + bot_id);
            if (bot) bot->signal_shutdown();
        }
        stopping.swap(bots.bots);
    }
    std::vector<ChannelViewPtr> channels;
    for (auto& [bot_id, bot] : stopping)
        if (bot) channels.push_back(bot);
    co_return channels;
}

} // namespace pm::im
