// im/adapter/enqueue.hpp: handing one chat message to its session sidecar (the enqueue body and
// the mapping of its reply), and the one reply-event consumer each chat session key runs.
#pragma once
#include "im/adapter/adapter.hpp"
#include "im/adapter/event_consumer.hpp"
#include "im/adapter/reply_router.hpp"
#include "im/model/messages.hpp"
#include "im/router/session_router.hpp"
#include "net/loopback_client.hpp"
#include "pm/json.hpp"  // JSON values as members need the whole type
#include "sidecar/registry.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace pm::im {

struct BridgeEnqueueContext {
    std::string plugin_id;
    std::uint16_t bridge_port = 0;
    std::vector<std::string> enabled_tool_groups;
};

struct GroupStreamContext {
    std::string group_name;
    std::vector<std::string> tools_deny;
    std::optional<std::string> pending_history;
    ImPlatform platform;
    std::uint32_t message_count = 0;
    bool activation_always = false;
    bool is_first_group_turn = false;
    bool is_mention = false;
};

struct EnqueueTurn {
    std::string permission_mode;
    std::string runtime = "builtin";
    std::optional<Json> provider_env;
    std::optional<std::string> model;
    std::optional<Json> runtime_config;
    std::optional<std::vector<Json>> images;
    std::optional<std::string> bot_id;
    std::optional<std::string> bot_name;
    std::optional<std::vector<std::string>> owner_ids;
    bool metadata_birth_pending = false;
    bool config_held_by_tab = false;
};

// The enqueue body (keys whose condition does not hold are left out).
Json enqueue_body(const std::optional<BridgeEnqueueContext>& bridge, const ImMessage& message, const EnqueueTurn& turn,
                  const GroupStreamContext* group);
// The sidecar's "sessionId" when it reports one.
awaitable<Result<std::optional<std::string>, RouteError>> enqueue_to_sidecar(
    std::optional<BridgeEnqueueContext> bridge, const net::LoopbackClient& client, const ImMessage& message,
    const EnqueueTurn& turn, const GroupStreamContext* group, std::uint16_t port);
// The text shown after "⚠️ " when an enqueue failed: the sidecar's own body for a refused status.
std::string enqueue_failure_detail(const RouteError& error);

struct ImConsumerHandle {
    std::string session_id;
    runtime::CancellationToken cancel;
    ReplyRouterHandle router;
    runtime::TaskHandle task;
    std::uint64_t generation = 0;
    std::uint16_t port = 0;
};

struct ConsumerMap {
    runtime::AsyncMutex mutex;
    std::unordered_map<std::string, ImConsumerHandle> map;
};

struct ConsumerChannel {
    AnyAdapter adapter;
    net::LoopbackClient client;
    PendingApprovals approvals;
    PendingQuestions questions;
    CompletionCallback on_complete;
};

// The live consumer's router for the key, or nothing when the sidecar instance is gone.
awaitable<std::optional<ReplyRouterHandle>> ensure_im_consumer(ConsumerMap& consumers, const std::string& session_key,
                                                               std::uint16_t port, const std::string& session_id,
                                                               std::uint64_t generation,
                                                               const std::string& replay_request_id,
                                                               const ConsumerChannel& channel,
                                                               const sidecar::SharedSidecarState& supervisor);
awaitable<void> drop_im_consumer(ConsumerMap& consumers, const std::string& session_key);

} // namespace pm::im
