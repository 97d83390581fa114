// im/router/session_lookup.hpp: where an agent session is bound to a chat: live, in the routers
// of the running channels, or as configured, in the health records of every configured channel.
#pragma once
#include "im/adapter/adapter.hpp"
#include "im/model/channel_view.hpp"
#include "im/model/messages.hpp"
#include "im/router/session_router.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pm::im {

struct SessionChannelTarget {
    std::string chat_id;
    std::string channel_id;
    AnyAdapter adapter;
    ImSourceType source_type = ImSourceType::Private;
};

struct ChannelSnapshot {
    std::string channel_id;
    AnyAdapter adapter;
    SessionRouterHandle router;
};

awaitable<std::optional<SessionChannelTarget>> find_in_snapshots(std::vector<ChannelSnapshot> snapshots,
                                                                 std::string session_id);

// The running channels that carry an adapter and a session router (the runtime's ChannelParts),
// copied under the map's lock, which is released before any router is locked: every channel of
// every agent (the channel id as id), or every stand-alone bot (the bot id).
awaitable<std::vector<ChannelSnapshot>> agent_channel_snapshots(AgentState& agents);
awaitable<std::vector<ChannelSnapshot>> bot_channel_snapshots(ImBotState& bots);

// The chat a running channel binds to the session: agent channels first, then stand-alone bots;
// a map not given is skipped. The id is compared byte for byte.
awaitable<std::optional<SessionChannelTarget>> find_channel_for_session(std::string session_id, AgentStatePtr agents,
                                                                        ImBotStatePtr bots);

// Sorted, distinct: the sessions the running channels' routers bind (each router locked in
// turn), with the configured bindings when `data_dir` is given (read on the blocking pool).
awaitable<std::vector<std::string>> bound_session_ids(AgentStatePtr agents, ImBotStatePtr bots,
                                                      std::optional<std::filesystem::path> data_dir);

// Sorted, distinct; re-read from config.json and each configured channel's state.json. A channel
// whose ids cannot form a path is skipped.
std::vector<std::string> configured_bound_session_ids(const std::filesystem::path& data_dir);
bool configured_session_binding_exists(const std::filesystem::path& data_dir, const std::string& session_id);
// The same read on the blocking pool, for callers on the async runtime.
awaitable<bool> check_configured_session_binding(std::filesystem::path data_dir, std::string session_id);

} // namespace pm::im
