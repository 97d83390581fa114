/*
 * Hands the result of a finished cron task to an IM bot by queueing an event and then waking the
 * heartbeat that will pick it up. Delivery first gathers the task's name and workspace, then looks
 * for a running agent that owns the bot, and uses the plain bot registry only when there is none.
 * Both paths poll until a channel accepts work or a shared deadline passes. The route interface
 * hides where agents and bots come from, so delivery also runs with no IM state at all.
 */
#include "cron_task/delivery.hpp"

#include "core/logger.hpp"
#include "core/utils/unicode_text.hpp"
#include "core/workspace_path.hpp"
#include "cron_task/manager.hpp"
#include "pm/time_text.hpp"
#include "tasks/task_store.hpp"

#include <algorithm>

namespace pm::cron_task {

using core::LogLevel;
using core::unified_log;
using core::workspace_path::normalize_workspace_path_identity;

namespace {

// Answers every lookup with nothing, so a delivery finds no agent, sees no registry and returns
// false without waiting.
class NoImRoutes final : public ImDeliveryRoutes {
public:
    runtime::awaitable<std::optional<std::vector<RunningAgentOfBot>>> agents_with_bot(std::string) override {
        co_return std::nullopt;
    }
    runtime::awaitable<std::optional<im::AgentHeartbeatRoute>> resolve_agent_heartbeat_route(std::string) override {
        co_return std::nullopt;
    }
    bool has_bot_registry() override { return false; }
    runtime::awaitable<im::ChannelViewPtr> bot_by_id(std::string) override { co_return nullptr; }
};

// Looks agents and bots up in the live IM state. Either pointer may be null, and each method
// checks the one it uses.
class MapImRoutes final : public ImDeliveryRoutes {
public:
    MapImRoutes(im::AgentStatePtr agents, im::ImBotStatePtr bots) : agents_(std::move(agents)), bots_(std::move(bots)) {}

