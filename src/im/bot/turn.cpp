#include "im/bot/turn.hpp"

#include "core/logger.hpp"
#include "im/adapter/enqueue.hpp"
#include "im/bot/attachments.hpp"
#include "im/bot/bridge_start.hpp"
#include "im/bot/immediate.hpp"
#include "im/bot/turn_end.hpp"
#include "im/router/health.hpp"
#include "im/router/runtime_choices.hpp"
#include "im/router/session_identity.hpp"
#include "im/router/sidecar_ensure.hpp"
#include "pm/ids.hpp"
#include "pm/json.hpp"

#include <algorithm>

namespace pm::im::bot {
namespace {

using core::LogLevel;
using core::unified_log;

std::optional<Json> json_of(const std::optional<JsonValue>& value) {
    if (!value) return std::nullopt;
    return value->get();
}

std::optional<std::string> runtime_source_of(const std::optional<JsonValue>& config) {
    if (!config || !config->get().is_object()) return std::nullopt;
    const Json& value = config->get();
    if (auto s = value.find("source"); s != value.end() && s->is_string()) return s->get<std::string>();
    return std::nullopt;
}

// Whether a desktop tab or companion holds the session (then its configuration wins).
bool config_held_by_tab(const sidecar::SharedSidecarState& sidecars, const std::string& session_id) {
    auto owners = sidecars->session_owners(session_id);
    if (!owners) return false;
    for (const auto& owner : *owners)
        if (owner.kind == sidecar::OwnerKind::Tab || owner.kind == sidecar::OwnerKind::Companion) return true;
    return false;
}

std::uint64_t generation_of(const sidecar::SharedSidecarState& sidecars, const std::string& session_id) {
    return sidecars->generation_for(session_id).value_or(std::nullopt).value_or(0);
}

awaitable<void> keeping(BotContextPtr, awaitable<void> call) { co_await std::move(call); }
awaitable<void> one_then_other(awaitable<void> first, awaitable<void> second) {
    co_await std::move(first);
    co_await std::move(second);
}

// Calls whose outcome the turn ignores, run beside its steps instead of before them: the
// chat's marks, the typing sign, the record of the chat's session. Each starts once the turn has
// reached its next wait, so their set-up never holds back the enqueue. The turn joins them before
// it ends, so the next turn of the chat still comes after them; dropped, it stops them.
class CallsBeside {
public:
    explicit CallsBeside(BotContextPtr context) : ctx_(std::move(context)) {}
    CallsBeside(const CallsBeside&) = delete;
    CallsBeside& operator=(const CallsBeside&) = delete;
    ~CallsBeside() {
        for (const auto& task : tasks_) task.abort();
    }
    // The task holds the channel's context, which holds everything the call uses.
    void start(awaitable<void> call) {
        tasks_.push_back(runtime::spawn_deferred(keeping(ctx_, std::move(call)), "im-turn-beside"));
    }
    awaitable<void> join() {
        for (const auto& task : tasks_) co_await task.join();
        tasks_.clear();
    }

private:
    BotContextPtr ctx_;
    std::vector<runtime::TaskHandle> tasks_;
};

// A turn's walk through its steps; the caller releases what it holds.
class Turn {
public:
    Turn(BotContextPtr context, TurnStart& start) : ctx_(context), start_(start), beside_(std::move(context)) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    // A turn that ends without a word on its message (it failed, or was stopped) leaves it waiting.
    ~Turn() {
        if (!resolved_) ctx_->inbox->defer(start_.message, start_.session_key);
    }

