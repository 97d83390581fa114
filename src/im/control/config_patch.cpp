/*
 * Applies a settings patch for one bot to config.json and reads the saved provider list back. An
 * id is looked up first among the entries of "imBotConfigs" and then among the channels of every
 * agent. The two kinds store the provider fields and the denied tools in different places, while
 * the remaining fields go straight onto the entry. persist_bot_config_patch runs the change under
 * the config lock; apply_bot_config_patch itself works purely on the JSON document it is given.
 */
#include "im/control/config_patch.hpp"

#include "core/config_io.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"

#include <filesystem>

namespace pm::im {
namespace {

namespace fs = std::filesystem;

// Three cases: no value leaves the key as it is, empty text removes it, and other text replaces
// it. So a name patched with "" disappears from the entry instead of being stored empty.
void apply_text(Json& entry, const char* key, const std::optional<std::string>& value) {
    if (!value) return;
    if (value->empty())
        entry.erase(key);
    else
        entry[key] = *value;
}

// Unlike text, an empty list is stored as [] and does not remove the key.
void apply_list(Json& entry, const char* key, const std::optional<std::vector<std::string>>& value) {
    if (value) entry[key] = *value;
}

// False is written out too; only a missing value leaves the stored flag alone.
void apply_flag(Json& entry, const char* key, const std::optional<bool>& value) {
    if (value) entry[key] = *value;
}

// Returns the first match as a pointer into `settings`, which is valid only while the array is not
// changed. Elements that are not objects or have no text id are passed over.
Json* find_by_id(Json& settings, const char* array_key, const std::string& id) {
    auto it = settings.find(array_key);
    if (it == settings.end() || !it->is_array()) return nullptr;
    for (auto& element : *it) {
        if (!element.is_object()) continue;
        auto found = element.find("id");
        if (found != element.end() && found->is_string() && found->get_ref<const std::string&>() == id) return &element;
    }
    return nullptr;
}

// Goes through the agents in file order and takes the first channel with this id, so ids are
// expected to be unique across agents.
Json* find_agent_channel(Json& settings, const std::string& id) {
    auto agents = settings.find("agents");
    if (agents == settings.end() || !agents->is_array()) return nullptr;
    for (auto& agent : *agents) {
        if (!agent.is_object()) continue;
        if (Json* channel = find_by_id(agent, "channels", id)) return channel;
    }
    return nullptr;
}

// The channel's "overrides" as an object, created when missing or null. A value of another kind
// holds the user's own settings: it is reported rather than replaced.
Result<Json*> channel_overrides(Json& channel, const std::string& id) {
    auto it = channel.find("overrides");
    if (it == channel.end() || it->is_null()) {
        channel["overrides"] = Json::object();
        return &channel["overrides"];
    }
    if (!it->is_object())
        return Unexpected("[im] Channel " + id + " has \"overrides\" of type " + std::string(json_type_name(*it)) +
                          " in config.json; expected an object");
    // Points into the channel itself, so writing through it changes the document directly.
    return &*it;
}

void apply_provider_fields(Json& target, const BotConfigPatch& patch) {
    apply_text(target, "model", patch.model);
    apply_text(target, "providerId", patch.provider_id);
    apply_text(target, "providerEnvJson", patch.provider_env_json);
    apply_text(target, "permissionMode", patch.permission_mode);
}

} // namespace

Result<void> apply_bot_config_patch(Json& settings, const std::string& id, const BotConfigPatch& patch) {
    if (!settings.is_object()) return Unexpected("[im] Bot " + id + " not found in config.json");
    // The bot list is searched first, so an id present in both places changes the bot entry and
    // leaves the channel alone.
    Json* entry = find_by_id(settings, "imBotConfigs", id);
    const bool legacy = entry != nullptr;
    if (!entry) entry = find_agent_channel(settings, id);
    if (!entry) return Unexpected("[im] Bot " + id + " not found in config.json");

    if (legacy) {
        apply_provider_fields(*entry, patch);
    } else {
        // Checked before anything changes, so a refused patch leaves the document as it was.
        auto overrides = PM_TRY(channel_overrides(*entry, id));
        // For an agent channel these four settings live under "overrides"; removing them from the
        // channel itself leaves a single place to read them from.
        for (const char* key : {"model", "providerId", "providerEnvJson", "permissionMode"}) entry->erase(key);
        apply_provider_fields(*overrides, patch);
    }

    Json& e = *entry;
    apply_text(e, "defaultWorkspacePath", patch.default_workspace_path);
    apply_text(e, "name", patch.name);
    apply_text(e, "botToken", patch.bot_token);
    apply_text(e, "feishuAppId", patch.feishu_app_id);
    apply_text(e, "feishuAppSecret", patch.feishu_app_secret);
    apply_text(e, "dingtalkClientId", patch.dingtalk_client_id);
    apply_text(e, "dingtalkClientSecret", patch.dingtalk_client_secret);
    apply_text(e, "dingtalkCardTemplateId", patch.dingtalk_card_template_id);
    apply_flag(e, "dingtalkUseAiCard", patch.dingtalk_use_ai_card);
    apply_flag(e, "telegramUseDraft", patch.telegram_use_draft);
    apply_list(e, "mcpEnabledServers", patch.mcp_enabled_servers);
    apply_text(e, "mcpServersJson", patch.mcp_servers_json);
    apply_list(e, "allowedUsers", patch.allowed_users);
    if (patch.heartbeat) {
        // The heartbeat arrives as JSON text. Empty text or "null" removes the setting, and text
        // that does not parse leaves the stored one unchanged.
        if (patch.heartbeat->empty() || *patch.heartbeat == "null") {
            e.erase("heartbeat");
        } else if (auto parsed = parse_json(*patch.heartbeat)) {
            e["heartbeat"] = std::move(*parsed);
        }
    }
    apply_flag(e, "enabled", patch.enabled);
    apply_flag(e, "setupCompleted", patch.setup_completed);
    if (patch.openclaw_plugin_config) {
        // Here the patch carries a JSON value and not text, so a JSON null is the sign for
        // removal.
        if (patch.openclaw_plugin_config->get().is_null())
            e.erase("openclawPluginConfig");
        else
            e["openclawPluginConfig"] = patch.openclaw_plugin_config->get();
    }
    // The list is replaced as a whole, not merged: a patch with one group leaves exactly that
    // group, and an empty one stores [].
    if (patch.group_permissions) {
        Json list = Json::array();
        for (const auto& group : *patch.group_permissions) list.push_back(group_permission_to_json(group));
        e["groupPermissions"] = std::move(list);
    }
    apply_text(e, "groupActivation", patch.group_activation);
    if (patch.tools_deny) {
        // A bot entry keeps the list as "groupToolsDeny", an agent channel as "toolsDeny" under
        // its overrides. The channel's older key is erased only once the new one is written.
        if (legacy) {
            e["groupToolsDeny"] = *patch.tools_deny;
        } else {
            // This cannot refuse the patch half-way: the same check passed above and nothing since
            // has replaced "overrides".
            auto overrides = PM_TRY(channel_overrides(e, id));
            (*overrides)["toolsDeny"] = *patch.tools_deny;
            e.erase("groupToolsDeny");
        }
    }
    return {};
}

Result<void> persist_bot_config_patch(const std::optional<fs::path>& data_dir, const std::string& id,
                                      const BotConfigPatch& patch) {
    if (!data_dir) return Unexpected(std::string("[im] Home dir not found"));
    const fs::path path = core::config_json_path(*data_dir);
    // The patch is applied inside the callback, to the document handed over under the lock, so it
    // does not work on a copy read earlier. An error from the patch comes back as the result.
    auto written = core::with_config_lock(path, true, [&](Json& settings) { return apply_bot_config_patch(settings, id, patch); });
    if (!written) return Unexpected(written.error());
    return {};
}

// No data directory, an unreadable file, a missing key and a value that is not text all give
// nullopt, so callers cannot tell them apart. The text is returned as stored, without being
// parsed.
std::optional<std::string> read_available_providers_from_disk(const std::optional<fs::path>& data_dir) {
    if (!data_dir) return std::nullopt;
    auto parsed = core::read_config_file(core::config_json_path(*data_dir));
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto it = parsed->find("availableProvidersJson");
    if (it == parsed->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

} // namespace pm::im
