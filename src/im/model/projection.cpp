#include "im/model/projection.hpp"

#include "pm/json.hpp"

#include <array>

namespace pm::im {
namespace {

constexpr std::array<std::string_view, 5> kManagedKeys{"source", "model", "permissionMode", "reasoningEffort",
                                                        "additionalArgs"};

std::string_view projection_trim(std::string_view s) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

const std::string* projection_source(const std::optional<JsonValue>& config) {
    if (!config || !config->get().is_object()) return nullptr;
    auto it = config->get().find("source");
    if (it == config->get().end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

struct ModeRow {
    std::string_view runtime;
    std::array<std::string_view, 6> accepted;
    std::string_view replacement;
    std::string_view fallback;
};
constexpr std::array<ModeRow, 4> kModeRows{{
    {"claude-code", {"auto", "plan", "manual", "dontAsk", "acceptEdits", "bypassPermissions"}, "manual", "bypassPermissions"},
    {"codex", {"suggest", "auto-edit", "full-auto", "no-restrictions", "", ""}, "full-auto", "no-restrictions"},
    {"gemini", {"default", "autoEdit", "yolo", "plan", "", ""}, "autoEdit", "yolo"},
    {"", {"auto", "plan", "custom", "fullAgency", "", ""}, "auto", "fullAgency"},
}};

const ModeRow& projection_modes(const std::optional<std::string>& runtime) {
    for (std::size_t i = 0; i + 1 < kModeRows.size(); ++i)
        if (runtime && *runtime == kModeRows[i].runtime) return kModeRows[i];
    return kModeRows.back();
}

template <class T>
std::optional<T> projection_first(const std::optional<T>& a, const std::optional<T>& b) {
    return a ? a : b;
}

} // namespace

std::string normalize_runtime_type(const std::optional<std::string>& runtime) {
    if (runtime && (*runtime == "claude-code" || *runtime == "codex" || *runtime == "gemini")) return *runtime;
    return "builtin";
}

std::pair<std::optional<std::string>, std::optional<JsonValue>> project_runtime_for_provider(
    const std::optional<std::string>& provider_id, const std::optional<std::string>& model,
    std::optional<std::string> runtime, std::optional<JsonValue> runtime_config) {
    auto normalized = normalize_runtime_type(runtime);
    const std::string* source = projection_source(runtime_config);
    bool managed_source = source && *source == "managed-provider";
    auto stripped = [&] {
        Json members = runtime_config && runtime_config->get().is_object() ? runtime_config->get() : Json::object();
        for (auto key : kManagedKeys) members.erase(std::string(key));
        return members;
    };
    if (provider_id && *provider_id == "codex-sub" &&
        (normalized == "builtin" || (normalized == "codex" && managed_source))) {
        Json members = stripped();
        members["source"] = "managed-provider";
        if (model && !model->empty()) members["model"] = *model;
        return {std::string("codex"), JsonValue(members)};
    }
    if (managed_source) {
        Json members = stripped();
        if (members.empty()) return {std::move(runtime), std::nullopt};
        return {std::move(runtime), JsonValue(members)};
    }
    return {std::move(runtime), std::move(runtime_config)};
}

std::string project_permission_for_provider(const std::optional<std::string>& provider_id, std::string mode) {
    if (!provider_id || *provider_id != "codex-sub") return mode;
    auto trimmed = projection_trim(mode);
    if (trimmed == "auto") return "auto-edit";
    if (trimmed == "plan") return "suggest";
    if (trimmed == "fullAgency") return "no-restrictions";
    if (trimmed == "suggest" || trimmed == "auto-edit" || trimmed == "no-restrictions") return std::string(trimmed);
    return "auto-edit";
}

std::string managed_permission_for_display(std::string_view mode) {
    auto trimmed = projection_trim(mode);
    if (trimmed == "plan" || trimmed == "suggest") return "plan";
    if (trimmed == "fullAgency" || trimmed == "no-restrictions") return "fullAgency";
    return "auto";
}

ImConfig to_im_config(const ChannelConfig& channel, const AgentConfig& agent) {
    static const ChannelOverrides kNoOverrides;
    const ChannelOverrides& o = channel.overrides ? *channel.overrides : kNoOverrides;
    auto provider_id = projection_first(projection_first(o.provider_id, channel.provider_id), agent.provider_id);
    auto model = projection_first(projection_first(o.model, channel.model), agent.model);
    auto runtime = projection_first(o.runtime, agent.runtime);
    auto runtime_config = projection_first(o.runtime_config, agent.runtime_config);
    auto [projected_runtime, projected_config] =
        project_runtime_for_provider(provider_id, model, std::move(runtime), std::move(runtime_config));

    ImConfig c;
    c.platform = channel.type;
    c.name = channel.type.kind == ImPlatform::Kind::OpenClaw ? agent.name : channel.name.value_or(agent.name);
    c.bot_token = channel.bot_token.value_or("");
    c.allowed_users = channel.allowed_users;
    const ModeRow& modes = projection_modes(projected_runtime);
    const std::string* source = projection_source(projected_config);
    if (source && *source == "managed-provider" && provider_id) {
        c.permission_mode =
            project_permission_for_provider(provider_id, o.permission_mode.value_or(std::string(modes.fallback)));
    } else if (!o.permission_mode) {
        c.permission_mode = modes.fallback;
    } else {
        auto trimmed = projection_trim(*o.permission_mode);
        bool accepted = false;
        for (auto m : modes.accepted) accepted = accepted || (!m.empty() && m == trimmed);
        c.permission_mode = accepted ? std::string(trimmed) : std::string(modes.replacement);
    }
    c.default_workspace_path = agent.workspace_path;
    c.enabled = channel.enabled && agent.enabled;
    c.feishu_app_id = channel.feishu_app_id;
    c.feishu_app_secret = channel.feishu_app_secret;
    c.dingtalk_client_id = channel.dingtalk_client_id;
    c.dingtalk_client_secret = channel.dingtalk_client_secret;
    c.dingtalk_use_ai_card = channel.dingtalk_use_ai_card;
    c.dingtalk_card_template_id = channel.dingtalk_card_template_id;
    c.telegram_use_draft = channel.telegram_use_draft;
    c.provider_id = provider_id;
    c.model = model;
    c.provider_env_json =
        projection_first(projection_first(o.provider_env_json, channel.provider_env_json), agent.provider_env_json);
    c.mcp_servers_json = agent.mcp_servers_json;
    c.runtime = std::move(projected_runtime);
    c.runtime_config = std::move(projected_config);
    c.heartbeat_config = agent.heartbeat;
    c.group_permissions = channel.group_permissions;
    c.group_activation = channel.group_activation;
    c.group_tools_deny = o.tools_deny.value_or(std::vector<std::string>{});
    c.openclaw_plugin_id = channel.openclaw_plugin_id;
    c.openclaw_npm_spec = channel.openclaw_npm_spec;
    c.openclaw_plugin_config = channel.openclaw_plugin_config;
    c.openclaw_enabled_tool_groups = channel.openclaw_enabled_tool_groups;
    return c;
}

ImRuntimeIdentity ImRuntimeIdentity::from_runtime_config(const std::optional<std::string>& runtime,
                                                         const std::optional<JsonValue>& runtime_config) {
    ImRuntimeIdentity id{normalize_runtime_type(runtime), std::nullopt};
    if (id.runtime_type == "builtin") return id;
    const std::string* source = projection_source(runtime_config);
    id.runtime_source = source && *source == "managed-provider" ? "managed-provider" : "system-cli";
    return id;
}

Json host_interaction_to_json(const HostInteractionCapability& capability) {
    return Json{{"askUserQuestion", capability.ask_user_question}};
}

} // namespace pm::im
