#include "core/logger.hpp"
#include "im/bot/lifecycle.hpp"

#include <chrono>

namespace pm::im::bot {

using core::LogLevel;
using core::unified_log;
using namespace std::chrono_literals;

namespace {
constexpr auto kMainLoopWait = 10s;
constexpr auto kTaskWait = 2s;

awaitable<bool> joined_within(const runtime::TaskHandle& task, runtime::Duration limit) {
    co_return co_await runtime::with_timeout(task.join(), runtime::scaled(limit));
}
} // namespace

awaitable<Result<void>> shutdown_bot_instance(ImBotInstancePtr instance, sidecar::SharedSidecarState sidecars,
                                              std::string bot_id) {
    if (!instance) co_return ok();
    const auto& ctx = instance->context();
    unified_log(LogLevel::Info, "[im] Stopping bot instance " + bot_id + "...");
    ctx->shutdown.cancel();
    instance->listen_handle.abort();

    if (co_await joined_within(instance->main_loop_handle, kMainLoopWait))
        unified_log(LogLevel::Info, "[im] Processing loop exited gracefully");
    else
        unified_log(LogLevel::Warn, "[im] Processing loop did not exit within 10s, proceeding with shutdown");
    (void)co_await joined_within(instance->approval_handle, kTaskWait);
    (void)co_await joined_within(instance->question_handle, kTaskWait);
    if (instance->heartbeat_handle) {
        instance->heartbeat_handle->abort();
        (void)co_await joined_within(*instance->heartbeat_handle, kTaskWait);
    }
    (void)co_await joined_within(instance->persist_handle, kTaskWait);
    instance->sidecar_stop_handle.abort();
    (void)co_await joined_within(instance->sidecar_stop_handle, kTaskWait);

    if (auto saved = co_await ctx->inbox->close(); !saved)
        unified_log(LogLevel::Warn, "[im] Failed to persist buffer on shutdown: " + saved.error());
    co_await ctx->adapter->flush_dedup_cache();

    if (auto bridge = std::move(instance->bridge_process)) {
        auto lock = co_await bridge->mutex.lock();
        if (bridge->process) {
            auto* process = bridge->process.get();
            auto killed = co_await runtime::blocking([process] { return process->kill_sync(); });
            if (!killed) co_return Unexpected(killed.error());
        }
        if (instance->bridge_senders) co_await instance->bridge_senders->unregister_bridge_sender(bot_id);
    }

    co_await persist_router_active_sessions(*ctx->health, *ctx->router, "shutdown-before-release");
    {
        auto lock = co_await ctx->router->mutex.lock();
        auto released = ctx->router->router.release_all(*sidecars);
        if (!released) co_return Unexpected(released.error());
    }
    co_await ctx->health->set_status(ImStatus::Stopped);
    (void)co_await ctx->health->persist();
    unified_log(LogLevel::Info, "[im] Bot instance " + bot_id + " stopped");
    co_return ok();
}

} // namespace pm::im::bot
