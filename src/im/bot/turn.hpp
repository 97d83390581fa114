// im/bot/turn.hpp: one admitted chat message on its way to the agent: serialised per chat,
// bounded per channel, acknowledged, checked against the configured runtime, with a live
// sidecar, a listening reply consumer, the chat's buffered messages replayed first, attachments
// and group context added, then enqueued. The answer streams back through the consumer.
#pragma once
#include "im/bot/instance.hpp"
#include "im/model/messages.hpp"
#include "im/model/running.hpp"
#include "im/model/types.hpp"
#include "runtime/runtime.hpp"

#include <memory>
#include <optional>
#include <string>

namespace pm::im::bot {

using runtime::awaitable;

// Everything a turn task starts from; it owns the admission unit and gives it back on every path.
struct TurnStart {
    ImMessage message;
    std::string session_key;
    std::string chat_id;
    std::string message_id;
    std::string permission_mode;
    std::string runtime;
    std::optional<JsonValue> runtime_config;  // its text member "source" is the runtime source
    std::optional<std::string> mcp_servers_json;
    std::unique_ptr<ModelWorkInFlight> admission;
};

// The turn task: returns once the message is enqueued, buffered or refused with a notice.
awaitable<void> message_turn(BotContextPtr context, TurnStart start);

} // namespace pm::im::bot
