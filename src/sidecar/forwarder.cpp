#include "sidecar/forwarder.hpp"

#include "core/app_handle.hpp"
#include "core/logger.hpp"
#include "pm/json.hpp"

namespace pm::sidecar {

using core::LogLevel;
using core::unified_log;

namespace {

void emit(const std::string& event, const nlohmann::json& payload) {
    if (auto handle = core::app_handle()) (void)handle->emit_all(event, payload);
}

} // namespace

runtime::awaitable<void> forward_terminal_events_to_renderer(runtime::Broadcast<SidecarNotice>::Receiver subscription,
                                                             SharedSidecarState registry,
                                                             std::shared_ptr<std::atomic<bool>> cleanup_started) {
    unified_log(LogLevel::Info, "[sidecar] Terminal-event forwarder started");
    if (cleanup_started && cleanup_started->load()) co_return;
    while (true) {
        auto next = co_await subscription.recv();
        if (next.closed) {
            unified_log(LogLevel::Info, "[sidecar] Terminal-event forwarder channel closed");
            co_return;
        }
        if (next.value) {
            nlohmann::ordered_json payload = nlohmann::ordered_json::object();
            payload["generation"] = next.value->generation;
            payload["sessionId"] = next.value->session_id;
            emit("session:sidecar-terminal", nlohmann::json::parse(payload.dump()));
        } else if (next.lagged > 0) {
            unified_log(LogLevel::Warn, "[sidecar] Terminal-event forwarder lagged by " + std::to_string(next.lagged) +
                                            " — emitting reconcile");
            std::optional<nlohmann::json> live;
            {
                auto guard = registry->lock();
                if (!guard) {
                    unified_log(LogLevel::Error,
                                "[sidecar] Terminal-event reconcile skipped — manager lock poisoned: " + guard.error());
                } else {
                    live = nlohmann::json::array();
                    for (const auto& [session_id, generation] : (*guard)->live_sidecar_set()) live->push_back(session_id);
                }
            }
            if (live) emit("session:sidecar-terminal-reconcile", nlohmann::json{{"liveSessionIds", *live}});
        }
        if (cleanup_started && cleanup_started->load()) co_return;
    }
}

std::optional<runtime::TaskHandle> start_terminal_event_forwarder(SharedSidecarState registry,
                                                                  std::shared_ptr<std::atomic<bool>> cleanup_started) {
    std::optional<runtime::Broadcast<SidecarNotice>::Receiver> subscription;
    {
        auto guard = registry->lock();
        if (!guard) return std::nullopt;
        subscription.emplace((*guard)->terminal_notices().subscribe());
    }
    return runtime::spawn(forward_terminal_events_to_renderer(std::move(*subscription), std::move(registry),
                                                              std::move(cleanup_started)),
                          "sidecar-terminal-forwarder");
}

} // namespace pm::sidecar
