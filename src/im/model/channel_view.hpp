// im/model/channel_view.hpp: one running channel as the data model sees it: the view that the
// runtime implements (health, router, reply routers) beside the parts every channel has (work
// gate, pending scheduled results, heartbeat wake), and the cells it shares with its agent. The
// maps of running agents and stand-alone bots (im/model/running.hpp) stay inside the IM layer:
// code outside holds them by pointer and reaches them through im/model/running_access.hpp.
#pragma once
#include "im/model/health.hpp"
#include "im/model/messages.hpp"
#include "im/model/types.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::im {

// The maps of running agents and of stand-alone bots, and one channel entry of an agent
// (im/model/running.hpp).
struct AgentState;
struct ImBotState;
struct ChannelInstance;
using AgentStatePtr = std::shared_ptr<AgentState>;
using ImBotStatePtr = std::shared_ptr<ImBotState>;

// A value several tasks share, behind a read-write lock. Copies go in and out; a caller that
// must read and write in one step holds the write guard itself.
template <class T>
class SharedCell {
public:
    SharedCell() = default;
    explicit SharedCell(T value) : value_(std::move(value)) {}
    SharedCell(const SharedCell&) = delete;
    SharedCell& operator=(const SharedCell&) = delete;

    runtime::awaitable<T> get() {
        auto guard = co_await lock_.read();
        co_return value_;
    }
    runtime::awaitable<void> set(T value) {
        auto guard = co_await lock_.write();
        value_ = std::move(value);
    }
    runtime::AsyncRwLock& lock() { return lock_; }
    // Only while holding a guard of lock().
    T& value() { return value_; }

private:
    runtime::AsyncRwLock lock_;
    T value_{};
};
template <class T>
using SharedCellPtr = std::shared_ptr<SharedCell<T>>;
template <class T>
SharedCellPtr<T> make_cell(T value = T{}) {
    return std::make_shared<SharedCell<T>>(std::move(value));
}

// ---- Heartbeat wakes ----

// Why a heartbeat runs out of turn. Interval is the plain kind (a timer tick, a settings reload);
// Manual is a wake without payload; CronComplete carries a finished task's id and result.
struct WakeReason {
    enum class Kind { Interval, CronComplete, Manual };
    Kind kind = Kind::Interval;
    std::string task_id;  // CronComplete
    std::string content;  // CronComplete

    static WakeReason interval() { return {}; }
    static WakeReason manual() { return {Kind::Manual, {}, {}}; }
    static WakeReason cron_complete(std::string task_id, std::string content) {
        return {Kind::CronComplete, std::move(task_id), std::move(content)};
    }
    bool is_plain() const { return kind == Kind::Interval; }
    std::string_view log_name() const;  // "interval", "cron_complete", "manual"
    bool operator==(const WakeReason&) const = default;
};

// The message on a channel heartbeat runner's wake channel.
struct HeartbeatWake {
    std::optional<std::string> target_session_key;
    WakeReason reason;
    bool operator==(const HeartbeatWake&) const = default;
};

// Room of a channel's heartbeat wake channel and of an agent-level runner's.
inline constexpr std::size_t kHeartbeatWakeCapacity = 64;
using HeartbeatWakeSender = std::shared_ptr<runtime::Channel<HeartbeatWake>>;
using AgentWakeSender = std::shared_ptr<runtime::Channel<WakeReason>>;

// ---- Parts every running channel has ----

// Model work in flight on a channel, and whether new work may start. A proxy reconnect closes
// the gate once the channel is idle, so nothing starts on an instance about to be replaced.
struct ChannelModelWorkGate {
    std::atomic<std::uint64_t> in_flight{0};
    std::atomic<bool> open{true};

    // Set to clear in one step; false when it was already closed.
    bool try_close() {
        bool expected = true;
        return open.compare_exchange_strong(expected, false, std::memory_order_acq_rel);
    }
    void reopen() { open.store(true, std::memory_order_release); }
    bool is_open() const { return open.load(std::memory_order_acquire); }
};

// Counts one piece of model work on a gate for as long as it lives.
class ModelWorkInFlight {
public:
    explicit ModelWorkInFlight(std::shared_ptr<ChannelModelWorkGate> gate) : gate_(std::move(gate)) {
        if (gate_) gate_->in_flight.fetch_add(1, std::memory_order_acq_rel);
    }
    ~ModelWorkInFlight() {
        if (gate_) gate_->in_flight.fetch_sub(1, std::memory_order_acq_rel);
    }
    ModelWorkInFlight(const ModelWorkInFlight&) = delete;
    ModelWorkInFlight& operator=(const ModelWorkInFlight&) = delete;

private:
    std::shared_ptr<ChannelModelWorkGate> gate_;
};

// A channel's scheduled-task results waiting for its heartbeat, oldest first, at most
// kPendingCronEventCap. `events` is touched only while `mutex` is held.
struct PendingCronEvents {
    runtime::AsyncMutex mutex;
    std::deque<PendingCronEvent> events;
};
// Appends `event` to a list the caller holds locked, dropping the oldest first so the list never
// exceeds the cap; returns what was dropped, oldest first.
std::vector<PendingCronEvent> push_pending_cron_event(std::deque<PendingCronEvent>& events, PendingCronEvent event);

