// im/bot/instance.hpp: one running chat channel (a stand-alone bot or one channel of an agent):
// the queues its tasks cooperate through, its live setting cells, the state its main loop and
// turns share, and the record its owner files and finally hands to the shutdown.
#pragma once
#include "im/adapter/adapter.hpp"
#include "im/adapter/enqueue.hpp"
#include "im/adapter/inbox.hpp"
#include "im/adapter/message_buffer.hpp"
#include "im/adapter/reply_router.hpp"
#include "im/model/channel_view.hpp"
#include "im/model/inbound_events.hpp"
#include "im/model/messages.hpp"
#include "im/model/types.hpp"
#include "im/plugin_bridge/senders.hpp"
#include "im/router/channel_control.hpp"
#include "im/router/channel_parts.hpp"
#include "im/router/health.hpp"
#include "im/router/heartbeat.hpp"
#include "im/router/session_router.hpp"
#include "net/loopback_client.hpp"
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "sidecar/registry.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace pm::core {
class AppHandle;
}

namespace pm::im::bot {

using runtime::awaitable;

// Room of the instance's queues.
inline constexpr std::size_t kInboundCapacity = 256;
inline constexpr std::size_t kApprovalCapacity = 32;
inline constexpr std::size_t kQuestionCapacity = 32;
inline constexpr std::size_t kGroupEventCapacity = 32;
// Message turns of one channel that may run at once.
inline constexpr std::size_t kTurnPermits = 8;

template <class T>
using Queue = std::shared_ptr<runtime::Channel<T>>;

// A counting semaphore over a channel of tokens: no Asio template is instantiated by its users.
class TurnSemaphore {
public:
    class Permit {
    public:
        Permit() = default;
        Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Permit& operator=(Permit&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = std::exchange(other.owner_, nullptr);
            }
            return *this;
        }
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { release(); }
        void release() {
            if (owner_) std::exchange(owner_, nullptr)->tokens_.try_send(1);
        }
        bool held() const { return owner_ != nullptr; }

    private:
        friend class TurnSemaphore;
        explicit Permit(TurnSemaphore* owner) : owner_(owner) {}
        TurnSemaphore* owner_ = nullptr;
    };

    explicit TurnSemaphore(std::size_t permits = kTurnPermits);
    // Waits for a free permit. Abortable. The semaphore must outlive its permits.
    awaitable<Permit> acquire();
    std::optional<Permit> try_acquire();
    std::size_t available() const { return tokens_.size(); }

private:
    runtime::Channel<int> tokens_;
};

// Which chats were told that their message waits for an agent that is away: a chat told once is
// not told again until one of its turns delivered or kQuiet of program time passed, so an outage
// is one notice, however many messages it holds.
class OutageNotices {
public:
    static constexpr std::chrono::minutes kQuiet{10};
    // True when the chat may be told now; the notice is counted then.
    bool may_tell(const std::string& session_key);
    void delivered(const std::string& session_key);

private:
    std::mutex mutex_;
    std::unordered_map<std::string, runtime::Clock::time_point> told_at_;
};

// Which chats' sidecar could not start. Such a chat's further messages wait at once, without a
// start of their own, until its oldest waiting message is sent again (its resend, which tries
// once more) or a start for any chat of the channel succeeds: an outage costs a chat one start
// per resend, not one per message. A chat without a session keeps the id its failed start
// tried, so the next start is of that same session.
class StartHolds {
public:
    // When the chat is held: runs `keep` (the message waits) under the holds' lock, so a start
    // that succeeds meanwhile comes after it, and gives the failed start's error.
    std::optional<std::string> keep_if_held(const std::string& session_key, const std::function<void()>& keep);
    // `session_id`: the session a chat without one tried to start.
    void failed(const std::string& session_key, std::string error, std::optional<std::string> session_id);
    // Ends every chat's hold; the chat that started has its session now.
    void started(const std::string& session_key);
    std::optional<std::string> kept_session_id(const std::string& session_key) const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::string> held_;         // session key -> why its start failed
    std::unordered_map<std::string, std::string> session_ids_;  // session key -> the session it tried
};

