// im/bot/immediate.hpp: replies a channel gives outside an agent turn (command answers, notices,
// refusals), which on a plugin channel must settle the bridge's open reply dispatch exactly once,
// and the task that runs a plugin's own slash command on its bridge.
#pragma once
#include "im/adapter/adapter.hpp"
#include "im/bot/bridge_start.hpp"
#include "im/model/messages.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace pm::im::bot {

using runtime::awaitable;


// The reply goes back through the bridge's reply dispatch: a request id and the delivery flag.
bool is_request_scoped(const ImMessage& message);

// One reply: the dispatch completed with this one text, or a plain message to the chat.
awaitable<Result<void>> send_immediate_reply(const AnyAdapter& adapter, const ImMessage& message, std::string text);
// A refusal: the dispatch aborted with `reason` and the text as its error payload, or a plain
// message to the chat (the reason unused).
awaitable<Result<void>> abort_immediate_reply(const AnyAdapter& adapter, const ImMessage& message, std::string reason,
                                              std::string text);
// A message consumed without an answer: the dispatch completed empty; nothing elsewhere.
// Failures are logged, never returned.
awaitable<void> complete_immediate_without_reply(const AnyAdapter& adapter, const ImMessage& message);

// The plugin-command task: runs the command named by the message and answers with its result or
// "❌ 命令执行失败: <error>". Nothing on a channel that is not a plugin bridge.
awaitable<void> run_plugin_command(AnyAdapter adapter, ImMessage message, PluginCommandMatch command);
// Spawned detached; the task keeps its own copies.
void spawn_plugin_command(AnyAdapter adapter, ImMessage message, PluginCommandMatch command);

} // namespace pm::im::bot