    runtime::awaitable<std::optional<std::vector<RunningAgentOfBot>>> agents_with_bot(std::string bot_id) override {
        // No value means there is no agent state, while an empty list means no running agent has
        // this bot; delivery treats both as "no agent".
        if (!agents_) co_return std::nullopt;
        std::vector<RunningAgentOfBot> out;
        for (auto& agent : co_await im::running_agents(*agents_)) {
            bool has_bot = std::any_of(agent.channels.begin(), agent.channels.end(),
                                       [&](const im::RunningChannel& channel) { return channel.channel_id == bot_id; });
            if (has_bot) out.push_back({std::move(agent.agent_id), std::move(agent.workspace_path)});
        }
        co_return out;
    }
    runtime::awaitable<std::optional<im::AgentHeartbeatRoute>> resolve_agent_heartbeat_route(std::string agent_id) override {
        if (!agents_) co_return std::nullopt;
        auto resolution = co_await im::resolve_agent_heartbeat_route(agents_, std::move(agent_id));
        co_return resolution.route;
    }
    bool has_bot_registry() override { return bots_ != nullptr; }
    runtime::awaitable<im::ChannelViewPtr> bot_by_id(std::string bot_id) override {
        if (!bots_) co_return nullptr;
        // Passes no agent state, so the search is confined to the bot registry.
        auto found = co_await im::find_running_channel(nullptr, bots_, std::move(bot_id));
        co_return found ? found->channel : nullptr;
    }

private:
    im::AgentStatePtr agents_;
    im::ImBotStatePtr bots_;
};

// The channel may be null when nothing is running; a closed gate means it takes no new work.
bool delivery_accepting(const im::ChannelViewPtr& channel) { return channel && channel->work_gate()->is_open(); }

} // namespace

std::shared_ptr<ImDeliveryRoutes> no_im_routes() { return std::make_shared<NoImRoutes>(); }

std::shared_ptr<ImDeliveryRoutes> im_delivery_routes(im::AgentStatePtr agents, im::ImBotStatePtr bots) {
    return std::make_shared<MapImRoutes>(std::move(agents), std::move(bots));
}

runtime::awaitable<void> append_pending_cron_event(std::string label, im::PendingCronEvents& queue, std::string task_id,
                                                   std::string content, std::optional<std::string> target_session_key,
                                                   std::optional<std::string> from_session_id,
                                                   std::optional<std::string> from_label) {
    PendingCronEvent event;
    event.task_id = std::move(task_id);
    event.content = std::move(content);
    event.target_session_key = std::move(target_session_key);
    event.from_session_id = std::move(from_session_id);
    event.from_label = std::move(from_label);
    // A clock set before 1970 would give a negative time; it is stored as 0.
    event.timestamp = std::max<std::int64_t>(0, millis_since_epoch(runtime::wall_now()));
    auto added = co_await im::add_pending_cron_event(queue, std::move(event));
    // The queue is capped, so adding may push out older events; each one lost is logged with its
    // task id.
    for (const auto& evicted : added.dropped)
        unified_log(LogLevel::Warn, "[CronTask] pending_cron_events at cap (" + std::to_string(kPendingCronEventCap) +
                                        ") for bot " + label + " — evicting oldest task_id=" + evicted.task_id);
    unified_log(LogLevel::Info, "[CronTask] Appended cron event to bot " + label + " pending (now " +
                                    std::to_string(added.pending) + " pending)");
}

runtime::awaitable<void> wake_heartbeat_for_cron(std::string label, im::HeartbeatWakeSender wake,
                                                 im::HeartbeatWake value) {
    // The event is already queued by now, so a missing or closed wake channel only delays it and
    // is logged, not reported to the caller.
    if (!wake) {
        unified_log(LogLevel::Warn, "[CronTask] Bot " + label +
                                        " has no heartbeat_wake_tx — cron event will sit in pending until next "
                                        "interval tick (up to heartbeat interval)");
        co_return;
    }
    if (co_await wake->send(std::move(value))) {
        unified_log(LogLevel::Info, "[CronTask] Heartbeat wake sent for bot " + label);
    } else {
        unified_log(LogLevel::Warn, "[CronTask] Failed to wake heartbeat for bot " + label + ": channel closed");
    }
}

// Null routes are replaced by the empty ones, so `routes_` can be used below without a check.
CronResultDelivery::CronResultDelivery(std::shared_ptr<ImDeliveryRoutes> routes, std::chrono::milliseconds wait)
    : routes_(routes ? std::move(routes) : no_im_routes()), wait_(wait) {}

// Holds the manager weakly, so delivery does not keep it alive. The mutex guards `manager_`
// against a delivery reading it at the same time.
void CronResultDelivery::bind(std::weak_ptr<CronTaskManager> manager) {
    std::lock_guard lock(mutex_);
    manager_ = std::move(manager);
}

// Returns true once the event is queued, even if the wake then fails, and false when no channel
// accepted it in time. A missing manager costs only the label and the workspace match.
runtime::awaitable<bool> CronResultDelivery::deliver_cron_result_to_bot(std::shared_ptr<core::AppHandle>,
                                                                        tasks::CronDelivery target, std::string task_id,
                                                                        std::string text,
                                                                        std::optional<std::string> from_session_id) {
    // What the task store and the legacy rows say about the task.
    std::shared_ptr<CronTaskManager> manager;
    {
        // The lock covers just the copy to a strong pointer and ends before the first co_await,
        // since a coroutine may resume on another thread and must not carry a held mutex there.
        std::lock_guard lock(mutex_);
        manager = manager_.lock();
    }
    std::optional<tasks::Task> task;
    if (manager && manager->services().store) task = co_await manager->services().store->get(task_id);
    std::optional<CronTask> legacy_row;
    // The first look at the legacy rows reads their file.
    if (!task && manager) legacy_row = co_await runtime::blocking([&] { return manager->get_legacy_task(task_id); });

    std::optional<std::string> from_label;
    // An empty session id counts as none, and without a session no label is made.
    if (from_session_id && from_session_id->empty()) from_session_id.reset();
    // The task store wins over a legacy row. A nameless legacy row is labelled with the first
    // eight characters of its id.
    if (from_session_id) {
        if (task) from_label = "Task: " + task->name;
        else if (legacy_row && legacy_row->name) from_label = "Cron: " + *legacy_row->name;
        else if (legacy_row) from_label = "Cron task " + std::string(core::text::first_chars(task_id, 8));
    }
    unified_log(LogLevel::Info, "[CronTask] Delivering result for task " + task_id + " to bot " + target.bot_id +
                                    " (platform: " + target.platform + ")");
    const auto reason = im::WakeReason::cron_complete(task_id, text);

    // Normalised here and again for each agent below, so different spellings of one folder still
    // match.
    std::optional<std::string> workspace;
    if (task) workspace = normalize_workspace_path_identity(task->workspace_path);
    else if (legacy_row) workspace = normalize_workspace_path_identity(legacy_row->workspace_path);

    std::optional<std::string> agent_id;
    if (auto agents = co_await routes_->agents_with_bot(target.bot_id); agents && !agents->empty()) {
        // The first agent with the bot is the default; one whose workspace equals the task's
        // replaces it. With agents on /a and /b and a task in /b, the second is chosen.
        agent_id = agents->front().agent_id;
        if (workspace) {
            for (const auto& agent : *agents) {
                if (normalize_workspace_path_identity(agent.workspace_path) == *workspace) {
                    agent_id = agent.agent_id;
                    break;
                }
            }
        }
    }

    // Fixed once, before polling. Both loops try first and check the time afterwards, so even a
    // wait of zero gets one attempt.
    const auto deadline = runtime::now() + wait_;
    if (agent_id) {
        while (true) {
            // Resolved anew in each round, because a reconnect can put a different channel behind
            // the same agent.
            auto route = co_await routes_->resolve_agent_heartbeat_route(*agent_id);
            if (route && delivery_accepting(route->channel)) {
                // Lives only inside this block: if the second look fails, the marker is dropped
                // before the sleep and does not hold up the closing channel.
                im::ModelWorkInFlight in_flight(route->channel->work_gate());
                // Raised before the second look, so a channel closing now sees this delivery.
                if (delivery_accepting(route->channel)) {
                    co_await append_pending_cron_event(route->channel_id, *route->channel->pending_cron_events(), task_id,
                                                       text, route->session_key, from_session_id, from_label);
                    // Must follow the append, so that the woken heartbeat finds the event in the
                    // queue. The wake names the same session key as the event.
                    co_await wake_heartbeat_for_cron(route->channel_id, route->channel->heartbeat_wake(),
                                                     im::HeartbeatWake{route->session_key, reason});
                    co_return true;
                }
            }
            if (runtime::now() >= deadline) {
                unified_log(LogLevel::Warn, "[CronTask] Agent " + *agent_id + " unavailable during transport reconnect; task " +
                                                task_id + " result stays in execution history");
                // An agent was found, so there is no fall back to the bot registry, even after the
                // time-out.
                co_return false;
            }
            co_await runtime::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // Reached only when no running agent has the bot. Without a registry waiting could not help,
    // so it gives up at once.
    if (!routes_->has_bot_registry()) {
        unified_log(LogLevel::Warn, "[CronTask] Cannot deliver result: IM state not available");
        co_return false;
    }
    while (true) {
        auto bot = co_await routes_->bot_by_id(target.bot_id);
        if (delivery_accepting(bot)) {
            // There is no agent route here, so neither the event nor the wake carries a session
            // key.
            co_await append_pending_cron_event(target.bot_id, *bot->pending_cron_events(), task_id, text, std::nullopt,
                                               from_session_id, from_label);
            co_await wake_heartbeat_for_cron(target.bot_id, bot->heartbeat_wake(), im::HeartbeatWake{std::nullopt, reason});
            co_return true;
        }
        if (runtime::now() >= deadline) {
            unified_log(LogLevel::Warn, "[CronTask] Cannot deliver result: Bot " + target.bot_id +
                                            " is unavailable during transport reconnect. Task result remains in "
                                            "execution history.");
            co_return false;
        }
        co_await runtime::sleep_for(std::chrono::milliseconds(100));
    }
}

} // namespace pm::cron_task
