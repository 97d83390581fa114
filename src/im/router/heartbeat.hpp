// im/router/heartbeat.hpp: a channel's heartbeat: at its interval (at least 5 minutes, inside its
// active hours) and on wakes, one turn in the session of its latest private chat; the agent's text
// goes into that chat, and waiting scheduled-task results travel with the turns one at a time.
#pragma once
#include "im/adapter/adapter.hpp"
#include "im/model/channel_view.hpp"
#include "im/model/types.hpp"
#include "im/router/health.hpp"
#include "im/router/session_router.hpp"
#include "net/loopback_client.hpp"
#include "sidecar/registry.hpp"

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace pm::im {

std::optional<std::uint32_t> parse_hhmm(std::string_view text);
// `now` defaults to the wall clock; an unknown zone counts as active (with a warning).
bool is_in_active_hours(const ActiveHours& hours);
bool is_in_active_hours_at(const ActiveHours& hours, std::chrono::system_clock::time_point now);
HeartbeatWake wake_for_pending_cron_event(const PendingCronEvent& event);
std::vector<PendingCronEvent> snapshot_pending_cron_event_for_session(const std::deque<PendingCronEvent>& pending,
                                                                      const std::string& session_key);
// The heartbeat prompt, stamped with the local time and its UTC offset.
std::string heartbeat_prompt(std::chrono::system_clock::time_point now);

// The AI settings the channel shares with its runner.
struct HeartbeatAiCells {
    SharedCellPtr<std::optional<JsonValue>> provider_env = make_cell<std::optional<JsonValue>>();
    SharedCellPtr<std::optional<std::string>> model = make_cell<std::optional<std::string>>();
    SharedCellPtr<std::optional<std::string>> mcp_servers_json = make_cell<std::optional<std::string>>();
    SharedCellPtr<std::string> runtime = make_cell<std::string>("builtin");
    SharedCellPtr<std::optional<JsonValue>> runtime_config = make_cell<std::optional<JsonValue>>();
};

// A channel's per-session locks, shared with its message handling.
struct SessionLockMap {
    runtime::AsyncMutex mutex;
    std::unordered_map<std::string, std::shared_ptr<runtime::AsyncMutex>> locks;
};

// What one turn works on (the channel's parts).
struct HeartbeatChannel {
    SessionRouterHandle router;
    AnyAdapter adapter;
    std::shared_ptr<HealthManager> health;
    std::shared_ptr<SessionLockMap> session_locks;
    std::string agent_id;
    sidecar::SharedSidecarState supervisor;
};

class HeartbeatRunner {
public:
    static constexpr std::uint32_t kMinIntervalMinutes = 5;
    static constexpr int kPauseAfterErrors = 3;

    HeartbeatRunner(std::string label, std::string host_interaction, HeartbeatConfig config, HeartbeatAiCells ai,
                    std::shared_ptr<PendingCronEvents> pending, std::shared_ptr<ChannelModelWorkGate> transport_gate,
                    HeartbeatWakeSender wake_sender);

    const SharedCellPtr<HeartbeatConfig>& config() const { return config_; }
    awaitable<std::optional<std::string>> last_error();

    // One turn: true on success or skip.
    awaitable<bool> run_once(const HeartbeatChannel& channel, HeartbeatWake wake);
    // Until `shutdown` is cancelled.
    static awaitable<void> run_loop(std::shared_ptr<HeartbeatRunner> self, ShutdownReceiver shutdown,
                                    HeartbeatWakeSender wakes, HeartbeatChannel channel);

private:
    awaitable<bool> turn(const HeartbeatChannel& channel, const HeartbeatWake& wake, const HeartbeatConfig& config);
    awaitable<void> set_last_error(std::optional<std::string> error);

    std::string label_;
    std::string host_interaction_;
    SharedCellPtr<HeartbeatConfig> config_;
    runtime::AsyncMutex last_pushed_mutex_;
    std::optional<std::string> last_pushed_text_;
    runtime::AsyncMutex last_error_mutex_;
    std::optional<std::string> last_error_;
    net::LoopbackClient http_client_;
    runtime::AsyncMutex executing_mutex_;
    bool executing_ = false;
    HeartbeatAiCells ai_;
    std::shared_ptr<PendingCronEvents> pending_;
    std::shared_ptr<ChannelModelWorkGate> gate_;
    HeartbeatWakeSender wake_sender_;
};

} // namespace pm::im
