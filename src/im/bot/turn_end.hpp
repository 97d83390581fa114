// im/bot/turn_end.hpp: the bookkeeping after the agent finished answering one request: the
// chat's message count, the session id the runtime reports, the health record and state.json,
// the front end's view of the sessions and, for an agent's channel, where the agent was last
// active.
#pragma once
#include "im/adapter/event_consumer.hpp"
#include "im/bot/instance.hpp"
#include "runtime/runtime.hpp"

#include <memory>
#include <optional>
#include <string>

namespace pm::im::bot {

using runtime::awaitable;

// What the turn-end callback keeps of the channel and of the turn that started the consumer.
// Only these parts, not the whole context: the consumer that holds the callback is itself
// held by the context.
struct TurnEndScope {
    std::shared_ptr<core::AppHandle> app;
    SessionRouterHandle router;
    sidecar::SharedSidecarState sidecars;
    std::shared_ptr<HealthManager> health;
    SharedCellPtr<std::optional<AgentChannelLink>> agent_link;
    std::shared_ptr<ChannelModelWorkGate> work_gate;
    std::string session_key;
    bool is_group = false;
    // The session the turn was sent to; a turn ending after the chat moved to another session
    // leaves the new one alone.
    std::string session_id;

    static TurnEndScope of(const BotContext& context, std::string session_key, bool is_group, std::string session_id);
};

// The consumer's callback: counts one unit of work on the gate and spawns turn_end_task; it
// never waits.
CompletionCallback make_turn_end_callback(TurnEndScope scope);
// Gives `unit` back when it ends.
awaitable<void> turn_end_task(TurnEndScope scope, std::optional<std::string> session_id, std::string request_id,
                              std::unique_ptr<ModelWorkInFlight> unit);

} // namespace pm::im::bot
