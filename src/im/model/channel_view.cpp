/*
 * Implements the shared parts of a channel: its bounded queue of scheduled results, the defaults
 * for optional virtual calls and the idle check over its reply routers. A replacement instance can
 * take over the old queue, so waiting results survive a restart.
 */
#include "im/model/channel_view.hpp"

namespace pm::im {

std::string_view WakeReason::log_name() const {
    switch (kind) {
    case Kind::Interval: return "interval";
    case Kind::CronComplete: return "cron_complete";
    case Kind::Manual: return "manual";
    }
    return "interval";
}

std::vector<PendingCronEvent> push_pending_cron_event(std::deque<PendingCronEvent>& events, PendingCronEvent event) {
    std::vector<PendingCronEvent> dropped;
    // Makes room before appending: a list exactly at the cap loses one entry and ends at the cap
    // again, while a longer one is trimmed down to it.
    while (events.size() >= kPendingCronEventCap) {
        dropped.push_back(std::move(events.front()));
        events.pop_front();
    }
    events.push_back(std::move(event));
    return dropped;
}

runtime::awaitable<PendingCronEventAdded> add_pending_cron_event(PendingCronEvents& queue, PendingCronEvent event) {
    auto guard = co_await queue.mutex.lock();
    PendingCronEventAdded out;
    out.dropped = push_pending_cron_event(queue.events, std::move(event));
    // Counted while the guard is still held, so the number includes this event and no other task's
    // change.
    out.pending = queue.events.size();
    co_return out;
}

// The link cell exists from the start but holds nothing until an agent is linked.
ChannelView::ChannelView(std::shared_ptr<PendingCronEvents> pending, HeartbeatWakeSender heartbeat_wake)
    : work_gate_(std::make_shared<ChannelModelWorkGate>()),
      pending_(pending ? std::move(pending) : std::make_shared<PendingCronEvents>()),
      heartbeat_wake_(std::move(heartbeat_wake)),
      agent_link_(make_cell<std::optional<AgentChannelLink>>()) {}

ChannelView::~ChannelView() = default;

runtime::awaitable<std::optional<std::uint16_t>> ChannelView::bridge_port() { co_return std::nullopt; }

runtime::awaitable<void> ChannelView::save_held_messages() { co_return; }

runtime::awaitable<bool> reply_slots_idle(ChannelView& channel) {
    auto routers = co_await channel.reply_routers();
    for (auto& router : routers) {
        // Null routers count as idle; the first busy one ends the search.
        if (!router) continue;
        if (co_await router->has_active_reply_slots()) co_return false;
    }
    co_return true;
}

} // namespace pm::im