// What adding a result to a channel's pending list did: the results dropped to make room, oldest
// first, and how many wait now.
struct PendingCronEventAdded {
    std::vector<PendingCronEvent> dropped;
    std::size_t pending = 0;
};
// push_pending_cron_event under the list's own lock.
runtime::awaitable<PendingCronEventAdded> add_pending_cron_event(PendingCronEvents& queue, PendingCronEvent event);

// The heartbeat target of one private chat of a channel's session router.
struct HeartbeatPeerTarget {
    std::string session_key;
    std::string source;     // derived from the session key, e.g. "telegram_private"
    std::string source_id;  // the chat's id
    runtime::Clock::time_point last_active{};
    bool operator==(const HeartbeatPeerTarget&) const = default;
};

// What one look at a channel's session router gives, taken under the router's lock once.
struct HeartbeatPeerTargets {
    std::optional<HeartbeatPeerTarget> for_private_target;  // the asked private-target key, if private and known
    std::optional<HeartbeatPeerTarget> for_active_channel;  // the asked last-active key, likewise
    std::optional<HeartbeatPeerTarget> latest;              // the private chat with the latest activity
};

// One reply router of a channel, asked under its own lock.
class ReplySlotsView {
public:
    virtual ~ReplySlotsView() = default;
    virtual runtime::awaitable<bool> has_active_reply_slots() = 0;
};

// The back link from a channel's instance to its agent: the agent's own cells, not copies.
struct AgentChannelLink {
    std::string agent_id;
    std::string channel_id;
    SharedCellPtr<std::optional<LastActiveChannel>> last_active_channel;
    SharedCellPtr<std::optional<LastActivePrivateTarget>> last_active_private_target;
    SharedCellPtr<std::optional<JsonValue>> runtime_config;
};

// One running channel or stand-alone bot, as the data model sees it. The bot runtime builds the
// concrete instance; the parts below are plain and shared, the virtual ones ask its health
// manager, its session router and its reply routers.
class ChannelView {
public:
    // `pending`: the queue to carry over from a replaced instance; null for a fresh one.
    // `heartbeat_wake`: null when the channel runs no heartbeat runner.
    explicit ChannelView(std::shared_ptr<PendingCronEvents> pending = nullptr, HeartbeatWakeSender heartbeat_wake = nullptr);
    virtual ~ChannelView();
    ChannelView(const ChannelView&) = delete;
    ChannelView& operator=(const ChannelView&) = delete;

    // A copy of the channel's health record.
    virtual runtime::awaitable<ImHealthState> get_state() = 0;
    // Under one lock of the session router: the targets of the two remembered session keys (each
    // only when given) and the latest private chat.
    virtual runtime::awaitable<HeartbeatPeerTargets> heartbeat_peer_targets(std::optional<std::string> private_target_key,
                                                                            std::optional<std::string> active_channel_key) = 0;
    // The sidecar ports the session router holds.
    virtual runtime::awaitable<std::vector<std::uint16_t>> router_ports() = 0;
    // The channel's reply routers, copied under the map's lock.
    virtual runtime::awaitable<std::vector<std::shared_ptr<ReplySlotsView>>> reply_routers() = 0;
    // The loopback port of the channel's plugin bridge (read under the bridge's own lock); none
    // for a channel that runs no bridge.
    virtual runtime::awaitable<std::optional<std::uint16_t>> bridge_port();
    // Tells the instance's tasks to stop and returns at once (the exit's first word to channels).
    virtual void signal_shutdown() {}
    // The exit's last word, once the sidecars are gone and nothing more can be delivered: the
    // messages the channel holds, and the platform's message ids it has seen, are written for its
    // next start.
    virtual runtime::awaitable<void> save_held_messages();

    const std::shared_ptr<ChannelModelWorkGate>& work_gate() const { return work_gate_; }
    const std::shared_ptr<PendingCronEvents>& pending_cron_events() const { return pending_; }
    const HeartbeatWakeSender& heartbeat_wake() const { return heartbeat_wake_; }
    const SharedCellPtr<std::optional<AgentChannelLink>>& agent_link() const { return agent_link_; }
    // The platform and configured name the instance runs with (what the channel listings show).
    const ImPlatform& platform() const { return platform_; }
    const std::optional<std::string>& name() const { return name_; }

protected:
    // Set while the instance is built, before it is shared.
    void set_identity(ImPlatform platform, std::optional<std::string> name) {
        platform_ = std::move(platform);
        name_ = std::move(name);
    }
    // For an instance that starts its heartbeat runner after the base is built.
    void set_heartbeat_wake(HeartbeatWakeSender sender) { heartbeat_wake_ = std::move(sender); }

private:
    std::shared_ptr<ChannelModelWorkGate> work_gate_;
    std::shared_ptr<PendingCronEvents> pending_;
    HeartbeatWakeSender heartbeat_wake_;
    SharedCellPtr<std::optional<AgentChannelLink>> agent_link_;
    ImPlatform platform_;
    std::optional<std::string> name_;
};
using ChannelViewPtr = std::shared_ptr<ChannelView>;

// True when no reply router of the channel holds an active reply slot (routers asked one at a
// time; true for a channel without routers).
runtime::awaitable<bool> reply_slots_idle(ChannelView& channel);

} // namespace pm::im
