// im/bot/groups.hpp: who a channel lets in. Groups ask to be admitted when the bot joins them
// (recorded as pending for the desktop user to approve) and lose their entry when it leaves;
// people bind themselves by sending the channel's bind code and join its allowed users.
#pragma once
#include "im/bot/commands.hpp"
#include "im/bot/main_loop.hpp"

#include <string>
#include <string_view>

namespace pm::im::bot {

awaitable<void> handle_bot_added(BotContext& ctx, LoopServices& services, GroupEvent event);
awaitable<void> handle_bot_removed(BotContext& ctx, LoopServices& services, GroupEvent event);
// `text` is the trimmed message text, a binding request ("/start BIND_..." or "BIND_...").
awaitable<void> handle_binding(const CommandScope& scope, const std::string& text);

// The code a binding text offers: what follows "/start ", else the whole text.
std::string offered_bind_code(std::string_view text);

} // namespace pm::im::bot