// The channel's live settings: read at the moment of use, replaced by chat commands and by a
// configuration reload.
struct BotSettings {
    SharedCellPtr<std::string> permission_mode = make_cell<std::string>();
    SharedCellPtr<std::string> runtime = make_cell<std::string>("builtin");  // normalised
    SharedCellPtr<std::optional<JsonValue>> runtime_config = make_cell<std::optional<JsonValue>>();
    SharedCellPtr<std::optional<std::string>> model = make_cell<std::optional<std::string>>();
    SharedCellPtr<std::optional<JsonValue>> provider_env = make_cell<std::optional<JsonValue>>();  // parsed
    SharedCellPtr<std::optional<std::string>> mcp_servers_json = make_cell<std::optional<std::string>>();
    SharedCellPtr<std::vector<std::string>> allowed_users = make_cell<std::vector<std::string>>();
    SharedCellPtr<std::vector<GroupPermission>> group_permissions = make_cell<std::vector<GroupPermission>>();
    SharedCellPtr<bool> group_activation_always = make_cell<bool>(false);
    SharedCellPtr<std::vector<std::string>> group_tools_deny = make_cell<std::vector<std::string>>();

    // Cells filled from the configuration (an unparsable "providerEnvJson" gives none).
    static BotSettings from_config(const ImConfig& config);
    // The cells the heartbeat runner shares.
    HeartbeatAiCells heartbeat_cells() const;
};

using SharedGroupHistory = ::pm::im::SharedGroupHistory;

// The queues of one instance. Each is one object both ends hold; nobody closes them while the
// instance runs (the shutdown token stops the receivers).
struct BotQueues {
    Queue<ImMessage> inbound = std::make_shared<runtime::Channel<ImMessage>>(kInboundCapacity);
    Queue<ApprovalCallback> approvals = std::make_shared<runtime::Channel<ApprovalCallback>>(kApprovalCapacity);
    Queue<QuestionCallback> questions = std::make_shared<runtime::Channel<QuestionCallback>>(kQuestionCapacity);
    Queue<GroupEvent> group_events = std::make_shared<runtime::Channel<GroupEvent>>(kGroupEventCapacity);
};

// The OpenClaw side of a channel: the bridge's port and the plugin it runs.
struct BridgeLink {
    std::string plugin_id;
    std::uint16_t port = 0;
};

// What the main loop, the per-message turns, the approval and question tasks and the heartbeat
// share of one instance: clones of the record's parts. Built once by the creation, then only
// the contents of its cells, maps and queues change.
struct BotContext {
    std::shared_ptr<core::AppHandle> app;
    sidecar::SharedSidecarState sidecars;
    std::string bot_id;                   // the bot or channel id
    std::optional<std::string> agent_id;  // none for a stand-alone bot
    ImPlatform platform;
    std::optional<std::string> configured_provider_id;  // "providerId"
    std::optional<std::string> configured_name;         // "name"
    std::filesystem::path workspace;
    std::string bind_code;
    std::optional<BridgeLink> bridge;  // OpenClaw channels only

    // Cancelled once, when the instance stops.
    runtime::CancellationToken shutdown;
    BotQueues queues;
    BotSettings settings;

    std::shared_ptr<AnyAdapter> adapter;
    std::shared_ptr<HealthManager> health;
    SessionRouterHandle router;
    std::shared_ptr<ConsumerMap> consumers = std::make_shared<ConsumerMap>();
    // Every accepted message until the agent has it (buffer.json); the adapters put messages in
    // through it, the main loop and the turns say what became of them.
    std::shared_ptr<ChannelInbox> inbox;
    std::shared_ptr<SharedGroupHistory> group_history = std::make_shared<SharedGroupHistory>();
    std::shared_ptr<ChannelModelWorkGate> work_gate;
    SharedCellPtr<std::optional<AgentChannelLink>> agent_link;

