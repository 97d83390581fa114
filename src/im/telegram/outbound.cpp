// The send side: split messages with the Markdown fallback, drafts, edits, reactions, approval
// prompts, typing, the bot's identity and its command menu.
#include "im/telegram/adapter.hpp"

#include "core/logger.hpp"
#include "core/utils/unicode_text.hpp"
#include "im/adapter/message_text.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"

#include <charconv>

namespace pm::im::telegram {

using core::LogLevel;
using core::unified_log;
using Kind = TelegramError::Kind;

namespace {

// make_short_id and resolve_short_id both count an age equal to this as expired: an id made at
// second 0 still resolves at 899 and no longer does at 900.
constexpr auto kShortIdLifetime = std::chrono::seconds(900);
constexpr std::size_t kShownInputChars = 200;

// A signed 64-bit decimal; the error names what went wrong, as a parser would.
Result<std::int64_t> parse_i64(std::string_view text) {
    std::int64_t value = 0;
    // from_chars takes no leading space or plus sign and stops at the first byte that is not a
    // digit, so the end test below is what refuses "12a".
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty()) return error("cannot parse integer from empty string");
    if (ec == std::errc::result_out_of_range) return error("number too large to fit in target type");
    if (ec != std::errc() || end != text.data() + text.size()) return error("invalid digit found in string");
    return value;
}

std::optional<std::int64_t> integer_member(const Json& value, const char* key) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find(key);
    if (it == value.end() || !json_is_integer(*it)) return std::nullopt;
    // The JSON library can hold a number as unsigned 64-bit; one above INT64_MAX would come out
    // negative from the conversion below, so it counts as absent.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return it->get<std::int64_t>();
}

} // namespace

// Sends the pieces one after another, each awaited before the next so that they go out in order.
// An error on one piece ends the loop with the earlier pieces already sent. The id handed back is
// the last piece's, or empty when that reply carries no integer message_id.
awaitable<TgResult<std::optional<std::int64_t>>> TelegramAdapter::send_message(std::string chat_id, std::string text) {
    auto pieces = split_message(text, kMessagePieceBytes);
    // Empty text still makes one request, so the caller gets the API's answer rather than a
    // success with nothing sent.
    if (pieces.empty()) pieces.emplace_back();
    std::optional<std::int64_t> last_id;
    const std::size_t n = pieces.size();
    for (std::size_t i = 0; i < n; ++i) {
        std::string piece = std::move(pieces[i]);
        // With three pieces, the first two end in the suffix and the last starts with the prefix;
        // a single piece gets neither. The markers are added after the split, so they come on top
        // of kMessagePieceBytes.
        if (n > 1 && i + 1 < n) piece += kContinuesSuffix;
        else if (n > 1) piece = std::string(kContinuedPrefix) + piece;
        PM_CO_TRY(auto reply, co_await send_single_message(chat_id, std::move(piece)));
        last_id = integer_member(reply, "message_id");
    }
    co_return last_id;
}

awaitable<TgResult<Json>> TelegramAdapter::send_single_message(std::string chat_id, std::string text) {
    auto first = co_await api_call("sendMessage", Json{{"chat_id", chat_id}, {"text", text}, {"parse_mode", "Markdown"}});
    // Only a Markdown parse error earns the second try. Resending after another failure, such as a
    // lost connection, could post the message twice.
    if (first || first.error().kind != Kind::MarkdownParse) co_return first;
    unified_log(LogLevel::Debug, "[telegram] Markdown parse failed, falling back to plain text");
    co_return co_await api_call("sendMessage", Json{{"chat_id", chat_id}, {"text", text}});
}

awaitable<TgResult<void>> TelegramAdapter::send_draft_update(std::string chat_id, std::int64_t draft_id, std::string text) {
    // Set below on the first DraftPeerInvalid, this makes later calls fail at once with the same
    // kind and no request. The flag belongs to the adapter, so it covers every chat_id.
    if (draft_disabled_) co_return tl::unexpected(TelegramError{Kind::DraftPeerInvalid, 0, {}});
    Json body{{"chat_id", chat_id}, {"text", text}, {"draft_id", draft_id}, {"parse_mode", "Markdown"}};
    auto reply = co_await api_call("sendMessageDraft", body);
    if (!reply && reply.error().kind == Kind::MarkdownParse) {
        body.erase("parse_mode");
        reply = co_await api_call("sendMessageDraft", body);
    }
    if (!reply) {
        if (reply.error().kind == Kind::DraftPeerInvalid) draft_disabled_ = true;
        co_return tl::unexpected(reply.error());
    }
    co_return TgResult<void>{};
}

