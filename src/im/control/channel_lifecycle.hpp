// im/control/channel_lifecycle.hpp: starting and stopping one agent channel under the channel's
// lifecycle lock, filing it under its agent in the running map, and the agent's heartbeat runner
// that lives while the agent has channels.
#pragma once
#include "im/model/auto_start.hpp"
#include "im/model/health.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace pm::im {

// The channel's status after the start; the live status when it already ran.
runtime::awaitable<Result<ChannelStatus>> start_agent_channel(const ImBackground& ctx, std::string agent_id,
                                                              std::string channel_id, std::string workspace_path);

// Stops the channel if it runs (not running is no error: false); the agent's runner ends with its
// last channel. Emits "agent:status-changed" unless the shutdown failed, which leaves the channel
// out of its agent all the same.
runtime::awaitable<Result<bool>> stop_agent_channel_runtime(const ImBackground& ctx, std::string agent_id,
                                                            std::string channel_id);

// The lifecycle locks of every channel an agent has, configured or running, held together.
struct AgentChannelStopLocks {
    std::vector<std::string> channel_ids;
    // The table keeps a lock only while someone holds it: the mutexes outlive their guards
    // (members go in reverse order).
    std::vector<std::shared_ptr<runtime::AsyncMutex>> mutexes;
    std::vector<runtime::AsyncMutex::Guard> guards;
};

// The channel ids of the agent's record in config.json and of its running entry (held settings
// and channel map), united and ascending; their locks are taken one by one in that order, so two
// callers never wait on each other crosswise.
runtime::awaitable<AgentChannelStopLocks> lock_agent_channels_for_stop(const ImBackground& ctx, std::string agent_id);

// Under those locks: takes the agent out of the running map, ends its runner and shuts down its
// channels one after the other. The count of channels shut down (0 when the agent was not
// running), or "Failed to stop <n> channel(s) for Agent <id>: " and each failure.
runtime::awaitable<Result<std::size_t>> stop_agent_channels_runtime(const ImBackground& ctx, std::string agent_id);

} // namespace pm::im