    PendingApprovals pending_approvals = std::make_shared<SharedMap<PendingApproval>>();
    PendingQuestions pending_questions = std::make_shared<SharedMap<PendingQuestion>>();
    std::shared_ptr<SessionLockMap> session_turn_locks = std::make_shared<SessionLockMap>();
    std::shared_ptr<TurnSemaphore> turn_semaphore = std::make_shared<TurnSemaphore>();
    std::shared_ptr<OutageNotices> outage_notices = std::make_shared<OutageNotices>();
    std::shared_ptr<StartHolds> start_holds = std::make_shared<StartHolds>();
    std::shared_ptr<PendingCronEvents> pending_cron_events;
    HeartbeatWakeSender heartbeat_wake;

    // Loopback clients: the main loop's streaming one, and the approval and question tasks' JSON
    // ones (no proxy, 30 s a request).
    net::LoopbackClient stream_client;
    net::LoopbackClient approval_client;
    net::LoopbackClient question_client;

    bool is_agent_channel() const { return agent_id.has_value(); }
    // "agent:status-changed" for an agent channel, "im:status-changed" for a stand-alone bot.
    std::string_view status_event() const;
};
using BotContextPtr = std::shared_ptr<BotContext>;

// A started plugin bridge process (the OpenClaw channels' sidecar). Killing it takes its whole
// process group down.
class BridgeProcess {
public:
    virtual ~BridgeProcess() = default;
    virtual pid_t pid() const = 0;
    // SIGKILL to the process group, then reaped unless it had already exited.
    virtual Result<void> kill_sync() = 0;
};

struct SharedBridgeProcess {
    explicit SharedBridgeProcess(std::unique_ptr<BridgeProcess> p) : process(std::move(p)) {}
    runtime::AsyncMutex mutex;
    std::unique_ptr<BridgeProcess> process;
};

// One running channel: the view the data model's maps hold, plus the task handles the shutdown
// waits for. Its owner files it in the bot or agent map and passes it to the shutdown.
class ImBotInstance : public ChannelParts {
public:
    // Takes the view's work gate and agent link into the context, and names the view after the
    // configuration's platform and name.
    ImBotInstance(BotContextPtr context, ImConfig config);

    const std::string& bot_id() const { return context_->bot_id; }
    const ImPlatform& bot_platform() const { return context_->platform; }
    const BotContextPtr& context() const { return context_; }
    const ImConfig& config() const { return config_; }
    const std::string& bind_code() const { return context_->bind_code; }
    const std::shared_ptr<AnyAdapter>& adapter() const { return context_->adapter; }
    std::shared_ptr<AnyAdapter> chat_adapter() const override { return context_->adapter; }
    const std::shared_ptr<ChannelInbox>& inbox() const { return context_->inbox; }
    const runtime::CancellationToken& shutdown_tx() const { return context_->shutdown; }
    // The exit's word: the signal, and the tasks nobody needs to finish (the platform's receive
    // loop, the heartbeat, the sidecar-stop subscriber) cancelled. The rest end on the signal.
    void signal_shutdown() override;
    runtime::awaitable<void> save_held_messages() override;
    // The port of the channel's plugin bridge, under the bridge process's lock.
    runtime::awaitable<std::optional<std::uint16_t>> bridge_port() override;

    // Set by the creation while the record is built, before it is shared.
    runtime::Clock::time_point started_at{};
    runtime::TaskHandle main_loop_handle;
    runtime::TaskHandle listen_handle;
    runtime::TaskHandle approval_handle;
    runtime::TaskHandle question_handle;
    runtime::TaskHandle persist_handle;
    runtime::TaskHandle sidecar_stop_handle;
    std::optional<runtime::TaskHandle> heartbeat_handle;
    std::shared_ptr<HeartbeatRunner> heartbeat_runner;
    // The runner's live configuration.
    SharedCellPtr<HeartbeatConfig> heartbeat_config;
    // OpenClaw channels only: the bridge process and the registry the channel is entered in.
    std::shared_ptr<SharedBridgeProcess> bridge_process;
    std::shared_ptr<plugin_bridge::BridgeSenders> bridge_senders;

private:
    BotContextPtr context_;
    ImConfig config_;
};
using ImBotInstancePtr = std::shared_ptr<ImBotInstance>;

// The instance behind a map's view, or null when the view is some other kind.
ImBotInstancePtr as_bot_instance(const ChannelViewPtr& view);

} // namespace pm::im::bot
