// im/model/bot_config_patch.hpp: a change to one bot's or agent channel's entry in config.json, as
// the chat commands, group decisions and the front end's channel commands ask for it.
#pragma once
#include "im/model/types.hpp"
#include "pm/json_fwd.hpp"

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

} // namespace pm::im
