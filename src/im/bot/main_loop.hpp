// im/bot/main_loop.hpp: the one processing loop of a running channel. It drains the channel's
// inbound and group-event queues, decides for each chat message what it is (album part, binding
// code, chat command, approval word, question answer, held-back group message, plugin command or
// a message for the agent) and hands agent messages to a turn task it does not wait for.
#pragma once
#include "im/adapter/adapter.hpp"
#include "im/adapter/enqueue.hpp"
#include "im/adapter/message_buffer.hpp"
#include "im/adapter/reply_router.hpp"
#include "im/model/bot_runtime.hpp"
#include "im/model/inbound_events.hpp"
#include "im/model/messages.hpp"
#include "im/model/running.hpp"
#include "im/router/health.hpp"
#include "im/router/session_identity.hpp"
#include "im/router/session_router.hpp"
#include "im/bot/control_seams.hpp"
#include "im/bot/instance.hpp"
#include "im/bot/turn.hpp"
#include "pm/json_fwd.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "sidecar/registry.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::im::bot {

using runtime::awaitable;

// Runs one admitted message's turn (the channel's own turn task in production).
using TurnRunner = std::function<awaitable<void>(TurnStart)>;

// A channel's writes of config.json, run on the blocking pool one after the other in the order
// they were asked for, so two quick changes never reach the file the wrong way round. A command
// does not wait for its write; the loop's shutdown does (bounded). A failure is logged as the
// write's prefix + the error.
class OrderedWrites : public std::enable_shared_from_this<OrderedWrites> {
public:
    OrderedWrites();
    void push(std::function<Result<void>()> write, std::string failure_prefix);
    // True once every write asked for so far has run; false when `limit` of program time passed
    // first (the writes go on).
    awaitable<bool> drained(runtime::Duration limit);

private:
    awaitable<void> drain();
    std::mutex mutex_;
    std::deque<std::pair<std::function<Result<void>()>, std::string>> queue_;
    bool draining_ = false;
    runtime::CancellationToken idle_;  // cancelled while nothing is queued or running
};

// What the loop is given beside the instance's shared parts.
struct LoopServices {
    TurnRunner run_turn;
    ChannelControlSeams control = ChannelControlSeams::unavailable();
    std::shared_ptr<OrderedWrites> writes = std::make_shared<OrderedWrites>();

    // Queues the channel's config change behind the writes asked for before it.
    void persist_bot_config(std::string bot_id, BotConfigPatch patch, std::string failure_prefix) const;
};

// How long the loop's shutdown waits for the config writes still queued.
inline constexpr auto kShutdownWritesWait = std::chrono::seconds(5);
// Runs until the shutdown signal: then cancels the reply consumers, waits for the turns and, at
// most kShutdownWritesWait, for the config writes.
awaitable<void> run_processing_loop(BotContextPtr context, std::shared_ptr<LoopServices> services);
// The services of a running channel: its own turn task and the writers it was given.
std::shared_ptr<LoopServices> channel_loop_services(const BotContextPtr& context, ChannelControlSeams control);

// One message of an album's parts: ordered by message id, the first text found, every attachment.
ImMessage merge_media_group(std::vector<ImMessage> parts);

// "deny" / "allow_once" / "always_allow" for a text that is exactly one of the approval words.
std::optional<std::string> approval_decision_for_text(std::string_view text);

// What a trimmed chat text asks of the loop before approvals, answers and admission.
struct LoopCommand {
    enum class Kind { None, Bind, New, Help, Start, Status, Model, Provider, Mode, GroupSilent };
    Kind kind = Kind::None;
    std::string argument;  // Model, Provider (trimmed), Mode (trimmed, lower-case)
    bool operator==(const LoopCommand&) const = default;
};
LoopCommand classify_command(std::string_view text, const ImPlatform& platform, ImSourceType source);

// Emits an event to the front end; a failure is only logged.
void emit_event(const AppHandlePtr& app, const std::string& event, const Json& payload);
} // namespace pm::im::bot