    // True when the message was enqueued. Returns once the calls beside the steps have ended.
    awaitable<bool> run() {
        const bool enqueued = co_await steps();
        co_await beside_.join();
        co_return enqueued;
    }

private:
    awaitable<bool> steps() {
        auto& ctx = *ctx_;
        ImMessage& message = start_.message;
        const std::string& key = start_.session_key;
        const AnyAdapter& adapter = *ctx.adapter;

        // The acknowledgement, then the typing sign; nothing below waits for their answers. The
        // mark takes its place in the message's line here, so it still goes out after the 👀
        // and before the mark's clearing.
        beside_.start(one_then_other(adapter.ack_processing(start_.chat_id, start_.message_id),
                                     adapter.send_typing(start_.chat_id)));
        const auto source = runtime_source_of(start_.runtime_config);

        // A session whose runtime identity no longer matches gets a fresh session.
        Result<std::optional<SessionIdChange>> drift = std::optional<SessionIdChange>();
        // The session's sessions.json entry, read once for the drift check and the ensure below.
        SessionEntrySeen seen;
        {
            auto guard = co_await ctx.router->mutex.lock();
            drift = co_await check_and_reset_on_runtime_identity_drift(ctx.router->router, key, start_.runtime, source,
                                                                       ctx.sidecars, &seen);
        }
        if (!drift) {
            unified_log(LogLevel::Error, "[im] Could not reconcile Session identity for " + key + ": " + drift.error());
            co_await kept_for_later(message, "session_reconcile_failed", "会话状态同步失败，请稍后重试。");
            co_return false;
        }
        if (*drift) {
            const std::string new_id = (*drift)->second;
            co_await persist_router_active_sessions(*ctx.health, *ctx.router, "message-runtime-drift");
            co_await drop_im_consumer(*ctx.consumers, key);
            {
                auto guard = co_await ctx.group_history->mutex.lock();
                ctx.group_history->history.clear(key);
            }
            if (!is_request_scoped(message)) {
                const std::string notice = "🔁 运行环境已切换为 " + runtime_display_name(start_.runtime) +
                                           ",已自动创建新对话 (" + new_id.substr(0, 8) + ")";
                if (auto sent = co_await adapter.send_message(message.chat_id, notice); !sent)
                    unified_log(LogLevel::Warn, "[im-drift] send_message (runtime-drift notify) failed: " + sent.error());
            }
        }

        // A live sidecar. Its start runs without the router lock, so the channel's other chats go
        // on meanwhile; one that fails holds the chat's next messages until its resend.
        std::uint16_t port = 0;
        bool newly_started = false;
        {
            PrepareEnsureResult prepared;
            bool bound = false;
            {
                auto guard = co_await ctx.router->mutex.lock();
                prepared = co_await prepare_ensure_sidecar(ctx.router->router, key, ctx.sidecars,
                                                           seen.session_id.empty() ? nullptr : &seen);
                bound = ctx.router->router.get_peer_session(key) != nullptr;
            }
            if (const auto* ready = std::get_if<EnsureReady>(&prepared)) {
                port = ready->port;
            } else {
                auto info = std::get<EnsureSidecarInfo>(prepared).with_runtime_identity(start_.runtime, source);
                if (!bound)
                    if (auto tried = ctx.start_holds->kept_session_id(key)) info.session_id = *tried;
                auto created = co_await create_sidecar_blocking(info, ctx.sidecars);
                if (!created) {
                    ctx.start_holds->failed(key, created.error(),
                                            bound ? std::nullopt : std::optional<std::string>(info.session_id));
                    co_await adapter.ack_clear(start_.chat_id, start_.message_id);
                    co_await kept_for_later(message, "sidecar_start_failed", "⚠️ " + created.error());
                    co_return false;
                }
                ctx.start_holds->started(key);
                {
                    auto guard = co_await ctx.router->mutex.lock();
                    commit_ensure_sidecar(ctx.router->router, key, info, created->port, ctx.sidecars.get());
                }
                port = created->port;
                newly_started = created->is_new;
            }
        }

        // The chat's names on its binding.
        {
            auto guard = co_await ctx.router->mutex.lock();
            ctx.router->router.update_peer_metadata_from_message(key, message);
        }
        // Each record is taken when it is written, so a later write never holds an older one.
        beside_.start(persist_router_active_sessions(*ctx.health, *ctx.router, "message-ensure-sidecar"));

        // A sidecar this turn started gets the channel's AI settings first.
        if (newly_started) {
            const auto model = co_await ctx.settings.model->get();
            const auto provider_env = co_await ctx.settings.provider_env->get();
            auto guard = co_await ctx.router->mutex.lock();
            co_await sync_ai_config(ctx.router->router, port, start_.runtime, json_of(start_.runtime_config),
                                    json_of(provider_env), model, start_.mcp_servers_json);
        }

        // The session and the sidecar generation the consumer must match.
        std::string session_id = key;
        {
            auto guard = co_await ctx.router->mutex.lock();
            if (const auto* peer = ctx.router->router.get_peer_session(key)) session_id = peer->session_id;
        }
        const std::uint64_t generation = generation_of(ctx.sidecars, session_id);

        // The first message this turn sends: the chat's oldest undelivered one, else the live one.
        // A new consumer whose stream opens only after that went out gets its events replayed
        // from there on, so a buffered message's answer is never lost to a late connection.
        const std::string first_request_id =
            ctx.inbox->first_waiting(key, message.request_id).value_or(message.request_id);

        // A consumer listening to the session before anything is enqueued.
        const ConsumerChannel channel{adapter, ctx.stream_client, ctx.pending_approvals, ctx.pending_questions,
                                      make_turn_end_callback(TurnEndScope::of(
                                          ctx, key, message.source_type == ImSourceType::Group, session_id))};
        auto reply_router = co_await ensure_im_consumer(*ctx.consumers, key, port, session_id, generation,
                                                        first_request_id, channel, ctx.sidecars);
        if (!reply_router) {
            unified_log(LogLevel::Warn, "[im] Re-buffering message for session_key=" + key + " requestId=" +
                                            message.request_id +
                                            " — sidecar identity drift detected at consumer-ensure");
            if (is_request_scoped(message)) {
                (void)co_await abort_immediate_reply(adapter, message, "consumer_identity_changed",
                                                     "会话连接已变化，请重新发送。");
            } else {
                co_await buffer_defer(message);
            }
            co_await adapter.ack_clear(start_.chat_id, start_.message_id);
            co_return false;
        }

        // What an earlier turn of this chat could not deliver goes first. When it still cannot
        // go, this message waits behind it: the chat's messages reach the agent in their order.
        if (auto held_up = co_await replay_waiting(**reply_router, port, session_id, message.request_id);
            held_up && !is_request_scoped(message)) {
            co_await kept_for_later(message, "sidecar_enqueue_failed", "⚠️ " + enqueue_failure_detail(*held_up));
            co_await adapter.ack_clear(start_.chat_id, start_.message_id);
            co_return false;
        }

        // The workspace of the session.
        std::filesystem::path workspace;
        {
            auto guard = co_await ctx.router->mutex.lock();
            workspace = ctx.router->router.peer_session_workspace(key).value_or(ctx.router->router.default_workspace());
        }

        // Files into the workspace, pictures inline.
        std::vector<Json> images;
        if (!message.attachments.empty()) images = co_await process_attachments(message, workspace);

        // A group message carries its group's context.
        std::optional<GroupStreamContext> group;
        if (message.source_type == ImSourceType::Group) group = co_await group_context(message, key);

        // The reply slot.
        {
            auto guard = co_await (*reply_router)->mutex.lock();
            std::optional<ReplyGroupContext> slot_group;
            if (group) slot_group = ReplyGroupContext{group->activation_always};
            (*reply_router)->router.register_slot(message.request_id, start_.chat_id, start_.message_id,
                                                  message.source_type == ImSourceType::Group, message.sender_id,
                                                  slot_group, is_request_scoped(message));
        }

        // The enqueue.
        auto enqueued = co_await enqueue(message, port, session_id, std::move(images), group ? &*group : nullptr);
        if (!enqueued) {
            const RouteError& e = enqueued.error();
            unified_log(LogLevel::Error, "[im] Enqueue failed requestId=" + message.request_id + " session_key=" + key +
                                             " err=" + e.display());
            {
                auto guard = co_await (*reply_router)->mutex.lock();
                (*reply_router)->router.unregister(message.request_id);
            }
            // A refused status is the sidecar's answer, told each time; anything else may succeed
            // on the next turn.
            if (e.kind != RouteError::Kind::SidecarStatus) {
                co_await kept_for_later(message, "sidecar_enqueue_failed", "⚠️ " + enqueue_failure_detail(e));
            } else {
                co_await given_up(message);
                (void)co_await abort_immediate_reply(adapter, message, "sidecar_enqueue_failed",
                                                     "⚠️ " + enqueue_failure_detail(e));
            }
            co_await adapter.ack_clear(start_.chat_id, start_.message_id);
            co_return false;
        }
        resolved_ = true;
        ctx.inbox->settle(message.request_id);
        ctx.outage_notices->delivered(key);
        bool consumed = false;
        {
            auto guard = co_await ctx.router->mutex.lock();
            consumed = ctx.router->router.mark_metadata_birth_consumed_if_session(key, session_id);
        }
        if (consumed) co_await persist_router_active_sessions(*ctx.health, *ctx.router, "message-birth-consumed");
        unified_log(LogLevel::Info, "[im] Enqueued requestId=" + message.request_id + " session_key=" + key);
        // Later messages of the chat still waiting (this one was sent again ahead of them) follow.
        (void)co_await replay_waiting(**reply_router, port, session_id, std::string());
        ctx.inbox->delivered(key);
        co_await buffer_counted();
        co_return true;
    }

