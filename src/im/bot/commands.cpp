#include "im/bot/commands.hpp"

#include "core/logger.hpp"
#include "im/adapter/message_text.hpp"
#include "im/bot/immediate.hpp"
#include "im/model/projection.hpp"
#include "im/router/runtime_choices.hpp"
#include "pm/json.hpp"
#include "pm/strings.hpp"

namespace pm::im::bot {

using core::LogLevel;
using core::unified_log;

const std::string_view kStartText =
    "👋 你好！我是 Pellomarix Bot。\n\n可用命令：\n/help — 查看所有命令\n/new — 开始新对话\n/model — 查看或切换 AI 模型\n"
    "/provider — 查看或切换 AI 供应商\n/mode — 切换权限模式\n/status — 查看状态\n\n直接发消息即可开始对话。";

namespace {

constexpr std::string_view kHelpCommands =
    "📖 可用命令\n\n/new — 开始新对话（清空当前上下文）\n/model — 查看当前供应商的可用模型\n/model <序号或模型ID> — 切换模型\n"
    "/provider — 查看可用 AI 供应商\n/provider <序号或ID> — 切换供应商\n/mode — 查看当前权限模式\n"
    "/mode <模式> — 切换模式（plan / auto / full）\n/status — 查看会话状态\n/help — 显示本帮助";
constexpr std::string_view kHelpFooter =
    "\n\n💬 直接发送文字即可与 AI 对话。\n🔒 工具审批：收到权限请求时，回复「允许」「始终允许」或「拒绝」。";

struct BuiltinMode {
    std::string_view mode;
    std::string_view display_line;
    std::string_view switch_line;
};
constexpr BuiltinMode kBuiltinModes[] = {
    {"plan", "🛡 计划模式 (plan) — AI 执行操作前需要审批", "🛡 计划模式 — AI 执行操作前需要审批"},
    {"auto", "⚡ 自动模式 (auto) — 安全操作自动执行，敏感操作需审批", "⚡ 自动模式 — 安全操作自动执行"},
    {"fullAgency", "🚀 全自主模式 (fullAgency) — 所有操作自动执行", "🚀 全自主模式 — 所有操作自动执行"},
};

const BuiltinMode* find_builtin_mode(std::string_view mode) {
    for (const auto& m : kBuiltinModes)
        if (m.mode == mode) return &m;
    return nullptr;
}

std::string first8(std::string_view text) { return std::string(text.substr(0, 8)); }

awaitable<void> command_mode_runtime(const CommandScope& scope, const std::string& runtime,
                                     const std::optional<JsonValue>& runtime_config, const std::string& argument) {
    auto& ctx = scope.ctx;
    const auto choices = runtime_permission_choices(runtime);
    const std::string name = runtime_display_name(runtime);
    if (argument.empty()) {
        std::string text = "🔐 当前 Runtime：" + name + "\n当前权限模式: " + co_await ctx.settings.permission_mode->get() +
                           "\n\n可选模式：\n";
        for (const auto& c : choices) text += "• " + c.id + " — " + c.label + "（" + c.description + "）\n";
        text += "\n用法: /mode <模式>";
        co_await reply(scope, std::move(text), "/mode runtime display");
        co_return;
    }
    const RuntimePermissionChoice* chosen = nullptr;
    for (const auto& c : choices)
        if (lower_ascii(c.id) == argument) {
            chosen = &c;
            break;
        }
    if (!chosen) {
        std::vector<std::string> ids;
        for (const auto& c : choices) ids.push_back(c.id);
        co_await reply(scope, "❌ 无效模式，可选: " + join(ids, " / "), "/mode runtime invalid");
        co_return;
    }
    co_await ctx.settings.permission_mode->set(chosen->id);
    // The sidecars get a copy; the channel's own runtime configuration keeps its value.
    auto pushed = runtime_config_with_string(runtime_config, "permissionMode", chosen->id);
    co_await sync_runtime_config_to_sidecars(runtime, std::move(pushed), ctx.router);
    const std::string value = chosen->id;
    BotConfigPatch patch;
    patch.permission_mode = value;
    scope.services.persist_bot_config(ctx.bot_id, std::move(patch), "[im] /mode runtime persist failed: ");
    emit_event(ctx.app, "im:bot-config-changed", Json{{"botId", ctx.bot_id}});
    unified_log(LogLevel::Info, "[im] /mode: set " + runtime + " runtime permission to " + value);
    co_await reply(scope, "✅ " + name + " 权限模式已切换为: " + value + "\n\n" + chosen->description, "/mode runtime switch");
}

awaitable<void> command_mode_builtin(const CommandScope& scope, bool managed, const std::string& argument) {
    auto& ctx = scope.ctx;
    if (argument.empty()) {
        std::string current = co_await ctx.settings.permission_mode->get();
        if (managed) current = managed_permission_for_display(current);
        auto line = builtin_mode_display_line(current);
        co_await reply(scope,
                       "🔐 当前权限模式\n\n" + std::string(line.value_or("❓ 未知模式")) +
                           "\n\n可选模式：\n• plan — 计划模式（最安全）\n• auto — 自动模式（推荐）\n• full — 全自主模式\n\n用法: "
                           "/mode <模式>",
                       "/mode display");
        co_return;
    }
    auto mode = builtin_mode_for_argument(argument);
    if (!mode) {
        co_await reply(scope, "❌ 无效模式，可选: plan / auto / full", "/mode invalid");
        co_return;
    }
    const std::string stored = managed ? project_permission_for_provider(std::string("codex-sub"), *mode) : *mode;
    co_await ctx.settings.permission_mode->set(stored);
    unified_log(LogLevel::Info, "[im] /mode: switched to " + *mode + " (session=" + scope.session_key + ")");
    co_await reply(scope, "✅ 权限模式已切换\n\n" + std::string(*builtin_mode_switch_line(*mode)), "/mode switch");
    BotConfigPatch patch;
    patch.permission_mode = stored;
    scope.services.persist_bot_config(ctx.bot_id, std::move(patch), "[im] /mode persist failed: ");
    emit_event(ctx.app, "im:bot-config-changed", Json{{"botId", ctx.bot_id}});
}

} // namespace

awaitable<void> reply(const CommandScope& scope, std::string text, std::string_view label) {
    auto sent = co_await send_immediate_reply(*scope.ctx.adapter, scope.message, std::move(text));
    if (!sent) unified_log(LogLevel::Warn, "[im-cmd] send_message (" + std::string(label) + ") failed: " + sent.error());
}

std::string help_text(const std::vector<PluginCommand>& plugin_commands) {
    std::string text(kHelpCommands);
    if (!plugin_commands.empty()) {
        text += "\n\n📦 插件命令\n";
        for (const auto& c : plugin_commands)
            text += "/" + c.name + " — " + translate_plugin_command_desc(c.name, c.description) + "\n";
    }
    text += kHelpFooter;
    return text;
}

awaitable<void> command_help(const CommandScope& scope) {
    std::vector<PluginCommand> plugin_commands;
    if (const auto* bridge = dynamic_cast<const ConfigurableBridgeAdapter*>(scope.ctx.adapter->bridge()))
        plugin_commands = bridge->plugin_commands();
    co_await reply(scope, help_text(plugin_commands), "/help");
}

awaitable<void> command_start(const CommandScope& scope) { co_await reply(scope, std::string(kStartText), "/start"); }

awaitable<void> command_new(const CommandScope& scope) {
    auto& ctx = scope.ctx;
    const auto& message = scope.message;
    co_await ctx.adapter->ack_processing(message.chat_id, message.message_id);
    {
        auto guard = co_await ctx.group_history->mutex.lock();
        ctx.group_history->history.clear(scope.session_key);
    }
    ChannelSettingsSnapshot snapshot;
    snapshot.provider_id = ctx.configured_provider_id;
    snapshot.provider_env = co_await ctx.settings.provider_env->get();
    snapshot.model = co_await ctx.settings.model->get();
    snapshot.permission_mode = co_await ctx.settings.permission_mode->get();
    snapshot.mcp_servers_json = co_await ctx.settings.mcp_servers_json->get();
    snapshot.runtime = co_await ctx.settings.runtime->get();
    snapshot.runtime_config = co_await ctx.settings.runtime_config->get();
    auto freeze = scope.services.control.session_freeze ? scope.services.control.session_freeze(snapshot) : std::nullopt;
    Result<std::string> reset;
    {
        auto guard = co_await ctx.router->mutex.lock();
        reset = co_await reset_session(ctx.router->router, scope.session_key, ctx.sidecars, std::move(freeze));
    }
    co_await ctx.adapter->ack_clear(message.chat_id, message.message_id);
    if (!reset) {
        co_await reply(scope, "❌ 创建失败: " + reset.error(), "/new error");
        co_return;
    }
    auto persisted = co_await persist_router_active_sessions_checked(*ctx.health, *ctx.router, "command-new-reset");
    if (persisted)
        co_await reply(scope, "✅ 已创建新对话 (" + first8(*reset) + ")", "/new success");
    else
        co_await reply(scope, "⚠️ 已创建新对话 (" + first8(*reset) + "), 但状态保存失败: " + persisted.error(), "/new success");
}

awaitable<void> command_status(const CommandScope& scope) {
    auto& ctx = scope.ctx;
    const auto& message = scope.message;
    co_await ctx.adapter->ack_processing(message.chat_id, message.message_id);
    // The router stays locked until the answer is out.
    auto guard = co_await ctx.router->mutex.lock();
    std::string text;
    for (const auto& session : ctx.router->router.active_sessions()) {
        if (session.session_key != scope.session_key) continue;
        text = "📊 Session 状态\n\n工作区: " + session.workspace_path + "\n消息数: " + std::to_string(session.message_count) +
               "\n会话: " + scope.session_key;
        break;
    }
    if (text.empty()) text = "📊 Session 状态\n\n当前无活跃 Session\n会话键: " + scope.session_key;
    co_await ctx.adapter->ack_clear(message.chat_id, message.message_id);
    co_await reply(scope, std::move(text), "/status");
}

awaitable<void> command_mode(const CommandScope& scope, std::string argument) {
    const std::string runtime = co_await scope.ctx.settings.runtime->get();
    const auto runtime_config = co_await scope.ctx.settings.runtime_config->get();
    if (runtime_owns_permission_modes(runtime, runtime_config))
        co_await command_mode_runtime(scope, runtime, runtime_config, argument);
    else
        co_await command_mode_builtin(scope, is_managed_runtime(runtime, runtime_config), argument);
}

std::optional<std::string_view> builtin_mode_display_line(std::string_view mode) {
    if (const auto* m = find_builtin_mode(mode)) return m->display_line;
    return std::nullopt;
}

std::optional<std::string_view> builtin_mode_switch_line(std::string_view mode) {
    if (const auto* m = find_builtin_mode(mode)) return m->switch_line;
    return std::nullopt;
}

std::optional<std::string> builtin_mode_for_argument(std::string_view argument) {
    if (argument == "plan") return "plan";
    if (argument == "auto") return "auto";
    if (argument == "full" || argument == "fullagency") return "fullAgency";
    return std::nullopt;
}

bool is_managed_runtime(std::string_view runtime, const std::optional<JsonValue>& runtime_config) {
    return runtime == "codex" && runtime_config_string(runtime_config, "source") == "managed-provider";
}

bool runtime_owns_permission_modes(std::string_view runtime, const std::optional<JsonValue>& runtime_config) {
    if (runtime == "gemini" || runtime == "claude-code") return true;
    return runtime == "codex" && !is_managed_runtime(runtime, runtime_config);
}

} // namespace pm::im::bot
