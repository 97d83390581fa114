#include "core/logger.hpp"
#include "im/bot/lifecycle.hpp"
#include "im/model/start_config.hpp"
#include "sidecar/shutdown.hpp"

namespace pm::im::bot {

namespace {

class InstanceRuntime final : public BotRuntime {
public:
    explicit InstanceRuntime(BotEnvironmentPtr env) : env_(std::move(env)) {}

    awaitable<Result<ImBotStatus>> start_im_bot(AppHandlePtr app, ImBotStatePtr bots, SidecarsPtr sidecars,
                                                std::string bot_id, ImConfig config) override {
        co_return co_await bot::start_im_bot(env_, std::move(app), std::move(bots), std::move(sidecars), std::move(bot_id),
                                             std::move(config));
    }

    awaitable<Result<CreatedBotInstance>> create_bot_instance(AppHandlePtr app, SidecarsPtr sidecars,
                                                              sidecar::LifecycleSpawnPermit& permit, std::string channel_id,
                                                              ImConfig config, std::optional<std::string> agent_id,
                                                              std::shared_ptr<PendingCronEvents> pending) override {
        auto created = co_await create_bot_instance_with_pending_cron_events(
            env_, std::move(app), std::move(channel_id), std::move(config), std::move(agent_id), std::move(sidecars),
            permit, std::move(pending));
        if (!created) co_return Unexpected(created.error());
        co_return CreatedBotInstance{std::move(created->instance), std::move(created->status)};
    }

    awaitable<Result<void>> shutdown_bot_instance(ChannelInstance instance, SidecarsPtr sidecars,
                                                  std::string channel_id) override {
        co_return co_await bot::shutdown_bot_instance(as_bot_instance(instance.bot), std::move(sidecars),
                                                      std::move(channel_id));
    }

    awaitable<Result<bool>> restart_agent_channel_instance(AppHandlePtr app, AgentStatePtr agents, SidecarsPtr sidecars,
                                                           std::string agent_id, std::string channel_id) override {
        auto lifecycle = env_->locks->agent_channel_lifecycle_lock(agent_id, channel_id);
        auto held = co_await lifecycle->lock();
        auto start = co_await runtime::blocking(
            [&] { return current_agent_channel_start_config(env_->data_dir, agent_id, channel_id); });
        if (!start) co_return false;

        std::optional<ChannelInstance> previous;
        {
            auto guard = co_await agents->mutex.lock();
            if (auto a = agents->agents.find(agent_id); a != agents->agents.end()) {
                if (auto c = a->second.channels.find(channel_id); c != a->second.channels.end()) {
                    previous = std::move(c->second);
                    a->second.channels.erase(c);
                }
            }
        }
        if (!previous) co_return false;
        auto pending = previous->bot->pending_cron_events();
        (void)co_await bot::shutdown_bot_instance(as_bot_instance(previous->bot), sidecars, channel_id);
        previous.reset();

        auto permit = sidecar::begin_lifecycle_spawn_permit();
        if (!permit) co_return Unexpected(permit.error());
        const std::string permission_mode = start->bot.permission_mode;
        auto created = co_await create_bot_instance_with_pending_cron_events(env_, std::move(app), channel_id, start->bot,
                                                                            agent_id, sidecars, *permit, pending);
        if (!created) co_return Unexpected(created.error());
        {
            auto guard = co_await agents->mutex.lock();
            auto a = agents->agents.find(agent_id);
            if (a == agents->agents.end())
                a = agents->agents.emplace(agent_id, AgentInstance::from_config(start->agent, permission_mode)).first;
            co_await created->instance->agent_link()->set(a->second.link_for(channel_id));
            a->second.channels[channel_id] = ChannelInstance{created->instance, channel_id};
        }
        co_return true;
    }

private:
    BotEnvironmentPtr env_;
};

} // namespace

std::shared_ptr<BotRuntime> make_bot_runtime(BotEnvironmentPtr env) { return std::make_shared<InstanceRuntime>(std::move(env)); }

} // namespace pm::im::bot
