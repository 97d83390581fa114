#include "im/bot/immediate.hpp"

#include "core/logger.hpp"
#include "pm/json.hpp"

namespace pm::im::bot {
namespace {

using core::LogLevel;
using core::unified_log;

} // namespace

bool is_request_scoped(const ImMessage& message) { return !message.request_id.empty() && message.delivery_protocol; }

awaitable<Result<void>> send_immediate_reply(const AnyAdapter& adapter, const ImMessage& message, std::string text) {
    if (is_request_scoped(message)) {
        Json payloads = Json::array({Json{{"text", std::move(text)}}});
        co_return co_await adapter.complete_reply_dispatch(message.request_id, std::move(payloads));
    }
    co_return co_await adapter.send_message(message.chat_id, std::move(text));
}

awaitable<Result<void>> abort_immediate_reply(const AnyAdapter& adapter, const ImMessage& message, std::string reason,
                                              std::string text) {
    if (is_request_scoped(message)) {
        Json terminal{{"text", std::move(text)}, {"isError", true}};
        co_return co_await adapter.abort_reply_dispatch(message.request_id, std::move(reason), std::move(terminal));
    }
    co_return co_await adapter.send_message(message.chat_id, std::move(text));
}

awaitable<void> complete_immediate_without_reply(const AnyAdapter& adapter, const ImMessage& message) {
    if (!is_request_scoped(message)) co_return;
    auto done = co_await adapter.complete_reply_dispatch(message.request_id, Json::array());
    if (!done)
        unified_log(LogLevel::Error, "[im] Could not settle no-reply OpenClaw admission requestId=" + message.request_id +
                                         ": " + done.error());
}

awaitable<void> run_plugin_command(AnyAdapter adapter, ImMessage message, PluginCommandMatch command) {
    auto* bridge = dynamic_cast<ConfigurableBridgeAdapter*>(adapter.bridge());
    if (!bridge) co_return;
    auto outcome = co_await bridge->execute_command(std::move(command), message.sender_id, message.chat_id);
    std::string text = outcome ? std::move(*outcome) : "❌ 命令执行失败: " + outcome.error();
    (void)co_await send_immediate_reply(adapter, message, std::move(text));
}

void spawn_plugin_command(AnyAdapter adapter, ImMessage message, PluginCommandMatch command) {
    runtime::spawn(run_plugin_command(std::move(adapter), std::move(message), std::move(command)), "im-plugin-command");
}

} // namespace pm::im::bot
