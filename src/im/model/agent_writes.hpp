// im/model/agent_writes.hpp: partial updates of one stored agent, and the two writes the bot
// runtime makes to config.json: a patch, and a model chosen from a chat stored at the level
// where the channel's model is defined. Both edit the parsed document key by key under the
// settings lock, so keys this program does not know stay as they were.
#pragma once
#include "im/model/types.hpp"
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pm::im {

// Every field optional. Three-state fields: outer none = absent, inner none = null (clear).
struct AgentConfigPatch {
    std::optional<std::string> name;
    std::optional<std::string> icon;
    std::optional<bool> enabled;
    std::optional<std::optional<std::string>> provider_id;
    std::optional<std::string> model;
    std::optional<std::optional<std::string>> provider_env_json;
    std::optional<std::string> permission_mode;
    std::optional<std::vector<std::string>> mcp_enabled_servers;
    std::optional<std::string> mcp_servers_json;
    std::optional<std::string> runtime;
    std::optional<std::optional<JsonValue>> runtime_config;
    std::optional<std::string> heartbeat_config_json;
    std::optional<std::string> memory_auto_update_config_json;
    std::optional<std::string> memory_evolution_config_json;
    std::optional<std::vector<ChannelConfig>> channels;
    std::optional<bool> setup_completed;
};
// `path` prefixes errors ("patch.providerId: expected string, found number").
Result<AgentConfigPatch> read_agent_config_patch(const Json& value, std::string_view path);

// Writes the patch's fields into the first agent whose id matches. Blocking.
Result<void> persist_agent_config_patch(const std::filesystem::path& data_dir, const std::string& agent_id,
                                        const AgentConfigPatch& patch);
// True when a channel-level model was set, false for the agent's own "model". No I/O.
Result<bool> update_agent_channel_model_value(Json& settings, const std::string& agent_id,
                                              const std::string& channel_id, const std::string& model);
// Returns a patch holding only "model" (agent level) or only "channels" (as read back). Blocking.
Result<AgentConfigPatch> persist_agent_channel_model(const std::filesystem::path& data_dir, const std::string& agent_id,
                                                     const std::string& channel_id, const std::string& model);

} // namespace pm::im
