// im/bot/control_seams.hpp: what a channel's chat commands write and read outside the channel
// (config.json, the provider list, the agent's stored settings, the frozen session). The program
// hands in channel control's writers; on their own the defaults refuse every write.
#pragma once
#include "im/model/agent_writes.hpp"
#include "im/model/bot_config_patch.hpp"
#include "im/router/session_identity.hpp"
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"

#include <functional>
#include <optional>
#include <string>

namespace pm::im::bot {

using runtime::awaitable;

// The channel's settings as the /new snapshot takes them.
struct ChannelSettingsSnapshot {
    std::optional<std::string> provider_id;
    std::optional<JsonValue> provider_env;
    std::optional<std::string> model;
    std::string permission_mode;
    std::optional<std::string> mcp_servers_json;
    std::string runtime;
    std::optional<JsonValue> runtime_config;
};

struct ChannelControlSeams {
    // Blocking: one change of the channel's entry.
    std::function<Result<void>(const std::string& bot_id, const BotConfigPatch& patch)> persist_bot_config_patch;
    // Blocking: the text under "availableProvidersJson".
    std::function<std::optional<std::string>()> read_available_providers;
    // Blocking: the runtime configuration of an agent ("runtimeConfig").
    std::function<Result<void>(const std::string& agent_id, const Json& runtime_config)> persist_agent_runtime_config;
    // Blocking: the model of one agent channel, stored where that channel's model is defined; gives
    // the keys written, for the reload.
    std::function<Result<AgentConfigPatch>(const std::string& agent_id, const std::string& channel_id,
                                           const std::string& model)>
        persist_agent_channel_model;
    // Brings the running agent and its channels in line with its record after `written` was saved.
    std::function<awaitable<Result<void>>(const std::string& agent_id, AgentConfigPatch written)> reload_agent_config;
    // The freeze step of a new conversation, made from the channel's settings at that moment.
    std::function<std::optional<SessionFreeze>(const ChannelSettingsSnapshot&)> session_freeze;

    static ChannelControlSeams unavailable();
};

} // namespace pm::im::bot
