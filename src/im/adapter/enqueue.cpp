/*
 * Hands a chat message to a sidecar over loopback HTTP and keeps one background event consumer per
 * session key. enqueue_body builds the JSON from the message, the turn and the optional group and
 * bridge parts; enqueue_to_sidecar posts it and sorts the reply into a session id, no id or a
 * RouteError, whose text enqueue_failure_detail trims for display. ensure_im_consumer and
 * drop_im_consumer share the ConsumerMap, touch it only under its mutex, and cancel a consumer
 * before erasing its entry.
 */
#include "im/adapter/enqueue.hpp"

#include "core/logger.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"

namespace pm::im {
namespace {

using core::LogLevel;
using core::unified_log;

// Joins platform and chat kind, so a Feishu group gives "feishu_group". Every source type other
// than Group counts as private.
std::string source_label(const ImMessage& m) {
    const std::string kind = m.source_type == ImSourceType::Group ? "_group" : "_private";
    switch (m.platform.kind) {
    case ImPlatform::Kind::Telegram: return "telegram" + kind;
    case ImPlatform::Kind::Feishu: return "feishu" + kind;
    case ImPlatform::Kind::Dingtalk: return "dingtalk" + kind;
    case ImPlatform::Kind::OpenClaw: return m.platform.text() + kind;
    }
    return "telegram" + kind;
}

std::string group_platform(const ImPlatform& p) {
    switch (p.kind) {
    case ImPlatform::Kind::Telegram: return "Telegram";
    case ImPlatform::Kind::Feishu: return "飞书";
    case ImPlatform::Kind::Dingtalk: return "钉钉";
    case ImPlatform::Kind::OpenClaw: return p.plugin_id;
    }
    return "Telegram";
}

// For these runtimes enqueue_body leaves out providerEnv and model even when the turn carries
// them. The match is exact, so a new runtime of this sort has to be added here.
bool owns_its_settings(const std::string& runtime) {
    return runtime == "codex" || runtime == "gemini" || runtime == "claude-code";
}

} // namespace

Json enqueue_body(const std::optional<BridgeEnqueueContext>& bridge, const ImMessage& message, const EnqueueTurn& turn,
                  const GroupStreamContext* group) {
    // These keys are present in every body. An unknown sender name is sent as null, unlike the
    // optional keys further down, which are left out.
    Json body{
        {"message", message.text},
        {"source", source_label(message)},
        {"sourceId", message.chat_id},
        {"senderName", message.sender_name ? Json(*message.sender_name) : Json(nullptr)},
        {"permissionMode", turn.permission_mode},
        {"requestId", message.request_id},
        {"metadataBirthPending", turn.metadata_birth_pending},
        {"configHeldByTab", turn.config_held_by_tab},
        {"hostInteraction", {{"askUserQuestion", message.platform.kind == ImPlatform::Kind::Feishu ? "native-card" : "none"}}},
        {"runtime", turn.runtime},
    };
    if (!owns_its_settings(turn.runtime)) {
        if (turn.provider_env) body["providerEnv"] = *turn.provider_env;
        if (turn.model) body["model"] = *turn.model;
    }
    // Sent whatever the runtime, including those that get no providerEnv or model.
    if (turn.runtime_config) body["runtimeConfig"] = *turn.runtime_config;
    if (turn.images && !turn.images->empty()) body["images"] = *turn.images;
    if (turn.bot_id) body["botId"] = *turn.bot_id;
    if (turn.bot_name) body["botName"] = *turn.bot_name;
    // The pointer alone decides this block; nothing here compares it with message.source_type,
    // which sets "source" above, so the caller has to keep the two in step.
    if (group) {
        body["sourceType"] = "group";
        body["groupName"] = group->group_name;
        body["groupPlatform"] = group_platform(group->platform);
        body["groupActivation"] = group->activation_always ? "always" : "mention";
        body["isFirstGroupTurn"] = group->is_first_group_turn;
        body["isMention"] = group->is_mention;
        body["messageCount"] = group->message_count;
        if (group->pending_history) body["pendingHistory"] = *group->pending_history;
        if (!group->tools_deny.empty()) body["groupToolsDeny"] = group->tools_deny;
    }
    if (message.reply_to_body && !message.reply_to_body->empty()) body["replyToBody"] = *message.reply_to_body;
    if (message.group_system_prompt && !message.group_system_prompt->empty())
        body["groupSystemPrompt"] = *message.group_system_prompt;
    if (bridge) {
        body["bridgePort"] = bridge->bridge_port;
        body["bridgePluginId"] = bridge->plugin_id;
        body["bridgeEnabledToolGroups"] = bridge->enabled_tool_groups;
        body["senderId"] = message.sender_id;
        if (message.account_id) body["accountId"] = *message.account_id;
        // Without an owner list nobody is the owner; with one, a single exact match on the sender
        // id is enough.
        bool owner = false;
        if (turn.owner_ids)
            for (const auto& id : *turn.owner_ids) owner = owner || id == message.sender_id;
        body["senderIsOwner"] = owner;
    }
    return body;
}

// The client, message, turn and group are held by reference or pointer, so the caller must keep
// them alive until this coroutine has finished.
awaitable<Result<std::optional<std::string>, RouteError>> enqueue_to_sidecar(
    std::optional<BridgeEnqueueContext> bridge, const net::LoopbackClient& client, const ImMessage& message,
    const EnqueueTurn& turn, const GroupStreamContext* group, std::uint16_t port) {
    using Out = Result<std::optional<std::string>, RouteError>;
    const std::string body = dump_compact(enqueue_body(bridge, message, turn, group));
    auto reply = co_await client.request(port, "POST", "/api/im/enqueue",
                                         {{"Content-Type", "application/json"}, {"X-Brantovo-Request-Id", message.request_id}},
                                         body, SessionRouter::kSidecarRequestTimeout);
    if (!reply) co_return Out(tl::unexpect, RouteError::unavailable(reply.error()));
    // The body travels inside the error, so that enqueue_failure_detail can show the sidecar's own
    // words.
    if (reply->status < 200 || reply->status > 299)
        co_return Out(tl::unexpect, RouteError::sidecar_status(static_cast<std::uint16_t>(reply->status), reply->body));
    const auto parsed = parse_json(reply->body);
    // A 2xx reply that is not JSON is reported as unavailable, while valid JSON without a string
    // sessionId is a success with no id.
    if (!parsed) co_return Out(tl::unexpect, RouteError::unavailable("enqueue parse: invalid JSON"));
    if (parsed->is_object())
        if (auto id = parsed->find("sessionId"); id != parsed->end() && id->is_string()) co_return Out(id->get<std::string>());
    co_return Out(std::nullopt);
}

std::string enqueue_failure_detail(const RouteError& error) {
    const std::string text = error.display();
    // Works on the displayed text and so depends on this exact wording. Only the first ": " is cut
    // at: "Sidecar returned 500: parse: bad" becomes "parse: bad". Other errors are returned
    // whole.
    if (text.starts_with("Sidecar returned ")) {
        const auto at = text.find(": ");
        if (at != std::string::npos) return text.substr(at + 2);
    }
    return text;
}

awaitable<std::optional<ReplyRouterHandle>> ensure_im_consumer(ConsumerMap& consumers, const std::string& key,
                                                               std::uint16_t port, const std::string& session_id,
                                                               std::uint64_t generation,
                                                               const std::string& replay_request_id,
                                                               const ConsumerChannel& channel,
                                                               const sidecar::SharedSidecarState& supervisor) {
    // An error from is_live counts as not live.
    const auto live = [&] { return supervisor->is_live(session_id, generation).value_or(false); };
    // Held from the lookup to the insert, so two calls for one key cannot both start a consumer.
    auto guard = co_await consumers.mutex.lock();
    if (auto it = consumers.map.find(key); it != consumers.map.end()) {
        const auto& h = it->second;
        // One difference is enough to replace the consumer: a new generation does so even when
        // session id and port are unchanged.
        if (h.session_id == session_id && h.port == port && h.generation == generation && !h.cancel.is_cancelled() && live())
            co_return h.router;
        // The entry holds the token that was given to the task, so it is cancelled while the entry
        // still exists.
        it->second.cancel.cancel();
        consumers.map.erase(it);
    }
    // Asked after the old entry is gone, so for a dead instance the key ends up with no consumer
    // and the caller gets no router.
    if (!live()) {
        unified_log(LogLevel::Warn, "[im] ensure_im_consumer aborting insert for " + key + " — sidecar instance " + session_id +
                                        "@gen" + std::to_string(generation) +
                                        " no longer live. Caller should abort and retry on next message.");
        co_return std::nullopt;
    }
    ImConsumerHandle handle;
    handle.session_id = session_id;
    // Each new consumer starts with its own router, built on the channel's pending approvals and
    // questions.
    handle.router = shared_router(channel.approvals, channel.questions);
    handle.generation = generation;
    handle.port = port;
    handle.task = runtime::spawn(spawn_consumer({session_id, replay_request_id, handle.cancel, channel.client, handle.router,
                                                 channel.adapter, channel.on_complete, port}),
                                 "im-event-consumer");
    // Taken before the move below, after which handle.router can no longer be relied on.
    auto router = handle.router;
    consumers.map.insert_or_assign(key, std::move(handle));
    co_return router;
}

// A key without a consumer is left alone, so the call can be repeated. The task is told to stop
// but its end is not awaited here.
awaitable<void> drop_im_consumer(ConsumerMap& consumers, const std::string& key) {
    auto guard = co_await consumers.mutex.lock();
    if (auto it = consumers.map.find(key); it != consumers.map.end()) {
        it->second.cancel.cancel();
        consumers.map.erase(it);
    }
}

} // namespace pm::im
