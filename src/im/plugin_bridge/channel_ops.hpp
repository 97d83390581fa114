// im/plugin_bridge/channel_ops.hpp: what the front end does to the running plugin channels of
// an agent: relay a gateway restart or a QR login to the channel's bridge, and restart every
// channel whose bridge runs a given plugin (each rebuilt from config.json, its queue of
// undelivered scheduled results carried over).
#pragma once
#include "im/model/bot_runtime.hpp"
#include "im/model/running.hpp"
#include "im/plugin_bridge/senders.hpp"
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace pm::im::plugin_bridge {

// The port of a running agent channel's bridge, or "Agent '<id>' not found", "Channel '<id>' not
// found on agent '<id>'", "Channel has no Bridge process (not an OpenClaw plugin)".
runtime::awaitable<Result<std::uint16_t>> get_bridge_port(AgentState& agents, std::string agent_id,
                                                          std::string channel_id);

// One POST each to the bridge; the bridge's JSON reply as it came.
runtime::awaitable<Result<Json>> restart_gateway(std::uint16_t port, std::optional<std::string> account_id);
runtime::awaitable<Result<Json>> qr_login_start(std::uint16_t port, std::optional<std::string> account_id);
runtime::awaitable<Result<Json>> qr_login_wait(std::uint16_t port, std::optional<std::string> account_id,
                                               std::optional<std::string> session_key);

// What a channel restart needs besides the running maps.
struct ChannelRestartDeps {
    BotRuntime& bots;
    ChannelLifecycleLocks& locks;
    std::filesystem::path data_dir;  // where config.json is read
};

// Under the channel's lifecycle lock: re-reads its start configuration, stops the running
// instance, creates a new one under a fresh spawn permit with the old pending-result queue, and
// files it. False when the channel was not restarted (no longer configured, not running, or
// present again by the time the new instance was ready).
runtime::awaitable<Result<bool>> restart_agent_channel_instance(ChannelRestartDeps deps, AppHandlePtr app,
                                                                AgentStatePtr agents, SidecarsPtr sidecars,
                                                                std::string agent_id, std::string channel_id);

struct PluginRestartCounts {
    std::uint32_t restarted = 0;
    std::uint32_t failed = 0;
};

// Restarts, one after the other, the agent channels whose bridge runs `plugin_id`; emits
// agent:status-changed (null) once when any was listed.
runtime::awaitable<PluginRestartCounts> restart_channels_using_plugin(ChannelRestartDeps deps, BridgeSenders& senders,
                                                                      AppHandlePtr app, AgentStatePtr agents,
                                                                      SidecarsPtr sidecars, std::string plugin_id);

} // namespace pm::im::plugin_bridge
