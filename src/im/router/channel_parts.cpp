/*
 * Answers questions about a running channel from its health record, session router and consumer
 * map, each read under its own lock. Reply routers are not questioned here but handed out in
 * wrappers, which lock their router only when asked for its slots.
 */
#include "im/router/channel_parts.hpp"

namespace pm::im {

awaitable<bool> ReplyRouterSlots::has_active_reply_slots() {
    auto guard = co_await router_->mutex.lock();
    co_return router_->router.slot_count() > 0;
}

ChannelParts::ChannelParts(std::shared_ptr<HealthManager> health, SessionRouterHandle router,
                           std::shared_ptr<ConsumerMap> consumers, std::shared_ptr<PendingCronEvents> pending,
                           HeartbeatWakeSender wake)
    : ChannelView(std::move(pending), std::move(wake)),
      health_(std::move(health)),
      router_(std::move(router)),
      consumers_(std::move(consumers)) {}

awaitable<ImHealthState> ChannelParts::get_state() { co_return co_await health_->get_state(); }

awaitable<HeartbeatPeerTargets> ChannelParts::heartbeat_peer_targets(std::optional<std::string> private_target_key,
                                                                     std::optional<std::string> active_channel_key) {
    // One lock spans the three lookups, so the targets belong to the same router state. A key that
    // was not given leaves its field at the default.
    auto guard = co_await router_->mutex.lock();
    const auto& r = router_->router;
    HeartbeatPeerTargets out;
    if (private_target_key) out.for_private_target = r.get_private_peer_session_target(*private_target_key);
    if (active_channel_key) out.for_active_channel = r.get_private_peer_session_target(*active_channel_key);
    out.latest = r.latest_private_peer_session_target();
    co_return out;
}

awaitable<std::vector<std::uint16_t>> ChannelParts::router_ports() {
    auto guard = co_await router_->mutex.lock();
    co_return router_->router.active_sidecar_ports();
}

awaitable<std::vector<std::shared_ptr<ReplySlotsView>>> ChannelParts::reply_routers() {
    std::vector<std::shared_ptr<ReplySlotsView>> out;
    auto guard = co_await consumers_->mutex.lock();
    // Only wraps the handles: asking each router here would hold the consumers' lock while waiting
    // for every router's lock.
    for (const auto& [key, handle] : consumers_->map) out.push_back(std::make_shared<ReplyRouterSlots>(handle.router));
    co_return out;
}

} // namespace pm::im
