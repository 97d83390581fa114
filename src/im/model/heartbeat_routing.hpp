// im/model/heartbeat_routing.hpp: one heartbeat runner per running agent, which picks one private
// chat on one of the agent's channels and hands each beat to that channel's own heartbeat runner.
// The same choice of chat routes scheduled-task results to IM.
#pragma once
#include "im/model/bot_runtime.hpp"
#include "im/model/channel_view.hpp"
#include "im/model/types.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace pm::im {

struct HeartbeatTargetCandidate {
    std::string channel_id;
    std::optional<HeartbeatPeerTarget> from_last_private_target;
    std::optional<HeartbeatPeerTarget> from_last_active_channel;
    std::optional<HeartbeatPeerTarget> latest;
    ImStatus status = ImStatus::Stopped;
};

struct HeartbeatTargetChoice {
    std::string channel_id;
    std::string session_key;
    bool operator==(const HeartbeatTargetChoice&) const = default;
};

// A remembered private target decides alone, then a remembered active channel; else the online
// channel whose latest private chat is the most recent (a later candidate wins a tie). Only the
// channel ids of the two remembered records are read.
std::optional<HeartbeatTargetChoice> resolve_heartbeat_target_from_candidates(
    const std::optional<LastActivePrivateTarget>& last_private_target,
    const std::optional<LastActiveChannel>& last_active_channel, const std::vector<HeartbeatTargetCandidate>& candidates);

// The chosen channel (its router, pending results, work gate and heartbeat wake) and chat.
struct AgentHeartbeatRoute {
    std::string channel_id;
    std::string session_key;
    ChannelViewPtr channel;
};
struct AgentHeartbeatResolution {
    enum class Kind { AgentNotFound, NoTarget, Route };
    Kind kind = Kind::NoTarget;
    std::optional<AgentHeartbeatRoute> route;
};

// Records the choice as the agent's last private target when it has none (in memory only).
runtime::awaitable<AgentHeartbeatResolution> resolve_agent_heartbeat_route(AgentStatePtr agents, std::string agent_id);
// One beat: false once the agent has left the map.
runtime::awaitable<bool> route_agent_heartbeat_once(WakeReason reason, AgentStatePtr agents, std::string agent_id);

// Wakes that arrive within this long of the first are taken as one beat.
inline constexpr std::chrono::milliseconds kAgentWakeCoalesce{250};
// The runner's period: the interval in minutes, at least 5.
std::chrono::minutes agent_heartbeat_period(const HeartbeatConfig& config);

struct AgentHeartbeatRunnerArgs {
    std::string agent_name;
    std::string agent_id;
    SharedCellPtr<HeartbeatConfig> settings;
    AgentWakeSender wake;  // the runner receives on it
    AgentStatePtr agents;
    ActiveHoursCheck in_active_hours;
};
runtime::awaitable<void> agent_heartbeat_runner(AgentHeartbeatRunnerArgs args);

// Starts the agent's runner from its settings unless it has one; the runner is stored only when
// the agent is still in the map without a runner (and, with `require_channels`, with a channel),
// else it is cancelled. Both checks run under the map lock, so an agent never gets two.
runtime::awaitable<void> start_agent_heartbeat_runner(AgentStatePtr agents, const AgentConfig& config,
                                                      ActiveHoursCheck in_active_hours, bool require_channels);
runtime::awaitable<void> ensure_agent_level_runners_started(AgentStatePtr agents, AgentConfig config,
                                                            ActiveHoursCheck in_active_hours);

} // namespace pm::im
