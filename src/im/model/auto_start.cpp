/*
 * Brings up the configured bots and agent channels shortly after launch, then keeps the agent
 * channels running. Two delayed tasks start what config.json enables, and a monitor loop looks for
 * channels that are dead, missing or failed to restart and starts them again. Starts and restarts
 * of a channel share its lifecycle lock and the agent map behind ctx.agents->mutex. The lifecycle
 * lock is taken first and held throughout, while the map lock is taken for short steps and
 * released before health queries, shutdowns and bot creation, which may wait.
 */
#include "im/model/auto_start.hpp"

#include "core/app_handle.hpp"
#include "core/logger.hpp"
#include "im/model/config_store.hpp"
#include "im/model/heartbeat_routing.hpp"
#include "im/model/running.hpp"
#include "pm/json.hpp"
#include "sidecar/shutdown.hpp"

#include <algorithm>

namespace pm::im {

using core::LogLevel;
using core::unified_log;

namespace {

// A map or registry missing here is a wiring fault of start-up, not a state to run in.
bool auto_start_has_state(const ImBackground& ctx, bool need_bots) {
    // Start-up of legacy bots needs the bot map, that of agent channels the agent map; both need
    // the services. Only the first thing found missing is named.
    const char* missing = nullptr;
    if (!ctx.services) missing = "ImRuntimeServices";
    else if (need_bots && !ctx.bots) missing = "ImBotState";
    else if (!need_bots && !ctx.agents) missing = "AgentState";
    if (!missing) return true;
    unified_log(LogLevel::Error, std::string("[im] Auto-start stopped: shared state ") + missing + " is not registered");
    return false;
}

// One agent channel's start under its lifecycle lock, from what config.json says now: a live
// channel is left alone, a dead one replaced. True when the channel now runs under this start.
runtime::awaitable<bool> auto_start_one_channel(const ImBackground& ctx, const std::string& agent_id,
                                                const std::string& channel_id, std::optional<AgentConfig>& recorded) {
    // `lock` is declared before `held`, so the hold is released before the handle to the lock goes
    // away. Keep this order.
    auto lock = ctx.services->locks->agent_channel_lifecycle_lock(agent_id, channel_id);
    auto held = co_await lock->lock();
    // Read again under the lock, because the list the caller walks was loaded earlier and a slow
    // start of another channel may lie in between. A channel that has no start configuration any
    // more is passed over without a log line.
    auto start = co_await runtime::blocking(
        [&] { return current_agent_channel_start_config(ctx.dirs.data, agent_id, channel_id); });
    if (!start) co_return false;

    // Only the pointer is taken under the map lock, so the health query below can run without
    // blocking other users of the map.
    ChannelViewPtr existing;
    {
        auto guard = co_await ctx.agents->mutex.lock();
        if (auto it = ctx.agents->agents.find(agent_id); it != ctx.agents->agents.end()) {
            if (auto ch = it->second.channels.find(channel_id); ch != it->second.channels.end()) existing = ch->second.bot;
        }
    }
    if (existing) {
        // Asked outside the map lock: a health query may wait.
        auto state = co_await existing->get_state();
        if (im_status_alive(state.status)) {
            unified_log(LogLevel::Info, "[agent] Channel " + channel_id + " already running in agent " + agent_id +
                                            ", skipping auto-start");
            co_return false;
        }
        unified_log(LogLevel::Info,
                    "[agent] Channel " + channel_id + " in agent " + agent_id + " is dead, removing for auto-restart");
        auto guard = co_await ctx.agents->mutex.lock();
        // The map was unlocked during the health query, so the agent and channel are looked up
        // afresh, and the entry is erased only if it still holds the bot that was found dead.
        if (auto it = ctx.agents->agents.find(agent_id); it != ctx.agents->agents.end()) {
            auto ch = it->second.channels.find(channel_id);
            if (ch != it->second.channels.end() && ch->second.bot == existing) it->second.channels.erase(ch);
        }
    }

    unified_log(LogLevel::Info, "[agent] Auto-starting channel " + channel_id + " of agent " + agent_id);
    // No bot is created without a permit. A refusal means the sidecar side admits no new starts,
    // and the channel is simply left stopped.
    auto permit = sidecar::begin_spawn_permit(ctx.sidecars);
    if (!permit) {
        unified_log(LogLevel::Warn, "[agent] Auto-start admission closed for channel " + channel_id + ": " + permit.error());
        co_return false;
    }
    auto created = co_await ctx.services->bots->create_bot_instance(ctx.app, ctx.sidecars, *permit, channel_id, start->bot,
                                                                    agent_id, nullptr);
    if (!created) {
        unified_log(LogLevel::Warn, "[agent] Auto-start failed for channel " + channel_id + ": " + created.error());
        co_return false;
    }
    unified_log(LogLevel::Info, "[agent] Auto-start succeeded for channel " + channel_id);

    // Taken only after the bot exists, since creation may be slow. The lifecycle lock is still
    // held, so no other start that honours it can have put this channel in the map meanwhile.
    auto guard = co_await ctx.agents->mutex.lock();
    auto it = ctx.agents->agents.find(agent_id);
    // The first channel of an agent to start creates the agent's entry; later ones join it.
    if (it == ctx.agents->agents.end())
        it = ctx.agents->agents.emplace(agent_id, AgentInstance::from_config(start->agent, start->bot.permission_mode)).first;
    auto& agent = it->second;
    if (auto cell = created->instance->agent_link()) {
        // The map lock is held, but nothing else takes a link cell's lock and then the map's.
        co_await cell->set(agent.link_for(channel_id));
    }
    // Entered in the map after the link is set, so whoever finds the channel there finds it
    // already linked to its agent.
    agent.channels[channel_id] = ChannelInstance{created->instance, channel_id};
    // Hands back the configuration this start really used. With several channels the last
    // successful start wins, and the heartbeat runner is given that one.
    recorded = start->agent;
    co_return true;
}

} // namespace

// The context is taken by value because the task runs on after schedule_auto_start has returned; a
// reference would dangle during the first sleep.
runtime::awaitable<void> auto_start_legacy_bots(ImBackground ctx) {
    co_await runtime::sleep_for(std::chrono::seconds(3));
    auto bots = co_await runtime::blocking([&] { return read_im_configs_from_disk(ctx.dirs.data); });
    // Leaves before the state check, so missing shared state is reported as an error only when
    // there is something to start.
    if (bots.empty()) co_return;
    if (!auto_start_has_state(ctx, true)) co_return;
    for (auto& [bot_id, config] : bots) {
        if (!is_startable(config) || !config.enabled) continue;
        unified_log(LogLevel::Info, "[im] Auto-starting bot: " + bot_id);
        // Bots are started one after another, and a failure is logged without stopping the rest.
        auto started = co_await ctx.services->bots->start_im_bot(ctx.app, ctx.bots, ctx.sidecars, bot_id, config);
        if (started) unified_log(LogLevel::Info, "[im] Auto-start succeeded for bot " + bot_id);
        else unified_log(LogLevel::Warn, "[im] Auto-start failed for bot " + bot_id + ": " + started.error());
    }
}

runtime::awaitable<void> auto_start_agent_channels(ImBackground ctx) {
    co_await runtime::sleep_for(std::chrono::seconds(4));
    auto agents = co_await runtime::blocking([&] { return read_agent_configs_from_disk(ctx.dirs.data); });
    if (agents.empty()) co_return;
    if (!auto_start_has_state(ctx, false)) co_return;
    // Read once for the whole pass: a workspace archived while the pass runs is not noticed by
    // this check.
    auto archived = co_await runtime::blocking([&] { return read_archived_agent_workspaces_from_disk(ctx.dirs.data); });
    for (const auto& agent : agents) {
        if (!agent.enabled) continue;
        if (is_agent_workspace_archived_with(agent, archived)) {
            unified_log(LogLevel::Info, "[agent] Skipping auto-start for archived agent workspace " + agent.id);
            continue;
        }
        std::vector<std::string> started;
        std::optional<AgentConfig> recorded;
        for (const auto& channel : agent.channels) {
            if (!channel.enabled) continue;
            if (co_await auto_start_one_channel(ctx, agent.id, channel.id, recorded)) started.push_back(channel.id);
        }
        // One runner per agent, after all its channels were tried, and only if this pass started
        // at least one. If one of two channels fails the runner still starts; if both were already
        // alive nothing is done here.
        if (!started.empty() && recorded)
            co_await start_agent_heartbeat_runner(ctx.agents, *recorded, ctx.services->in_active_hours, false);
    }
}

void schedule_auto_start(ImBackground ctx) { runtime::spawn(auto_start_legacy_bots(std::move(ctx)), "im-bot-auto-start"); }

void schedule_agent_auto_start(ImBackground ctx) {
    runtime::spawn(auto_start_agent_channels(std::move(ctx)), "agent-auto-start");
}

// ---- Monitor ----

std::chrono::seconds agent_restart_backoff(std::uint32_t failures) {
    // Doubles from 30 seconds: failures 1 to 4 give 30, 60, 120 and 240, and the fifth would give
    // 480 and is held at 300.
    constexpr std::uint64_t cap = 300;
    // Must come before the subtraction, which on an unsigned zero would wrap round to a huge
    // shift.
    if (failures == 0) return std::chrono::seconds(30);
    const std::uint32_t shift = failures - 1;
    // Also keeps the shift count small; shifting a 64-bit value by 64 or more is undefined.
    if (shift >= 5) return std::chrono::seconds(cap);  // 30 * 2^5 is already beyond the cap
    return std::chrono::seconds(std::min<std::uint64_t>(cap, std::uint64_t{30} << shift));
}

namespace {

// One entry of the snapshot the cycle takes of the agent map, so that health can be asked after
// the map lock is released.
struct MonitorRunning {
    AgentChannelKey key;
    ChannelViewPtr view;
};

// One candidate: its attempt limit, back-off and enabled flags are checked first; from the look-up
// of the running channel on, it holds the channel's lifecycle lock.
runtime::awaitable<void> monitor_handle_candidate(const ImBackground& ctx, AgentMonitorState& state,
                                                  const AgentChannelKey& key, const std::vector<AgentConfig>& agents,
                                                  const ArchivedAgentWorkspaces& archived,
                                                  runtime::Clock::time_point clock) {
    const auto& [agent_id, channel_id] = key;
    // Creates a zero count for a new candidate. The reference dies when forget() erases the entry,
    // so later code must look the count up again, as the failure branch does.
    auto& attempts = state.restart_attempts[key];
    // A channel at the limit is left alone. Its key remains in failed_restarts, which protects the
    // count from the clean-up at the end of the cycle, so the limit still holds in the next one.
    if (attempts >= kAgentRestartAttempts) co_return;
    if (auto it = state.next_retry_at.find(key); it != state.next_retry_at.end() && clock < it->second) co_return;
    auto agent = std::find_if(agents.begin(), agents.end(), [&](const AgentConfig& a) { return a.id == agent_id; });
    // An agent that was removed, disabled or archived is no failure: the function leaves without
    // raising the count. The same goes for the channel below.
    if (agent == agents.end() || !agent->enabled || is_agent_workspace_archived_with(*agent, archived)) co_return;
    auto channel = std::find_if(agent->channels.begin(), agent->channels.end(),
                                [&](const ChannelConfig& c) { return c.id == channel_id; });
    if (channel == agent->channels.end() || !channel->enabled) co_return;

    auto lock = ctx.services->locks->agent_channel_lifecycle_lock(agent_id, channel_id);
    auto held = co_await lock->lock();
    // The cycle's snapshot is old by now, so the map is read again under the lifecycle lock;
    // someone else may have restarted or removed the channel in the meantime.
    ChannelViewPtr current;
    {
        auto guard = co_await ctx.agents->mutex.lock();
        if (auto a = ctx.agents->agents.find(agent_id); a != ctx.agents->agents.end()) {
            if (auto c = a->second.channels.find(channel_id); c != a->second.channels.end()) current = c->second.bot;
        }
    }
    // `key` refers to the cycle's own candidate list and not to these containers, so it stays
    // valid after the erasing.
    auto forget = [&] {
        state.restart_attempts.erase(key);
        state.next_retry_at.erase(key);
        state.failed_restarts.erase(key);
    };
    if (current && im_status_alive((co_await current->get_state()).status)) {
        forget();
        co_return;
    }
    auto start = co_await runtime::blocking(
        [&] { return current_agent_channel_start_config(ctx.dirs.data, agent_id, channel_id); });
    if (!start) co_return;
    const std::string permission_mode = start->bot.permission_mode;

    // The instance is moved out under the map lock and shut down after the lock is released, since
    // the shutdown may wait. From here on the map no longer lists the channel.
    std::optional<ChannelInstance> removed;
    {
        auto guard = co_await ctx.agents->mutex.lock();
        if (auto a = ctx.agents->agents.find(agent_id); a != ctx.agents->agents.end()) {
            if (auto c = a->second.channels.find(channel_id); c != a->second.channels.end()) {
                removed = std::move(c->second);
                a->second.channels.erase(c);
            }
        }
    }
    // The old instance is shut down before a new one is created, so the two do not run side by
    // side. The shutdown's result is ignored, and an error there does not prevent the restart.
    if (removed) {
        (void)co_await ctx.services->bots->shutdown_bot_instance(std::move(*removed), ctx.sidecars, channel_id);
        unified_log(LogLevel::Info, "[agent-monitor] Auto-restarting channel " + channel_id + " of agent " + agent_id);
    } else {
        unified_log(LogLevel::Info, "[agent-monitor] Auto-starting missing channel " + channel_id + " of agent " + agent_id);
    }
    // A refused permit is not a failed restart: neither the count nor the back-off changes.
    auto permit = sidecar::begin_spawn_permit(ctx.sidecars);
    if (!permit) {
        unified_log(LogLevel::Warn, "[agent-monitor] Restart admission closed for channel " + channel_id + ": " +
                                        permit.error());
        co_return;
    }
    auto created = co_await ctx.services->bots->create_bot_instance(ctx.app, ctx.sidecars, *permit, channel_id, start->bot,
                                                                    agent_id, nullptr);
    if (!created) {
        auto& count = state.restart_attempts[key];
        ++count;
        // The dead entry has already left the map, so this set is what brings the channel back as
        // a candidate in later cycles and keeps its count alive.
        state.failed_restarts.insert(key);
        auto pause = agent_restart_backoff(count);
        // Counted from the cycle's clock, not from the moment of failure. After a first failure
        // the pause is 30 seconds, which the monitor's sleep already covers, so the next cycle may
        // try again; after a second it is 60.
        state.next_retry_at[key] = clock + pause;
        unified_log(LogLevel::Error, "[agent-monitor] Failed to restart channel " + channel_id + " (attempt " +
                                         std::to_string(count) + ", next retry in " + std::to_string(pause.count()) +
                                         "s): " + created.error());
        co_return;
    }
    // Success wipes the history, so a later crash starts again with a full set of attempts and the
    // shortest pause.
    forget();
    {
        // The inner scope releases the map lock before the runners are started and the event is
        // sent; the runner call below is handed the same agent state.
        auto guard = co_await ctx.agents->mutex.lock();
        auto a = ctx.agents->agents.find(agent_id);
        if (a == ctx.agents->agents.end())
            a = ctx.agents->agents.emplace(agent_id, AgentInstance::from_config(*agent, permission_mode)).first;
        if (auto cell = created->instance->agent_link()) co_await cell->set(a->second.link_for(channel_id));
        a->second.channels[channel_id] = ChannelInstance{created->instance, channel_id};
    }
    co_await ensure_agent_level_runners_started(ctx.agents, *agent, ctx.services->in_active_hours);
    unified_log(LogLevel::Info, "[agent-monitor] Channel " + channel_id + " is running after monitor recovery");
    // The event is optional news for the front end: without an app handle it is skipped, and a
    // failed emit does not affect the restart.
    if (ctx.app) {
        nlohmann::ordered_json payload = nlohmann::ordered_json::object();
        payload["agentId"] = agent_id;
        payload["channelId"] = channel_id;
        payload["event"] = "channel_auto_restarted";
        (void)ctx.app->emit_all("agent:status-changed", payload);
    }
}

} // namespace

// One pass over all agent channels. Candidates come from three sources: channels in the map that
// report dead, configured channels missing from the map, and channels whose last restart failed.
// Each is then handled in turn, and the counts of channels that are no longer candidates are
// dropped.
runtime::awaitable<void> agent_monitor_cycle(const ImBackground& ctx, AgentMonitorState& state,
                                             const std::shared_ptr<std::atomic<bool>>& exit_flag) {
    // Copied under the lock and queried after it, because a slow health answer would otherwise
    // block everyone who needs the map.
    std::vector<MonitorRunning> running;
    {
        auto guard = co_await ctx.agents->mutex.lock();
        for (const auto& [agent_id, agent] : ctx.agents->agents)
            for (const auto& [channel_id, channel] : agent.channels) running.push_back({{agent_id, channel_id}, channel.bot});
    }
    std::set<AgentChannelKey> running_keys;
    std::vector<AgentChannelKey> candidates;
    // A channel can turn up from more than one source; listing it once means at most one restart
    // attempt per cycle.
    auto add_candidate = [&](const AgentChannelKey& key) {
        if (std::find(candidates.begin(), candidates.end(), key) == candidates.end()) candidates.push_back(key);
    };
    for (const auto& r : running) {
        running_keys.insert(r.key);
        // An entry without a view counts as running but cannot be asked for its state, so it is
        // not added as dead.
        if (!r.view) continue;
        if (!im_status_alive((co_await r.view->get_state()).status)) add_candidate(r.key);
    }
    auto agents = co_await runtime::blocking([&] { return read_agent_configs_from_disk(ctx.dirs.data); });
    auto archived = co_await runtime::blocking([&] { return read_archived_agent_workspaces_from_disk(ctx.dirs.data); });
    for (const auto& key : find_missing_startable_agent_channels(agents, running_keys, candidates, archived))
        add_candidate(key);
    for (const auto& key : state.failed_restarts) add_candidate(key);
    // Nothing dead, missing or failed, so old counts and pauses are void and the next failure
    // starts from zero.
    if (candidates.empty()) {
        state.restart_attempts.clear();
        state.next_retry_at.clear();
        co_return;
    }
    // With no agents in the configuration every candidate would be turned away at the look-up.
    // Leaving here also keeps counts and pauses as they are, should the agents reappear in a later
    // read.
    if (agents.empty()) co_return;

    const auto clock = runtime::now();
    for (const auto& key : candidates) {
        // Checked between candidates because a single restart can take long. It breaks out instead
        // of returning, so the clean-up below still runs.
        if (exit_flag && exit_flag->load()) break;
        co_await monitor_handle_candidate(ctx, state, key, agents, archived, clock);
    }
    // A key that is neither a candidate in this cycle nor a recorded failure has no further use
    // for its history.
    auto keep = [&](const AgentChannelKey& key) {
        return state.failed_restarts.count(key) ||
               std::find(candidates.begin(), candidates.end(), key) != candidates.end();
    };
    std::erase_if(state.restart_attempts, [&](const auto& entry) { return !keep(entry.first); });
    std::erase_if(state.next_retry_at, [&](const auto& entry) { return !keep(entry.first); });
}

runtime::awaitable<void> monitor_agent_channels(ImBackground ctx, std::shared_ptr<std::atomic<bool>> exit_flag) {
    // With the loop's own sleep the first check comes at least 45 seconds after this task starts,
    // while agent auto-start waits only 4 before it begins.
    co_await runtime::sleep_for(std::chrono::seconds(15));
    unified_log(LogLevel::Info, "[agent-monitor] Agent channel health monitor started");
    if (!ctx.agents || !ctx.services) {
        unified_log(LogLevel::Error, "[agent-monitor] Stopped: shared state AgentState is not registered");
        co_return;
    }
    // Lives in this coroutine across all cycles, so attempts and pauses are kept in memory only
    // and start empty with each new monitor.
    AgentMonitorState state;
    for (;;) {
        co_await runtime::sleep_for(std::chrono::seconds(30));
        // Looked at after the sleep, so a request to stop can go unnoticed for up to 30 seconds.
        // Without a flag the loop has no end of its own.
        if (exit_flag && exit_flag->load()) co_return;
        // Awaited, not spawned: the next sleep begins when the cycle is done, so cycles do not
        // overlap and `state` needs no lock.
        co_await agent_monitor_cycle(ctx, state, exit_flag);
    }
}

} // namespace pm::im
