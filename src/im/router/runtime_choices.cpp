/*
 * Turns a runtime's type string into what a channel can offer for it, edits string members of the
 * runtime configuration, and pushes a changed configuration to running sidecars. Model choices
 * come either from a sidecar's reply or from a fixed list, and both give the same struct. Types
 * are compared as exact, case-sensitive strings, so an unrecognised one gets each function's
 * default. The sync at the end is the one function here that suspends, locks or uses the network.
 */
#include "im/router/runtime_choices.hpp"

#include "core/logger.hpp"
#include "pm/json.hpp"
#include "pm/json_write.hpp"

namespace pm::im {

using core::LogLevel;
using core::unified_log;
using namespace std::chrono_literals;

AgentStatePtr create_agent_state() { return std::make_shared<AgentState>(); }
ImBotStatePtr create_im_bot_state() { return std::make_shared<ImBotState>(); }

std::string runtime_display_name(std::string_view runtime_type) {
    if (runtime_type == "claude-code") return "Claude Code CLI";
    if (runtime_type == "gemini") return "Gemini CLI";
    if (runtime_type == "codex") return "Codex";
    return "Pellomarix内置 SDK";
}

std::string runtime_models_target(std::string_view runtime_type, const std::optional<std::string>& source) {
    std::string target = "/api/runtime/models?type=" + std::string(runtime_type);
    if (runtime_type == "codex") target += "&source=" + source.value_or("system-cli");
    return target;
}

std::string runtime_models_url(std::uint16_t port, std::string_view runtime_type,
                               const std::optional<std::string>& source) {
    return "http://127.0.0.1:" + std::to_string(port) + runtime_models_target(runtime_type, source);
}

// Reads leniently: a wrong shape at the top gives an empty list, while a bad element is skipped
// without losing its neighbours. Order and duplicates stay as sent.
std::vector<RuntimeModelChoice> runtime_models_from_reply(const Json& reply) {
    std::vector<RuntimeModelChoice> out;
    if (!reply.is_object()) return out;
    const auto models = reply.find("models");
    if (models == reply.end() || !models->is_array()) return out;
    for (const auto& m : *models) {
        if (!m.is_object()) continue;
        const auto value = m.find("value");
        if (value == m.end() || !value->is_string()) continue;
        RuntimeModelChoice choice;
        choice.value = value->get<std::string>();
        const auto name = m.find("displayName");
        // A missing or non-string name falls back to the id, so {"value":"x"} is shown as x.
        choice.display_name = name != m.end() && name->is_string() ? name->get<std::string>() : choice.value;
        const auto is_default = m.find("isDefault");
        // The type test comes before the conversion, so "isDefault": "true" or 1 counts as false.
        choice.is_default = is_default != m.end() && is_default->is_boolean() && is_default->get<bool>();
        out.push_back(std::move(choice));
    }
    return out;
}

std::vector<RuntimeModelChoice> fallback_runtime_models(std::string_view runtime_type) {
    if (runtime_type != "claude-code") return {};
    return {{"", "默认", true}, {"sonnet", "Sonnet", false}, {"opus", "Opus", false}, {"haiku", "Haiku", false}};
}

// Ids are spelled per runtime: accepting edits is acceptEdits for claude-code, auto-edit for codex
// and autoEdit for gemini. An id chosen under one runtime therefore can't be carried over to
// another.
std::vector<RuntimePermissionChoice> runtime_permission_choices(std::string_view runtime_type) {
    if (runtime_type == "claude-code")
        return {
            {"manual", "Manual", "每次工具调用都需要确认"},
            {"auto", "Auto", "由 Claude Code 自动判断工具权限"},
            {"plan", "Plan", "规划模式，只读不执行"},
            {"acceptEdits", "Accept Edits", "自动接受文件编辑，其他需确认"},
            {"bypassPermissions", "Bypass Permissions", "跳过所有权限确认"},
            {"dontAsk", "Don't Ask", "不弹出权限确认，未授权操作直接拒绝"},
        };
    if (runtime_type == "codex")
        return {
            {"suggest", "Suggest", "仅信任的命令自动执行，其他需确认"},
            {"auto-edit", "Auto-Edit", "自动编辑文件，沙箱内执行命令"},
            {"full-auto", "Full Auto", "沙箱内自主执行，按需询问"},
            {"no-restrictions", "No Restrictions", "跳过所有审批和沙箱限制"},
        };
    if (runtime_type == "gemini")
        return {
            {"default", "Default", "每次工具调用都需要确认"},
            {"autoEdit", "Auto Edit", "自动接受文件编辑,其他需确认"},
            {"yolo", "YOLO", "跳过所有工具确认"},
            {"plan", "Plan", "规划模式,只读不执行"},
        };
    return {};
}

// An empty string reads as absent, which matches runtime_config_with_string removing the member
// for empty text.
std::optional<std::string> runtime_config_string(const std::optional<JsonValue>& config, std::string_view key) {
    if (!config || !config->get().is_object()) return std::nullopt;
    const auto& object = config->get();
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    auto text = it->get<std::string>();
    if (text.empty()) return std::nullopt;
    return text;
}

JsonValue runtime_config_with_string(std::optional<JsonValue> config, std::string_view key,
                                     const std::optional<std::string>& text) {
    // Edits a copy and keeps the other members: {"a":1,"model":"x"} with key model and no text
    // gives {"a":1}. Erasing a key that isn't there changes nothing.
    Json out = config && config->get().is_object() ? config->get() : Json::object();
    if (text && !text->empty()) out[std::string(key)] = *text;
    else out.erase(std::string(key));
    return JsonValue(out);
}

// The arguments are taken by value because the coroutine still needs them after its suspensions,
// when a caller's temporaries may be gone.
awaitable<void> sync_runtime_config_to_sidecars(std::string runtime_type, JsonValue config, SessionRouterHandle router) {
    net::LoopbackClient client;
    std::vector<std::uint16_t> ports;
    {
        // The guard ends with this block: each post below is given 10 s, so three silent ports
        // could otherwise block the router for about 30 seconds.
        auto guard = co_await router->mutex.lock();
        client = router->router.client();
        ports = router->router.active_sidecar_ports();
    }
    if (ports.empty()) co_return;
    const std::string body = dump_compact(Json{{"runtime", runtime_type}, {"runtimeConfig", config.get()}});
    // The ports are a snapshot. A sidecar that has stopped since then costs a warning, and one
    // that starts later isn't reached by this call.
    for (const auto port : ports) {
        const auto prefix = "[im] Failed to sync runtime config to port " + std::to_string(port) + ": ";
        auto reply = co_await client.post(port, "/api/runtime/config", "application/json", body, 10s);
        if (!reply) unified_log(LogLevel::Warn, prefix + reply.error());
        else if (reply->status < 200 || reply->status > 299)
            unified_log(LogLevel::Warn, prefix + "HTTP " + std::to_string(reply->status));
        else
            unified_log(LogLevel::Info,
                        "[im] Synced runtime config for " + runtime_type + " to port " + std::to_string(port));
    }
}

} // namespace pm::im
