#include "im/model/proxy_reconnect.hpp"

#include "core/app_handle.hpp"
#include "core/logger.hpp"
#include "im/model/running.hpp"
#include "im/model/start_config.hpp"
#include "pm/json.hpp"

namespace pm::im {

using core::LogLevel;
using core::unified_log;

namespace {

constexpr auto kIdlePoll = std::chrono::milliseconds(200);

runtime::awaitable<bool> reconnect_channel_busy(ChannelView& channel) {
    if (!co_await reply_slots_idle(channel)) co_return true;
    co_return channel.work_gate()->in_flight.load(std::memory_order_acquire) != 0;
}

class ImGeneralProxyOwners final : public sidecar::GeneralProxyOwners {
public:
    ImGeneralProxyOwners(ImBackground ctx, GenerationCurrent current)
        : ctx_(std::move(ctx)), current_(std::move(current)), batch_lock_(std::make_shared<runtime::AsyncMutex>()) {}

    runtime::awaitable<std::vector<std::uint16_t>> im_router_ports() override {
        std::vector<ChannelViewPtr> bots;
        if (ctx_.bots) {
            auto guard = co_await ctx_.bots->mutex.lock();
            for (const auto& [id, bot] : ctx_.bots->bots) bots.push_back(bot);
        }
        std::vector<std::uint16_t> ports;
        for (const auto& bot : bots) {
            if (!bot) continue;
            auto more = co_await bot->router_ports();
            ports.insert(ports.end(), more.begin(), more.end());
        }
        co_return ports;
    }
    runtime::awaitable<std::size_t> agent_channel_instances() override {
        if (!ctx_.agents) co_return 0;
        auto guard = co_await ctx_.agents->mutex.lock();
        std::size_t n = 0;
        for (const auto& [id, agent] : ctx_.agents->agents) n += agent.channels.size();
        co_return n;
    }
    runtime::awaitable<std::size_t> im_bot_count() override {
        if (!ctx_.bots) co_return 0;
        auto guard = co_await ctx_.bots->mutex.lock();
        co_return ctx_.bots->bots.size();
    }
    void schedule_reconnects(std::uint64_t generation) override {
        runtime::spawn(reconcile_channels_after_general_proxy_change(ctx_, generation, batch_lock_, current_),
                       "im-proxy-reconnect");
    }

private:
    ImBackground ctx_;
    GenerationCurrent current_;
    std::shared_ptr<runtime::AsyncMutex> batch_lock_;
};

} // namespace

GenerationCurrent proxy_generation_current(std::shared_ptr<const sidecar::ProxyPropagation> propagation) {
    return [propagation = std::move(propagation)](std::uint64_t generation) {
        return propagation->reconnect_generation.load() == generation;
    };
}

runtime::awaitable<bool> wait_for_channel_idle(ChannelView& channel, std::uint64_t generation,
                                               const GenerationCurrent& current) {
    if (!current(generation)) co_return false;
    auto& gate = *channel.work_gate();
    for (;;) {
        if (co_await reconnect_channel_busy(channel)) {
            co_await runtime::sleep_for(kIdlePoll);
            if (!current(generation)) co_return false;
            continue;
        }
        if (!gate.try_close()) co_return false;
        const bool still_current = current(generation);
        if (still_current && !co_await reconnect_channel_busy(channel)) co_return true;
        gate.reopen();
        if (!still_current) co_return false;
        co_await runtime::sleep_for(kIdlePoll);
    }
}

runtime::awaitable<void> reconcile_channels_after_general_proxy_change(ImBackground ctx, std::uint64_t generation,
                                                                       std::shared_ptr<runtime::AsyncMutex> batch_lock,
                                                                       GenerationCurrent current) {
    auto held = co_await batch_lock->lock();
    const std::string gen = std::to_string(generation);
    if (!current(generation)) {
        unified_log(LogLevel::Info, "[proxy_config] Skipping superseded IM reconnect generation " + gen);
        co_return;
    }
    std::vector<AgentChannelKey> channels;
    if (ctx.agents) {
        auto guard = co_await ctx.agents->mutex.lock();
        for (const auto& [agent_id, agent] : ctx.agents->agents)
            for (const auto& [channel_id, channel] : agent.channels) channels.emplace_back(agent_id, channel_id);
    }
    std::vector<std::string> bot_ids;
    if (ctx.bots) {
        auto guard = co_await ctx.bots->mutex.lock();
        for (const auto& [id, bot] : ctx.bots->bots) bot_ids.push_back(id);
    }
    std::uint32_t reconnected = 0, failed = 0;
    auto bots_runtime = ctx.services ? ctx.services->bots : unavailable_bot_runtime();

    for (const auto& [agent_id, channel_id] : channels) {
        if (!current(generation)) co_return;
        auto start = co_await runtime::blocking(
            [&] { return current_agent_channel_start_config(ctx.dirs.data, agent_id, channel_id); });
        if (!start) continue;
        ChannelViewPtr view;
        {
            auto guard = co_await ctx.agents->mutex.lock();
            if (auto a = ctx.agents->agents.find(agent_id); a != ctx.agents->agents.end())
                if (auto c = a->second.channels.find(channel_id); c != a->second.channels.end()) view = c->second.bot;
        }
        if (!view) continue;
        if (!co_await wait_for_channel_idle(*view, generation, current)) co_return;
        auto again = co_await runtime::blocking(
            [&] { return current_agent_channel_start_config(ctx.dirs.data, agent_id, channel_id); });
        if (!again) {
            unified_log(LogLevel::Info,
                        "[proxy_config] Channel " + channel_id + " no longer enabled after reconnect boundary");
            view->work_gate()->reopen();
            ++failed;
            continue;
        }
        auto restarted =
            co_await bots_runtime->restart_agent_channel_instance(ctx.app, ctx.agents, ctx.sidecars, agent_id, channel_id);
        if (!restarted) {
            ++failed;
            unified_log(LogLevel::Warn, "[proxy_config] Channel " + channel_id +
                                            " transport reconnect failed; monitor will retry: " + restarted.error());
        } else if (*restarted) {
            ++reconnected;
        } else {
            view->work_gate()->reopen();
        }
    }

    for (const auto& bot_id : bot_ids) {
        if (!current(generation)) co_return;
        auto config = co_await runtime::blocking([&] { return current_legacy_bot_config(ctx.dirs.data, bot_id); });
        if (!config) continue;
        ChannelViewPtr view;
        {
            auto guard = co_await ctx.bots->mutex.lock();
            if (auto b = ctx.bots->bots.find(bot_id); b != ctx.bots->bots.end()) view = b->second;
        }
        if (!view) continue;
        if (!co_await wait_for_channel_idle(*view, generation, current)) co_return;
        auto again = co_await runtime::blocking([&] { return current_legacy_bot_config(ctx.dirs.data, bot_id); });
        if (!again) {
            view->work_gate()->reopen();
            ++failed;
            continue;
        }
        auto started = co_await bots_runtime->start_im_bot(ctx.app, ctx.bots, ctx.sidecars, bot_id, *again);
        if (started) {
            ++reconnected;
        } else {
            ++failed;
            unified_log(LogLevel::Warn,
                        "[proxy_config] Legacy channel " + bot_id + " transport reconnect failed: " + started.error());
        }
    }

    // A newer change scheduled during the last restart reports for itself.
    if (!current(generation)) co_return;
    unified_log(LogLevel::Info, "[proxy_config] IM reconnect generation " + gen + " complete: " +
                                    std::to_string(reconnected) + " reconnected, " + std::to_string(failed) + " failed");
    if (ctx.app) {
        nlohmann::ordered_json payload = nlohmann::ordered_json::object();
        payload["event"] = "general_proxy_changed";
        payload["failed"] = failed;
        payload["reconnected"] = reconnected;
        (void)ctx.app->emit_all("agent:status-changed", payload);
    }
}

std::shared_ptr<sidecar::GeneralProxyOwners> im_general_proxy_owners(ImBackground ctx, GenerationCurrent current) {
    return std::make_shared<ImGeneralProxyOwners>(std::move(ctx), std::move(current));
}

} // namespace pm::im
