// im/router/channel_parts.hpp: what a running channel's view answers from this layer: its health
// record, its session router's heartbeat targets and ports, and its reply routers' slots.
#pragma once
#include "im/adapter/enqueue.hpp"
#include "im/model/channel_view.hpp"
#include "im/router/health.hpp"
#include "im/router/session_router.hpp"

#include <memory>

namespace pm::im {

// One consumer's reply router, asked under its own lock.
class ReplyRouterSlots : public ReplySlotsView {
public:
    explicit ReplyRouterSlots(ReplyRouterHandle router) : router_(std::move(router)) {}
    awaitable<bool> has_active_reply_slots() override;

private:
    ReplyRouterHandle router_;
};

class ChannelParts : public ChannelView {
public:
    ChannelParts(std::shared_ptr<HealthManager> health, SessionRouterHandle router, std::shared_ptr<ConsumerMap> consumers,
                 std::shared_ptr<PendingCronEvents> pending = nullptr, HeartbeatWakeSender wake = nullptr);

    awaitable<ImHealthState> get_state() override;
    awaitable<HeartbeatPeerTargets> heartbeat_peer_targets(std::optional<std::string> private_target_key,
                                                           std::optional<std::string> active_channel_key) override;
    awaitable<std::vector<std::uint16_t>> router_ports() override;
    awaitable<std::vector<std::shared_ptr<ReplySlotsView>>> reply_routers() override;

    const std::shared_ptr<HealthManager>& health() const { return health_; }
    const SessionRouterHandle& router() const { return router_; }
    const std::shared_ptr<ConsumerMap>& consumers() const { return consumers_; }

    // The adapter through which the session lookups send into the channel's chats. Null: the
    // live lookup passes the channel by (its sessions still count as bound).
    virtual std::shared_ptr<AnyAdapter> chat_adapter() const { return nullptr; }

private:
    std::shared_ptr<HealthManager> health_;
    SessionRouterHandle router_;
    std::shared_ptr<ConsumerMap> consumers_;
};

} // namespace pm::im
