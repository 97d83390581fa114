/*
 * Runs an agent's heartbeat: a coroutine waits for the next tick or a wake, picks a chat, and
 * passes the beat on to the sender of the channel that owns that chat. Route resolution copies
 * what it needs under the agents map lock and releases it before asking the channels for their
 * state. The map entry and the runner share the settings cell and the wake channel, and the runner
 * reads the settings again in each round. A runner ends itself once a beat finds its agent gone
 * from the map, so removing the agent is enough to stop it.
 */
#include "im/model/heartbeat_routing.hpp"

#include "core/logger.hpp"
#include "im/model/running.hpp"
#include "pm/time_arithmetic.hpp"
#include "runtime/sync.hpp"

#include <algorithm>

namespace pm::im {

using core::LogLevel;
using core::unified_log;

namespace {

// Connecting does not count here, although im_status_alive accepts it. The session key comes from
// what the channel reported for this beat, not from the remembered record, so a channel that no
// longer offers that chat yields nothing.
std::optional<HeartbeatTargetChoice> heartbeat_pick_remembered(const std::string& channel_id,
                                                               const std::vector<HeartbeatTargetCandidate>& candidates,
                                                               bool private_target) {
    auto it = std::find_if(candidates.begin(), candidates.end(),
                           [&](const HeartbeatTargetCandidate& c) { return c.channel_id == channel_id; });
    if (it == candidates.end() || it->status != ImStatus::Online) return std::nullopt;
    const auto& target = private_target ? it->from_last_private_target : it->from_last_active_channel;
    if (!target) return std::nullopt;
    return HeartbeatTargetChoice{it->channel_id, target->session_key};
}

struct HeartbeatChannelCopy {
    std::string channel_id;
    ChannelViewPtr view;
};

} // namespace

// A remembered record that cannot be used does not fall through to the next rule. With a private
// target on channel A in Error and channel B online with a recent chat, the result is empty and B
// is not tried.
std::optional<HeartbeatTargetChoice> resolve_heartbeat_target_from_candidates(
    const std::optional<LastActivePrivateTarget>& last_private_target,
    const std::optional<LastActiveChannel>& last_active_channel, const std::vector<HeartbeatTargetCandidate>& candidates) {
    if (last_private_target) return heartbeat_pick_remembered(last_private_target->channel_id, candidates, true);
    if (last_active_channel) return heartbeat_pick_remembered(last_active_channel->channel_id, candidates, false);
    const HeartbeatTargetCandidate* best = nullptr;
    for (const auto& c : candidates) {
        if (c.status != ImStatus::Online || !c.latest) continue;
        // With latest times 10, 12 and 12 the third candidate is chosen, because >= lets an equal
        // time replace the current best.
        if (!best || c.latest->last_active >= best->latest->last_active) best = &c;
    }
    if (!best) return std::nullopt;
    return HeartbeatTargetChoice{best->channel_id, best->latest->session_key};
}

// Works on a snapshot: channels may be added or removed while the awaits below run, and the beat
// still uses the views copied at the start.
runtime::awaitable<AgentHeartbeatResolution> resolve_agent_heartbeat_route(AgentStatePtr agents, std::string agent_id) {
    std::vector<HeartbeatChannelCopy> channels;
    SharedCellPtr<std::optional<LastActivePrivateTarget>> private_cell;
    SharedCellPtr<std::optional<LastActiveChannel>> active_cell;
    {
        // The guard's block ends before the first cell or channel is awaited, so a slow channel
        // does not keep the map locked for other users.
        auto guard = co_await agents->mutex.lock();
        auto it = agents->agents.find(agent_id);
        if (it == agents->agents.end()) {
            unified_log(LogLevel::Debug, "[agent-heartbeat] Agent " + agent_id + " not found, stopping");
            co_return AgentHeartbeatResolution{AgentHeartbeatResolution::Kind::AgentNotFound, std::nullopt};
        }
        for (const auto& [id, instance] : it->second.channels) channels.push_back({id, instance.bot});
        private_cell = it->second.last_active_private_target;
        active_cell = it->second.last_active_channel;
    }
    std::optional<LastActivePrivateTarget> last_private;
    std::optional<LastActiveChannel> last_active;
    if (private_cell) last_private = co_await private_cell->get();
    if (active_cell) last_active = co_await active_cell->get();

    std::vector<HeartbeatTargetCandidate> candidates;
    for (const auto& ch : channels) {
        if (!ch.view) continue;
        HeartbeatTargetCandidate c;
        c.channel_id = ch.channel_id;
        c.status = (co_await ch.view->get_state()).status;
        // Each remembered key is passed only to the channel it belongs to; the other channels get
        // an empty key and can still report their latest chat.
        std::optional<std::string> private_key;
        std::optional<std::string> active_key;
        if (last_private && last_private->channel_id == ch.channel_id) private_key = last_private->session_key;
        if (last_active && last_active->channel_id == ch.channel_id) active_key = last_active->session_key;
        auto targets = co_await ch.view->heartbeat_peer_targets(private_key, active_key);
        c.from_last_private_target = std::move(targets.for_private_target);
        c.from_last_active_channel = std::move(targets.for_active_channel);
        c.latest = std::move(targets.latest);
        candidates.push_back(std::move(c));
    }

    auto choice = resolve_heartbeat_target_from_candidates(last_private, last_active, candidates);
    if (!choice) {
        unified_log(LogLevel::Debug, "[agent-heartbeat] No private heartbeat target for agent " + agent_id);
        co_return AgentHeartbeatResolution{AgentHeartbeatResolution::Kind::NoTarget, std::nullopt};
    }
    // The choice is pinned here: later beats find a private target and take the first rule,
    // without comparing the channels again. The agent is looked up a second time because it may
    // have left the map during the awaits, which makes the old iterator unusable.
    if (!last_private) {
        LastActivePrivateTarget chosen{choice->channel_id, choice->session_key, last_active_at_text(runtime::wall_now())};
        if (private_cell) co_await private_cell->set(chosen);
        auto guard = co_await agents->mutex.lock();
        if (auto it = agents->agents.find(agent_id); it != agents->agents.end())
            it->second.config.last_active_private_target = chosen;
    }
    AgentHeartbeatRoute route;
    route.channel_id = choice->channel_id;
    route.session_key = choice->session_key;
    // The chosen id came from a candidate, and candidates are built only from channels with a
    // view, so this search finds one.
    for (const auto& ch : channels)
        if (ch.channel_id == choice->channel_id) route.channel = ch.view;
    co_return AgentHeartbeatResolution{AgentHeartbeatResolution::Kind::Route, std::move(route)};
}

// The result tells the runner whether to go on, not whether a beat was delivered: no target, no
// sender and a failed send all give true.
runtime::awaitable<bool> route_agent_heartbeat_once(WakeReason reason, AgentStatePtr agents, std::string agent_id) {
    auto resolution = co_await resolve_agent_heartbeat_route(agents, agent_id);
    if (resolution.kind == AgentHeartbeatResolution::Kind::AgentNotFound) co_return false;
    if (resolution.kind == AgentHeartbeatResolution::Kind::NoTarget || !resolution.route) co_return true;
    const auto& route = *resolution.route;
    auto sender = route.channel ? route.channel->heartbeat_wake() : nullptr;
    if (!sender) {
        unified_log(LogLevel::Debug, "[agent-heartbeat] Channel " + route.channel_id + " has no heartbeat runner, skipping");
        co_return true;
    }
    // A CronComplete reason travels on unchanged; anything else, an interval tick included,
    // reaches the channel as a manual wake.
    HeartbeatWake wake{route.session_key,
                       reason.kind == WakeReason::Kind::CronComplete ? std::move(reason) : WakeReason::manual()};
    if (co_await sender->send(std::move(wake))) {
        unified_log(LogLevel::Debug, "[agent-heartbeat] Routed heartbeat to channel " + route.channel_id + " session " +
                                         route.session_key + " for agent " + agent_id);
    } else {
        unified_log(LogLevel::Warn, "[agent-heartbeat] Failed to route heartbeat to channel " + route.channel_id +
                                        " for agent " + agent_id + ": channel closed");
    }
    co_return true;
}

// An interval of 2 gives 5 minutes, and 30 stays 30.
std::chrono::minutes agent_heartbeat_period(const HeartbeatConfig& config) {
    return std::chrono::minutes(std::max<std::uint32_t>(config.interval_minutes, 5));
}

runtime::awaitable<void> agent_heartbeat_runner(AgentHeartbeatRunnerArgs args) {
    auto period = agent_heartbeat_period(co_await args.settings->get());
    // A period reaching past the clock's range never ticks, rather than overflowing it.
    const auto after_period = [&](runtime::Clock::time_point from) { return shifted_saturating(from, period); };
    // The first beat is due one full period after the start, not at once.
    auto next_tick = after_period(runtime::now());
    unified_log(LogLevel::Info, "[agent-heartbeat] Runner started for agent " + args.agent_name +
                                    " (interval=" + std::to_string(period.count()) + "min)");
    bool wake_open = args.wake != nullptr;
    for (;;) {
        auto settings = co_await args.settings->get();
        // The interval is compared once per round, so a change made during a wait is noticed after
        // that wait ends. The countdown then restarts from now with the new period.
        if (auto p = agent_heartbeat_period(settings); p != period) {
            period = p;
            next_tick = after_period(runtime::now());
            unified_log(LogLevel::Info, "[agent-heartbeat] Interval changed to " + std::to_string(period.count()) + "min");
        }

        // The next tick, or a wake: whichever comes first.
        std::optional<WakeReason> woken_by;
        // The time left is computed afresh on each pass, so a sleep or timeout that returns early
        // just waits for the rest.
        for (;;) {
            auto left = next_tick - runtime::now();
            if (left <= runtime::Duration::zero()) break;
            if (!wake_open) {
                co_await runtime::sleep_for(left);
                continue;
            }
            // Two layers of optional: an empty outer one means the timeout passed, an empty inner
            // one means the wake channel is closed.
            auto got = co_await runtime::with_timeout(args.wake->recv(), runtime::scaled(left));
            if (!got) continue;  // the tick is due
            if (!*got) {
                wake_open = false;  // closed: only the timer is left
                continue;
            }
            woken_by = std::move(**got);
            break;
        }
        WakeReason chosen = WakeReason::interval();
        if (woken_by) {
            co_await runtime::sleep_for(kAgentWakeCoalesce);
            std::vector<WakeReason> reasons{std::move(*woken_by)};
            while (auto more = args.wake->try_recv()) reasons.push_back(std::move(*more));
            chosen = reasons.back();
            // Searched from the newest back, so the latest reason that is not plain wins; if all
            // are plain, the newest is used. A special reason followed by two plain ones is
            // therefore not lost.
            for (auto it = reasons.rbegin(); it != reasons.rend(); ++it) {
                if (!it->is_plain()) {
                    chosen = *it;
                    break;
                }
            }
        } else {
            // Counted from the due time, not from now: with a 5 minute period, a 10:00 tick
            // handled at 10:12 sets 10:05, which is due immediately.
            next_tick = after_period(next_tick);  // a late tick fires at once; none is skipped
        }
        // A plain wake is treated like a tick: active hours apply to it, and it does not move the
        // next tick.
        const bool woken = !chosen.is_plain();

        // Read again because the wait may have lasted a whole period and the settings may have
        // changed meanwhile.
        settings = co_await args.settings->get();
        if (!settings.enabled) {
            unified_log(LogLevel::Debug, "[agent-heartbeat] Skipped: disabled");
            continue;
        }
        // Without configured hours or without a check function the beat goes ahead. The disabled
        // test above has no such exception for wakes.
        if (!woken && settings.active_hours && args.in_active_hours && !args.in_active_hours(*settings.active_hours)) {
            unified_log(LogLevel::Debug, "[agent-heartbeat] Skipped: outside active hours");
            continue;
        }
        if (!co_await route_agent_heartbeat_once(chosen, args.agents, args.agent_id)) {
            unified_log(LogLevel::Info, "[agent-heartbeat] Runner stopped for agent " + args.agent_name);
            if (args.wake) {
                // Closed before it is emptied; in the other order, a reason sent between the two
                // steps would stay queued.
                args.wake->close();
                while (args.wake->try_recv()) {
                }
            }
            co_return;
        }
        // A routed special wake restarts the period: with 30 minutes and a tick due at 10:30, a
        // wake at 10:20 moves it to 10:50.
        if (woken) next_tick = after_period(runtime::now());
    }
}

// The config is held by reference across awaits, so the caller must keep it alive until this
// coroutine finishes.
runtime::awaitable<void> start_agent_heartbeat_runner(AgentStatePtr agents, const AgentConfig& config,
                                                      ActiveHoursCheck in_active_hours, bool require_channels) {
    auto eligible = [&](const AgentInstance& a) {
        return !a.heartbeat_runner && (!require_channels || !a.channels.empty());
    };
    // An early exit that avoids spawning a runner for nothing. It does not settle the matter,
    // since the lock is released again before the spawn; the check further down decides.
    if (require_channels) {
        auto guard = co_await agents->mutex.lock();
        auto it = agents->agents.find(config.id);
        if (it == agents->agents.end() || !eligible(it->second)) co_return;
    }
    auto settings = make_cell(config.heartbeat.value_or(HeartbeatConfig{}));
    auto memory = make_cell(config.memory_evolution);
    auto wake = std::make_shared<runtime::Channel<WakeReason>>(kHeartbeatWakeCapacity);
    AgentHeartbeatRunnerArgs args{config.name, config.id, settings, wake, agents, std::move(in_active_hours)};
    auto handle = runtime::spawn(agent_heartbeat_runner(std::move(args)), "agent-heartbeat:" + config.id);

    auto guard = co_await agents->mutex.lock();
    auto it = agents->agents.find(config.id);
    // The runner was spawned before this lock was taken and may already be running, so a refusal
    // has to abort it and not merely drop the handle.
    if (it == agents->agents.end() || !eligible(it->second)) {
        handle.abort();
        co_return;
    }
    it->second.heartbeat_runner = handle;
    it->second.heartbeat_wake = wake;
    // This is the same cell the runner reads, so a value set through the map entry reaches the
    // running loop without a restart.
    it->second.heartbeat_config = settings;
    it->second.memory_evolution = memory;
    unified_log(LogLevel::Info, "[agent] Agent-level heartbeat started for " + config.id);
}

// Takes the config by value, which keeps it alive in this coroutine's frame while the inner call
// refers to it.
runtime::awaitable<void> ensure_agent_level_runners_started(AgentStatePtr agents, AgentConfig config,
                                                            ActiveHoursCheck in_active_hours) {
    co_await start_agent_heartbeat_runner(std::move(agents), config, std::move(in_active_hours), true);
}

} // namespace pm::im
