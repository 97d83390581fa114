// The receive side: the long-poll loop and the normalising of updates.
#include "im/telegram/adapter.hpp"

#include "core/logger.hpp"
#include "im/adapter/message_text.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/strings.hpp"
#include "pm/time_text.hpp"

#include <cstdio>
#include <ctime>

namespace pm::im::telegram {

using core::LogLevel;
using core::unified_log;

namespace {

constexpr auto kMaxBackoff = std::chrono::seconds(30);

// Follows the keys one level at a time and gives nullptr at the first that is not found. The
// pointer leads into value and is good only as long as value is alive and unchanged.
const Json* path_of(const Json& value, std::initializer_list<const char*> keys) {
    const Json* at = &value;
    for (const char* key : keys) {
        at = json_member(*at, key);
        if (!at) return nullptr;
    }
    return at;
}

std::optional<std::string> string_at(const Json& value, std::initializer_list<const char*> keys) {
    const Json* at = path_of(value, keys);
    if (!at || !at->is_string()) return std::nullopt;
    return at->get<std::string>();
}

// A signed 64-bit integer (an unsigned value beyond that range counts as missing).
std::optional<std::int64_t> int_at(const Json& value, std::initializer_list<const char*> keys) {
    const Json* at = path_of(value, keys);
    if (!at || !json_is_integer(*at)) return std::nullopt;
    if (at->is_number_unsigned() && at->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return at->get<std::int64_t>();
}

double number_at(const Json& value, std::initializer_list<const char*> keys) {
    const Json* at = path_of(value, keys);
    return at && at->is_number() ? at->get<double>() : 0.0;
}

// Fixes the number of places, so 31.230416 becomes 31.2304. snprintf cuts off whatever does not
// fit the buffer.
std::string four_decimals(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.4f", value);
    return buffer;
}

// The first `bytes` bytes, never splitting a character.
std::string_view head_bytes(std::string_view text, std::size_t bytes) {
    if (text.size() <= bytes) return text;
    return text.substr(0, floor_char_boundary(text, bytes));
}

} // namespace

// An empty list admits everyone. Otherwise an entry matches the decimal user id exactly or the
// username without regard to case, so a user without a username can be listed by id only.
awaitable<bool> TelegramAdapter::is_allowed(std::int64_t user_id, std::optional<std::string> username) const {
    auto allowed = co_await queues_.allowed_users->get();
    if (allowed.empty()) co_return true;
    const std::string id = std::to_string(user_id);
    for (const auto& entry : allowed) {
        if (entry == id) co_return true;
        if (username && net::iequals(entry, *username)) co_return true;
    }
    co_return false;
}

std::string clean_message_text(std::string_view text, const std::optional<std::string>& bot_username) {
    std::string out(text);
    if (bot_username && !bot_username->empty()) {
        // The search runs on a lowered copy while the pieces are taken from the original, which
        // keeps its capitals. That works because lowering ASCII letters leaves the byte length
        // unchanged, so offsets fit both. Hi @MyBot there becomes Hi, two spaces, there.
        const std::string needle = "@" + lower_ascii(*bot_username);
        std::string lowered = lower_ascii(out);
        std::string kept;
        std::size_t from = 0;
        for (std::size_t at = lowered.find(needle); at != std::string::npos; at = lowered.find(needle, from)) {
            kept.append(out, from, at - from);
            from = at + needle.size();
        }
        kept.append(out, from, std::string::npos);
        out = std::move(kept);
    }
    std::string trimmed(trim_unicode(out));
    // Comes after the mention is gone and the ends are trimmed, so @MyBot /ask why also ends up as
    // why.
    if (trimmed.starts_with("/ask")) trimmed = std::string(trim_unicode(std::string_view(trimmed).substr(4)));
    return trimmed;
}

awaitable<TgResult<std::vector<Json>>> TelegramAdapter::get_updates(std::int64_t offset) {
    // Telegram holds the request for up to 30 seconds when there is nothing to report, within the
    // 40 seconds kRequestTimeout allows. offset is the first update id wanted. The three update
    // types are the ones listen_loop has handlers for.
    Json body{{"offset", offset},
              {"limit", 100},
              {"timeout", 30},
              {"allowed_updates", Json::array({"message", "callback_query", "my_chat_member"})}};
    PM_CO_TRY(auto reply, co_await api_call("getUpdates", std::move(body)));
    // A result that is not an array gives an empty list, which listen_loop treats as a quiet poll.
    std::vector<Json> updates;
    if (reply.is_array()) {
        for (auto& update : reply) updates.push_back(std::move(update));
    }
    co_return updates;
}

// Only a change of the bot's own membership in a group or supergroup makes an event; private
// chats, other statuses and updates without a chat id or new status give nullopt.
std::optional<GroupEvent> TelegramAdapter::process_my_chat_member(const Json& update) const {
    const Json* change = json_member(update, "my_chat_member");
    if (!change) return std::nullopt;
    auto type = string_at(*change, {"chat", "type"});
    auto chat_id = int_at(*change, {"chat", "id"});
    if (!type || (*type != "group" && *type != "supergroup") || !chat_id) return std::nullopt;
    std::string name = string_at(*change, {"chat", "title"}).value_or("Unknown Group");
    auto status = string_at(*change, {"new_chat_member", "status"});
    if (!status) return std::nullopt;
    // Ann without a last name is first joined to Ann plus a space, then trimmed; with neither name
    // nothing remains and added_by stays unset.
    std::string adder = string_at(*change, {"from", "first_name"}).value_or("") + " " +
                        string_at(*change, {"from", "last_name"}).value_or("");
    adder = std::string(trim_unicode(adder));
    std::optional<std::string> added_by;
    if (!adder.empty()) added_by = adder;
    const std::string id = std::to_string(*chat_id);
    if (*status == "member" || *status == "administrator") {
        unified_log(LogLevel::Info, "[telegram] Bot added to group: " + name + " (" + id + ")");
        return GroupEvent::bot_added(id, name, added_by, ImPlatform::telegram());
    }
    if (*status == "kicked" || *status == "left") {
        unified_log(LogLevel::Info, "[telegram] Bot removed from group: " + id);
        return GroupEvent::bot_removed(id, ImPlatform::telegram());
    }
    return std::nullopt;
}

// Turns a press on an approval button into a decision. The data has three parts joined by colons:
// pa, the short id that resolve_short_id maps to the request, and ao, aa or d. The results of
// answerCallbackQuery are ignored, so a failed answer does not lose the decision.
awaitable<std::optional<ApprovalCallback>> TelegramAdapter::process_callback_query(const Json& update) {
    const Json* query = json_member(update, "callback_query");
    if (!query) co_return std::nullopt;
    auto query_id = string_at(*query, {"id"});
    auto data = string_at(*query, {"data"});
    if (!query_id || !data) co_return std::nullopt;
    auto pieces = split(*data, ':');
    if (pieces.size() != 3 || pieces[0] != "pa") co_return std::nullopt;
    auto request_id = resolve_short_id(pieces[1]);
    if (!request_id) {
        // A spent or expired button: answered all the same, or the client's spinner waits for
        // its own time-out.
        (void)co_await api_call("answerCallbackQuery", Json{{"callback_query_id", *query_id}});
        co_return std::nullopt;
    }
    std::string decision;
    if (pieces[2] == "ao") decision = "allow_once";
    else if (pieces[2] == "aa") decision = "always_allow";
    else if (pieces[2] == "d") decision = "deny";
    else co_return std::nullopt;
    (void)co_await api_call("answerCallbackQuery",
                            Json{{"callback_query_id", *query_id}, {"text", decision == "deny" ? "已拒绝" : "已允许"}});
    // A press without a readable sender id is still passed on, with 0 as the sender.
    auto sender = int_at(*query, {"from", "id"});
    unified_log(LogLevel::Info, "[telegram] Callback query: decision=" + decision + ", rid=" +
                                    std::string(head_bytes(*request_id, 16)));
    co_return ApprovalCallback{*request_id, decision, sender ? std::to_string(*sender) : "0"};
}

// Makes one ImMessage from an update, or nullopt when it is no message, is turned away by the user
// list or has no content. The order matters: the sender is checked first, then media is downloaded
// and described by labels, and only then are mentions found and the text cleaned, since cleaning
// removes the marks the mention test looks for.
awaitable<std::optional<ImMessage>> TelegramAdapter::process_update(const Json& update) {
    const Json* message_ptr = json_member(update, "message");
    if (!message_ptr) co_return std::nullopt;
    const Json& message = *message_ptr;
    auto chat_id = int_at(message, {"chat", "id"});
    auto message_id = int_at(message, {"message_id"});
    auto sender_id = int_at(message, {"from", "id"});
    if (!chat_id || !message_id || !sender_id) co_return std::nullopt;

    auto username = string_at(message, {"from", "username"});
    std::optional<std::string> sender_name = username ? username : string_at(message, {"from", "first_name"});
    auto chat_type = string_at(message, {"chat", "type"}).value_or("private");
    const bool is_group = chat_type == "group" || chat_type == "supergroup";
    auto given = string_at(message, {"text"});
    if (!given) given = string_at(message, {"caption"});
    std::string text = given.value_or("");

    // Strangers are turned away before anything of theirs is downloaded. A label never starts the
    // combined text unless the text is empty, so the bind check needs the text alone.
    const bool bind_request = text.starts_with("/start BIND_");
    if (!is_group && !bind_request && !co_await is_allowed(*sender_id, username)) {
        unified_log(LogLevel::Debug, "[telegram] Rejected message from non-whitelisted user: " + std::to_string(*sender_id) +
                                         " (" + debug_optional(sender_name) + ")");
        co_return std::nullopt;
    }

    std::vector<ImAttachment> attachments;
    std::vector<std::string> labels;
    // A failed download is logged and costs the message only that attachment. The lambda is itself
    // a coroutine that reads its captures through the lambda object, so a call has to be awaited
    // while fetch and the locals it refers to are alive, as the calls below do at once.
    auto fetch = [&](const Json& media, const char* kind) -> awaitable<std::optional<DownloadedFile>> {
        auto file_id = string_at(media, {"file_id"});
        if (!file_id) co_return std::nullopt;
        auto file = co_await download_file(*file_id);
        if (!file) {
            unified_log(LogLevel::Warn, std::string("[telegram] Failed to download ") + kind + ": " + file.error().text());
            co_return std::nullopt;
        }
        co_return std::move(*file);
    };
    auto named_or = [](const Json& media, const std::string& fallback) {
        auto name = string_at(media, {"file_name"});
        return sanitize_filename(name ? *name : fallback);
    };

    // Telegram sends one photo as an array of sizes, smallest first; the last is the largest.
    if (const Json* photo = json_member(message, "photo"); photo && photo->is_array() && !photo->empty()) {
        if (auto file = co_await fetch(photo->back(), "photo")) {
            attachments.push_back({std::move(file->data), file->file_name, "image/jpeg", MediaType::Image});
        }
    }
    if (const Json* voice = json_member(message, "voice")) {
        std::string mime = string_at(*voice, {"mime_type"}).value_or("audio/ogg");
        if (auto file = co_await fetch(*voice, "voice")) {
            attachments.push_back({std::move(file->data), "voice_" + utc_strftime(runtime::wall_now(), "%Y%m%d_%H%M%S") + "." + mime_to_ext(mime), mime, MediaType::File});
            // Labelled only when there is no text of the user's own; audio and documents get their
            // label in either case.
            if (text.empty()) labels.emplace_back("[语音消息]");
        }
    }
    if (const Json* audio = json_member(message, "audio")) {
        std::string mime = string_at(*audio, {"mime_type"}).value_or("audio/mpeg");
        if (auto file = co_await fetch(*audio, "audio")) {
            auto title = string_at(*audio, {"title"});
            if (!title) title = string_at(*audio, {"file_name"});
            attachments.push_back({std::move(file->data), named_or(*audio, file->file_name), mime, MediaType::File});
            labels.push_back("[音频: " + title.value_or("audio") + "]");
        }
    }
    // A round video note is handled like a video when there is no video.
    const Json* video = json_member(message, "video");
    if (!video) video = json_member(message, "video_note");
    if (video) {
        std::string mime = string_at(*video, {"mime_type"}).value_or("video/mp4");
        if (auto file = co_await fetch(*video, "video")) {
            std::string name = string_at(*video, {"file_name"}) ? named_or(*video, "")
                                                                : "video_" + utc_strftime(runtime::wall_now(), "%Y%m%d_%H%M%S") + "." + mime_to_ext(mime);
            attachments.push_back({std::move(file->data), name, mime, MediaType::File});
            if (text.empty()) labels.emplace_back("[视频]");
        }
    }
    if (const Json* document = json_member(message, "document")) {
        std::string mime = string_at(*document, {"mime_type"}).value_or("application/octet-stream");
        if (auto file = co_await fetch(*document, "document")) {
            std::string name = named_or(*document, file->file_name);
            labels.push_back("[文件: " + name + "]");
            attachments.push_back({std::move(file->data), std::move(name), mime, MediaType::File});
        }
    }
    if (const Json* sticker = json_member(message, "sticker")) {
        const Json* animated = json_member(*sticker, "is_animated");
        const Json* moving = json_member(*sticker, "is_video");
        bool no_download = (animated && animated->is_boolean() && animated->get<bool>()) ||
                           (moving && moving->is_boolean() && moving->get<bool>());
        // Animated and video stickers are not downloaded but still count as fetched, so their
        // emoji label is added. A still sticker whose download fails gets neither image nor label.
        bool fetched = no_download;
        if (!no_download) {
            if (auto file = co_await fetch(*sticker, "sticker")) {
                attachments.push_back({std::move(file->data), file->file_name, "image/webp", MediaType::Image});
                fetched = true;
            }
        }
        auto emoji = string_at(*sticker, {"emoji"});
        if (fetched && emoji && !emoji->empty()) labels.push_back("[贴纸: " + *emoji + "]");
    }
    // A Telegram venue message also carries location, so the else keeps one place from being
    // listed twice.
    if (const Json* venue = json_member(message, "venue")) {
        labels.push_back("[位置: " + string_at(*venue, {"title"}).value_or("") + ", " +
                         string_at(*venue, {"address"}).value_or("") + " (" +
                         four_decimals(number_at(*venue, {"location", "latitude"})) + ", " +
                         four_decimals(number_at(*venue, {"location", "longitude"})) + ")]");
    } else if (const Json* location = json_member(message, "location")) {
        labels.push_back("[位置: " + four_decimals(number_at(*location, {"latitude"})) + ", " +
                         four_decimals(number_at(*location, {"longitude"})) + "]");
    }

    // Labels follow the text, one per line; without text the first label starts it.
    std::string combined = text;
    for (const auto& label : labels) {
        if (!combined.empty()) combined += '\n';
        combined += label;
    }
    if (combined.empty() && attachments.empty()) co_return std::nullopt;

    auto own_name = bot_username();
    auto own_id = bot_id();
    // The combined text is searched, because clean_message_text cuts the name out further down.
    const bool mention = own_name && !own_name->empty() &&
                         lower_ascii(combined).find("@" + lower_ascii(*own_name)) != std::string::npos;
    const bool ask = combined.starts_with("/ask");
    auto replied_to = int_at(message, {"reply_to_message", "from", "id"});
    const bool reply_to_bot = replied_to && own_id && *replied_to == *own_id;

    ImMessage out;
    out.text = clean_message_text(combined, own_name);
    // Cleaning can empty the text: a message of only the bot's name is dropped here unless it has
    // attachments.
    if (trim_unicode(out.text).empty() && attachments.empty()) co_return std::nullopt;
    out.chat_id = std::to_string(*chat_id);
    out.message_id = std::to_string(*message_id);
    out.sender_id = std::to_string(*sender_id);
    out.sender_name = sender_name;
    out.attachments = std::move(attachments);
    out.media_group_id = string_at(message, {"media_group_id"});
    out.platform = ImPlatform::telegram();
    // The time of processing, not the date Telegram gives the message.
    out.timestamp = runtime::wall_now();
    out.source_type = is_group ? ImSourceType::Group : ImSourceType::Private;
    // True when the bot is named, when the text starts with /ask, when the message replies to the
    // bot, and for a bind request.
    out.is_mention = mention || ask || reply_to_bot || bind_request;
    out.reply_to_bot = reply_to_bot;
    co_return out;
}

// Hands one message to the inbox. A refusal sets queue_closed, which nothing here sets back, so
// the caller must test it after each call and stop. The log line comes first, because the hand-off
// moves the message; it gives the byte count of the text, not the text.
awaitable<void> TelegramAdapter::dispatch(ImMessage message, bool& queue_closed) {
    unified_log(LogLevel::Info, "[telegram] Dispatching message from " + message.sender_name.value_or("?") + " (chat " +
                                    message.chat_id + "): " + std::to_string(message.text.size()) + " chars");
    if (!co_await queues_.inbox->hand_on(std::move(message))) {
        unified_log(LogLevel::Error, "[telegram] Message channel closed");
        queue_closed = true;
    }
}

namespace {
// The unnamed pointer is kept in the coroutine's frame, so the adapter outlives the reaction that
// uses it.
awaitable<void> react_keeping(std::shared_ptr<TelegramAdapter>, awaitable<TgResult<void>> reaction) {
    (void)co_await std::move(reaction);
}
} // namespace

// If no shared_ptr owns the adapter any more, the reaction is dropped without being sent.
void TelegramAdapter::send_beside(awaitable<TgResult<void>> reaction) {
    // The task holds the adapter and ends with the request.
    if (auto self = weak_from_this().lock())
        runtime::spawn_deferred(react_keeping(std::move(self), std::move(reaction)), "telegram-ack-received");
}

// Polls, sorts each update into group event, approval or message, and ends on shutdown, an
// unauthorized token or a closed inbox. Other poll errors are retried with a growing wait.
// Messages are recorded in the inbox, pass through the coalescer and are then dispatched in the
// order it returns them.
awaitable<void> TelegramAdapter::listen_loop(runtime::CancellationToken shutdown) {
    unified_log(LogLevel::Info, "[telegram] Starting long-poll loop");
    std::int64_t offset = 0;
    auto backoff = std::chrono::seconds(1);
    bool queue_closed = false;
    while (!queue_closed) {
        if (shutdown.is_cancelled()) {
            unified_log(LogLevel::Info, "[telegram] Shutdown signal received, stopping listen loop");
            break;
        }
        // The offset confirms every update before it: their messages are held by now.
        auto polled = co_await runtime::with_cancellation(get_updates(offset), shutdown);
        if (!polled) {
            unified_log(LogLevel::Info, "[telegram] Shutdown during long-poll, exiting");
            break;
        }
        // Two layers: polled is empty when shutdown cut the wait short, while updates holds an
        // error when the request itself failed.
        auto& updates = *polled;
        if (!updates) {
            // Repeating the poll with the same token would fail the same way, so this is the one
            // error kind that ends the loop.
            if (updates.error().kind == TelegramError::Kind::TokenUnauthorized) {
                unified_log(LogLevel::Error, "[telegram] Bot token is unauthorized, stopping");
                break;
            }
            unified_log(LogLevel::Warn, "[telegram] Long-poll error: " + updates.error().text() + ", retrying in " +
                                            std::to_string(backoff.count()) + "s");
            // The wait can be cut short too, so shutdown does not have to sit out as much as 30
            // seconds.
            if (!co_await runtime::with_cancellation(runtime::sleep_for(backoff), shutdown)) {
                unified_log(LogLevel::Info, "[telegram] Shutdown during backoff");
                break;
            }
            // Successive errors wait 1, 2, 4, 8, 16 and then 30 seconds each.
            backoff = std::min(backoff * 2, std::chrono::seconds(kMaxBackoff));
            continue;
        }
        // One good poll resets the wait, so the next error starts again at 1 second.
        backoff = std::chrono::seconds(1);
        bool handed_on = false;
        for (const Json& update : *updates) {
            // Update 41 moves the offset to 42, but Telegram hears of it only with the next poll.
            // A break on a closed queue ends the loop before that poll, so the update is not
            // confirmed.
            if (auto id = int_at(update, {"update_id"})) offset = *id + 1;
            if (auto event = process_my_chat_member(update)) {
                // A group Telegram has forgotten about is never reported again: the event is in
                // the channel's file before the next poll confirms it.
                if (!co_await queues_.inbox->record_group_event(*event)) {
                    unified_log(LogLevel::Error, "[telegram] Group event channel closed");
                    queue_closed = true;
                    break;
                }
                // A failure here is only logged: record_group_event has already taken the event.
                if (!co_await queues_.group_events->send(std::move(*event))) {
                    unified_log(LogLevel::Error, "[telegram] Group event channel closed");
                }
                continue;
            }
            if (auto callback = co_await process_callback_query(update)) {
                if (!co_await queues_.approvals->send(std::move(*callback))) {
                    unified_log(LogLevel::Error, "[telegram] Approval channel closed");
                }
                continue;
            }
            auto message = co_await process_update(update);
            if (!message) continue;
            // The 👀 takes its place in the message's line before the hand-off, ahead of the ⚡ of
            // the turn the message starts; its request goes out once the message is handed on.
            std::optional<awaitable<TgResult<void>>> eyes;
            // The end pointer shows whether the whole id was a number; an id that is not gets no
            // reaction.
            char* end = nullptr;
            const long long numeric = std::strtoll(message->message_id.c_str(), &end, 10);
            if (!message->message_id.empty() && end && *end == '\0') eyes.emplace(set_reaction(message->chat_id, numeric, "👀"));
            // Held from here on, a piece the coalescer keeps back included.
            const auto intake = co_await queues_.inbox->record(*message);
            if (intake == ChannelInbox::Intake::Closed) {
                unified_log(LogLevel::Error, "[telegram] Message channel closed");
                queue_closed = true;
                break;
            }
            // The inbox already has this message, so it is not pushed or dispatched again; only
            // the reaction goes out.
            if (intake == ChannelInbox::Intake::AlreadyHeld) {
                if (eyes) send_beside(std::move(*eyes));
                continue;
            }
            std::vector<ImMessage> ready;
            {
                // The lock covers the push alone and is released before dispatch can suspend; a
                // std::mutex held across co_await could block other coroutines or be unlocked on
                // another thread.
                std::lock_guard lock(coalescer_mutex_);
                ready = coalescer_.push(std::move(*message), runtime::now());
            }
            // A long piece that is held back yields nothing here; a short message after a held
            // batch yields two.
            for (auto& each : ready) {
                co_await dispatch(std::move(each), queue_closed);
                handed_on = true;
                if (queue_closed) break;
            }
            if (eyes) send_beside(std::move(*eyes));
            if (queue_closed) break;
        }
        if (queue_closed) break;
        std::vector<ImMessage> expired;
        {
            std::lock_guard lock(coalescer_mutex_);
            // Releases batches whose next piece did not come; push alone would keep them until the
            // chat's next message.
            expired = coalescer_.flush_expired(runtime::now());
        }
        for (auto& each : expired) {
            unified_log(LogLevel::Info, "[telegram] Flushing expired fragment batch for chat " + each.chat_id);
            co_await dispatch(std::move(each), queue_closed);
            handed_on = true;
            if (queue_closed) break;
        }
        // What the messages start (their turns up to the enqueue, then their 👀) runs before the
        // next long poll is set up: the poll has nothing to wait for, the user waits for those.
        if (handed_on && !queue_closed) co_await runtime::yield();
    }
    unified_log(LogLevel::Info, "[telegram] Listen loop exited");
}

} // namespace pm::im::telegram
