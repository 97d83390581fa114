/*
 * Gives the rest of the program one set of chat operations over Telegram, Feishu, DingTalk and
 * bridge adapters. AnyAdapter holds one of them in a variant; its methods ask for each kind in
 * turn and treat what is left as the bridge, often without a null check, so the variant must hold
 * a live adapter. Where a platform lacks an operation, the method falls back to a plainer message,
 * succeeds without doing anything or returns an "unsupported" error. Message ids are strings whose
 * form depends on the platform, so an id must go back to the adapter that made it.
 */
#include "im/adapter/adapter.hpp"

#include "core/logger.hpp"
#include "core/utils/unicode_text.hpp"
#include "im/adapter/message_text.hpp"
#include "pm/ids.hpp"
#include "pm/json.hpp"
#include "pm/json_write.hpp"
#include "runtime/runtime.hpp"

#include <charconv>

namespace pm::im {
namespace {

using core::LogLevel;
using core::unified_log;

// Flattens a Telegram error to its text and loses its kind. Code that decides by kind, as
// send_message_returning_id does, has to look at the error before it is flattened.
template <class T>
Result<T> tg(TgResult<T> r) {
    if (!r) return Unexpected(r.error().text());
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
}

std::string debug_optional(const std::optional<std::string>& id) {
    return id ? "Some(\"" + *id + "\")" : "None";
}

// First `limit` characters, then "..." when there were more.
std::string shown_input(std::string_view text, std::size_t limit) {
    // The limit counts characters while the comparison counts bytes, which works because a shorter
    // head means that something was cut. A text of exactly `limit` characters gets no dots.
    auto head = core::text::first_chars(text, limit);
    return head.size() < text.size() ? std::string(head) + "..." : std::string(text);
}

Json feishu_text_element(std::string content) {
    return Json{{"tag", "div"}, {"text", {{"tag", "lark_md"}, {"content", std::move(content)}}}};
}

// Returns the card as JSON text, not as an object, because the Feishu message body carries its
// content as a string.
std::string feishu_card(std::string title, std::string colour, Json elements) {
    return dump_compact(Json{{"config", {{"wide_screen_mode", true}}},
                             {"header", {{"title", {{"tag", "plain_text"}, {"content", std::move(title)}}}, {"template", std::move(colour)}}},
                             {"elements", std::move(elements)}});
}

struct ApprovalLook {
    std::string icon, label, colour;
};
ApprovalLook approval_look(std::string_view status) {
    if (status == "denied") return {"❌", "已拒绝", "red"};
    return {"✅", "已允许", "green"};
}

std::int64_t draft_id_now() {
    const auto since = runtime::wall_now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A draft id must not be zero, so a clock at or before the epoch gives 1 instead of zero or a
    // negative number.
    return ms < 1 ? 1 : ms;
}

std::optional<std::string> telegram_message_id(const Json& reply) {
    if (const auto it = reply.find("message_id"); it != reply.end() && it->is_number_integer())
        return std::to_string(it->get<std::int64_t>());
    return std::nullopt;
}

} // namespace

// Reads a signed 64-bit decimal strictly: one optional sign and then digits only, so "-", "+-5", "
// 7" and "7a" are all refused. The sign is taken off by hand because from_chars does not accept a
// plus.
Result<std::int64_t> parse_message_id(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return Unexpected("cannot parse integer from empty string");
    for (char c : digits)
        if (c < '0' || c > '9') return Unexpected("invalid digit found in string");
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // A negative number may reach 9223372036854775808 in magnitude, a positive one only
    // 9223372036854775807. Digits too long even for the unsigned type, such as twenty nines, are
    // caught by ec instead.
    const std::uint64_t cap = negative ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
    if (ec != std::errc() || end != digits.data() + digits.size() || magnitude > cap)
        return Unexpected(negative ? "number too small to fit in target type" : "number too large to fit in target type");
    // The magnitude of INT64_MIN does not fit the signed type, so casting and negating it would
    // not be a valid route; that one value is returned directly.
    if (negative) return magnitude == cap ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
}

// Null when the variant holds another kind, which is how the methods below choose their branch.
// The pointer is borrowed and must not outlive the adapter held in the variant.
TelegramAdapter* AnyAdapter::telegram() const {
    const auto* p = std::get_if<Telegram>(&v_);
    return p ? p->get() : nullptr;
}
FeishuAdapter* AnyAdapter::feishu() const {
    const auto* p = std::get_if<Feishu>(&v_);
    return p ? p->get() : nullptr;
}
DingtalkAdapter* AnyAdapter::dingtalk() const {
    const auto* p = std::get_if<Dingtalk>(&v_);
    return p ? p->get() : nullptr;
}
BridgeAdapter* AnyAdapter::bridge() const {
    const auto* p = std::get_if<Bridge>(&v_);
    return p ? p->get() : nullptr;
}

awaitable<Result<std::string>> AnyAdapter::verify_connection() const {
    if (auto* t = telegram()) {
        auto me = co_await t->get_me();
        if (!me) co_return Unexpected(me.error().text());
        const auto it = me->find("username");
        // A reply without a text username still proves that the connection works, so it succeeds
        // with a placeholder name.
        co_return (it != me->end() && it->is_string()) ? it->get<std::string>() : std::string("unknown");
    }
    if (auto* f = feishu()) co_return co_await f->get_bot_info();
    if (auto* d = dingtalk()) co_return co_await d->get_bot_info();
    co_return co_await bridge()->verify_connection();
}

// Only Telegram has commands to register here; the other platforms report success so that callers
// need no special case.
awaitable<Result<void>> AnyAdapter::register_commands() const {
    if (auto* t = telegram()) co_return tg(co_await t->register_commands());
    co_return Result<void>{};
}

awaitable<void> FeishuAdapter::flush_dedup_cache() { co_return; }
awaitable<void> DingtalkAdapter::flush_dedup_cache() { co_return; }

awaitable<void> AnyAdapter::flush_dedup_cache() const {
    if (auto* f = feishu()) co_await f->flush_dedup_cache();
    else if (auto* d = dingtalk()) co_await d->flush_dedup_cache();
}

// The four loops share this one await, so the call finishes when the chosen platform's loop
// returns; the same shutdown receiver is handed to whichever runs.
awaitable<void> AnyAdapter::listen_loop(ShutdownReceiver shutdown) const {
    if (auto* t = telegram()) co_await t->listen_loop(shutdown);
    else if (auto* f = feishu()) co_await f->ws_listen_loop(shutdown);
    else if (auto* d = dingtalk()) co_await d->ws_listen_loop(shutdown);
    else co_await bridge()->listen_loop(shutdown);
}

awaitable<Result<void>> AnyAdapter::send_message(std::string chat_id, std::string text) const {
    if (auto* t = telegram()) {
        auto r = co_await t->send_message(std::move(chat_id), std::move(text));
        if (!r) co_return Unexpected(r.error().text());
        co_return Result<void>{};
    }
    if (auto* f = feishu()) {
        // The message id that the send returns is dropped; callers that want to edit the message
        // later need send_message_returning_id.
        PM_CO_TRY_VOID(co_await f->send_text_message(std::move(chat_id), std::move(text)));
        co_return Result<void>{};
    }
    if (auto* d = dingtalk()) {
        PM_CO_TRY_VOID(co_await d->send_text_message(std::move(chat_id), std::move(text)));
        co_return Result<void>{};
    }
    co_return co_await bridge()->send_message(std::move(chat_id), std::move(text));
}

namespace {
// An awaitable that finishes at once, for the paths of telegram_mark with nothing to mark: that
// function is no coroutine and has to return an awaitable object.
awaitable<void> no_mark() { co_return; }
awaitable<void> mark_ignoring_failure(awaitable<TgResult<void>> reaction) { (void)co_await std::move(reaction); }

// Not a coroutine: set_reaction takes the mark's place in its message's line at this call.
awaitable<void> telegram_mark(TelegramAdapter* t, std::string chat_id, const std::string& message_id, const char* emoji) {
    if (!t) return no_mark();
    // Ids that are not plain numbers, such as "draft:1700000000000", get no mark. The reference
    // parameter is read in full before this function returns, so the awaitable does not depend on
    // the caller's string.
    const auto id = parse_message_id(message_id);
    if (!id) return no_mark();
    return mark_ignoring_failure(t->set_reaction(std::move(chat_id), *id, emoji));
}
} // namespace

// Returns the awaitable instead of awaiting it, so the mark takes its place when this is called,
// not when the result is first awaited. Making this a coroutine could delay that until the await
// and change the order.
awaitable<void> AnyAdapter::ack_processing(std::string chat_id, std::string message_id) const {
    return telegram_mark(telegram(), std::move(chat_id), message_id, "⚡");
}

// Goes the same way as ack_processing, so a clear called after the mark for the same message also
// lines up after it.
awaitable<void> AnyAdapter::ack_clear(std::string chat_id, std::string message_id) const {
    return telegram_mark(telegram(), std::move(chat_id), message_id, "");
}

awaitable<void> AnyAdapter::send_typing(std::string chat_id) const {
    // Typing is only a hint to the user, so a failure is dropped, and the other platforms do
    // nothing.
    if (auto* t = telegram()) (void)co_await t->send_typing(std::move(chat_id));
}

// The returned id is what edit_message, delete_message and finalize_message expect back. An empty
// id is still a success but leaves nothing to edit: on DingTalk it means that no message was sent
// at all, on Telegram that the send gave no id.
awaitable<Result<std::optional<std::string>>> AnyAdapter::send_message_returning_id(std::string chat_id,
                                                                                     std::string text) const {
    if (auto* t = telegram()) {
        if (t->use_draft() && !t->draft_disabled()) {
            const auto draft = draft_id_now();
            // The chat id and text are passed as copies because the standard send below needs them
            // again if the draft is refused.
            auto r = co_await t->send_draft_update(chat_id, draft, text);
            if (r) co_return std::optional<std::string>("draft:" + std::to_string(draft));
            // Only a chat that cannot take drafts falls through to a normal message; any other
            // failure ends the call with its error.
            if (r.error().kind != TelegramError::Kind::DraftPeerInvalid) co_return Unexpected(r.error().text());
            unified_log(LogLevel::Warn, "[telegram] sendMessageDraft not supported, falling back to standard mode");
        }
        auto sent = co_await t->send_message(std::move(chat_id), std::move(text));
        if (!sent) co_return Unexpected(sent.error().text());
        if (!*sent) co_return std::optional<std::string>();
        co_return std::optional<std::string>(std::to_string(**sent));
    }
    if (auto* f = feishu()) co_return co_await f->send_post_message(std::move(chat_id), std::move(text));
    if (auto* d = dingtalk()) {
        // An AI card needs both the setting and a template id. Without either, nothing is sent and
        // the caller gets no id.
        if (!d->use_ai_card() || !d->card_template_id()) co_return std::optional<std::string>();
        // The id is made here and not read from the reply; it is returned as the message id, so
        // later edits address the card by it.
        const std::string out_track_id = uuid_v4();
        auto r = co_await d->create_ai_card(chat_id, out_track_id, std::move(text));
        if (!r) {
            unified_log(LogLevel::Warn, "[dingtalk] AI Card creation failed, falling back to Markdown: " + r.error());
            co_return std::optional<std::string>();
        }
        unified_log(LogLevel::Info, "[dingtalk] Created AI Card for chat " + chat_id + ": outTrackId=" + out_track_id);
        co_return std::optional<std::string>(out_track_id);
    }
    auto* b = bridge();
    // Logged before the send because the chat id and text are moved away by it. The length is in
    // bytes, so Chinese text counts about three per character.
    unified_log(LogLevel::Info, "[bridge:" + b->bot_id() + "] send_message_returning_id: chatId=" + chat_id +
                                    ", textLen=" + std::to_string(text.size()));
    auto r = co_await b->send_message_returning_id(std::move(chat_id), std::move(text));
    if (r) unified_log(LogLevel::Info, "[bridge:" + b->bot_id() + "] send_message_returning_id ok: messageId=" + debug_optional(*r));
    co_return r;
}

awaitable<Result<void>> AnyAdapter::edit_message(std::string chat_id, std::string message_id, std::string text) const {
    if (auto* t = telegram()) {
        // The prefix marks an id made by draft mode. "draft:1700000000000" loses its six leading
        // characters and 1700000000000 is sent as the draft id, so the same draft is updated in
        // place.
        if (message_id.starts_with("draft:")) {
            const auto draft = parse_message_id(std::string_view(message_id).substr(6));
            if (!draft) co_return Unexpected("Invalid message_id: " + draft.error());
            co_return tg(co_await t->send_draft_update(std::move(chat_id), *draft, std::move(text)));
        }
        co_return co_await t->edit_message(std::move(chat_id), std::move(message_id), std::move(text));
    }
    if (auto* f = feishu()) co_return co_await f->edit_text_message(std::move(message_id), std::move(text));
    if (auto* d = dingtalk()) co_return co_await d->edit_message(std::move(chat_id), std::move(message_id), std::move(text));
    co_return co_await bridge()->edit_message(std::move(chat_id), std::move(message_id), std::move(text));
}

awaitable<Result<void>> AnyAdapter::delete_message(std::string chat_id, std::string message_id) const {
    if (auto* t = telegram()) {
        // A draft has no message id that deleteMessage could take, so there is nothing to delete
        // and the call succeeds.
        if (message_id.starts_with("draft:")) co_return Result<void>{};
        const auto id = parse_message_id(message_id);
        if (!id) co_return Unexpected("Invalid message_id: " + id.error());
        auto r = co_await t->api_call("deleteMessage", Json{{"chat_id", chat_id}, {"message_id", *id}});
        if (!r) co_return Unexpected(r.error().text());
        co_return Result<void>{};
    }
    if (auto* f = feishu()) co_return co_await f->delete_text_message(std::move(message_id));
    // Success here does not mean that the message is gone: on DingTalk it stays visible, so
    // callers must not rely on the deletion.
    if (dingtalk()) {
        unified_log(LogLevel::Debug, "[dingtalk] delete_text_message: not supported by DingTalk Robot API");
        co_return Result<void>{};
    }
    co_return co_await bridge()->delete_message(std::move(chat_id), std::move(message_id));
}

// Asks the user to allow or refuse a tool call. An empty id with success means there is no card to
// update later; for a bridge it also means that nothing was sent, since this function has no
// bridge branch.
awaitable<Result<std::optional<std::string>>> AnyAdapter::send_approval_card(std::string chat_id, std::string request_id,
                                                                              std::string tool_name,
                                                                              std::string tool_input) const {
    if (auto* t = telegram()) {
        auto r = co_await t->send_approval_card(std::move(chat_id), std::move(request_id), std::move(tool_name),
                                                std::move(tool_input));
        if (!r) co_return Unexpected(r.error().text());
        co_return std::optional<std::string>(std::move(*r));
    }
    if (auto* f = feishu()) {
        // Cut once and used by both the card and its text fallback, so the user sees the same part
        // of the input either way.
        const std::string shown = shown_input(tool_input, 200);
        const Json elements = Json::array({
            feishu_text_element("**工具**: " + tool_name + "\n**内容**: " + shown),
            Json{{"tag", "hr"}},
            feishu_text_element("回复「**允许**」允许执行\n回复「**始终允许**」本次会话全部允许\n回复「**拒绝**」拒绝执行"),
        });
        // The chat id is copied into the body because the text fallback below still needs it.
        Json body{{"receive_id", chat_id},
                  {"msg_type", "interactive"},
                  {"content", feishu_card("🔒 工具使用请求", "orange", elements)}};
        auto r = co_await f->api_call("POST", "/im/v1/messages?receive_id_type=chat_id", std::move(body));
        if (r) {
            std::optional<std::string> id;
            // Each level is checked before it is read, since indexing a JSON value of the wrong
            // type throws. A reply without an id still counts as sent; the card just cannot be
            // updated afterwards.
            if (const auto* data = r->is_object() && r->contains("data") ? &(*r)["data"] : nullptr;
                data && data->is_object() && data->contains("message_id") && (*data)["message_id"].is_string())
                id = (*data)["message_id"].get<std::string>();
            unified_log(LogLevel::Info, "[feishu] Approval card sent: msg_id=" + debug_optional(id));
            co_return id;
        }
        unified_log(LogLevel::Warn, "[feishu] Approval card failed: " + r.error() + ", falling back to text");
        co_return co_await f->send_text_message(
            std::move(chat_id), "🔒 工具使用请求\n\n工具: " + tool_name + "\n内容: " + shown +
                                    "\n\n回复「允许」允许执行\n回复「始终允许」本次会话全部允许\n回复「拒绝」拒绝执行");
    }
    if (auto* d = dingtalk()) {
        // The request id is part of the text here, and the input is cut at 500 characters instead
        // of the 200 used for Feishu.
        const std::string text = "## 🔐 工具授权请求\n\n**工具**: `" + tool_name + "`\n\n**参数**:\n```\n" +
                                 shown_input(tool_input, 500) + "\n```\n\n**请求ID**: `" + request_id +
                                 "`\n\n> 回复以下关键词来处理：\n> - `允许` 或 `approve` — 允许执行\n> - `拒绝` 或 `deny` — 拒绝执行";
        co_return co_await d->send_text_message(std::move(chat_id), text);
    }
    co_return std::optional<std::string>();
}

// The platforms differ in what happens to the old request: Telegram and Feishu change the message
// itself, DingTalk gets a new message and leaves the old one as it was, and a bridge does nothing
// and reports success.
awaitable<Result<void>> AnyAdapter::update_approval_status(std::string chat_id, std::string message_id,
                                                           std::string status) const {
    const auto look = approval_look(status);
    const std::string title = "🔒 工具使用请求 — " + look.icon + " " + look.label;
    if (auto* t = telegram()) co_return co_await t->update_approval_status(std::move(chat_id), std::move(message_id), title);
    if (auto* f = feishu()) {
        // The patch carries a whole new card with a single element, so the tool details and the
        // reply instructions disappear once the request is settled.
        Json body{{"content", feishu_card(title, look.colour, Json::array({feishu_text_element(look.icon + " 此请求" + look.label)}))}};
        PM_CO_TRY_VOID(co_await f->api_call("PATCH", "/im/v1/messages/" + message_id, std::move(body)));
        co_return Result<void>{};
    }
    if (auto* d = dingtalk()) {
        // A status outside the listed words keeps this neutral icon, and the raw status is shown
        // in the text either way.
        std::string icon = "ℹ️";
        if (status == "approved" || status == "allow_once" || status == "always_allow") icon = "✅";
        else if (status == "denied" || status == "deny") icon = "❌";
        PM_CO_TRY_VOID(co_await d->send_text_message(std::move(chat_id), icon + " 工具授权已处理: " + status));
        co_return Result<void>{};
    }
    co_return Result<void>{};
}

awaitable<Result<std::optional<std::string>>> AnyAdapter::send_question_card(std::string chat_id,
                                                                              AskUserQuestionPayload request) const {
    if (auto* f = feishu()) co_return co_await f->send_question_card(std::move(chat_id), std::move(request));
    // An explicit error, unlike the empty success of send_approval_card, so the caller learns that
    // the question was not asked. update_question_status can then quietly succeed on these
    // platforms, as there is no card to change.
    co_return Unexpected(std::string(kQuestionCardUnsupported));
}

awaitable<Result<void>> AnyAdapter::update_question_status(std::string chat_id, std::string message_id,
                                                           std::string status) const {
    if (auto* f = feishu()) co_return co_await f->update_question_status(std::move(chat_id), std::move(message_id), std::move(status));
    co_return Result<void>{};
}

awaitable<Result<std::optional<std::string>>> AnyAdapter::send_photo(std::string chat_id, std::string data,
                                                                      std::string file_name,
                                                                      std::optional<std::string> caption) const {
    if (auto* t = telegram()) {
        std::vector<net::MultipartPart> form;
        form.push_back({.name = "chat_id", .data = chat_id});
        // The type is derived from the file name, because this method gets no MIME type from its
        // caller as send_file does.
        const std::string mime(ext_to_mime(file_name));
        form.push_back({.name = "photo", .data = std::move(data), .filename = file_name, .content_type = mime});
        if (caption) form.push_back({.name = "caption", .data = *caption});
        auto r = co_await t->api_call_multipart("sendPhoto", std::move(form));
        if (!r) co_return Unexpected(r.error().text());
        // A reply without an integer message_id gives an empty id, not an error: the photo has
        // been sent by then.
        co_return telegram_message_id(*r);
    }
    if (auto* f = feishu()) co_return co_await f->send_photo(std::move(chat_id), std::move(data), std::move(file_name), std::move(caption));
    // The image bytes are not sent to DingTalk; the user sees the caption, or a placeholder when
    // there is none.
    if (auto* d = dingtalk()) co_return co_await d->send_text_message(std::move(chat_id), caption ? *caption : "[图片]");
    co_return co_await bridge()->send_media(std::move(chat_id), "image", std::move(data), std::move(file_name),
                                            std::nullopt, std::move(caption));
}

awaitable<Result<std::optional<std::string>>> AnyAdapter::send_file(std::string chat_id, std::string data,
                                                                     std::string file_name, std::string mime_type,
                                                                     std::optional<std::string> caption) const {
    if (auto* t = telegram()) {
        std::vector<net::MultipartPart> form;
        form.push_back({.name = "chat_id", .data = chat_id});
        form.push_back({.name = "document", .data = std::move(data), .filename = file_name, .content_type = mime_type});
        if (caption) form.push_back({.name = "caption", .data = *caption});
        auto r = co_await t->api_call_multipart("sendDocument", std::move(form));
        if (!r) co_return Unexpected(r.error().text());
        co_return telegram_message_id(*r);
    }
    if (auto* f = feishu())
        co_return co_await f->send_file(std::move(chat_id), std::move(data), std::move(file_name), std::move(mime_type),
                                        std::move(caption));
    if (auto* d = dingtalk()) {
        // DingTalk gets a text in place of the file: "a.pdf" with the caption "draft" becomes the
        // clip sign and name, an empty line and then the caption. The data itself is not sent.
        std::string text = "📎 " + file_name;
        if (caption) text += "\n\n" + *caption;
        co_return co_await d->send_text_message(std::move(chat_id), text);
    }
    co_return co_await bridge()->send_media(std::move(chat_id), "file", std::move(data), std::move(file_name),
                                            std::move(mime_type), std::move(caption));
}

// Puts the full final text in place of a message that was filled step by step. Where the message
// cannot simply be edited, a new one is sent, so the old id may no longer be valid after success.
awaitable<Result<void>> AnyAdapter::finalize_message(std::string chat_id, std::string message_id, std::string text) const {
    if (auto* t = telegram()) co_return co_await t->edit_message(std::move(chat_id), std::move(message_id), std::move(text));
    if (auto* d = dingtalk()) co_return co_await d->edit_message(std::move(chat_id), std::move(message_id), std::move(text));
    if (auto* f = feishu()) {
        if (f->should_use_card(text)) {
            // The card goes out before the old post is deleted, so a failed send leaves the post
            // in place to be edited below. Chat id and text are copied for that fallback. If only
            // the deletion fails, the result is still success, with both messages visible.
            auto card = co_await f->send_card_message(chat_id, text);
            if (card) {
                auto gone = co_await f->delete_text_message(message_id);
                if (!gone) unified_log(LogLevel::Warn, "[feishu] Card sent but failed to delete old Post: " + gone.error());
                co_return Result<void>{};
            }
            unified_log(LogLevel::Warn, "[feishu] Card send failed, falling back to Post edit: " + card.error());
        }
        co_return co_await f->edit_text_message(std::move(message_id), std::move(text));
    }
    auto* b = bridge();
    if (b->can_edit()) {
        auto edited = co_await b->edit_message(chat_id, message_id, text);
        // Status 501 or 405 is taken to mean that the runtime cannot edit, and only then is the
        // message replaced. Any other error is returned as it is, since sending again after, say,
        // a timeout could show the answer twice.
        if (edited || !(edited.error().starts_with("status:501:") || edited.error().starts_with("status:405:")))
            co_return edited;
        unified_log(LogLevel::Info, "[bridge:" + b->bot_id() + "] finalize: runtime edit 501, replacing fragment with full message");
    }
    (void)co_await b->delete_message(chat_id, std::move(message_id));
    // The deletion before this is best effort and its result is dropped: losing the final text
    // would be worse than leaving an old fragment standing. The outcome reported is that of this
    // send alone.
    co_return co_await b->send_message(std::move(chat_id), std::move(text));
}

// The reply dispatch and reply stream methods from here to abort_reply_dispatch exist only for
// bridges; elsewhere they return a fixed "unsupported" error that names the missing feature. Each
// posts one JSON body to its own path and, except for start_reply_stream, ignores the content of
// the reply.
awaitable<Result<void>> AnyAdapter::start_reply_dispatch(std::string request_id) const {
    auto* b = bridge();
    if (!b) co_return Unexpected(std::string(kReplyDispatchUnsupported));
    auto r = co_await b->post_reply_operation("/start-dispatch", "start-dispatch", Json{{"requestId", request_id}});
    if (!r) co_return Unexpected(r.error());
    co_return Result<void>{};
}

awaitable<Result<std::string>> AnyAdapter::start_reply_stream(std::string request_id, std::string chat_id,
                                                              std::string initial_content) const {
    auto* b = bridge();
    if (!b) co_return Unexpected(std::string(kReplyStreamUnsupported));
    auto r = co_await b->post_reply_operation(
        "/start-stream", "start-stream",
        Json{{"requestId", request_id}, {"chatId", chat_id}, {"initialContent", initial_content}});
    if (!r) co_return Unexpected(r.error());
    if (r->is_object() && r->contains("streamId") && (*r)["streamId"].is_string()) co_return (*r)["streamId"].get<std::string>();
    // A reply without a text streamId is a success with an empty id, so the caller has to test for
    // emptiness before it sends chunks to the stream.
    co_return std::string();
}

awaitable<Result<void>> AnyAdapter::update_reply_stream(std::string stream_id, std::string content,
                                                        std::uint32_t sequence, bool thinking) const {
    auto* b = bridge();
    if (!b) co_return Unexpected(std::string(kReplyStreamUnsupported));
    // The sequence number is passed on as given; nothing here orders or checks it, so the caller
    // must number the chunks itself.
    auto r = co_await b->post_reply_operation(
        "/stream-chunk", "stream-chunk",
        Json{{"streamId", stream_id}, {"content", content}, {"sequence", sequence}, {"isThinking", thinking}});
    if (!r) co_return Unexpected(r.error());
    co_return Result<void>{};
}

awaitable<Result<void>> AnyAdapter::finish_reply_stream_block(std::string stream_id) const {
    auto* b = bridge();
    if (!b) co_return Unexpected(std::string(kReplyStreamUnsupported));
    auto r = co_await b->post_reply_operation("/finish-stream-block", "finish-stream-block", Json{{"streamId", stream_id}});
    if (!r) co_return Unexpected(r.error());
    co_return Result<void>{};
}

awaitable<Result<void>> AnyAdapter::complete_reply_dispatch(std::string request_id, Json final_payloads) const {
    auto* b = bridge();
    if (!b) co_return Unexpected(std::string(kReplyDispatchUnsupported));
    auto r = co_await b->post_reply_operation("/complete-dispatch", "complete-dispatch",
                                              Json{{"requestId", request_id}, {"finalPayloads", std::move(final_payloads)}});
    if (!r) co_return Unexpected(r.error());
    co_return Result<void>{};
}

awaitable<Result<void>> AnyAdapter::abort_reply_dispatch(std::string request_id, std::string reason,
                                                         Json terminal_payload) const {
    auto* b = bridge();
    if (!b) co_return Unexpected(std::string(kReplyDispatchUnsupported));
    auto r = co_await b->post_reply_operation(
        "/abort-dispatch", "abort-dispatch",
        Json{{"requestId", request_id}, {"reason", reason}, {"terminalPayload", std::move(terminal_payload)}});
    if (!r) co_return Unexpected(r.error());
    co_return Result<void>{};
}

// This and the three methods after it take no action on any platform and report success; the empty
// id returned here is no handle to a stream. Working streams go through start_reply_stream.
awaitable<Result<std::string>> AnyAdapter::start_stream(std::string, std::string) const { co_return std::string(); }
awaitable<Result<void>> AnyAdapter::stream_chunk(std::string, std::string, std::string, std::uint32_t) const {
    co_return Result<void>{};
}
awaitable<Result<void>> AnyAdapter::finalize_stream(std::string, std::string, std::string) const { co_return Result<void>{}; }
awaitable<Result<void>> AnyAdapter::abort_stream(std::string, std::string) const { co_return Result<void>{}; }

std::uint64_t AnyAdapter::preferred_throttle_ms() const {
    // Asked anew on each call, so the pause grows from 300 to 1000 ms once the adapter reports
    // drafts as disabled. Callers should not keep the first answer for a whole conversation.
    if (auto* t = telegram()) return t->use_draft() && !t->draft_disabled() ? 300 : 1000;
    if (bridge()) return 300;
    return 1000;
}

awaitable<void> AnyAdapter::post_stream_cleanup(std::string chat_id) const {
    // Only DingTalk has work left after a stream; the other kinds finish at once.
    if (auto* d = dingtalk()) co_await d->post_stream_cleanup(std::move(chat_id));
}

// The longest text to put in one message; longer answers have to be split by the caller. The three
// platforms have fixed values, while a bridge states its own.
std::size_t AnyAdapter::message_limit() const {
    if (telegram()) return 4096;
    if (feishu()) return 15000;
    if (dingtalk()) return 20000;
    return bridge()->text_chunk_limit();
}

bool AnyAdapter::can_edit() const {
    auto* b = bridge();
    // Only a bridge can say no. A yes for the others does not promise an id to edit: DingTalk
    // without an AI card returns none from send_message_returning_id.
    return !b || b->can_edit();
}

} // namespace pm::im
