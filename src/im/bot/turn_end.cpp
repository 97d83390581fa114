/*
 * Does the bookkeeping once the agent has finished answering a request. The callback from
 * make_turn_end_callback counts a unit of work and spawns turn_end_task, which works through three
 * stages: router, health record, agent link. The router's lock covers the session check, the
 * response count and the identity upgrade, and is released before the health record is written.
 * The link's read lock is taken last, for the event and the last-active records.
 */
#include "im/bot/turn_end.hpp"

#include "core/app_handle.hpp"
#include "core/logger.hpp"
#include "im/router/session_identity.hpp"
#include "pm/json.hpp"

namespace pm::im::bot {
namespace {

using core::LogLevel;
using core::unified_log;

} // namespace

TurnEndScope TurnEndScope::of(const BotContext& context, std::string session_key, bool is_group, std::string session_id) {
    return TurnEndScope{context.app,       context.router,    context.sidecars,         context.health,
                        context.agent_link, context.work_gate, std::move(session_key), is_group,
                        std::move(session_id)};
}

CompletionCallback make_turn_end_callback(TurnEndScope scope) {
    // The scope sits behind a shared pointer and each call copies it into the task, so a spawned
    // task does not depend on the consumer or its callback still existing.
    auto shared = std::make_shared<const TurnEndScope>(std::move(scope));
    return std::make_shared<std::function<void(std::string, ReplyOutcome)>>(
        [shared](std::string request_id, ReplyOutcome outcome) {
            // Counted before the spawn, whether or not the gate is open, so a proxy reconnect that
            // waits for the channel to go idle also waits for this bookkeeping.
            auto unit = std::make_unique<ModelWorkInFlight>(shared->work_gate);
            runtime::spawn(turn_end_task(*shared, std::move(outcome.session_id), std::move(request_id), std::move(unit)),
                           "im-turn-end");
        });
}

awaitable<void> turn_end_task(TurnEndScope scope, std::optional<std::string> session_id, std::string request_id,
                              std::unique_ptr<ModelWorkInFlight> unit) {
    {
        // Held through the upgrade below, so the binding that was checked is still the one that
        // gets counted and renamed.
        auto guard = co_await scope.router->mutex.lock();
        const auto* peer = scope.router->router.get_peer_session(scope.session_key);
        // Both ids count as this turn's own. With a turn sent to A and B reported by the runtime,
        // a peer on A or B is recorded, while a peer on C is left alone. A chat without a peer
        // takes the else branch.
        if (peer && peer->session_id != scope.session_id && peer->session_id != session_id) {
            // A reset, drift or rotation rebound the chat while this turn ran; marking the new
            // session as answered would make it look indexed before it ever was.
            unified_log(LogLevel::Debug, "[im] Turn of session " + scope.session_id + " ended after " +
                                             scope.session_key + " moved to " + peer->session_id);
            // Clearing the reported id also skips the upgrade below, which would otherwise rename
            // the new session.
            session_id.reset();
        } else {
            scope.router->router.record_response(scope.session_key);
        }
        if (session_id) {
            auto upgraded = co_await upgrade_peer_session_id(scope.router->router, scope.session_key, *session_id,
                                                             scope.sidecars);
            if (!upgraded)
                unified_log(LogLevel::Warn, "[im] Could not upgrade Session identity for " + scope.session_key + ": " +
                                                upgraded.error());
        }
    }
    co_await scope.health->set_last_message_at(im_record_time_text(runtime::wall_now()));
    co_await persist_router_active_sessions(*scope.health, *scope.router, "message-terminal");

    {
        // Held to the end of the block, because `value` refers into the cell and is used across
        // the awaits below.
        auto link = co_await scope.agent_link->lock().read();
        const auto& value = scope.agent_link->value();
        if (scope.app) {
            nlohmann::ordered_json payload{{"event", "sessions_updated"}};
            (void)scope.app->emit_all(value ? "agent:status-changed" : "im:status-changed", payload);
        }
        if (value) {
            const std::string at = last_active_at_text(runtime::wall_now());
            const LastActiveChannel record{value->channel_id, scope.session_key, at};
            if (value->last_active_channel) co_await value->last_active_channel->set(record);
            const std::string details = "agent=" + value->agent_id + " channel=" + value->channel_id +
                                        " session=" + scope.session_key + " requestId=" + request_id;
            // A group turn moves only the last active channel; the private target keeps pointing
            // at the latest one-to-one chat.
            if (!scope.is_group) {
                if (value->last_active_private_target) co_await value->last_active_private_target->set(record);
                unified_log(LogLevel::Debug, "[agent] Updated lastActivePrivateTarget: " + details);
            }
            unified_log(LogLevel::Debug, "[agent] Updated lastActiveChannel: " + details);
        }
    }
    // Released only after the last write, so the gate counts this task as work until then.
    unit.reset();
}

} // namespace pm::im::bot
