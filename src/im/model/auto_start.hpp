// im/model/auto_start.hpp: bringing the enabled IM channels back after launch (stand-alone bots
// after 3 s, agent channels after 4 s), the monitor that restarts failed or missing agent
// channels with back-off, and the restart of every running channel after a proxy change.
#pragma once
#include "core/app_dirs.hpp"
#include "im/model/bot_runtime.hpp"
#include "im/model/channel_view.hpp"
#include "im/model/start_config.hpp"
#include "runtime/runtime.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

namespace pm::im {

// What the background work of this file is handed at start-up.
struct ImBackground {
    AppHandlePtr app;
    // The home and the data folder (dirs.data, where config.json lives).
    core::AppDirs dirs;
    AgentStatePtr agents;
    ImBotStatePtr bots;
    SidecarsPtr sidecars;
    std::shared_ptr<ImRuntimeServices> services;
};

// Spawn the one-shot start tasks; they return at once.
void schedule_auto_start(ImBackground ctx);
void schedule_agent_auto_start(ImBackground ctx);
// The task bodies (sleep, then start), for tests that await them.
runtime::awaitable<void> auto_start_legacy_bots(ImBackground ctx);
runtime::awaitable<void> auto_start_agent_channels(ImBackground ctx);

// ---- Agent channel monitor ----

// The pause after the n-th failed restart: 30 s doubled each time, at most 300 s.
std::chrono::seconds agent_restart_backoff(std::uint32_t failures);
inline constexpr std::uint32_t kAgentRestartAttempts = 5;

// What the monitor remembers between cycles, per (agent id, channel id).
struct AgentMonitorState {
    std::map<AgentChannelKey, std::uint32_t> restart_attempts;
    std::map<AgentChannelKey, runtime::Clock::time_point> next_retry_at;
    std::set<AgentChannelKey> failed_restarts;
};
// One check of every running and configured agent channel.
runtime::awaitable<void> agent_monitor_cycle(const ImBackground& ctx, AgentMonitorState& state,
                                             const std::shared_ptr<std::atomic<bool>>& exit_flag);
// First check 45 s after the start, then 30 s after each check ended, until the exit flag is set.
runtime::awaitable<void> monitor_agent_channels(ImBackground ctx, std::shared_ptr<std::atomic<bool>> exit_flag);

} // namespace pm::im
