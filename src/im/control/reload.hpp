// im/control/reload.hpp: bringing a running agent and its running channels in line with the
// agent's record on disk after a caller saved it, without restarting anything: live settings,
// session rotation where a channel's runtime identity changed, and the sidecars' own copies.
#pragma once
#include "im/model/agent_writes.hpp"
#include "im/model/auto_start.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"

#include <string>

namespace pm::im {

// Pushes the patch's settings to every sidecar the channel's chats use now (router held for the
// whole call). Never fails; each request's outcome is logged.
runtime::awaitable<void> sync_channel_sidecars_after_reload(const AgentConfigPatch& patch, bool permission_keys,
                                                            const ChannelInstance& channel);

// The only error: "Agent <id> not found in persisted config" (a running agent without a record).
runtime::awaitable<Result<void>> reload_agent_config_from_disk(const ImBackground& ctx, std::string agent_id,
                                                               AgentConfigPatch patch);

} // namespace pm::im
