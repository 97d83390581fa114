// im/bot/commands.hpp: the chat commands the processing loop answers itself (/help, /start, /new,
// /status, /mode), the texts they answer with, and the reply helper every command shares.
#pragma once
#include "im/bot/bridge_start.hpp"
#include "im/bot/main_loop.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::im::bot {

// One command message being handled by the loop.
struct CommandScope {
    BotContext& ctx;
    LoopServices& services;
    const ImMessage& message;
    const std::string& session_key;
};

// Sends `text` as the immediate reply to the command message; a failed send is logged with the
// answer's label ("[im-cmd] send_message (<label>) failed: ...") and otherwise ignored.
awaitable<void> reply(const CommandScope& scope, std::string text, std::string_view label);

awaitable<void> command_help(const CommandScope& scope);
awaitable<void> command_start(const CommandScope& scope);
awaitable<void> command_new(const CommandScope& scope);
awaitable<void> command_status(const CommandScope& scope);
// `argument` trimmed and lower-cased.
awaitable<void> command_mode(const CommandScope& scope, std::string argument);

// The /help text; the plugin's commands, when it declared any, get a section of their own.
std::string help_text(const std::vector<PluginCommand>& plugin_commands);
extern const std::string_view kStartText;

// The texts of the built-in runtime's modes: the display line and the line of the switch answer;
// nothing for an unknown mode.
std::optional<std::string_view> builtin_mode_display_line(std::string_view mode);
std::optional<std::string_view> builtin_mode_switch_line(std::string_view mode);
// "plan", "auto", "fullAgency" for an argument of /mode ("full" and "fullagency" both the last).
std::optional<std::string> builtin_mode_for_argument(std::string_view argument);
// The runtime takes its own permission modes: gemini, claude-code, and codex unless managed.
bool runtime_owns_permission_modes(std::string_view runtime, const std::optional<JsonValue>& runtime_config);
bool is_managed_runtime(std::string_view runtime, const std::optional<JsonValue>& runtime_config);

} // namespace pm::im::bot
