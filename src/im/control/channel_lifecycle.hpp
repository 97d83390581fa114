// im/control/channel_lifecycle.hpp: starting and stopping one agent channel under the channel's
// lifecycle lock, filing it under its agent in the running map, and the agent's heartbeat runner
// that lives while the agent has channels.
#pragma once
#include "im/model/auto_start.hpp"
#include "im/model/health.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"

#include <string>

namespace pm::im {

// The channel's status after the start; the live status when it already ran.
runtime::awaitable<Result<ChannelStatus>> start_agent_channel(const ImBackground& ctx, std::string agent_id,
                                                              std::string channel_id, std::string workspace_path);

// Stops the channel if it runs (not running is no error); the agent's runner ends with its last
// channel.
runtime::awaitable<Result<void>> stop_agent_channel_runtime(const ImBackground& ctx, std::string agent_id,
                                                            std::string channel_id);

} // namespace pm::im
