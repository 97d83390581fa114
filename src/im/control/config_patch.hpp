// im/control/config_patch.hpp: the one way a running channel or a group decision changes a single
// bot's or agent channel's entry in config.json, and the reader of the provider list that the
// chat commands offer.
#pragma once
#include "im/model/types.hpp"
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"

#include <optional>
#include <string>
#include <vector>

namespace pm::im {

// Every field is optional; an absent one leaves its key alone. Texts: non-empty sets the key,
// empty removes it. Lists set the key to the array (empty included).
struct BotConfigPatch {
    std::optional<std::string> model;
    std::optional<std::string> provider_id;
    std::optional<std::string> provider_env_json;
    std::optional<std::string> permission_mode;
    std::optional<std::string> mcp_servers_json;
    std::optional<std::vector<std::string>> mcp_enabled_servers;
    std::optional<std::vector<std::string>> allowed_users;
    std::optional<std::string> default_workspace_path;
    // JSON text: empty or "null" removes "heartbeat"; text that does not parse changes nothing.
    std::optional<std::string> heartbeat;
    std::optional<std::string> name;
    std::optional<std::string> bot_token;
    std::optional<std::string> feishu_app_id;
    std::optional<std::string> feishu_app_secret;
    std::optional<std::string> dingtalk_client_id;
    std::optional<std::string> dingtalk_client_secret;
    std::optional<std::string> dingtalk_card_template_id;
    std::optional<bool> dingtalk_use_ai_card;
    std::optional<bool> telegram_use_draft;
    std::optional<bool> enabled;
    std::optional<bool> setup_completed;
    // JSON null removes the key.
    std::optional<JsonValue> openclaw_plugin_config;
    std::optional<std::vector<GroupPermission>> group_permissions;
    std::optional<std::string> group_activation;
    std::optional<std::vector<std::string>> tools_deny;
};

// Applies `patch` to the entry `id` of a settings document: the stand-alone bots of
// "imBotConfigs" first, then the channels of "agents". Errors: "[im] Bot <id> not found in
// config.json", or the channel's "overrides" being neither null nor an object (nothing changed).
Result<void> apply_bot_config_patch(Json& settings, const std::string& id, const BotConfigPatch& patch);

// The patch applied to ~/.pelloMarix/config.json under its lock, the previous file kept as
// config.json.bak; an unchanged document writes nothing. Blocking: run it on the blocking pool.
Result<void> persist_bot_config_patch(const std::string& id, const BotConfigPatch& patch);

// The text under "availableProvidersJson" of ~/.pelloMarix/config.json, read without the lock or
// fall-back files; nothing when anything is missing or unreadable. Blocking.
std::optional<std::string> read_available_providers_from_disk();

} // namespace pm::im
