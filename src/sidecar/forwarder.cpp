/*
 * Subscribes to the manager's terminal notices, then loops in a coroutine that turns each one into
 * a front-end event. When the receiver reports a lag, the missed notices cannot be replayed, so
 * the loop sends the ids of all live sessions instead. It ends when the channel closes or the
 * shared cleanup flag is found set.
 */
#include "sidecar/forwarder.hpp"

#include "core/logger.hpp"
#include "pm/json.hpp"
#include "sidecar/manager.hpp"

namespace pm::sidecar {

using core::LogLevel;
using core::unified_log;

std::optional<TerminalNotices> subscribe_terminal_notices(SidecarRegistry& registry) {
    auto guard = manager_of(registry).lock();
    if (!guard) {
        unified_log(LogLevel::Error, "[sidecar] terminal-event forwarder failed to subscribe: " + guard.error());
        return std::nullopt;
    }
    return (*guard)->terminal_notices().subscribe();
}

runtime::awaitable<void> forward_terminal_events_to_renderer(std::shared_ptr<core::AppHandle> app,
                                                             TerminalNotices subscription, SharedSidecarState registry,
                                                             std::shared_ptr<std::atomic<bool>> cleanup_started) {
    // A failed emit is no reason to stop forwarding.
    auto emit = [&app](const std::string& event, const OrderedJson& payload) {
        if (app) (void)app->emit_all(event, payload);
    };
    unified_log(LogLevel::Info, "[sidecar] Terminal-event forwarder started");
    // The flag is read here and after each receive. Setting it does not wake a pending recv(), so
    // a waiting loop notices it only after the next notice.
    if (cleanup_started && cleanup_started->load()) co_return;
    while (true) {
        auto next = co_await subscription.recv();
        if (next.closed) {
            unified_log(LogLevel::Info, "[sidecar] Terminal-event forwarder channel closed");
            co_return;
        }
        if (next.value) {
            OrderedJson payload = OrderedJson::object();
            payload["generation"] = next.value->generation;
            payload["sessionId"] = next.value->session_id;
            emit("session:sidecar-terminal", payload);
        } else if (next.lagged > 0) {
            unified_log(LogLevel::Warn, "[sidecar] Terminal-event forwarder lagged by " + std::to_string(next.lagged) +
                                            " — emitting reconcile");
            // Stays empty if the lock fails, and then no event is sent. An empty array is
            // different: it is sent, and tells the front end that no session is live.
            std::optional<OrderedJson> live;
            {
                // The inner scope releases the manager lock before the emit below.
                auto guard = manager_of(*registry).lock();
                if (!guard) {
                    unified_log(LogLevel::Error,
                                "[sidecar] Terminal-event reconcile skipped — manager lock poisoned: " + guard.error());
                } else {
                    live = OrderedJson::array();
                    for (const auto& [session_id, generation] : (*guard)->live_sidecar_set()) live->push_back(session_id);
                }
            }
            if (live) emit("session:sidecar-terminal-reconcile", OrderedJson{{"liveSessionIds", std::move(*live)}});
        }
        if (cleanup_started && cleanup_started->load()) co_return;
    }
}

} // namespace pm::sidecar