    // Not delivered for a cause that may pass (no sidecar, no session record, no connection): the
    // message waits for the chat's next turn or its resend, and the chat is told why, once an
    // outage. A request-scoped message is not kept: its dispatch is aborted with the text.
    awaitable<void> kept_for_later(const ImMessage& message, std::string reason, std::string text) {
        if (is_request_scoped(message)) {
            (void)co_await abort_immediate_reply(*ctx_->adapter, message, std::move(reason), std::move(text));
            co_await given_up(message);
            co_return;
        }
        unified_log(LogLevel::Info, "[im] Message kept for the chat's next turn requestId=" + message.request_id +
                                        " session_key=" + start_.session_key);
        co_await buffer_defer(message);
        if (ctx_->outage_notices->may_tell(start_.session_key))
            (void)co_await abort_immediate_reply(*ctx_->adapter, message, std::move(reason), std::move(text));
    }

    // The message waits in the buffer for the chat's next turn.
    awaitable<void> buffer_defer(const ImMessage& message) {
        resolved_ = true;
        ctx_->inbox->defer(message, start_.session_key);
        co_await buffer_counted();
    }
    // Refused, and the chat told so: the message leaves the buffer. A channel that is stopping
    // keeps it instead, since what failed may well be the stop.
    awaitable<void> given_up(const ImMessage& message) {
        if (ctx_->shutdown.is_cancelled()) {
            co_await buffer_defer(message);
            co_return;
        }
        resolved_ = true;
        ctx_->inbox->settle(message.request_id);
        co_await buffer_counted();
    }
    awaitable<void> buffer_counted() { co_await ctx_->health->set_buffered_messages(ctx_->inbox->size()); }

