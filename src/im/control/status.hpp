// im/control/status.hpp: what the front end is shown of the channels: live rows from the running
// instances, stored rows from the state.json a configured channel left behind, and the chats a
// stand-alone bot serves.
#pragma once
#include "core/app_dirs.hpp"
#include "im/model/health.hpp"
#include "im/model/running.hpp"
#include "im/model/types.hpp"
#include "im/router/health.hpp"
#include "im/router/session_router.hpp"
#include "runtime/runtime.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pm::im {

// What a view takes of a running channel while the agents map is locked.
struct ChannelStatusRef {
    std::string channel_id;
    std::string bind_code;
    std::optional<std::string> name;
    ImPlatform platform;
    runtime::Clock::time_point started_at;
    std::shared_ptr<HealthManager> health;  // null: the instance keeps none
    SessionRouterHandle router;             // null likewise
    ChannelViewPtr instance;                // asked when there is no health manager
};
ChannelStatusRef channel_status_ref(const std::string& channel_id, const ChannelViewPtr& instance);

runtime::awaitable<ChannelStatus> live_channel_status(const ChannelStatusRef& ref);
runtime::awaitable<std::vector<ChannelStatus>> collect_channel_statuses(std::vector<ChannelStatusRef> refs);

std::optional<ChannelStatus> configured_channel_status_from_state(const AgentConfig& agent, const ChannelConfig& channel,
                                                                  const ImHealthState& saved);
// The stored row of a channel whose files lie in the data folder `data` (see bot_data_dir).
runtime::awaitable<std::optional<ChannelStatus>> configured_channel_status_from_disk(std::filesystem::path data,
                                                                                     const AgentConfig& agent,
                                                                                     const ChannelConfig& channel);
// Configured channels in configuration order (live row, else stored row), then live extras.
runtime::awaitable<std::vector<ChannelStatus>> merge_configured_channel_statuses(std::filesystem::path data,
                                                                                 std::vector<ChannelStatus> live,
                                                                                 const AgentConfig& agent);

// config.json is read from `dirs.data`, the channels' stored states from `dirs.data_or_local()`.
runtime::awaitable<std::optional<ChannelStatus>> agent_channel_status(AgentStatePtr agents, core::AppDirs dirs,
                                                                      std::string agent_id, std::string channel_id);
runtime::awaitable<AgentStatus> agent_status(AgentStatePtr agents, core::AppDirs dirs, std::string agent_id);
runtime::awaitable<std::vector<AgentStatus>> all_agents_status(AgentStatePtr agents, core::AppDirs dirs);

// The chats of a running stand-alone bot, most recent first; empty for any other id.
runtime::awaitable<std::vector<ImConversation>> im_conversations(ImBotStatePtr bots, std::string bot_id);

} // namespace pm::im
