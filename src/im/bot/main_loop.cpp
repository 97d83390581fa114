/*
 * Runs a channel's main loop: one coroutine takes messages, group events and ended turns from
 * three queues and answers each message itself, holds it back or starts a turn task for it. A
 * message passes on_inbound, handle_message, admit and route in that order; album parts leave this
 * path, are merged after a settling time and come back through the inbound queue. The album and
 * task maps belong to the loop alone and need no lock, while the context's cells and maps are
 * shared. Configuration writes go through OrderedWrites, one at a time in push order, and the
 * shutdown waits for the turns before it waits for them.
 */
#include "im/bot/main_loop.hpp"

#include "core/app_handle.hpp"
#include "core/logger.hpp"
#include "im/adapter/message_text.hpp"
#include "im/bot/commands.hpp"
#include "im/bot/groups.hpp"
#include "im/bot/immediate.hpp"
#include "im/bot/provider_commands.hpp"
#include "im/bot/questions.hpp"
#include "im/bot/tasks.hpp"
#include "pm/json.hpp"
#include "pm/strings.hpp"

#include <algorithm>
#include <limits>

namespace pm::im::bot {

using core::LogLevel;
using core::unified_log;

namespace {

// Counted from an album's first part, not its latest. A part that comes 450 ms after the first is
// still merged and does not prolong the wait; the album leaves at the first tick without a bell
// once 500 ms have passed. A part that comes after that opens a new group under the same id.
constexpr auto kMediaGroupSettle = std::chrono::milliseconds(500);
constexpr auto kMediaGroupTick = std::chrono::milliseconds(100);
constexpr std::string_view kAdmissionClosedText = "网络设置正在应用，请稍后重新发送。";

struct MediaGroupEntry {
    std::vector<ImMessage> parts;
    runtime::Clock::time_point first_seen;
};

struct FinishedTurn {
    std::uint64_t id = 0;
    std::optional<std::string> failure;  // what the task died of
};
using FinishedTurns = runtime::Channel<FinishedTurn>;

std::string failure_text(std::exception_ptr e) {
    if (runtime::is_cancellation(e)) return "task was cancelled";
    return exception_text(e, "unknown failure");
}

// A turn reports its end (and what it died of) to the loop without waiting, so a loop busy
// joining its tasks at shutdown never holds one up.
awaitable<void> turn_task(TurnRunner runner, TurnStart start, std::uint64_t id, std::shared_ptr<FinishedTurns> done) {
    std::optional<std::string> failure;
    // Everything is caught so that a failed turn still posts its id. Without the post the loop
    // would keep the task's handle until shutdown, and the failure would not reach the log.
    try {
        co_await runner(std::move(start));
    } catch (...) {
        failure = failure_text(std::current_exception());
    }
    done->try_send(FinishedTurn{id, std::move(failure)});
}

// The loop sleeps on the bell alone, so a cancelled token has to become a ring; the loop then
// finds is_cancelled() true at the top of its next pass.
awaitable<void> ring_at(runtime::CancellationToken token, std::shared_ptr<runtime::Notify> bell) {
    co_await token.cancelled();
    bell->notify_one();
}

std::string platform_debug(const ImPlatform& platform) {
    switch (platform.kind) {
    case ImPlatform::Kind::Telegram: return "Telegram";
    case ImPlatform::Kind::Feishu: return "Feishu";
    case ImPlatform::Kind::Dingtalk: return "Dingtalk";
    case ImPlatform::Kind::OpenClaw: return "OpenClaw(" + debug_quoted(platform.plugin_id) + ")";
    }
    return "?";
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Messages are handled inline: the next one is not looked at until the current one is answered,
// held back or handed to a turn. Turns run beside the loop and touch none of its members except
// the shared finished_ channel, through which they report.
class ProcessingLoop {
public:
    ProcessingLoop(BotContextPtr ctx, std::shared_ptr<LoopServices> services)
        : ctx_(std::move(ctx)), services_(std::move(services)) {}

    awaitable<void> run() {
        // One bell for every source: a value on a queue, a turn's end and the shutdown ring it,
        // and the loop takes what is there without waiting. A wake-up then resumes the loop at
        // once, where a race of one waiter per source went through rounds of aborting the
        // losers before the message was looked at.
        auto bell = std::make_shared<runtime::Notify>();
        // Hooked up before the first look at the queues. What was queued earlier needs no ring,
        // because each pass polls the queues before it waits.
        ctx_->queues.inbound->ring_on_send(bell);
        ctx_->queues.group_events->ring_on_send(bell);
        finished_->ring_on_send(bell);
        // Aborts the watcher on every way out of run(), an exception included; otherwise it would
        // go on waiting for the token after the loop has gone.
        struct AbortAtExit {
            runtime::TaskHandle task;
            ~AbortAtExit() { task.abort(); }
        } shutdown_watch{runtime::spawn(ring_at(ctx_->shutdown, bell), "im-main-loop-shutdown")};
        // What the last run was told of and did not handle comes before anything new.
        for (auto& event : ctx_->inbox->take_replayed_group_events()) co_await on_group_event(std::move(event));
        for (;;) {
            // Tried on each pass, because taking a message makes room. A full queue also means
            // there is a message to take, so the loop does not fall asleep while an album is held
            // back for want of room.
            offer_held_back_albums();
            if (ctx_->shutdown.is_cancelled()) break;

            // At most one value of each kind is taken per pass. A flood of messages therefore
            // cannot starve group events or ended turns, and the shutdown is noticed after the
            // current pass instead of after the whole backlog.
            std::optional<ImMessage> message;
            std::optional<GroupEvent> event;
            bool ended = false;
            if (inbound_open_) {
                message = ctx_->queues.inbound->try_recv(ended);
                if (ended) inbound_open_ = false;
            }
            if (group_events_open_) {
                event = ctx_->queues.group_events->try_recv(ended);
                if (ended) group_events_open_ = false;
            }
            std::optional<FinishedTurn> finished = finished_->try_recv();
            if (!message && !event && !finished) {
                // Albums settle while the loop waits; otherwise only a bell can bring work.
                if (media_groups_.empty()) co_await bell->notified();
                else if (!co_await runtime::with_timeout(bell->notified(), runtime::scaled(kMediaGroupTick)))
                    flush_media_groups();
                continue;
            }
            if (message) co_await on_inbound(std::move(*message));
            if (event) co_await on_group_event(std::move(*event));
            if (finished) on_finished(std::move(*finished));
        }
        co_await shut_down();
    }

private:
    // ---- Albums ----

    void offer_held_back_albums() {
        while (!held_back_albums_.empty()) {
            // Sends a copy and pops the front only once the queue took it or is closed. Stopping
            // at the first Full keeps the albums in their order.
            auto sent = ctx_->queues.inbound->try_send(held_back_albums_.front());
            if (sent == runtime::TrySend::Full) return;
            if (sent == runtime::TrySend::Closed)
                unified_log(LogLevel::Error, "[im] Failed to re-inject merged media group");
            held_back_albums_.pop_front();
        }
    }

    void flush_media_groups() {
        const auto now = runtime::now();
        for (auto it = media_groups_.begin(); it != media_groups_.end();) {
            if (now - it->second.first_seen < kMediaGroupSettle) {
                ++it;
                continue;
            }
            ImMessage merged = merge_media_group(std::move(it->second.parts));
            // The inbox gets the merged message while it still lists the other parts' request ids.
            // They are cleared right after, so the album travels on under the request_id of its
            // first part alone.
            ctx_->inbox->merge(merged);
            merged.merged_request_ids.clear();
            unified_log(LogLevel::Info, "[im] Flushed media group " + it->first + " (" +
                                            std::to_string(merged.attachments.size()) + " attachments)");
            it = media_groups_.erase(it);
            // Behind what is queued already; a full queue keeps it here until there is room.
            if (!held_back_albums_.empty()) {
                held_back_albums_.push_back(std::move(merged));
                continue;
            }
            // Sent as a copy, so that on Full the original is still whole and can be moved to the
            // held-back list.
            auto sent = ctx_->queues.inbound->try_send(merged);
            if (sent == runtime::TrySend::Full) held_back_albums_.push_back(std::move(merged));
            if (sent == runtime::TrySend::Closed)
                unified_log(LogLevel::Error, "[im] Failed to re-inject merged media group");
        }
    }

    // ---- Turn tasks ----

    void on_finished(FinishedTurn finished) {
        // The report is the last thing turn_task does, so the handle can be dropped here without a
        // join.
        tasks_.erase(finished.id);
        if (finished.failure) unified_log(LogLevel::Error, "[im] Message task panicked: " + *finished.failure);
    }

    awaitable<void> shut_down() {
        // A platform reports a group's joining once: the loop takes the events queued before it
        // leaves, where messages wait in the inbox's file for the next run.
        if (group_events_open_)
            while (auto event = ctx_->queues.group_events->try_recv()) co_await on_group_event(std::move(*event));
        unified_log(LogLevel::Info, "[im] Processing loop shutting down, waiting for " + std::to_string(tasks_.size()) +
                                        " in-flight task(s)");
        {
            // The map's lock is released before the joins below. A turn that still needs the
            // consumer map to finish could otherwise never get it, and the join would wait for
            // ever.
            auto guard = co_await ctx_->consumers->mutex.lock();
            for (auto& [key, handle] : ctx_->consumers->map) {
                handle.cancel.cancel();
                unified_log(LogLevel::Debug, "[im] Cancelled ImEventConsumer for " + key + " on shutdown");
            }
        }
        // The turns are waited for without a time limit, so a stop lasts as long as the slowest of
        // them.
        for (auto& [id, task] : tasks_) co_await task.join();
        // Read after the joins, when each task has posted its report. Read earlier, the failure of
        // a turn still running would go unlogged.
        while (auto finished = finished_->try_recv())
            if (finished->failure) unified_log(LogLevel::Error, "[im] Task panicked during shutdown: " + *finished->failure);
        tasks_.clear();
        // A setting changed from the chat just before the stop still reaches config.json.
        if (!co_await services_->writes->drained(kShutdownWritesWait))
            unified_log(LogLevel::Warn, "[im] Config writes still pending after 5s, leaving them behind at shutdown");
    }

    // ---- Messages ----

    awaitable<void> on_inbound(ImMessage message) {
        if (message.media_group_id) {
            auto [it, fresh] = media_groups_.try_emplace(*message.media_group_id);
            if (fresh) it->second.first_seen = runtime::now();
            it->second.parts.push_back(std::move(message));
            co_return;
        }
        // Answered here, or refused: the message leaves the buffer. A turn says itself.
        const std::string request_id = message.request_id;
        if (!co_await handle_message(std::move(message))) ctx_->inbox->settle(request_id);
    }

    // True when a turn took the message on, or it goes on waiting.
    awaitable<bool> handle_message(ImMessage message) {
        auto& ctx = *ctx_;
        std::string session_key;
        {
            auto guard = co_await ctx.router->mutex.lock();
            session_key = ctx.router->router.session_key(message);
        }
        const std::string text(trim_unicode(message.text));
        const bool is_group = message.source_type == ImSourceType::Group;
        const bool plugin = message.platform.kind == ImPlatform::Kind::OpenClaw;
        CommandScope scope{ctx, *services_, message, session_key};

        const LoopCommand command = classify_command(text, message.platform, message.source_type);
        // Binding comes before the allowed-users check below, so a sender who is not on the list
        // yet can still present a code.
        if (command.kind == LoopCommand::Kind::Bind) {
            co_await handle_binding(scope, text);
            co_return false;
        }
        // A plugin's private chat admits only allowed users; checked before any command, so a
        // stranger cannot change the channel's settings.
        if (plugin && !is_group) {
            auto allowed = co_await ctx.settings.allowed_users->get();
            // An empty list lets everybody through here. For /new in a group, further down, it is
            // the other way round: there an empty list lets nobody through.
            if (!allowed.empty() && !contains(allowed, message.sender_id)) {
                unified_log(LogLevel::Info, "[im] Bridge private message from " + message.sender_id +
                                                " blocked (not in allowedUsers)");
                co_await complete_immediate_without_reply(*ctx.adapter, message);
                co_return false;
            }
        }
        switch (command.kind) {
        case LoopCommand::Kind::New:
            if (is_group) {
                auto allowed = co_await ctx.settings.allowed_users->get();
                if (!contains(allowed, message.sender_id)) {
                    co_await complete_immediate_without_reply(*ctx.adapter, message);
                    co_return false;
                }
            }
            co_await command_new(scope);
            co_return false;
        case LoopCommand::Kind::Help: co_await command_help(scope); co_return false;
        case LoopCommand::Kind::Start: co_await command_start(scope); co_return false;
        case LoopCommand::Kind::GroupSilent: co_await complete_immediate_without_reply(*ctx.adapter, message); co_return false;
        case LoopCommand::Kind::Status: co_await command_status(scope); co_return false;
        case LoopCommand::Kind::Model: co_await command_model(scope, command.argument); co_return false;
        case LoopCommand::Kind::Provider: co_await command_provider(scope, command.argument); co_return false;
        case LoopCommand::Kind::Mode: co_await command_mode(scope, command.argument); co_return false;
        case LoopCommand::Kind::Bind:
        case LoopCommand::Kind::None: break;
        }

        // The order decides who gets the text. With an open approval, "approve" is taken as the
        // decision and not as an answer to a question; with none this sender may decide, it falls
        // through and can reach the agent as ordinary text. Both checks come before admission, so
        // in a group neither kind of answer needs a mention.
        if (co_await take_approval_words(message, text)) co_return false;
        if (co_await take_question_answer(message)) co_return false;
        if (!co_await admit(message, session_key, text)) co_return false;
        co_return co_await route(std::move(message), session_key, text);
    }

    // Approval words answer the oldest open approval of the chat that this sender may decide: in
    // a private chat any, in a group only one they asked for, or any for an allowed user.
    awaitable<bool> take_approval_words(const ImMessage& message, const std::string& text) {
        auto decision = approval_decision_for_text(text);
        if (!decision) co_return false;
        std::vector<std::string> allowed;
        // Fetched for groups only. In a private chat the list stays empty, which does no harm,
        // since the source type alone lets the sender decide there.
        if (message.source_type == ImSourceType::Group) allowed = co_await ctx_->settings.allowed_users->get();
        std::optional<std::string> request_id;
        {
            auto guard = co_await ctx_->pending_approvals->mutex.lock();
            const PendingApproval* oldest = nullptr;
            for (const auto& [rid, pending] : ctx_->pending_approvals->map) {
                if (pending.chat_id != message.chat_id) continue;
                const bool may_decide = message.source_type == ImSourceType::Private ||
                                        (pending.requester && *pending.requester == message.sender_id) ||
                                        contains(allowed, message.sender_id);
                if (!may_decide) continue;
                // The smaller request id wins a tie, so the choice does not depend on the map's
                // iteration order: with "b" and "a" both created at the same moment, "a" is chosen
                // whichever is met first. request_id is set whenever oldest is, so reading it here
                // is valid. oldest points into the map and may be used only while the lock is
                // held.
                if (!oldest || pending.created_at < oldest->created_at ||
                    (pending.created_at == oldest->created_at && rid < *request_id)) {
                    oldest = &pending;
                    request_id = rid;
                }
            }
        }
        if (!request_id) co_return false;
        unified_log(LogLevel::Info, "[im] Text approval command: decision=" + *decision + ", rid=" + request_id->substr(0, 16));
        // Sent after the map's lock is released: send may have to wait for room in the queue, and
        // waiting with the lock held would block everyone else who needs the pending approvals.
        co_await ctx_->queues.approvals->send(ApprovalCallback{*request_id, *decision, message.sender_id});
        co_await complete_immediate_without_reply(*ctx_->adapter, message);
        co_return true;
    }

    awaitable<bool> take_question_answer(const ImMessage& message) {
        auto open = co_await open_question_for_text(*ctx_->pending_questions, message.chat_id, message.sender_id);
        if (!open) co_return false;
        const auto& questions = open->entry.questions;
        // The parser reads the text as received: a free-text answer keeps its blanks.
        auto parsed = parse_question_text_answers(questions, message.text);
        // An answer that cannot be parsed is still used up: the sender gets the explanation, no
        // callback is queued, and the text does not go on to the agent.
        if (!parsed) {
            (void)co_await send_immediate_reply(*ctx_->adapter, message, question_parse_error_reply(parsed.error()));
            co_return true;
        }
        const bool secret = std::any_of(questions.begin(), questions.end(), [](const auto& q) { return q.is_secret; });
        if (secret)
            (void)co_await send_immediate_reply(*ctx_->adapter, message, std::string(kSecretQuestionCancelledText));
        else
            co_await complete_immediate_without_reply(*ctx_->adapter, message);
        co_await ctx_->queues.questions->send(QuestionCallback{open->request_id, message.sender_id, std::move(*parsed)});
        co_return true;
    }

    // Group admission and mention mode; false when the message was held back.
    awaitable<bool> admit(const ImMessage& message, const std::string& session_key, const std::string& text) {
        auto& ctx = *ctx_;
        if (message.source_type != ImSourceType::Group) co_return true;
        const bool plugin = message.platform.kind == ImPlatform::Kind::OpenClaw;
        auto permissions = co_await ctx.settings.group_permissions->get();
        if (plugin) {
            const bool known = std::any_of(permissions.begin(), permissions.end(), [&](const GroupPermission& p) {
                return p.group_id == message.chat_id || p.group_name == message.chat_id;
            });
            // Discovery only announces the group. The permissions were read before, so this
            // message is still judged as one from an unapproved group. When the event queue is
            // full the announcement is dropped without harm to the message, and a later message
            // from the still unknown group makes it again.
            if (!known) {
                unified_log(LogLevel::Info, "[im] Bridge group auto-discovery: " + message.chat_id + " (" +
                                                message.hint_group_name.value_or("?") + ")");
                (void)ctx.queues.group_events->try_send(GroupEvent::bot_added(
                    message.chat_id, message.hint_group_name.value_or(message.chat_id), message.sender_name, message.platform));
            }
        }
        auto allowed = co_await ctx.settings.allowed_users->get();
        const bool approved = std::any_of(permissions.begin(), permissions.end(), [&](const GroupPermission& p) {
            return p.group_id == message.chat_id && p.status == GroupPermissionStatus::Approved;
        });
        // Either condition is enough: a user on the allowed list may speak in an unapproved group,
        // and in an approved group anyone may. Passing this check is not yet admission, since the
        // mention rule below applies to both.
        if (!contains(allowed, message.sender_id) && !approved) {
            unified_log(LogLevel::Info, "[im] Group message buffered (unapproved group, sender not in allowedUsers): chat_id=" +
                                            message.chat_id + ", sender=" + message.sender_id +
                                            ", platform=" + platform_debug(message.platform));
            co_await hold_back(message, session_key);
            co_return false;
        }
        const bool always = co_await ctx.settings.group_activation_always->get();
        const auto* bridge = dynamic_cast<const ConfigurableBridgeAdapter*>(ctx.adapter->bridge());
        // A plugin command counts as addressed to the bot even without a mention. This is only the
        // test; route matches the text again and runs the command.
        const bool plugin_command = plugin && bridge && bridge->match_command(text);
        if (always || message.is_mention || plugin_command) co_return true;
        unified_log(LogLevel::Info, "[im] Group message buffered (Mention mode, not @-mentioned): chat_id=" + message.chat_id +
                                        ", sender=" + message.sender_id + ", platform=" + platform_debug(message.platform) +
                                        ", is_mention=" + (message.is_mention ? "true" : "false"));
        co_await hold_back(message, session_key);
        co_return false;
    }

    // Keeps an unadmitted message as group history under its session key. admit then returns false
    // and on_inbound settles the message, so it leaves the inbox without a turn.
    awaitable<void> hold_back(const ImMessage& message, const std::string& session_key) {
        {
            auto guard = co_await ctx_->group_history->mutex.lock();
            ctx_->group_history->history.push(
                session_key, group_history_entry_now(message.sender_name.value_or(message.sender_id), message.text));
        }
        co_await complete_immediate_without_reply(*ctx_->adapter, message);
    }

    awaitable<bool> route(ImMessage message, const std::string& session_key, const std::string& text) {
        auto& ctx = *ctx_;
        unified_log(LogLevel::Info, "[im] Routing message from " + message.sender_name.value_or("?") +
                                        " to Sidecar (session_key=" + session_key + ", " + std::to_string(text.size()) +
                                        " chars)");
        const auto* bridge = dynamic_cast<const ConfigurableBridgeAdapter*>(ctx.adapter->bridge());
        if (bridge && message.platform.kind == ImPlatform::Kind::OpenClaw) {
            // Matched before the work gate is looked at, so a plugin command is carried out even
            // while the gate refuses new turns.
            if (auto call = bridge->match_command(text)) {
                unified_log(LogLevel::Info, "[im] Plugin command /" + call->name + " from " + message.sender_id +
                                                " (args: " + debug_quoted(call->args) + ")");
                spawn_plugin_command(*ctx.adapter, std::move(message), std::move(*call));
                co_return false;
            }
        }
        auto& gate = ctx.work_gate;
        std::unique_ptr<ModelWorkInFlight> admission;
        // The gate is checked twice because it may close between the first check and the creation
        // of the admission. In that case the admission is given up again and the message is
        // treated like any other that met a closed gate.
        if (gate->is_open()) {
            admission = std::make_unique<ModelWorkInFlight>(gate);
            if (!gate->is_open()) admission.reset();
        }
        if (!admission) {
            // A copy of a waiting message goes on waiting: the chat was told of its outage already.
            if (message.sent_again) {
                // Deferred only if the claim succeeds, but the result is true either way, so
                // on_inbound does not settle the message and it stays in the inbox.
                if (ctx.inbox->claim(message)) ctx.inbox->defer(message, session_key);
                co_return true;
            }
            (void)co_await abort_immediate_reply(*ctx.adapter, message, "admission_closed", std::string(kAdmissionClosedText));
            co_return false;
        }
        TurnStart start;
        // Read here in the loop and not in the task. Messages are handled one after another, so a
        // settings command sent ahead of this message has been handled by now and one sent behind
        // it has not.
        start.permission_mode = co_await ctx.settings.permission_mode->get();
        start.runtime = co_await ctx.settings.runtime->get();
        start.runtime_config = co_await ctx.settings.runtime_config->get();
        start.mcp_servers_json = co_await ctx.settings.mcp_servers_json->get();
        start.session_key = session_key;
        start.chat_id = message.chat_id;
        start.message_id = message.message_id;
        // Moved only after chat_id and message_id have been read from it. The admission moves
        // along too, so it belongs to the turn and no longer to the loop.
        start.message = std::move(message);
        start.admission = std::move(admission);
        const std::uint64_t id = next_task_id_++;
        // The task may end before its handle is stored. Its report then waits in finished_, which
        // this same coroutine reads only on a later pass, so on_finished finds the id in the map.
        tasks_.emplace(id, runtime::spawn(turn_task(services_->run_turn, std::move(start), id, finished_), "im-message-turn"));
        co_return true;
    }

    awaitable<void> on_group_event(GroupEvent event) {
        // Copied before the event is moved into its handler, because the settling below still
        // needs it.
        const std::string record_id = event.record_id;
        if (event.kind == GroupEvent::Kind::BotAdded)
            co_await handle_bot_added(*ctx_, *services_, std::move(event));
        else
            co_await handle_bot_removed(*ctx_, *services_, std::move(event));
        if (record_id.empty()) co_return;
        // Behind the handler's config write: the event leaves the inbox's file once its record
        // is in config.json. A crash in between handles it again, and the group is known then.
        services_->writes->push(
            [inbox = ctx_->inbox, record_id]() -> Result<void> {
                inbox->settle_group_event(record_id);
                return {};
            },
            "[im] Failed to settle group event: ");
    }

    BotContextPtr ctx_;
    std::shared_ptr<LoopServices> services_;
    std::map<std::string, MediaGroupEntry> media_groups_;
    // Merged albums waiting for room in the inbound queue, oldest first.
    std::deque<ImMessage> held_back_albums_;
    // Handles of the turns whose end the loop has not read yet; shut_down joins what is left.
    std::map<std::uint64_t, runtime::TaskHandle> tasks_;
    std::uint64_t next_task_id_ = 1;
    // The capacity is beyond reach, so turn_task's try_send does not fail for want of room. The
    // channel is shared, so each task keeps it alive for its own report.
    std::shared_ptr<FinishedTurns> finished_ =
        std::make_shared<FinishedTurns>(std::numeric_limits<std::size_t>::max() / 2);
    // Turns false once the queue reports its end, after which the loop no longer polls it.
    bool inbound_open_ = true;
    bool group_events_open_ = true;
};

} // namespace

std::shared_ptr<LoopServices> channel_loop_services(const BotContextPtr& context, ChannelControlSeams control) {
    auto services = std::make_shared<LoopServices>();
    // A coroutine lambda reads its captures from the closure object, so the closure must outlive
    // the coroutine. turn_task takes the runner by value for that: the copy lives in its frame
    // until the turn is over.
    services->run_turn = [context](TurnStart start) -> awaitable<void> {
        co_await message_turn(context, std::move(start));
    };
    services->control = std::move(control);
    return services;
}

awaitable<void> run_main_loop(BotContextPtr ctx, ChannelControlSeams control) {
    auto services = channel_loop_services(ctx, std::move(control));
    co_await run_processing_loop(std::move(ctx), std::move(services));
}

awaitable<void> run_processing_loop(BotContextPtr context, std::shared_ptr<LoopServices> services) {
    ProcessingLoop loop(std::move(context), std::move(services));
    co_await loop.run();
}

// The part with the lowest message_id gives the album its identity, and the others add to it.
// Parts 11, 10 and 12 with one attachment each become message 10 with three attachments, and the
// request ids of 11 and 12 go into merged_request_ids. Of several texts the first non-empty one in
// that order is kept: "", "hi", "yo" gives "hi".
ImMessage merge_media_group(std::vector<ImMessage> parts) {
    if (parts.empty()) return {};
    std::stable_sort(parts.begin(), parts.end(),
                     [](const ImMessage& a, const ImMessage& b) { return a.message_id < b.message_id; });
    ImMessage merged = std::move(parts.front());
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (merged.text.empty() && !parts[i].text.empty()) merged.text = parts[i].text;
        for (auto& attachment : parts[i].attachments) merged.attachments.push_back(std::move(attachment));
        if (!parts[i].request_id.empty()) merged.merged_request_ids.push_back(std::move(parts[i].request_id));
    }
    // With the group id still set, on_inbound would take the returning album for a new first part
    // and collect it again, round after round.
    merged.media_group_id.reset();
    return merged;
}

// Matches the whole text, case included, and expects it trimmed: "deny" decides, while "Deny" or
// "deny it" stays an ordinary message. A plain "approve" allows once; only the longer forms allow
// for good.
std::optional<std::string> approval_decision_for_text(std::string_view text) {
    if (text == "deny" || text == "拒绝") return "deny";
    if (text == "允许" || text == "同意" || text == "approve") return "allow_once";
    if (text == "始终允许" || text == "始终同意" || text == "always approve") return "always_allow";
    return std::nullopt;
}

LoopCommand classify_command(std::string_view text, const ImPlatform& platform, ImSourceType source) {
    using Kind = LoopCommand::Kind;
    const bool group = source == ImSourceType::Group;
    const bool code_alone = platform.kind != ImPlatform::Kind::Telegram;
    // Tested before the exact "/start", and by prefix, since the code follows. A bare code is
    // accepted everywhere except on Telegram, where it must come after "/start ".
    if (text.starts_with("/start BIND_") || (code_alone && text.starts_with("BIND_"))) return {Kind::Bind, {}};
    if (text == "/new") return {Kind::New, {}};
    if (text == "/help") return {Kind::Help, {}};
    if (text == "/start") return {Kind::Start, {}};
    const bool model = text.starts_with("/model");
    const bool provider = text.starts_with("/provider");
    // "/model" itself begins with "/mode", so without the exclusion "/model x" would count as both
    // commands.
    const bool mode = text.starts_with("/mode") && !model;
    // In a group the settings commands are recognised only to be swallowed, so they do not reach
    // the agent as chat. The commands tested above this line work in groups as well.
    if (group) {
        if (text == "/status" || model || provider || mode) return {Kind::GroupSilent, {}};
        return {};
    }
    auto rest = [&](std::size_t prefix) { return std::string(trim_unicode(text.substr(prefix))); };
    if (text == "/status") return {Kind::Status, {}};
    // The number is the length of the command word, which starts_with has already matched, so
    // substr stays in range. "/model  abc " gives "abc", and a bare "/model" gives an empty
    // argument.
    if (model) return {Kind::Model, rest(6)};
    if (provider) return {Kind::Provider, rest(9)};
    if (mode) return {Kind::Mode, lower_ascii(rest(5))};
    return {};
}

void emit_event(const AppHandlePtr& app, const std::string& event, const Json& payload) {
    if (!app) return;
    auto sent = app->emit_all(event, to_ordered_json(payload));
    if (!sent) unified_log(LogLevel::Warn, "[im] Failed to emit " + event + ": " + sent.error());
}

void LoopServices::persist_bot_config(std::string bot_id, BotConfigPatch patch, std::string failure_prefix) const {
    // The writer is copied into the job, so the queued write does not need this object any more.
    // The caller is not told the outcome; a failure only shows in the log, behind the given
    // prefix.
    writes->push([persist = control.persist_bot_config_patch, bot_id = std::move(bot_id),
                  patch = std::move(patch)] { return persist(bot_id, patch); },
                 std::move(failure_prefix));
}

// A cancelled idle_ means that nothing is pending, so drained() succeeds at once when no write was
// ever pushed.
OrderedWrites::OrderedWrites() { idle_.cancel(); }

void OrderedWrites::push(std::function<Result<void>()> write, std::string failure_prefix) {
    {
        std::lock_guard lock(mutex_);
        queue_.emplace_back(std::move(write), std::move(failure_prefix));
        // One drainer at a time keeps the writes in order. The flag changes under the same lock as
        // the queue, so a push either finds a drainer that will look at the queue again or starts
        // one itself.
        if (draining_) return;
        draining_ = true;
        // A cancelled token stays cancelled, so each new batch of writes needs a fresh one for
        // drained() to wait on.
        idle_ = runtime::CancellationToken();
    }
    // Outside the lock: a spawned task may start on this very thread.
    runtime::spawn(shared_from_this()->drain(), "im-config-writes");
}

awaitable<void> OrderedWrites::drain() {
    auto self = shared_from_this();
    for (;;) {
        std::pair<std::function<Result<void>()>, std::string> next;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                draining_ = false;
                idle_.cancel();
                co_return;
            }
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs without the lock, so push does not wait for a slow write. The next write starts
        // only when this one has returned, and a failed write is logged and does not stop those
        // behind it.
        auto written = co_await runtime::blocking([&] { return next.first(); });
        if (!written) unified_log(LogLevel::Warn, next.second + written.error());
    }
}

