#include "im/router/session_lookup.hpp"

#include "im/model/config_store.hpp"
#include "im/model/running.hpp"
#include "im/router/channel_parts.hpp"
#include "im/router/health.hpp"

#include <algorithm>

namespace pm::im {

awaitable<std::optional<SessionChannelTarget>> find_in_snapshots(std::vector<ChannelSnapshot> snapshots,
                                                                 std::string session_id) {
    for (auto& snap : snapshots) {
        std::optional<SessionChannelTarget> hit;
        {
            auto guard = co_await snap.router->mutex.lock();
            if (const auto* peer = snap.router->router.find_by_session_id(session_id))
                hit = SessionChannelTarget{peer->source_id, snap.channel_id, snap.adapter, peer->source_type};
        }
        if (hit) co_return hit;
    }
    co_return std::nullopt;
}

namespace {

std::optional<ChannelSnapshot> snapshot_of(const std::string& id, const ChannelViewPtr& view) {
    const auto* parts = dynamic_cast<const ChannelParts*>(view.get());
    if (!parts || !parts->router()) return std::nullopt;
    auto adapter = parts->chat_adapter();
    if (!adapter) return std::nullopt;
    return ChannelSnapshot{id, *adapter, parts->router()};
}

// Every router of the running channels, adapter or not, copied under the maps' locks.
awaitable<std::vector<SessionRouterHandle>> running_routers(const AgentStatePtr& agents, const ImBotStatePtr& bots) {
    std::vector<SessionRouterHandle> out;
    const auto add = [&out](const ChannelViewPtr& view) {
        if (const auto* parts = dynamic_cast<const ChannelParts*>(view.get()); parts && parts->router())
            out.push_back(parts->router());
    };
    if (agents) {
        auto guard = co_await agents->mutex.lock();
        for (const auto& [agent_id, agent] : agents->agents)
            for (const auto& [channel_id, channel] : agent.channels) add(channel.bot);
    }
    if (bots) {
        auto guard = co_await bots->mutex.lock();
        for (const auto& [bot_id, bot] : bots->bots) add(bot);
    }
    co_return out;
}

} // namespace

awaitable<std::vector<ChannelSnapshot>> agent_channel_snapshots(AgentState& agents) {
    std::vector<ChannelSnapshot> out;
    auto guard = co_await agents.mutex.lock();
    for (const auto& [agent_id, agent] : agents.agents)
        for (const auto& [channel_id, channel] : agent.channels)
            if (auto snap = snapshot_of(channel_id, channel.bot)) out.push_back(std::move(*snap));
    co_return out;
}

awaitable<std::vector<ChannelSnapshot>> bot_channel_snapshots(ImBotState& bots) {
    std::vector<ChannelSnapshot> out;
    auto guard = co_await bots.mutex.lock();
    for (const auto& [bot_id, bot] : bots.bots)
        if (auto snap = snapshot_of(bot_id, bot)) out.push_back(std::move(*snap));
    co_return out;
}

awaitable<std::optional<SessionChannelTarget>> find_channel_for_session(std::string session_id, AgentStatePtr agents,
                                                                        ImBotStatePtr bots) {
    if (agents)
        if (auto hit = co_await find_in_snapshots(co_await agent_channel_snapshots(*agents), session_id)) co_return hit;
    if (bots) co_return co_await find_in_snapshots(co_await bot_channel_snapshots(*bots), session_id);
    co_return std::nullopt;
}

awaitable<std::vector<std::string>> bound_session_ids(AgentStatePtr agents, ImBotStatePtr bots,
                                                      std::optional<std::filesystem::path> data_dir) {
    std::vector<std::string> ids;
    for (const auto& router : co_await running_routers(agents, bots)) {
        auto guard = co_await router->mutex.lock();
        for (auto& id : router->router.bound_session_ids()) ids.push_back(std::move(id));
    }
    if (data_dir) {
        auto configured = co_await runtime::blocking([dir = *data_dir] { return configured_bound_session_ids(dir); });
        ids.insert(ids.end(), configured.begin(), configured.end());
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    co_return ids;
}

std::vector<std::string> configured_bound_session_ids(const std::filesystem::path& data_dir) {
    std::vector<std::filesystem::path> files;
    const auto base = data_dir;
    const auto component_ok = [](const std::string& id) {
        return !id.empty() && id.find('/') == std::string::npos && id.find('\\') == std::string::npos &&
               id.find("..") == std::string::npos && id.find('\0') == std::string::npos;
    };
    for (const auto& agent : read_agent_configs_from_disk(data_dir))
        for (const auto& channel : agent.channels)
            if (component_ok(agent.id) && component_ok(channel.id))
                files.push_back(base / "agents" / agent.id / "channels" / channel.id / "state.json");
    for (const auto& [bot_id, config] : read_im_configs_from_disk(data_dir))
        if (component_ok(bot_id)) files.push_back(base / "im_bots" / bot_id / "state.json");
    std::vector<std::string> ids;
    for (const auto& f : files)
        for (auto& id : persisted_active_session_ids(f)) ids.push_back(std::move(id));
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

bool configured_session_binding_exists(const std::filesystem::path& data_dir, const std::string& session_id) {
    const auto ids = configured_bound_session_ids(data_dir);
    return std::binary_search(ids.begin(), ids.end(), session_id);
}

awaitable<bool> check_configured_session_binding(std::filesystem::path data_dir, std::string session_id) {
    co_return co_await runtime::blocking([dir = std::move(data_dir), id = std::move(session_id)] {
        return configured_session_binding_exists(dir, id);
    });
}

} // namespace pm::im
