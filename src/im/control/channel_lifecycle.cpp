/*
 * Starts and stops agent channels while keeping the running map, the bots and the agent's
 * heartbeat runner in step. Every start or stop first takes the channel's lifecycle lock and then,
 * for short stretches, the lock of the running map. Bots are created and shut down outside the map
 * lock, so slow work on one channel does not block the rest of the map. A start files the new bot
 * under its agent and adds a runner if there is none; a stop takes the entry out first and then
 * shuts the bot down.
 */
#include "im/control/channel_lifecycle.hpp"

#include "core/app_handle.hpp"
#include "core/logger.hpp"
#include "core/workspace_path.hpp"
#include "im/adapter/message_buffer.hpp"
#include "im/bot/lifecycle.hpp"
#include "im/control/status.hpp"
#include "im/model/config_store.hpp"
#include "im/model/heartbeat_routing.hpp"
#include "im/model/running.hpp"
#include "im/model/start_config.hpp"
#include "im/router/health.hpp"
#include "pm/json.hpp"
#include "runtime/sync.hpp"
#include "sidecar/shutdown.hpp"

namespace pm::im {
namespace {

using core::LogLevel;
using core::unified_log;

// Without an app handle there is no front end to tell, so nothing is sent. A failed emit is
// ignored, as the channel has changed state by then.
void emit_status_changed(const ImBackground& ctx, const std::string& agent_id, const char* event) {
    if (!ctx.app) return;
    OrderedJson payload = OrderedJson::object();
    payload["agentId"] = agent_id;
    payload["event"] = event;
    (void)ctx.app->emit_all("agent:status-changed", payload);
}

// Built from the status that creating the bot returned, so the reply needs no further query of the
// new bot.
ChannelStatus fresh_start_status(const std::string& channel_id, const ChannelConfig& channel, const ImBotStatus& initial) {
    ChannelStatus row;
    row.channel_id = channel_id;
    row.channel_type = channel.type;
    row.name = channel.name;
    row.bot = initial;
    return row;
}

// A stopped channel that is gone from the saved configuration takes its held messages with it,
// so a channel added later under its id starts without them. A restart, and the stop of a
// channel still configured, keep them for its next start.
runtime::awaitable<void> drop_held_messages_if_removed(const ImBackground& ctx, const std::string& agent_id,
                                                       const std::string& channel_id) {
    const auto data = ctx.dirs.data_or_local();
    auto dir = agent_channel_data_dir(data, agent_id, channel_id);
    if (!dir) co_return;
    const auto buffer = *dir / "buffer.json";
    // The outer optional tells "kept" from "removed": nullopt means the buffer was left alone, 0
    // that it went without held messages, and 3 that three messages were dropped, which is logged
    // as a warning.
    const auto dropped = co_await runtime::blocking([&]() -> std::optional<std::size_t> {
        // Only a definite false removes the buffer. An empty answer, neither yes nor no, keeps the
        // messages, since deleting them cannot be undone.
        if (agent_channel_in_saved_config(data, agent_id, channel_id) != std::optional<bool>(false)) return std::nullopt;
        return MessageBuffer::remove_from_disk(buffer);
    });
    if (!dropped) co_return;
    const std::string channel = "[im] Channel " + channel_id + " of agent " + agent_id + " is gone from the configuration: ";
    if (*dropped)
        unified_log(LogLevel::Warn, channel + "its " + std::to_string(*dropped) + " held messages are dropped with it");
    else
        unified_log(LogLevel::Info, channel + "its message buffer is removed");
}

// An aborted runner gets 2 s to end; one that takes longer is left to finish on its own.
runtime::awaitable<void> end_heartbeat_runner(runtime::TaskHandle runner) {
    // The abort comes before the join, which would otherwise wait for a runner that has not been
    // asked to end. The outcome of the wait is ignored, so a stop goes on either way.
    runner.abort();
    (void)co_await runtime::with_timeout(runner.join(), std::chrono::seconds(2));
}

// Given to every channel bot started here, so that it runs no heartbeat of its own;
// start_agent_channel has one runner serve the whole agent instead.
HeartbeatConfig disabled_channel_heartbeat() {
    HeartbeatConfig off;
    off.enabled = false;
    off.interval_minutes = 240;
    off.active_hours = default_hb_active_hours();
    off.ack_max_chars = 300;
    return off;
}

} // namespace

runtime::awaitable<Result<ChannelStatus>> start_agent_channel(const ImBackground& ctx, std::string agent_id,
                                                              std::string channel_id, std::string workspace_path) {
    // Declared before its guard so that it is destroyed after it. The lock is kept until the
    // function returns, so a second start or a stop of the same channel waits for this one.
    auto mutex = ctx.services->locks->agent_channel_lifecycle_lock(agent_id, channel_id);
    auto lifecycle = co_await mutex->lock();

    // Read under the lifecycle lock, so a channel disabled while this call was waiting is refused
    // here. The file access runs on a blocking task, and the by-reference captures hold because
    // the call is awaited at once.
    auto start = co_await runtime::blocking(
        [&] { return current_agent_channel_start_config(ctx.dirs.data, agent_id, channel_id); });
    if (!start) co_return Unexpected("Agent channel '" + channel_id + "' is no longer enabled or startable");
    // Both paths are normalised first, so a mere difference in spelling does not refuse the start.
    if (core::workspace_path::normalize_workspace_path_identity(start->agent.workspace_path) !=
        core::workspace_path::normalize_workspace_path_identity(workspace_path))
        co_return Unexpected("Agent '" + agent_id + "' workspace changed before channel start; refresh and retry");

    {
        auto guard = co_await ctx.agents->mutex.lock();
        if (auto a = ctx.agents->agents.find(agent_id); a != ctx.agents->agents.end()) {
            if (auto c = a->second.channels.find(channel_id); c != a->second.channels.end() && c->second.bot) {
                auto state = co_await c->second.bot->get_state();
                // A second start of a live channel is no error: the caller gets its current status
                // and the bot is left untouched.
                if (im_status_alive(state.status)) {
                    unified_log(LogLevel::Warn, "[agent] Channel " + channel_id + " already running in agent " + agent_id +
                                                    ", skipping start");
                    auto ref = channel_status_ref(channel_id, c->second.bot);
                    co_return co_await live_channel_status(ref);
                }
                unified_log(LogLevel::Info, "[agent] Channel " + channel_id + " in agent " + agent_id +
                                                " is dead, removing to allow restart");
                // Only the map entry goes; the agent and its other channels stay. If creating the
                // new bot fails further down, the channel simply has no entry.
                a->second.channels.erase(c);
            }
        }
    }

    start->bot.heartbeat_config = disabled_channel_heartbeat();
    // Taken before the bot is created and handed on to its creation; a refused permit ends the
    // start with nothing built or filed.
    auto permit = PM_CO_TRY(sidecar::begin_spawn_permit(ctx.sidecars));
    PM_CO_TRY(auto created, co_await ctx.services->bots->create_bot_instance(ctx.app, ctx.sidecars, permit, channel_id, start->bot,
                                                                             agent_id, nullptr));

    bool needs_runner = false;
    {
        auto guard = co_await ctx.agents->mutex.lock();
        // Looked up again, because the map was unlocked while the bot was created and the agent
        // may have been added or removed meanwhile.
        auto it = ctx.agents->agents.find(agent_id);
        if (it == ctx.agents->agents.end())
            it = ctx.agents->agents.emplace(agent_id, AgentInstance::from_config(start->agent, start->bot.permission_mode)).first;
        auto& agent = it->second;
        // Nothing takes a link cell's lock and then the map's, so writing it here cannot deadlock.
        if (auto cell = created.instance->agent_link()) co_await cell->set(agent.link_for(channel_id));
        agent.channels[channel_id] = ChannelInstance{created.instance, channel_id};
        // Only noted here and acted on once the guard is gone, since filing the runner takes the
        // map lock itself.
        needs_runner = !agent.heartbeat_runner;
    }
    // The runner is filed only while the agent still has channels and none of its own, checked
    // under the map lock: two starts never give an agent two runners.
    if (needs_runner) co_await start_agent_heartbeat_runner(ctx.agents, start->agent, ctx.services->in_active_hours, true);

    emit_status_changed(ctx, agent_id, "channel_started");
    co_return fresh_start_status(channel_id, start->channel, created.status);
}

runtime::awaitable<Result<bool>> stop_agent_channel_runtime(const ImBackground& ctx, std::string agent_id,
                                                            std::string channel_id) {
    auto mutex = ctx.services->locks->agent_channel_lifecycle_lock(agent_id, channel_id);
    auto lifecycle = co_await mutex->lock();

    std::optional<ChannelInstance> removed;
    std::optional<runtime::TaskHandle> runner;
    {
        auto guard = co_await ctx.agents->mutex.lock();
        if (auto a = ctx.agents->agents.find(agent_id); a != ctx.agents->agents.end()) {
            auto& agent = a->second;
            if (auto c = agent.channels.find(channel_id); c != agent.channels.end()) {
                // Out of the map before the shutdown starts, so nobody who looks the channel up
                // meanwhile finds a bot that is going down.
                removed = std::move(c->second);
                agent.channels.erase(c);
            }
            // With channels a and b, stopping a leaves the runner alone and stopping b ends it.
            // The agent's entry stays in the map without channels, ready for a later start.
            if (agent.channels.empty()) {
                agent.heartbeat_wake.reset();
                agent.heartbeat_config.reset();
                agent.memory_evolution.reset();
                // The exchange empties the field, which is how the next start sees that the agent
                // needs a new runner.
                runner = std::exchange(agent.heartbeat_runner, std::nullopt);
            }
        }
    }
    // Awaited outside the map lock, as it can take the full timeout.
    if (runner) co_await end_heartbeat_runner(std::move(*runner));
    const bool stopped_one = removed.has_value();
    if (!removed) {
        unified_log(LogLevel::Debug, "[agent] Channel " + channel_id + " not found in agent " + agent_id);
    } else {
        // A failed shutdown returns here, so the held messages are kept and no event goes out.
        PM_CO_TRY_VOID(co_await ctx.services->bots->shutdown_bot_instance(std::move(*removed), ctx.sidecars, channel_id));
        co_await drop_held_messages_if_removed(ctx, agent_id, channel_id);
    }
    emit_status_changed(ctx, agent_id, "channel_stopped");
    co_return stopped_one;
}

runtime::awaitable<AgentChannelStopLocks> lock_agent_channels_for_stop(const ImBackground& ctx, std::string agent_id) {
    std::vector<std::string> configured;
    // The saved and the running channels can differ: one may be configured but not started,
    // another still running after its removal from the file. Both must be locked, so both are
    // collected.
    auto agents_on_disk = co_await runtime::blocking([&] { return read_agent_configs_from_disk(ctx.dirs.data); });
    for (const auto& agent : agents_on_disk) {
        if (agent.id != agent_id) continue;
        for (const auto& channel : agent.channels) configured.push_back(channel.id);
    }
    std::vector<std::string> running;
    {
        auto guard = co_await ctx.agents->mutex.lock();
        if (auto a = ctx.agents->agents.find(agent_id); a != ctx.agents->agents.end()) {
            for (const auto& channel : a->second.config.channels) running.push_back(channel.id);
            for (const auto& [channel_id, instance] : a->second.channels) running.push_back(channel_id);
        }
    }
    AgentChannelStopLocks locks;
    // Configured b, a and running b, c give a, b, c. Each id appears once, which matters because
    // locking the same mutex twice would wait forever.
    locks.channel_ids = bot::agent_channel_ids_for_stop(std::move(configured), std::move(running));
    for (const auto& channel_id : locks.channel_ids) {
        // Stored before the lock is awaited, so the mutex stays alive while waiting and as long as
        // its guard.
        locks.mutexes.push_back(ctx.services->locks->agent_channel_lifecycle_lock(agent_id, channel_id));
        locks.guards.push_back(co_await locks.mutexes.back()->lock());
    }
    co_return locks;
}

runtime::awaitable<Result<std::size_t>> stop_agent_channels_runtime(const ImBackground& ctx, std::string agent_id) {
    // Kept until the function returns, so none of these channels can be started again while its
    // old bot is still shutting down.
    auto locks = co_await lock_agent_channels_for_stop(ctx, agent_id);
    std::optional<AgentInstance> removed;
    {
        auto guard = co_await ctx.agents->mutex.lock();
        // Extracting takes the whole agent out in one step under the map lock; the slow shutdowns
        // then work on a private copy of the entry.
        if (auto node = ctx.agents->agents.extract(agent_id)) removed = std::move(node.mapped());
    }
    if (!removed) co_return std::size_t{0};
    // Ended first, so that the heartbeat is told to stop before its channels go away one by one.
    if (auto runner = std::exchange(removed->heartbeat_runner, std::nullopt)) co_await end_heartbeat_runner(std::move(*runner));
    std::size_t count = 0;
    std::vector<std::string> failures;
    for (auto& [channel_id, instance] : removed->channels) {
        // Counts attempts, failed ones included, but the number is returned only if there were no
        // failures and so equals the channels stopped.
        ++count;
        auto stopped = co_await ctx.services->bots->shutdown_bot_instance(std::move(instance), ctx.sidecars, channel_id);
        if (stopped) {
            co_await drop_held_messages_if_removed(ctx, agent_id, channel_id);
            continue;
        }
        unified_log(LogLevel::Warn, "[im] Agent shutdown: channel " + channel_id + " of agent " + agent_id +
                                        " graceful shutdown failed: " + stopped.error());
        // One failure does not end the loop. If one of three channels fails, the other two are
        // still shut down and the caller gets an error naming the one.
        failures.push_back(channel_id + ": " + stopped.error());
    }
    // The rest of the agent goes now: its runner's wake channel closes with it.
    removed.reset();
    if (failures.empty()) co_return count;
    std::string text = "Failed to stop " + std::to_string(failures.size()) + " channel(s) for Agent " + agent_id + ": ";
    // The separator goes before every entry but the first, giving "a: reason; b: reason".
    for (std::size_t i = 0; i < failures.size(); ++i) text += (i ? "; " : "") + failures[i];
    co_return Unexpected(std::move(text));
}

} // namespace pm::im
