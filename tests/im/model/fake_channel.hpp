// A running channel in process for the IM model tests: its health, router targets, ports and
// reply-slot answers are set by the test.
#pragma once
#include "im/model/running.hpp"

#include <mutex>

namespace pm::im {

// Lets a test hold a channel busy and release it later; busy is atomic, so it can be changed while
// a coroutine on another thread reads it.
class FakeReplyRouter final : public ReplySlotsView {
public:
    std::atomic<bool> busy{false};
    runtime::awaitable<bool> has_active_reply_slots() override { co_return busy.load(); }
};

// One mutex guards the plain fields, so a test can change them while other threads query the
// channel. The overrides hold it without ever awaiting, so the lock is not kept across a
// suspension.
class FakeChannel final : public ChannelView {
public:
    // Without a heartbeat the base gets a null wake channel.
    explicit FakeChannel(ImStatus status = ImStatus::Online, std::shared_ptr<PendingCronEvents> pending = nullptr,
                         bool with_heartbeat = true)
        : ChannelView(std::move(pending), with_heartbeat ? std::make_shared<runtime::Channel<HeartbeatWake>>(
                                                               kHeartbeatWakeCapacity)
                                                         : nullptr) {
        state_.status = status;
    }

    void set_status(ImStatus status) {
        std::lock_guard lock(mutex_);
        state_.status = status;
    }
    // Private chats the router knows, by session key.
    void add_private_chat(std::string key, runtime::Clock::time_point last_active) {
        std::lock_guard lock(mutex_);
        // The session key also fills the first and third fields; adding a key again replaces its
        // entry.
        chats_[key] = HeartbeatPeerTarget{key, "telegram_private", key, last_active};
    }
    void set_ports(std::vector<std::uint16_t> ports) {
        std::lock_guard lock(mutex_);
        ports_ = std::move(ports);
    }
    // The channel and the test share the router, so setting busy on the result changes what later
    // queries answer.
    std::shared_ptr<FakeReplyRouter> add_reply_router() {
        auto r = std::make_shared<FakeReplyRouter>();
        std::lock_guard lock(mutex_);
        routers_.push_back(r);
        return r;
    }
    int health_queries() const {
        std::lock_guard lock(mutex_);
        return health_queries_;
    }

    runtime::awaitable<ImHealthState> get_state() override {
        std::lock_guard lock(mutex_);
        ++health_queries_;
        co_return state_;
    }
    // All three targets are looked up under one lock and so describe the same moment. A missing or
    // unknown key leaves its target empty.
    runtime::awaitable<HeartbeatPeerTargets> heartbeat_peer_targets(std::optional<std::string> private_key,
                                                                    std::optional<std::string> active_key) override {
        std::lock_guard lock(mutex_);
        HeartbeatPeerTargets out;
        auto find = [&](const std::optional<std::string>& key) -> std::optional<HeartbeatPeerTarget> {
            if (!key) return std::nullopt;
            auto it = chats_.find(*key);
            if (it == chats_.end()) return std::nullopt;
            return it->second;
        };
        out.for_private_target = find(private_key);
        out.for_active_channel = find(active_key);
        // The map runs in key order and >= lets a later entry win a tie: with "a" and "b" active
        // at the same time, latest is "b". With no chats it stays empty.
        for (const auto& [key, target] : chats_)
            if (!out.latest || target.last_active >= out.latest->last_active) out.latest = target;
        co_return out;
    }
    // Only counts the call; the status stays as the test set it.
    void signal_shutdown() override { shutdown_signals.fetch_add(1); }
    std::atomic<int> shutdown_signals{0};

    runtime::awaitable<std::vector<std::uint16_t>> router_ports() override {
        std::lock_guard lock(mutex_);
        co_return ports_;
    }
    // How often the reply slots were looked at (a reconnect does so while it waits for idle).
    int reply_router_queries() const {
        std::lock_guard lock(mutex_);
        return reply_router_queries_;
    }
    runtime::awaitable<std::vector<std::shared_ptr<ReplySlotsView>>> reply_routers() override {
        std::lock_guard lock(mutex_);
        ++reply_router_queries_;
        // Builds a new list of base pointers, because a vector of derived pointers does not
        // convert by itself. The routers themselves are shared, not copied.
        co_return std::vector<std::shared_ptr<ReplySlotsView>>(routers_.begin(), routers_.end());
    }

private:
    // Mutable so that the const counters can lock it.
    mutable std::mutex mutex_;
    ImHealthState state_;
    std::map<std::string, HeartbeatPeerTarget> chats_;
    std::vector<std::uint16_t> ports_;
    std::vector<std::shared_ptr<FakeReplyRouter>> routers_;
    int health_queries_ = 0;
    int reply_router_queries_ = 0;
};

} // namespace pm::im