awaitable<Result<void>> TelegramAdapter::edit_message(std::string chat_id, std::string message_id, std::string text) {
    // Drafts and sent messages share this entry point and are told apart by the prefix: "draft:42"
    // goes out as draft 42, while "42" edits message 42.
    if (message_id.starts_with("draft:")) {
        auto draft_id = parse_i64(std::string_view(message_id).substr(6));
        if (!draft_id) co_return error("Invalid draft ID: " + draft_id.error());
        auto sent = co_await send_draft_update(chat_id, *draft_id, std::move(text));
        if (!sent) co_return error(sent.error().text());
        co_return ok();
    }
    auto id = parse_i64(message_id);
    if (!id) co_return error("Invalid message_id: " + id.error());
    Json body{{"chat_id", chat_id}, {"message_id", *id}, {"text", text}, {"parse_mode", "Markdown"}};
    auto reply = co_await api_call("editMessageText", body);
    // The API refuses an edit that changes nothing; the message already shows the text, so that
    // counts as done.
    if (reply || reply.error().kind == Kind::MessageNotModified) co_return ok();
    if (reply.error().kind == Kind::MarkdownParse) {
        body.erase("parse_mode");
        auto plain = co_await api_call("editMessageText", body);
        if (!plain) co_return error(plain.error().text());
        co_return ok();
    }
    co_return error(reply.error().text());
}

// Leaves the line. The turn moves on here when the request ends, whether it succeeded, failed or
// was dropped, so no path through set_reaction_in_line has to pass it on by hand.
ReactionLines::Place::~Place() {
    if (!lines_) return;   // moved from
    std::shared_ptr<runtime::Notify> next;
    {
        std::lock_guard lock(lines_->mutex_);
        auto it = lines_->lines_.find(key_);
        if (it == lines_->lines_.end()) return;
        Line& line = it->second;
        line.waiting.erase(ticket_);
        // A place dropped before its turn is only taken out; the one being served hands the turn
        // to the oldest place left (woken now, or kept as a permit until it waits).
        if (line.serving != ticket_) return;
        if (line.waiting.empty()) {
            // Without this the map would keep an entry for each message ever reacted to. A later
            // line_up starts a fresh Line for the key.
            lines_->lines_.erase(it);
            return;
        }
        line.serving = line.waiting.begin()->first;
        next = line.waiting.begin()->second;
    }
    // Notified after the lock is released, so the woken waiter does not run into a held mutex_;
    // the shared_ptr keeps the Notify alive even if its entry has left the map by then.
    next->notify_one();
}

awaitable<void> ReactionLines::Place::wait_turn() const {
    std::shared_ptr<runtime::Notify> turn;
    {
        std::lock_guard lock(lines_->mutex_);
        Line& line = lines_->lines_.at(key_);
        if (line.serving == ticket_) co_return;
        turn = line.waiting.at(ticket_);
    }
    // Awaited on a copy of the pointer with the lock released, since a mutex held across a
    // suspension would block the other places.
    co_await turn->notified();
}

ReactionLines::Place ReactionLines::line_up(const std::shared_ptr<ReactionLines>& lines, const std::string& chat_id,
                                            std::int64_t message_id) {
    std::string key = chat_id + ":" + std::to_string(message_id);
    std::lock_guard lock(lines->mutex_);
    Line& line = lines->lines_[key];
    // Tickets rise within a line and ~Place serves the lowest one left, so turns follow the order
    // of these calls. A fresh Line has to start with serving equal to next for its first ticket to
    // go straight through.
    const std::uint64_t ticket = line.next++;
    line.waiting.emplace(ticket, std::make_shared<runtime::Notify>());
    return Place(lines, std::move(key), ticket);
}

awaitable<TgResult<void>> TelegramAdapter::set_reaction(std::string chat_id, std::int64_t message_id, std::string emoji) {
    // Not a coroutine: the place is taken now; the request waits in the coroutine for its turn.
    auto place = ReactionLines::line_up(reactions_, chat_id, message_id);
    return set_reaction_in_line(std::move(place), std::move(chat_id), message_id, std::move(emoji));
}

awaitable<TgResult<void>> TelegramAdapter::set_reaction_in_line(ReactionLines::Place place, std::string chat_id,
                                                                std::int64_t message_id, std::string emoji) {
    co_await place.wait_turn();
    Json reaction = Json::array();
    // An empty emoji sends an empty array, which takes the bot's reaction off the message.
    if (!emoji.empty()) reaction.push_back(Json{{"type", "emoji"}, {"emoji", emoji}});
    PM_CO_TRY_VOID(co_await api_call("setMessageReaction",
                                     Json{{"chat_id", chat_id}, {"message_id", message_id}, {"reaction", reaction}}));
    co_return TgResult<void>{};
}

// The id has to fit Telegram's 64-byte callback_data beside the "pa:" and ":ao" parts, so it is
// the last 8 bytes of the request id: "req-12345678" gives "12345678". A cut inside a UTF-8
// character moves forward to the next character, which leaves fewer bytes.
std::string TelegramAdapter::make_short_id(const std::string& request_id) {
    std::size_t start = request_id.size() > 8 ? request_id.size() - 8 : 0;
    while (start < request_id.size() && (static_cast<unsigned char>(request_id[start]) & 0xC0) == 0x80) ++start;
    std::string short_id = request_id.substr(start);
    auto now = runtime::now();
    std::lock_guard lock(short_ids_mutex_);
    std::erase_if(short_ids_, [&](const auto& entry) { return now - entry.second.second >= kShortIdLifetime; });
    short_ids_[short_id] = {request_id, now};
    return short_id;
}