    // The workspace of the session.
    awaitable<std::filesystem::path> session_workspace() {
        auto& router = *ctx_->router;
        auto guard = co_await router.mutex.lock();
        co_return router.router.peer_session_workspace(start_.session_key).value_or(router.router.default_workspace());
    }

    std::optional<BridgeEnqueueContext> bridge_values() const {
        const auto* bridge = dynamic_cast<const ConfigurableBridgeAdapter*>(ctx_->adapter->bridge());
        if (!bridge) return std::nullopt;
        return BridgeEnqueueContext{bridge->plugin_id(), bridge->port(), bridge->enabled_tool_groups()};
    }

    awaitable<Result<std::optional<std::string>, RouteError>> enqueue(const ImMessage& message, std::uint16_t port,
                                                                     const std::string& session_id,
                                                                     std::vector<Json> images,
                                                                     const GroupStreamContext* group) {
        auto& ctx = *ctx_;
        EnqueueTurn turn;
        turn.permission_mode = start_.permission_mode;
        turn.runtime = start_.runtime;
        turn.provider_env = json_of(co_await ctx.settings.provider_env->get());
        turn.model = co_await ctx.settings.model->get();
        turn.runtime_config = json_of(start_.runtime_config);
        if (!images.empty()) turn.images = std::move(images);
        turn.bot_id = ctx.bot_id;
        turn.bot_name = ctx.configured_name;
        {
            auto guard = co_await ctx.router->mutex.lock();
            const auto* peer = ctx.router->router.get_peer_session(start_.session_key);
            turn.metadata_birth_pending = peer && peer->metadata_birth_pending;
        }
        turn.config_held_by_tab = config_held_by_tab(ctx.sidecars, session_id);
        turn.owner_ids = co_await ctx.settings.allowed_users->get();
        co_return co_await enqueue_to_sidecar(bridge_values(), ctx.stream_client, message, turn, group, port);
    }

