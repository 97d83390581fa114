#include "im/bot/immediate.hpp"

#include "core/logger.hpp"
#include "net/http_types.hpp"
#include "pm/json.hpp"

#include <chrono>

namespace pm::im::bot {
namespace {

using core::LogLevel;
using core::unified_log;

// The bridge adapter's client allows a whole request this long.
constexpr std::chrono::seconds kBridgeRequestTimeout{30};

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

Result<std::string> read_execute_command_reply(int status, std::string_view reason, std::string_view body) {
    if (status < 200 || status > 299) {
        const std::string shown = reason.empty() ? net::status_with_reason(status)
                                                 : std::to_string(status) + " " + std::string(reason);
        return Unexpected("Bridge execute-command returned " + shown + ": " + std::string(body));
    }
    const Json parsed = Json::parse(body, nullptr, false);
    const Json reply = parsed.is_discarded() ? Json() : parsed;
    if (!reply.is_object() || reply.value("ok", Json()) != Json(true)) {
        std::string error = "unknown";
        if (reply.is_object())
            if (auto e = reply.find("error"); e != reply.end() && e->is_string()) error = e->get<std::string>();
        return Unexpected("Command error: " + error);
    }
    if (auto r = reply.find("result"); r != reply.end() && r->is_string()) return r->get<std::string>();
    return std::string("OK");
}

awaitable<Result<std::string>> execute_bridge_command(const net::LoopbackClient& client, std::uint16_t port,
                                                      const PluginCommandMatch& command, std::string user_id,
                                                      std::string chat_id) {
    const Json body{{"command", command.name}, {"args", command.args}, {"userId", std::move(user_id)},
                    {"chatId", std::move(chat_id)}};
    auto reply = co_await client.request(port, "POST", "/execute-command", {{"Content-Type", "application/json"}},
                                         body.dump(-1, ' ', false, Json::error_handler_t::replace),
                                         kBridgeRequestTimeout);
    if (!reply) co_return Unexpected("Bridge execute-command failed: " + reply.error());
    co_return read_execute_command_reply(reply->status, reply->reason, reply->body);
}

awaitable<void> run_plugin_command(AnyAdapter adapter, ImMessage message, PluginCommandMatch command) {
    const auto* bridge = dynamic_cast<const ConfigurableBridgeAdapter*>(adapter.bridge());
    if (!bridge) co_return;
    auto outcome = co_await execute_bridge_command(net::LoopbackClient(), bridge->port(), command, message.sender_id,
                                                   message.chat_id);
    std::string text = outcome ? std::move(*outcome) : "❌ 命令执行失败: " + outcome.error();
    (void)co_await send_immediate_reply(adapter, message, std::move(text));
}

void spawn_plugin_command(AnyAdapter adapter, ImMessage message, PluginCommandMatch command) {
    runtime::spawn(run_plugin_command(std::move(adapter), std::move(message), std::move(command)), "im-plugin-command");
}

} // namespace pm::im::bot