// Works once per id: the entry is erased whether or not it had expired, so a second press on the
// same card finds nothing. The age is read before the erase, which invalidates the iterator.
std::optional<std::string> TelegramAdapter::resolve_short_id(const std::string& short_id) {
    std::lock_guard lock(short_ids_mutex_);
    auto it = short_ids_.find(short_id);
    if (it == short_ids_.end()) return std::nullopt;
    std::string request_id = std::move(it->second.first);
    const bool expired = runtime::now() - it->second.second >= kShortIdLifetime;
    short_ids_.erase(it);
    // Past the lifetime the approval it names is gone too; the press decides nothing.
    if (expired) return std::nullopt;
    return request_id;
}

awaitable<TgResult<std::string>> TelegramAdapter::send_approval_card(std::string chat_id, std::string request_id,
                                                                     std::string tool_name, std::string tool_input) {
    std::string shown(core::text::first_chars(tool_input, kShownInputChars));
    if (shown.size() < tool_input.size()) shown += "...";
    std::string short_id = make_short_id(request_id);
    const std::string footer = "\n\n也可直接回复「允许」「始终允许」或「拒绝」";
    std::string plain = "🔒 工具使用请求\n\n工具: " + tool_name + "\n内容: " + shown + footer;
    std::string markdown = "🔒 *工具使用请求*\n\n*工具*: `" + tool_name + "`\n*内容*: `" + shown + "`" + footer;
    Json buttons = Json::array({Json{{"text", "✅ 允许"}, {"callback_data", "pa:" + short_id + ":ao"}},
                                Json{{"text", "✅ 始终允许"}, {"callback_data", "pa:" + short_id + ":aa"}},
                                Json{{"text", "❌ 拒绝"}, {"callback_data", "pa:" + short_id + ":d"}}});
    Json markup{{"inline_keyboard", Json::array({buttons})}};
    auto reply = co_await api_call("sendMessage", Json{{"chat_id", chat_id}, {"text", markdown}, {"parse_mode", "Markdown"},
                                                      {"reply_markup", markup}});
    // A backquote in the tool input can break the Markdown, so the card goes again as plain text,
    // with the same buttons and short id.
    if (!reply && reply.error().kind == Kind::MarkdownParse) {
        reply = co_await api_call("sendMessage", Json{{"chat_id", chat_id}, {"text", plain}, {"reply_markup", markup}});
    }
    if (!reply) co_return tl::unexpected(reply.error());
    auto id = integer_member(*reply, "message_id");
    co_return id ? std::to_string(*id) : std::string("0");
}

awaitable<Result<void>> TelegramAdapter::update_approval_status(std::string chat_id, std::string message_id, std::string title) {
    auto id = parse_i64(message_id);
    // An id that does not parse is sent as 0, leaving the answer to the API. Sending no
    // reply_markup takes the buttons off the card, and no parse_mode keeps the title literal.
    auto reply = co_await api_call("editMessageText", Json{{"chat_id", chat_id}, {"message_id", id ? *id : 0}, {"text", title}});
    if (!reply) co_return error(reply.error().text());
    co_return ok();
}

awaitable<Result<void>> TelegramAdapter::send_typing(std::string chat_id) {
    auto reply = co_await api_call("sendChatAction", Json{{"chat_id", chat_id}, {"action", "typing"}});
    if (!reply) co_return error(reply.error().text());
    co_return ok();
}

awaitable<TgResult<Json>> TelegramAdapter::get_me() {
    auto reply = co_await api_call("getMe", Json::object());
    if (!reply) co_return reply;
    if (reply->is_object()) {
        if (auto name = reply->find("username"); name != reply->end() && name->is_string()) {
            std::lock_guard lock(identity_mutex_);
            bot_username_ = name->get<std::string>();
        }
        if (auto id = integer_member(*reply, "id")) {
            std::lock_guard lock(identity_mutex_);
            bot_id_ = *id;
        }
    }
    co_return reply;
}

awaitable<TgResult<void>> TelegramAdapter::set_my_commands(std::vector<BotCommand> commands) {
    Json list = Json::array();
    for (const auto& c : commands) list.push_back(Json{{"command", c.command}, {"description", c.description}});
    // The list replaces the bot's earlier menu as a whole, so a command left out of it disappears
    // from the menu.
    PM_CO_TRY_VOID(co_await api_call("setMyCommands", Json{{"commands", list}}));
    co_return TgResult<void>{};
}

awaitable<TgResult<void>> TelegramAdapter::register_commands() {
    co_return co_await set_my_commands({{"new", "开始新对话"},
                                        {"model", "查看或切换 AI 模型"},
                                        {"provider", "查看或切换 AI 供应商"},
                                        {"mode", "查看或切换权限模式"},
                                        {"status", "查看当前状态"},
                                        {"help", "查看所有命令"}});
}

} // namespace pm::im::telegram
