#include "im/router/session_lookup.hpp"

#include "im/model/config_store.hpp"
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

} // namespace pm::im
