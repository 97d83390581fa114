#include "im/bot/groups.hpp"

#include "core/logger.hpp"
#include "im/bot/immediate.hpp"
#include "pm/json.hpp"

#include <algorithm>

namespace pm::im::bot {

using core::LogLevel;
using core::unified_log;

namespace {

constexpr std::string_view kBindInvalid = "❌ 绑定码无效或已过期，请在Pellomarix设置中重新获取二维码。";

void persist_group_permissions(BotContext& ctx, LoopServices& services, std::vector<GroupPermission> permissions,
                               std::string failure_prefix) {
    BotConfigPatch patch;
    patch.group_permissions = std::move(permissions);
    services.persist_bot_config(ctx.bot_id, std::move(patch), std::move(failure_prefix));
}

} // namespace

awaitable<void> handle_bot_added(BotContext& ctx, LoopServices& services, GroupEvent event) {
    unified_log(LogLevel::Info, "[im] Group event: BotAdded to " + event.group_name + " (" + event.chat_id + ")");
    GroupPermission candidate;
    candidate.group_id = event.chat_id;
    candidate.group_name = event.group_name;
    candidate.platform = event.platform;
    candidate.status = GroupPermissionStatus::Pending;
    candidate.discovered_at = im_record_time_text(runtime::wall_now());
    candidate.added_by = event.added_by;
    {
        auto& cell = *ctx.settings.group_permissions;
        auto guard = co_await cell.lock().write();
        auto& list = cell.value();
        auto by_id = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.group_id == event.chat_id; });
        if (by_id != list.end()) {
            unified_log(LogLevel::Info, "[im] Group " + event.chat_id + " already known, skipping BotAdded");
            co_return;
        }
        auto by_name = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.group_name == event.chat_id; });
        if (by_name != list.end()) {
            unified_log(LogLevel::Info, "[im] Group " + event.group_name + " migrating group_id: " + by_name->group_id +
                                            " -> " + event.chat_id);
            by_name->group_id = event.chat_id;
            co_return;
        }
        list.push_back(std::move(candidate));
    }
    auto recorded = co_await ctx.settings.group_permissions->get();
    persist_group_permissions(ctx, services, std::move(recorded), "[im] Failed to persist group permission: ");
    const auto state = co_await ctx.health->get_state();
    const std::string bot_name = state.bot_username.value_or("AI 助手");
    auto sent = co_await ctx.adapter->send_message(event.chat_id, "👋 你好！我是 " + bot_name +
                                                                       "。\n群聊授权申请已发送至管理员，授权后即可使用。\n已绑定的用户可直接 @我 提问。");
    if (!sent) unified_log(LogLevel::Warn, "[im-cmd] send_message (group auth prompt) failed: " + sent.error());
    emit_event(ctx.app, "im:group-permission-changed",
               Json{{"botId", ctx.bot_id}, {"event", "added"}, {"groupName", event.group_name}});
    emit_event(ctx.app, "im:bot-config-changed", Json{{"botId", ctx.bot_id}});
}

awaitable<void> handle_bot_removed(BotContext& ctx, LoopServices& services, GroupEvent event) {
    unified_log(LogLevel::Info, "[im] Group event: BotRemoved from " + event.chat_id);
    {
        auto& cell = *ctx.settings.group_permissions;
        auto guard = co_await cell.lock().write();
        std::erase_if(cell.value(), [&](const auto& p) { return p.group_id == event.chat_id; });
    }
    {
        const std::string key = im_session_key(ctx.agent_id, ctx.platform, ImSourceType::Group, event.chat_id);
        auto guard = co_await ctx.group_history->mutex.lock();
        ctx.group_history->history.clear(key);
    }
    auto remaining = co_await ctx.settings.group_permissions->get();
    persist_group_permissions(ctx, services, std::move(remaining), "[im] Failed to persist group removal: ");
    emit_event(ctx.app, "im:group-permission-changed", Json{{"botId", ctx.bot_id}, {"event", "removed"}});
    emit_event(ctx.app, "im:bot-config-changed", Json{{"botId", ctx.bot_id}});
}

std::string offered_bind_code(std::string_view text) {
    if (text.starts_with("/start BIND_")) return std::string(text.substr(7));
    return std::string(text);
}

awaitable<void> handle_binding(const CommandScope& scope, const std::string& text) {
    auto& ctx = scope.ctx;
    const auto& message = scope.message;
    {
        auto allowed = co_await ctx.settings.allowed_users->get();
        if (std::find(allowed.begin(), allowed.end(), message.sender_id) != allowed.end()) {
            unified_log(LogLevel::Debug, "[im] Ignoring stale BIND message from already-bound user " + message.sender_id);
            co_await complete_immediate_without_reply(*ctx.adapter, message);
            co_return;
        }
    }
    if (offered_bind_code(text) != ctx.bind_code) {
        auto sent = co_await send_immediate_reply(*ctx.adapter, message, std::string(kBindInvalid));
        if (!sent) unified_log(LogLevel::Warn, "[im-cmd] send_message (bind invalid) failed: " + sent.error());
        co_return;
    }
    const std::string user_id = message.sender_id;
    const std::string display_name = message.sender_name.value_or(message.sender_id);
    {
        auto& cell = *ctx.settings.allowed_users;
        auto guard = co_await cell.lock().write();
        auto& list = cell.value();
        if (std::find(list.begin(), list.end(), user_id) == list.end()) {
            list.push_back(user_id);
            unified_log(LogLevel::Info, "[im] User bound via QR: " + display_name + " (" + user_id + ")");
        }
    }
    BotConfigPatch patch;
    patch.allowed_users = co_await ctx.settings.allowed_users->get();
    scope.services.persist_bot_config(ctx.bot_id, std::move(patch), "[im] Failed to persist bound user: ");
    auto sent = co_await send_immediate_reply(*ctx.adapter, message,
                                              "✅ 绑定成功！你好 " + display_name + "，现在可以直接和我聊天了。");
    if (!sent) unified_log(LogLevel::Warn, "[im-cmd] send_message (bind success) failed: " + sent.error());
    emit_event(ctx.app, "im:user-bound",
               Json{{"botId", ctx.bot_id},
                    {"userId", user_id},
                    {"username", message.sender_name ? Json(*message.sender_name) : Json(nullptr)}});
    emit_event(ctx.app, "im:bot-config-changed", Json{{"botId", ctx.bot_id}});
}

} // namespace pm::im::bot