    // Sends the chat's undelivered messages held before `before` (a request id; all of them when
    // it is not held), oldest first, with what is left of their attachments (a message that waited
    // before its turn reached them still has all of them). One the sidecar refuses with a status
    // is dropped and the next one goes; one that cannot reach it waits again and stops the replay:
    // its error is returned.
    awaitable<std::optional<RouteError>> replay_waiting(SharedReplyRouter& reply_router, std::uint16_t port,
                                                        const std::string& session_id, const std::string& before) {
        auto& ctx = *ctx_;
        const std::string& key = start_.session_key;
        while (auto replayed = ctx.inbox->take_waiting(key, before)) {
            std::vector<Json> images;
            if (!replayed->attachments.empty()) {
                co_await ctx.inbox->read_files(*replayed);
                images = co_await process_attachments(*replayed, co_await session_workspace());
            }
            {
                auto guard = co_await reply_router.mutex.lock();
                reply_router.router.register_slot(replayed->request_id, replayed->chat_id, replayed->message_id,
                                                  replayed->source_type == ImSourceType::Group, replayed->sender_id,
                                                  std::nullopt, is_request_scoped(*replayed));
            }
            auto enqueued = co_await enqueue(*replayed, port, session_id, std::move(images), nullptr);
            if (!enqueued) {
                const RouteError& e = enqueued.error();
                unified_log(LogLevel::Warn, "[im] Buffer replay failed requestId=" + replayed->request_id +
                                                " session_key=" + key + " err=" + e.display());
                {
                    auto guard = co_await reply_router.mutex.lock();
                    reply_router.router.unregister(replayed->request_id);
                }
                if (e.kind != RouteError::Kind::SidecarStatus || ctx.shutdown.is_cancelled()) {
                    ctx.inbox->defer(*replayed, key);
                    co_await buffer_counted();
                    co_return e;
                }
                ctx.inbox->settle(replayed->request_id);
                continue;
            }
            ctx.inbox->settle(replayed->request_id);
            bool consumed = false;
            {
                auto guard = co_await ctx.router->mutex.lock();
                consumed = ctx.router->router.mark_metadata_birth_consumed_if_session(key, session_id);
            }
            if (consumed) co_await persist_router_active_sessions(*ctx.health, *ctx.router, "buffer-replay-birth-consumed");
            unified_log(LogLevel::Info, "[im] Replayed buffered requestId=" + replayed->request_id + " session_key=" + key);
        }
        co_return std::nullopt;
    }

