#include "core/app_handle.hpp"
#include "core/logger.hpp"
#include "im/bot/tasks.hpp"
#include "pm/json.hpp"

#include <chrono>

namespace pm::im::bot {

using core::LogLevel;
using core::unified_log;
using namespace std::chrono_literals;

namespace {
constexpr auto kListenPollEvery = 2s;
constexpr auto kIdleTickEvery = 60s;

// Removes and cancels every handle `stale` picks, logging each with `reason(key, handle)`.
template <class Pick, class Reason>
void cancel_consumers_locked(ConsumerMap& consumers, Pick stale, Reason reason) {
    for (auto it = consumers.map.begin(); it != consumers.map.end();) {
        if (stale(it->second)) {
            it->second.cancel.cancel();
            unified_log(LogLevel::Info, reason(it->first, it->second));
            it = consumers.map.erase(it);
        } else {
            ++it;
        }
    }
}
} // namespace

awaitable<void> run_listen_task(std::shared_ptr<AnyAdapter> adapter, runtime::CancellationToken shutdown) {
    co_await adapter->listen_loop(std::move(shutdown));
}

awaitable<void> run_listen_watcher(std::string bot_id, runtime::TaskHandle listen, std::shared_ptr<HealthManager> health,
                                   runtime::CancellationToken shutdown) {
    for (;;) {
        if (shutdown.is_cancelled()) co_return;
        if (listen.is_finished()) break;
        if (!co_await runtime::with_cancellation(runtime::sleep_for(kListenPollEvery), shutdown)) co_return;
    }
    unified_log(LogLevel::Error, "[im] Listen loop for bot " + bot_id + " exited unexpectedly, marking as error");
    co_await health->set_status(ImStatus::Error);
    co_await health->set_error(std::string("Platform connection lost (listen loop exited)"));
    shutdown.cancel();
    // The shutdown ends the persist loop without a last write, and the program's exit writes
    // nothing: unless written here, state.json would go on saying "online".
    if (auto written = co_await health->persist(); !written)
        unified_log(LogLevel::Warn, "[im-health] Failed to persist: " + written.error());
}

awaitable<void> run_idle_collector(BotContextPtr ctx) {
    while (!ctx->shutdown.is_cancelled()) {
        std::vector<std::string> collected;
        {
            auto lock = co_await ctx->router->mutex.lock();
            collected = ctx->router->router.collect_idle_sessions(*ctx->sidecars);
        }
        for (const auto& key : collected) co_await drop_im_consumer(*ctx->consumers, key);
        if (!collected.empty() && ctx->app) {
            OrderedJson payload = OrderedJson::object();
            payload["event"] = "sessions_collected";
            (void)ctx->app->emit_all(std::string(ctx->status_event()), payload);
        }
        if (!co_await runtime::with_cancellation(runtime::sleep_for(kIdleTickEvery), ctx->shutdown)) co_return;
    }
}

awaitable<void> run_sidecar_stop_subscriber(runtime::Broadcast<sidecar::SidecarNotice>::Receiver notices,
                                            runtime::CancellationToken shutdown, std::shared_ptr<ConsumerMap> consumers,
                                            sidecar::SharedSidecarState sidecars) {
    while (!shutdown.is_cancelled()) {
        auto next = co_await runtime::with_cancellation(notices.recv(), shutdown);
        if (!next || next->closed) co_return;
        if (next->value) {
            const auto& stopped = *next->value;
            auto lock = co_await consumers->mutex.lock();
            cancel_consumers_locked(
                *consumers,
                [&](const ImConsumerHandle& h) {
                    return h.session_id == stopped.session_id && h.generation == stopped.generation;
                },
                [&](const std::string& key, const ImConsumerHandle&) {
                    return "[im] Cancelled ImEventConsumer for " + key + " (sidecar " + stopped.session_id + "@gen" +
                           std::to_string(stopped.generation) + " stopped)";
                });
            continue;
        }
        unified_log(LogLevel::Warn, "[im] sidecar-stop subscriber lagged by " + std::to_string(next->lagged) +
                                        " events — reconciling against live set");
        auto lock = co_await consumers->mutex.lock();
        const auto live = *sidecars->live_sidecar_set(sidecar::BrokenLock::TakenOver);
        cancel_consumers_locked(
            *consumers, [&](const ImConsumerHandle& h) { return !live.contains({h.session_id, h.generation}); },
            [](const std::string& key, const ImConsumerHandle&) {
                return "[im] Cancelled ImEventConsumer for " + key + " (lag-reconcile: sidecar not in live set)";
            });
    }
}

} // namespace pm::im::bot