awaitable<bool> OrderedWrites::drained(runtime::Duration limit) {
    runtime::CancellationToken idle;
    {
        std::lock_guard lock(mutex_);
        // Takes the token of the batch under way. Writes pushed before that batch runs dry prolong
        // the wait; those pushed afterwards belong to a new token and are not waited for. When the
        // limit passes the result is false, and the drainer carries on.
        idle = idle_;
    }
    co_return co_await runtime::with_timeout(idle.cancelled(), runtime::scaled(limit));
}

// Gives callables that can be called without any control behind them: the writes and the reload
// return an error, and the two lookups return nothing.
ChannelControlSeams ChannelControlSeams::unavailable() {
    const auto refused = [] { return Unexpected(std::string("channel configuration writes are not available")); };
    ChannelControlSeams seams;
    seams.persist_bot_config_patch = [refused](const std::string&, const BotConfigPatch&) -> Result<void> { return refused(); };
    seams.read_available_providers = []() -> std::optional<std::string> { return std::nullopt; };
    seams.persist_agent_runtime_config = [refused](const std::string&, const Json&) -> Result<void> { return refused(); };
    seams.persist_agent_channel_model = [refused](const std::string&, const std::string&,
                                                  const std::string&) -> Result<AgentConfigPatch> { return refused(); };
    seams.reload_agent_config = [](const std::string&, AgentConfigPatch) -> awaitable<Result<void>> {
        co_return Unexpected(std::string("Agent runtime state is unavailable"));
    };
    seams.session_freeze = [](const ChannelSettingsSnapshot&) -> std::optional<SessionFreeze> { return std::nullopt; };
    return seams;
}

} // namespace pm::im::bot
