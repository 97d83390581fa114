/*
 * Adapts the abstract bot runtime interface to the functions that start, create, stop and restart
 * bots. Each override adds the shared environment or converts types where needed, then hands its
 * arguments on, and errors travel back as results. The object holds no state besides that
 * environment.
 */
#include "core/logger.hpp"
#include "im/bot/lifecycle.hpp"
#include "im/model/running.hpp"
#include "im/model/start_config.hpp"
#include "im/plugin_bridge/channel_ops.hpp"
#include "sidecar/shutdown.hpp"

namespace pm::im::bot {

namespace {

// The overrides are coroutines that may use `env_` or `*this` after suspending, so the object has
// to outlive the awaitables it returns.
class InstanceRuntime final : public BotRuntime {
public:
    explicit InstanceRuntime(BotEnvironmentPtr env) : env_(std::move(env)) {}

    awaitable<Result<ImBotStatus>> start_im_bot(AppHandlePtr app, ImBotStatePtr bots, SidecarsPtr sidecars,
                                                std::string bot_id, ImConfig config) override {
        // The `bot::` qualifier is needed: the bare name would find this member and hide the
        // namespace function.
        co_return co_await bot::start_im_bot(env_, std::move(app), std::move(bots), std::move(sidecars), std::move(bot_id),
                                             std::move(config));
    }

    awaitable<Result<CreatedBotInstance>> create_bot_instance(AppHandlePtr app, SidecarsPtr sidecars,
                                                              sidecar::LifecycleSpawnPermit& permit, std::string channel_id,
                                                              ImConfig config, std::optional<std::string> agent_id,
                                                              std::shared_ptr<PendingCronEvents> pending) override {
        // A failure returns here with its error. `permit` is a reference, so the caller must keep
        // it alive until the awaitable finishes.
        PM_CO_TRY(auto created, co_await create_bot_instance_with_pending_cron_events(
                     env_, std::move(app), std::move(channel_id), std::move(config), std::move(agent_id), std::move(sidecars),
                     permit, std::move(pending)));
        co_return CreatedBotInstance{std::move(created.instance), std::move(created.status)};
    }

    awaitable<Result<void>> shutdown_bot_instance(ChannelInstance instance, SidecarsPtr sidecars,
                                                  std::string channel_id) override {
        // The interface carries a generic bot handle, which is converted to this module's instance
        // type before shutdown.
        co_return co_await bot::shutdown_bot_instance(as_bot_instance(instance.bot), std::move(sidecars),
                                                      std::move(channel_id));
    }

    awaitable<Result<bool>> restart_agent_channel_instance(AppHandlePtr app, AgentStatePtr agents, SidecarsPtr sidecars,
                                                           std::string agent_id, std::string channel_id) override {
        // Passes this object as the runtime, letting the restart go through the same interface.
        co_return co_await plugin_bridge::restart_agent_channel_instance(
            plugin_bridge::ChannelRestartDeps{*this, *env_->locks, env_->dirs.data}, std::move(app), std::move(agents),
            std::move(sidecars), std::move(agent_id), std::move(channel_id));
    }

private:
    BotEnvironmentPtr env_;
};

} // namespace

std::shared_ptr<BotRuntime> make_bot_runtime(BotEnvironmentPtr env) { return std::make_shared<InstanceRuntime>(std::move(env)); }

} // namespace pm::im::bot
