#include "im/model/repairs.hpp"

#include "core/logger.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"

#include <array>
#include <set>

namespace pm::im {
namespace {

struct PresetRow {
    std::string_view id;
    PresetProviderMeta meta;
};

// One table of presets. The base URLs are the providers' public endpoints for clients that speak
// the Anthropic protocol (Gemini: its OpenAI-compatible endpoint).
const std::array<PresetRow, 12> kPresetRows{{
    {"anthropic-api", {"https://api.anthropic.com", "both", std::nullopt}},
    {"deepseek", {"https://api.deepseek.com/anthropic", "auth_token", std::nullopt}},
    {"moonshot", {"https://api.moonshot.cn/anthropic", "auth_token", std::nullopt}},
    {"zhipu", {"https://open.bigmodel.cn/api/anthropic", "auth_token", std::nullopt}},
    {"minimax", {"https://api.minimaxi.com/anthropic", "auth_token", std::nullopt}},
    {"google-gemini", {"https://generativelanguage.googleapis.com/v1beta/openai", "api_key", "openai"}},
    {"volcengine", {"https://ark.cn-beijing.volces.com/api/coding", "auth_token", std::nullopt}},
    {"volcengine-api", {"https://ark.cn-beijing.volces.com/api/v3", "auth_token", std::nullopt}},
    {"siliconflow", {"https://api.siliconflow.cn", "api_key", std::nullopt}},
    {"zenmux", {"https://zenmux.ai/api/anthropic", "auth_token", std::nullopt}},
    {"aliyun-bailian-coding", {"https://coding.dashscope.aliyuncs.com/apps/anthropic", "auth_token", std::nullopt}},
    {"openrouter", {"https://openrouter.ai/api", "auth_token_clear_api_key", std::nullopt}},
}};

bool repairs_coerce_key(Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return false;
    if (it->is_object() || it->is_array()) {
        *it = dump_compact(*it);
        return true;
    }
    if (it->is_boolean() || it->is_number()) {
        obj.erase(it);
        return true;
    }
    return false;
}

Json* repairs_agents(Json& settings) {
    if (!settings.is_object()) return nullptr;
    auto it = settings.find("agents");
    if (it == settings.end() || !it->is_array()) return nullptr;
    return &*it;
}

// Hands every agent object of the settings to `on_agent` and every channel's `overrides` object
// to `on_override`; whether any of them changed something.
template <class OnAgent, class OnOverride>
bool repairs_each_agent(Json& settings, OnAgent&& on_agent, OnOverride&& on_override) {
    Json* agents = repairs_agents(settings);
    if (!agents) return false;
    bool changed = false;
    for (auto& agent : *agents) {
        if (!agent.is_object()) continue;
        changed |= on_agent(agent);
        auto channels = agent.find("channels");
        if (channels == agent.end() || !channels->is_array()) continue;
        for (auto& channel : *channels) {
            if (!channel.is_object()) continue;
            auto overrides = channel.find("overrides");
            if (overrides != channel.end() && overrides->is_object()) changed |= on_override(*overrides);
        }
    }
    return changed;
}

const std::string* repairs_text(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

} // namespace

std::optional<PresetProviderMeta> preset_provider_meta(std::string_view provider_id) {
    for (const auto& row : kPresetRows)
        if (row.id == provider_id) return row.meta;
    return std::nullopt;
}

std::vector<std::pair<std::string_view, PresetProviderMeta>> preset_providers() {
    std::vector<std::pair<std::string_view, PresetProviderMeta>> out;
    for (const auto& row : kPresetRows) out.emplace_back(row.id, row.meta);
    return out;
}

ProviderKeyMap provider_key_map_from_value(const Json& settings) {
    ProviderKeyMap out;
    if (!settings.is_object()) return out;
    auto it = settings.find("providerApiKeys");
    if (it == settings.end() || !it->is_object()) return out;
    for (const auto& [id, key] : it->items()) {
        if (!key.is_string()) return {};
        out.emplace(id, key.get<std::string>());
    }
    return out;
}

std::optional<std::string> provider_env_json_for_provider(std::string_view provider_id, const ProviderKeyMap& keys) {
    if (provider_id.empty() || provider_id.find("sub") != std::string_view::npos) return std::nullopt;
    auto key = keys.find(provider_id);
    if (key == keys.end() || key->second.empty()) return std::nullopt;
    auto preset = preset_provider_meta(provider_id);
    if (!preset) return std::nullopt;
    Json env = Json::object();
    env["apiKey"] = key->second;
    if (preset->api_protocol) env["apiProtocol"] = std::string(*preset->api_protocol);
    env["authType"] = std::string(preset->auth_type);
    env["baseUrl"] = std::string(preset->base_url);
    return dump_compact(env);
}

bool normalize_stringified_json_value(Json& settings) {
    return repairs_each_agent(
        settings,
        [](Json& agent) {
            bool changed = repairs_coerce_key(agent, "providerEnvJson");
            changed |= repairs_coerce_key(agent, "mcpServersJson");
            return changed;
        },
        [](Json& overrides) { return repairs_coerce_key(overrides, "providerEnvJson"); });
}

bool migrate_provider_env_json_field(Json& object, const ProviderKeyMap& keys, bool log, std::string_view scope) {
    if (!object.is_object()) return false;
    if (const auto* env = repairs_text(object, "providerEnvJson"); env && !env->empty()) return false;
    const auto* provider = repairs_text(object, "providerId");
    if (!provider) return false;
    auto derived = provider_env_json_for_provider(*provider, keys);
    if (!derived) return false;
    std::string provider_id = *provider;
    object["providerEnvJson"] = std::move(*derived);
    if (log)
        core::unified_log(core::LogLevel::Info,
                          "[agent] Migrated " + std::string(scope) + " providerEnvJson for provider '" + provider_id + "'");
    return true;
}

bool migrate_agent_provider_env_value(Json& settings, const ProviderKeyMap& keys, bool log) {
    return repairs_each_agent(
        settings, [&](Json& agent) { return migrate_provider_env_json_field(agent, keys, log, "agent-level"); },
        [&](Json& overrides) { return migrate_provider_env_json_field(overrides, keys, log, "channel override"); });
}

bool promote_agent_mcp_json_to_global_value(Json& settings) {
    Json* agents = repairs_agents(settings);
    if (!agents) return false;
    std::set<std::string> global_ids;
    std::set<std::string> enabled_ids;
    if (auto servers = settings.find("mcpServers"); servers != settings.end() && servers->is_array())
        for (const auto& server : *servers)
            if (server.is_object())
                if (const auto* id = repairs_text(server, "id")) global_ids.insert(*id);
    if (auto enabled = settings.find("mcpEnabledServers"); enabled != settings.end() && enabled->is_array())
        for (const auto& id : *enabled)
            if (id.is_string()) enabled_ids.insert(id.get<std::string>());

    std::vector<Json> promoted;
    std::vector<std::string> newly_enabled;
    for (const auto& agent : *agents) {
        if (!agent.is_object()) continue;
        std::set<std::string> agent_enabled;
        if (auto list = agent.find("mcpEnabledServers"); list != agent.end() && list->is_array())
            for (const auto& id : *list)
                if (id.is_string()) agent_enabled.insert(id.get<std::string>());
        if (agent_enabled.empty()) continue;
        const auto* text = repairs_text(agent, "mcpServersJson");
        if (!text) continue;
        auto defined = parse_json(*text);
        if (!defined || !defined->is_array()) continue;
        for (const auto& server : *defined) {
            if (!server.is_object()) continue;
            const auto* id = repairs_text(server, "id");
            const auto* type = repairs_text(server, "type");
            const auto* url = repairs_text(server, "url");
            if (!id || !type || !repairs_text(server, "name") || !url || url->empty()) continue;
            if (*type != "sse" && *type != "http") continue;
            if (!agent_enabled.count(*id) || global_ids.count(*id)) continue;
            if (auto builtin = server.find("isBuiltin"); builtin != server.end() && *builtin == true) continue;
            Json copy = server;
            copy["isBuiltin"] = false;
            promoted.push_back(std::move(copy));
            global_ids.insert(*id);
            if (enabled_ids.insert(*id).second) newly_enabled.push_back(*id);
        }
    }
    if (promoted.empty() || !settings.is_object()) return false;
    Json& servers = settings["mcpServers"];
    if (!servers.is_array()) servers = Json::array();
    for (auto& server : promoted) servers.push_back(std::move(server));
    Json& enabled = settings["mcpEnabledServers"];
    if (!enabled.is_array()) enabled = Json::array();
    for (auto& id : newly_enabled) enabled.push_back(std::move(id));
    return true;
}

std::vector<std::string> migrate_openclaw_lark_streaming_value(Json& settings) {
    std::vector<std::string> labels;
    auto visit = [&](Json& element) {
        if (!element.is_object()) return;
        const auto* plugin = repairs_text(element, "openclawPluginId");
        if (!plugin || *plugin != "openclaw-lark") return;
        auto config = element.find("openclawPluginConfig");
        if (config == element.end() || !config->is_object()) return;
        auto streaming = config->find("streaming");
        if (streaming == config->end() || !streaming->is_string()) return;
        const auto& word = streaming->get_ref<const std::string&>();
        if (word != "true" && word != "false") return;
        *streaming = word == "true";
        const auto* id = repairs_text(element, "id");
        labels.push_back(id ? *id : "<missing>");
    };
    if (Json* agents = repairs_agents(settings)) {
        for (auto& agent : *agents) {
            if (!agent.is_object()) continue;
            auto channels = agent.find("channels");
            if (channels == agent.end() || !channels->is_array()) continue;
            for (auto& channel : *channels) visit(channel);
        }
    }
    if (settings.is_object())
        if (auto bots = settings.find("imBotConfigs"); bots != settings.end() && bots->is_array())
            for (auto& bot : *bots) visit(bot);
    return labels;
}

} // namespace pm::im
