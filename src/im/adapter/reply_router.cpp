#include "im/adapter/reply_router.hpp"

#include "core/logger.hpp"
#include "core/utils/unicode_text.hpp"
#include "im/adapter/message_text.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"

#include <set>

namespace pm::im {
namespace {

using core::LogLevel;
using core::unified_log;

constexpr auto kPendingMaxAge = std::chrono::seconds(900);

std::string text_of(const Json& event, std::string_view key) {
    const auto it = event.find(key);
    return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const Json& data_of(const Json& event) {
    static const Json null_value;
    const auto it = event.find("data");
    return it != event.end() ? *it : null_value;
}


bool trimmed_empty(std::string_view text) { return trim_unicode(text).empty(); }

bool is_no_reply(std::string_view text) {
    const auto t = trim_unicode(text);
    return t == "NO_REPLY" || t == "<NO_REPLY>";
}

template <class T>
void drop_old(std::unordered_map<std::string, T>& map, runtime::Clock::time_point now) {
    std::erase_if(map, [&](const auto& entry) { return now - entry.second.created_at >= kPendingMaxAge; });
}

} // namespace

std::optional<std::string> terminal_text(const Json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_string()) return value->get<std::string>();
    if (!value->is_object()) return std::nullopt;
    const auto it = value->find("finalPayloads");
    if (it == value->end() || !it->is_array() || it->empty()) return std::nullopt;
    const auto& first = (*it)[0];
    if (!first.is_object()) return std::nullopt;
    const auto text = first.find("text");
    if (text == first.end() || !text->is_string()) return std::nullopt;
    return text->get<std::string>();
}

ReplyRouter::ReplyRouter(PendingApprovals approvals, PendingQuestions questions)
    : approvals_(std::move(approvals)), questions_(std::move(questions)) {}

ReplyRouterHandle shared_router(PendingApprovals approvals, PendingQuestions questions) {
    return std::make_shared<SharedReplyRouter>(std::move(approvals), std::move(questions));
}

void ReplyRouter::register_slot(std::string request_id, std::string chat_id, std::string message_id, bool is_group,
                                std::optional<std::string> sender_id, std::optional<ReplyGroupContext> group_context,
                                bool request_scoped) {
    if (slots_.contains(request_id)) return;
    ReplySlot slot;
    slot.request_id = request_id;
    slot.chat_id = std::move(chat_id);
    slot.message_id = std::move(message_id);
    slot.is_group = is_group;
    slot.sender_id = std::move(sender_id);
    slot.group_activation_always = group_context && group_context->activation_always;
    slot.request_scoped = request_scoped;
    slot.last_edit_at = runtime::now();
    slots_.emplace(std::move(request_id), std::move(slot));
}

void ReplyRouter::unregister(const std::string& request_id) { slots_.erase(request_id); }

const ReplySlot* ReplyRouter::slot(const std::string& request_id) const {
    const auto it = slots_.find(request_id);
    return it == slots_.end() ? nullptr : &it->second;
}

awaitable<std::optional<ReplyOutcome>> ReplyRouter::dispatch(const Json& event, const AnyAdapter& adapter,
                                                             std::uint16_t port) {
    if (!event.is_object()) co_return std::nullopt;
    const std::string type = text_of(event, "type");
    const std::string request_id = text_of(event, "requestId");
    if (request_id.empty()) {
        co_await handle_session_event(type, event, adapter);
        co_return std::nullopt;
    }
    const auto it = slots_.find(request_id);
    if (it == slots_.end()) {
        unified_log(LogLevel::Warn, "[reply-router] Dropped event for unregistered requestId=" + request_id + " type=" + type);
        co_return std::nullopt;
    }
    if (it->second.done) co_return std::nullopt;
    const bool scoped = it->second.request_scoped;
    auto outcome = scoped ? co_await dispatch_openclaw_reply(type, request_id, event, adapter, port)
                          : co_await dispatch_edit_based(type, request_id, event, adapter, port);
    if (outcome) {
        const auto found = slots_.find(request_id);
        if (found != slots_.end()) {
            const std::string chat = found->second.chat_id;
            const std::string message = found->second.message_id;
            if (!scoped && adapter.dingtalk()) co_await adapter.post_stream_cleanup(chat);
            co_await adapter.ack_clear(chat, message);
        }
    }
    co_return outcome;
}

awaitable<void> ReplyRouter::handle_session_event(const std::string& type, const Json& event, const AnyAdapter& adapter) {
    if (type != "gap") co_return;
    const Json& data = data_of(event);
    std::string reason = "eviction";
    std::string dropped = "None";
    std::optional<std::set<std::string>> filter;
    if (data.is_object()) {
        if (auto it = data.find("reason"); it != data.end() && it->is_string()) reason = it->get<std::string>();
        if (auto it = data.find("droppedSeqs"); it != data.end() && it->is_array() && it->size() >= 2 &&
                                                (*it)[0].is_number_unsigned() && (*it)[1].is_number_unsigned())
            dropped = "Some((" + dump_compact((*it)[0]) + ", " + dump_compact((*it)[1]) + "))";
        if (auto it = data.find("requestIds"); it != data.end() && it->is_array()) {
            filter.emplace();
            for (const auto& id : *it)
                if (id.is_string()) filter->insert(id.get<std::string>());
        }
    }
    unified_log(LogLevel::Warn, "[reply-router] gap event observed reason=" + reason + " dropped=" + dropped +
                                    " active_slots=" + std::to_string(slots_.size()));
    const std::string warning = reason == "session-reset" ? "⚠️ 会话已重置，部分回复未送达" : "⚠️ 部分流式内容丢失（事件队列溢出）";
    std::vector<std::string> chats;
    for (const auto& [id, slot] : slots_) {
        if (slot.done || (filter && !filter->contains(id))) continue;
        if (std::find(chats.begin(), chats.end(), slot.chat_id) == chats.end()) chats.push_back(slot.chat_id);
    }
    for (const auto& chat : chats) (void)co_await adapter.send_message(chat, warning);
}

awaitable<std::optional<ReplyOutcome>> ReplyRouter::dispatch_edit_based(const std::string& type,
                                                                        const std::string& request_id, const Json& event,
                                                                        const AnyAdapter& adapter, std::uint16_t port) {
    auto it = slots_.find(request_id);
    if (it == slots_.end()) co_return std::nullopt;
    ReplySlot& slot = it->second;
    const std::string chat = slot.chat_id;
    const Json& data = data_of(event);
    const std::size_t limit = adapter.message_limit();

    if (type == "delta") {
        if (!data.is_string() || data.get_ref<const std::string&>().empty()) co_return std::nullopt;
        slot.text += data.get_ref<const std::string&>();
        if (!slot.draft_message_id && adapter.can_edit() && !trimmed_empty(slot.text) && has_sentence_boundary(slot.text)) {
            auto sent = co_await adapter.send_message_returning_id(chat, format_draft_text(slot.text, limit));
            if (sent && *sent) {
                slot.draft_message_id = **sent;
                slot.last_edit_at = runtime::now();
            }
            slot.output_started = true;
            co_return std::nullopt;  // a draft just posted is not edited by the same delta
        }
        if (slot.draft_message_id) {
            const auto throttle = std::chrono::milliseconds(adapter.preferred_throttle_ms());
            const auto now = runtime::now();
            if (now - slot.last_edit_at >= throttle) {  // program time: shrinks under the test scale
                slot.last_edit_at = now;
                (void)co_await adapter.edit_message(chat, *slot.draft_message_id, format_draft_text(slot.text, limit));
            }
        }
        co_return std::nullopt;
    }
    if (type == "activity") {
        if (!slot.output_started && !slot.placeholder_message_id) {
            auto sent = co_await adapter.send_message_returning_id(chat, std::string(kThinkingPlaceholder));
            if (sent && *sent) slot.placeholder_message_id = **sent;
            slot.output_started = true;
        }
        co_return std::nullopt;
    }
    if (type == "block-end") {
        std::string block = data.is_string() && !data.get_ref<const std::string&>().empty()
                                ? data.get<std::string>()
                                : slot.text;
        if ((slot.group_activation_always || slot.is_group) && is_no_reply(block)) {
            // The agent chose silence: the group sees nothing, not even the word, and the
            // completion that follows stays silent.
            if (slot.draft_message_id) (void)co_await adapter.delete_message(chat, *slot.draft_message_id);
            slot.last_block_text = std::move(block);
        } else {
            if (!trimmed_empty(block)) {
                co_await finalize_block(slot.draft_message_id, adapter, chat, block);
                slot.finalized = true;
            } else if (slot.draft_message_id) {
                (void)co_await adapter.delete_message(chat, *slot.draft_message_id);
            }
            slot.last_block_text = std::move(slot.text);
        }
        slot.text.clear();
        slot.draft_message_id.reset();
        co_return std::nullopt;
    }
    if (type == "complete") {
        if ((slot.group_activation_always || slot.is_group) && is_no_reply(slot.last_block_text)) {
            if (slot.draft_message_id) (void)co_await adapter.delete_message(chat, *slot.draft_message_id);
            if (slot.placeholder_message_id) (void)co_await adapter.delete_message(chat, *slot.placeholder_message_id);
            slot.done = true;
            co_return ReplyOutcome{.silent = true};
        }
        if (!trimmed_empty(slot.text)) {
            co_await finalize_block(slot.draft_message_id, adapter, chat, slot.text);
            slot.finalized = true;
        } else if (slot.draft_message_id) {
            (void)co_await adapter.delete_message(chat, *slot.draft_message_id);
        }
        if (!slot.finalized) {
            const std::string none = "(No response)";
            if (!slot.placeholder_message_id) {
                (void)co_await adapter.send_message(chat, none);
            } else if (!co_await adapter.edit_message(chat, *slot.placeholder_message_id, none)) {
                (void)co_await adapter.delete_message(chat, *slot.placeholder_message_id);
                (void)co_await adapter.send_message(chat, none);
            }
        }
        slot.done = true;
        co_return ReplyOutcome{};
    }
    if (type == "error" || type == "cancelled") {
        const std::string error = terminal_text(&data).value_or("Unknown error");
        if (slot.draft_message_id) (void)co_await adapter.delete_message(chat, *slot.draft_message_id);
        if (slot.placeholder_message_id) (void)co_await adapter.delete_message(chat, *slot.placeholder_message_id);
        (void)co_await adapter.send_message(chat, type == "cancelled" ? std::string("🛑 已取消") : "⚠️ " + error);
        slot.done = true;
        co_return ReplyOutcome{};
    }
    if (type == "permission-request") {
        const Json request = data.is_string() ? parse_json(data.get_ref<const std::string&>()).value_or(Json()) : Json();
        std::string approval_id, tool = "unknown", input;
        if (request.is_object()) {
            approval_id = text_of(request, "requestId");
            if (auto t = request.find("toolName"); t != request.end() && t->is_string()) tool = t->get<std::string>();
            if (auto in = request.find("input"); in != request.end() && !in->is_null())
                input = in->is_string() ? in->get<std::string>() : dump_compact(*in);
        }
        unified_log(LogLevel::Info, "[reply-router] Permission request: tool=" + tool + ", rid=" + std::string(core::text::first_chars(approval_id, 16)));
        std::string card_id;
        auto sent = co_await adapter.send_approval_card(chat, approval_id, tool, input);
        if (!sent) unified_log(LogLevel::Error, "[reply-router] Failed to send approval card: " + sent.error());
        else if (*sent) card_id = **sent;
        // The slot may not outlive the awaits above only through this router, which we hold.
        const auto sender = slots_.at(request_id).sender_id;
        auto guard = co_await approvals_->mutex.lock();
        const auto now = runtime::now();
        drop_old(approvals_->map, now);
        approvals_->map[approval_id] = PendingApproval{chat, card_id, now, port, sender};
        co_return std::nullopt;
    }
    if (type == "ask-user-question-request") {
        co_await handle_question_request(event, adapter, request_id, port);
        co_return std::nullopt;
    }
    if (type == "ask-user-question-expired") {
        co_await handle_question_expired(event, adapter);
        co_return std::nullopt;
    }
    co_return std::nullopt;
}

awaitable<std::optional<ReplyOutcome>> ReplyRouter::dispatch_openclaw_reply(const std::string& type,
                                                                            const std::string& request_id,
                                                                            const Json& event, const AnyAdapter& adapter,
                                                                            std::uint16_t port) {
    if (type == "permission-request" || type == "ask-user-question-request" || type == "ask-user-question-expired")
        co_return co_await dispatch_edit_based(type, request_id, event, adapter, port);
    auto it = slots_.find(request_id);
    if (it == slots_.end()) co_return std::nullopt;
    ReplySlot& slot = it->second;
    if (!slot.dispatch_started) {
        auto started = co_await adapter.start_reply_dispatch(request_id);
        if (!started) {
            unified_log(LogLevel::Error, "[reply-router] OpenClaw run start failed requestId=" + request_id + ": " + started.error());
            slot.done = true;
            co_return ReplyOutcome{};
        }
        slot.dispatch_started = true;
    }
    const Json& data = data_of(event);
    if (type == "delta") {
        if (!data.is_string() || data.get_ref<const std::string&>().empty()) co_return std::nullopt;
        slot.text += data.get_ref<const std::string&>();
        if (!slot.stream_id) {
            auto stream = co_await adapter.start_reply_stream(request_id, slot.chat_id, slot.text);
            if (!stream) {
                unified_log(LogLevel::Error, "[reply-router] OpenClaw start stream failed requestId=" + request_id + ": " + stream.error());
            } else if (stream->empty()) {
                unified_log(LogLevel::Error, "[reply-router] OpenClaw start stream returned empty ID requestId=" + request_id);
            } else {
                slot.stream_id = *stream;
                slot.stream_sequence = 1;
            }
        } else {
            slot.stream_sequence += 1;
            const std::string stream_id = *slot.stream_id;
            auto r = co_await adapter.update_reply_stream(stream_id, slot.text, slot.stream_sequence, false);
            if (!r)
                unified_log(LogLevel::Error, "[reply-router] OpenClaw partial handoff failed requestId=" + request_id +
                                                 " streamId=" + stream_id + ": " + r.error());
        }
        co_return std::nullopt;
    }
    if (type == "block-end") {
        auto stream = std::exchange(slot.stream_id, std::nullopt);
        if (stream) {
            auto r = co_await adapter.finish_reply_stream_block(*stream);
            if (!r)
                unified_log(LogLevel::Error, "[reply-router] OpenClaw block barrier failed requestId=" + request_id +
                                                 " streamId=" + *stream + ": " + r.error());
        }
        auto& again = slots_.at(request_id);
        again.last_block_text = std::move(again.text);
        again.text.clear();
        again.stream_sequence = 0;
        co_return std::nullopt;
    }
    if (type == "complete") {
        Json payloads = Json::array();
        if (data.is_object())
            if (auto p = data.find("finalPayloads"); p != data.end() && p->is_array()) payloads = *p;
        const bool silent = slot.group_activation_always && has_no_reply_payload(&payloads);
        slot.done = true;
        auto r = co_await adapter.complete_reply_dispatch(request_id, std::move(payloads));
        if (!r) unified_log(LogLevel::Error, "[reply-router] OpenClaw complete handoff failed requestId=" + request_id + ": " + r.error());
        co_return ReplyOutcome{.silent = silent};
    }
    if (type == "error" || type == "cancelled") {
        Json terminal = Json::object();
        if (data.is_object())
            if (auto p = data.find("finalPayloads"); p != data.end() && p->is_array() && !p->empty()) terminal = (*p)[0];
        slot.done = true;
        auto r = co_await adapter.abort_reply_dispatch(request_id, type, std::move(terminal));
        if (!r) unified_log(LogLevel::Error, "[reply-router] OpenClaw abort handoff failed requestId=" + request_id + ": " + r.error());
        co_return ReplyOutcome{};
    }
    co_return std::nullopt;
}

awaitable<void> ReplyRouter::handle_question_request(const Json& event, const AnyAdapter& adapter,
                                                     const std::string& request_id, std::uint16_t port) {
    const auto it = slots_.find(request_id);
    if (it == slots_.end()) co_return;
    const Json& data = data_of(event);
    auto request = parse_ask_user_question_payload(data.is_string() ? data.get<std::string>() : std::string());
    if (!request) {
        unified_log(LogLevel::Warn, "[reply-router] Invalid AskUserQuestion payload: " + request.error());
        co_return;
    }
    const std::string chat = it->second.chat_id;
    const auto sender = it->second.sender_id;
    const bool is_group = it->second.is_group;
    const bool secret = std::any_of(request->questions.begin(), request->questions.end(),
                                    [](const AskUserQuestionItem& q) { return q.is_secret; });
    if (secret) {
        (void)co_await adapter.send_message(chat, std::string(kSecretQuestionNotice));
        const std::string body = dump_compact(Json{{"requestId", request->request_id}, {"answers", nullptr}});
        auto reply = co_await client_.request(port, "POST", "/api/ask-user-question/respond",
                                              {{"Content-Type", "application/json"}}, body, std::chrono::seconds(30));
        if (!reply) {
            unified_log(LogLevel::Error, "[reply-router] AskUserQuestion secret cancel error: " + reply.error());
            co_return;
        }
        const auto parsed = parse_json(reply->body);
        if (!parsed) {
            unified_log(LogLevel::Error, "[reply-router] AskUserQuestion secret cancel returned invalid JSON: " + reply->body);
        } else if (reply->status >= 200 && reply->status < 300 && parsed->is_object() && parsed->value("success", Json()) == Json(true)) {
            unified_log(LogLevel::Info, "[reply-router] AskUserQuestion secret request cancelled: rid=" + std::string(core::text::first_chars(request->request_id, 16)));
        } else {
            unified_log(LogLevel::Error, "[reply-router] AskUserQuestion secret cancel failed: HTTP " +
                                             std::to_string(reply->status) + " body=" + dump_compact(*parsed));
        }
        co_return;
    }
    auto card = co_await adapter.send_question_card(chat, *request);
    if (!card) {
        unified_log(LogLevel::Error, "[reply-router] Failed to send AskUserQuestion card: " + card.error());
        co_return;
    }
    PendingQuestion pending{chat,       card->value_or(""), request->questions, sender, runtime::now(), port,
                            is_group,   is_group};
    auto guard = co_await questions_->mutex.lock();
    drop_old(questions_->map, pending.created_at);
    questions_->map[request->request_id] = std::move(pending);
}

awaitable<void> ReplyRouter::handle_question_expired(const Json& event, const AnyAdapter& adapter) {
    const Json& data = data_of(event);
    const Json parsed = data.is_string() ? parse_json(data.get_ref<const std::string&>()).value_or(Json()) : Json();
    const std::string id = parsed.is_object() ? text_of(parsed, "requestId") : std::string();
    std::optional<PendingQuestion> removed;
    {
        auto guard = co_await questions_->mutex.lock();
        if (auto found = questions_->map.find(id); found != questions_->map.end()) {
            removed = std::move(found->second);
            questions_->map.erase(found);
        }
    }
    if (removed && !removed->card_message_id.empty())
        (void)co_await adapter.update_question_status(removed->chat_id, removed->card_message_id, "expired");
}

// ---- Block delivery ----

awaitable<void> finalize_block(std::optional<std::string> draft, const AnyAdapter& adapter, std::string chat_id,
                               std::string text) {
    if (text.empty()) co_return;
    if (draft && draft->starts_with("draft:")) {
        if (auto r = co_await adapter.delete_message(chat_id, *draft); !r)
            unified_log(LogLevel::Warn, "[im-stream] delete_message (draft finalize) failed: " + r.error());
        if (auto r = co_await adapter.send_message(chat_id, text); !r)
            unified_log(LogLevel::Warn, "[im-stream] send_message (draft finalize) failed: " + r.error());
        co_return;
    }
    if (!draft) {
        if (auto r = co_await adapter.send_message(chat_id, text); !r)
            unified_log(LogLevel::Warn, "[im-stream] send_message (no-draft direct) failed: " + r.error());
        co_return;
    }
    if (text.size() > adapter.message_limit()) {
        if (auto r = co_await adapter.delete_message(chat_id, *draft); !r)
            unified_log(LogLevel::Warn, "[im-stream] delete_message (too-long draft) failed: " + r.error());
        if (auto r = co_await adapter.send_message(chat_id, text); !r)
            unified_log(LogLevel::Warn, "[im-stream] send_message (too-long split) failed: " + r.error());
        co_return;
    }
    auto edited = co_await adapter.finalize_message(chat_id, *draft, text);
    if (edited) co_return;
    unified_log(LogLevel::Warn, "[im] Finalize edit failed: " + edited.error() + ", sending as new message");
    if (auto r = co_await adapter.send_message(chat_id, text); !r)
        unified_log(LogLevel::Warn, "[im-stream] send_message (finalize fallback) failed: " + r.error());
}

awaitable<Result<void>> push_text_preferring_stream(const AnyAdapter& adapter, std::string chat_id, std::string text) {
    co_return co_await adapter.send_message(std::move(chat_id), std::move(text));
}

} // namespace pm::im