    awaitable<GroupStreamContext> group_context(const ImMessage& message, const std::string& key) {
        auto& ctx = *ctx_;
        std::vector<GroupHistoryEntry> entries;
        {
            auto guard = co_await ctx.group_history->mutex.lock();
            entries = ctx.group_history->history.drain(key);
        }
        GroupStreamContext group;
        group.pending_history = GroupHistoryBuffer::format_as_context(entries);
        bool has_peer = false;
        {
            auto guard = co_await ctx.router->mutex.lock();
            if (const auto* peer = ctx.router->router.get_peer_session(key)) {
                has_peer = true;
                group.message_count = peer->message_count;
            }
        }
        group.activation_always = co_await ctx.settings.group_activation_always->get();
        group.tools_deny = co_await ctx.settings.group_tools_deny->get();
        const auto permissions = co_await ctx.settings.group_permissions->get();
        const auto named = std::find_if(permissions.begin(), permissions.end(),
                                        [&](const GroupPermission& p) { return p.group_id == message.chat_id; });
        if (named != permissions.end()) group.group_name = named->group_name;
        else group.group_name = message.hint_group_name.value_or(message.chat_id);
        group.platform = message.platform;
        group.is_first_group_turn = !has_peer || group.message_count == 0;
        group.is_mention = message.is_mention;
        co_return group;
    }

    BotContextPtr ctx_;
    TurnStart& start_;
    CallsBeside beside_;
    bool resolved_ = false;  // the message was settled or left waiting
};

// A chat whose sidecar could not start keeps its message at once (StartHolds), with the chat told
// as a failed start tells it. A message sent again is the chat's retry; a request-scoped one
// cannot wait, so it tries as well.
awaitable<bool> held_at_once(BotContext& ctx, const TurnStart& start) {
    const ImMessage& message = start.message;
    if (message.sent_again || is_request_scoped(message)) co_return false;
    const std::string& key = start.session_key;
    auto error = ctx.start_holds->keep_if_held(key, [&] { ctx.inbox->defer(message, key); });
    if (!error) co_return false;
    unified_log(LogLevel::Info, "[im] Message kept for the chat's next turn requestId=" + message.request_id +
                                    " session_key=" + key);
    co_await ctx.health->set_buffered_messages(ctx.inbox->size());
    if (ctx.outage_notices->may_tell(key))
        (void)co_await abort_immediate_reply(*ctx.adapter, message, "sidecar_start_failed", "⚠️ " + *error);
    co_return true;
}

} // namespace

awaitable<void> message_turn(BotContextPtr context, TurnStart start) {
    // The admission unit and, below, the session lock and the permit are released by their
    // destructors, so an aborted turn gives them back too.
    ImMessage& message = start.message;
    if (message.request_id.empty()) message.request_id = uuid_v4();
    unified_log(LogLevel::Info, "[im] Dispatch requestId=" + message.request_id + " session_key=" + start.session_key +
                                    " sender=" + message.sender_name.value_or("?") +
                                    " chars=" + std::to_string(message.text.size()));

    if (co_await held_at_once(*context, start)) {
        start.admission.reset();
        co_return;
    }
    std::shared_ptr<runtime::AsyncMutex> session_mutex;
    {
        auto guard = co_await context->session_turn_locks->mutex.lock();
        auto& slot = context->session_turn_locks->locks[start.session_key];
        if (!slot) slot = std::make_shared<runtime::AsyncMutex>();
        session_mutex = slot;
    }
    bool enqueued = false;
    {
        auto session_guard = co_await session_mutex->lock();
        // The turn ahead of this one may have failed to start the chat's sidecar.
        if (co_await held_at_once(*context, start)) {
            start.admission.reset();
            co_return;
        }
        // A copy sent again while its message waited: a turn of a later message of the chat, queued
        // ahead of the copy, may have delivered it already (it goes first there, in its place).
        if (!context->inbox->claim(message)) {
            unified_log(LogLevel::Info, "[im] Message sent again was delivered meanwhile requestId=" + message.request_id);
            start.admission.reset();
            co_return;
        }
        auto permit = co_await context->turn_semaphore->acquire();
        Turn turn(context, start);
        enqueued = co_await turn.run();
    }
    if (enqueued) {
        // Forget the chat's lock once no other turn waits on it.
        auto guard = co_await context->session_turn_locks->mutex.lock();
        auto& locks = context->session_turn_locks->locks;
        if (auto it = locks.find(start.session_key); it != locks.end() && it->second == session_mutex &&
                                                    session_mutex.use_count() == 2)
            locks.erase(it);
    }
    start.admission.reset();
}

} // namespace pm::im::bot
