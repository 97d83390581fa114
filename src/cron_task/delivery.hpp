// cron_task/delivery.hpp: handing a finished scheduled run to a running IM channel. Nothing is
// posted here: the result is queued as a pending cron event on the channel that should carry it
// (the agent's heartbeat channel when an agent with that bot runs, else the stand-alone bot), and
// that channel's heartbeat is woken to take it into its next turn.
#pragma once
#include "im/model/for_cron_task.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "tasks/neighbours.hpp"
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pm::cron_task {

class CronTaskManager;

using im::kPendingCronEventCap;
using im::PendingCronEvent;

struct RunningAgentOfBot {
    std::string agent_id;
    std::string workspace_path;
};

// The lookups into the running IM state. The default finds no registries at all.
class ImDeliveryRoutes {
public:
    virtual ~ImDeliveryRoutes() = default;
    // Running agents that have a running channel keyed by the bot id, in the registry's order;
    // nullopt when there is no registry of running agents.
    virtual runtime::awaitable<std::optional<std::vector<RunningAgentOfBot>>> agents_with_bot(std::string bot_id) = 0;
    virtual runtime::awaitable<std::optional<im::AgentHeartbeatRoute>> resolve_agent_heartbeat_route(std::string agent_id) = 0;
    // Whether a registry of stand-alone bots exists at all.
    virtual bool has_bot_registry() = 0;
    // Null when no bot runs under that id.
    virtual runtime::awaitable<im::ChannelViewPtr> bot_by_id(std::string bot_id) = 0;
};
std::shared_ptr<ImDeliveryRoutes> no_im_routes();
// The lookups on the program's maps of running agents and stand-alone bots.
std::shared_ptr<ImDeliveryRoutes> im_delivery_routes(im::AgentStatePtr agents, im::ImBotStatePtr bots);

// Appends with eviction of the oldest beyond 50 (one Warn line per evicted event).
runtime::awaitable<void> append_pending_cron_event(std::string channel_label, im::PendingCronEvents& queue,
                                                   std::string task_id, std::string content,
                                                   std::optional<std::string> target_session_key,
                                                   std::optional<std::string> from_session_id,
                                                   std::optional<std::string> from_label);
runtime::awaitable<void> wake_heartbeat_for_cron(std::string channel_label, im::HeartbeatWakeSender wake,
                                                 im::HeartbeatWake value);

class CronResultDelivery final : public tasks::BotDelivery {
public:
    // `wait` is program time. The manager, which names the task (label, workspace), is bound
    // later: it is built after the scheduler that holds this delivery.
    explicit CronResultDelivery(std::shared_ptr<ImDeliveryRoutes> routes,
                                std::chrono::milliseconds wait = std::chrono::seconds(15));
    void bind(std::weak_ptr<CronTaskManager> manager);

    runtime::awaitable<bool> deliver_cron_result_to_bot(std::shared_ptr<core::AppHandle> app, tasks::CronDelivery target,
                                                        std::string task_id, std::string text,
                                                        std::optional<std::string> from_session_id) override;

private:
    std::mutex mutex_;
    std::weak_ptr<CronTaskManager> manager_;
    std::shared_ptr<ImDeliveryRoutes> routes_;
    std::chrono::milliseconds wait_;
};

} // namespace pm::cron_task
