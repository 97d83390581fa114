// im/feishu/events.cpp: one pushed event into work for the bot instance: group membership, card
// buttons (question answers and approvals) and chat messages, deduplicated and admitted.
#include "core/logger.hpp"
#include "im/feishu/adapter.hpp"
#include "im/feishu/adapter_state.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/strings.hpp"
#include "pm/time_text.hpp"

#include <ctime>

namespace pm::im::feishu {

using core::LogLevel;
using core::unified_log;

namespace {

// A missing header or type gives an empty string, which equals none of the types the parsers
// compare against, so such an envelope falls through them all.
std::string event_type(const Json& envelope) {
    const Json* header = json_member(envelope, "header");
    return header ? json_string_member(*header, "event_type").value_or("") : std::string();
}

// Shortens request ids for log lines. Ids under 16 characters come back whole.
std::string cut16(const std::string& id) { return id.substr(0, 16); }

} // namespace

// Has three outcomes to keep apart: no value means the envelope is not a question card, a callback
// without answers means the user cancelled, and a callback with an empty answers map means a
// submission that held no text answers.
std::optional<QuestionCallback> parse_question_card_action(const Json& envelope) {
    if (event_type(envelope) != "card.action.trigger") return std::nullopt;
    const Json* event = json_member(envelope, "event");
    const Json* action = event ? json_member(*event, "action") : nullptr;
    const Json* value = action ? json_member(*action, "value") : nullptr;
    // A missing "kind" compares unequal to the text, so cards without it are left for
    // parse_card_action.
    if (!value || json_string_member(*value, "kind") != "ask_user_question") return std::nullopt;
    auto rid = json_string_member(*value, "rid");
    if (!rid) return std::nullopt;
    QuestionCallback callback;
    callback.request_id = *rid;
    // `event` cannot be null here, because `value` was reached through it. An absent operator
    // leaves the sender id empty and does not reject the action.
    const Json* operator_ = json_member(*event, "operator");
    callback.sender_id = operator_ ? json_string_member(*operator_, "open_id").value_or("") : "";
    if (json_string_member(*value, "action") == "cancel") return callback;
    // Engages the optional before the members are looked at, so that a submission without an
    // "answers" object still differs from a cancel.
    callback.answers.emplace();
    if (const Json* answers = json_member(*value, "answers"); answers && answers->is_object()) {
        for (const auto& [key, answer] : answers->items()) {
            // Answers that are not strings are left out; the others are still delivered.
            if (answer.is_string()) (*callback.answers)[key] = answer.get<std::string>();
        }
    }
    return callback;
}

// Accepts any card action with a text "rid" and "action", without looking at "kind". A question
// card that carries both would match as well, which is why handle_event_payload must try
// parse_question_card_action first.
std::optional<ApprovalCallback> parse_card_action(const Json& envelope) {
    if (event_type(envelope) != "card.action.trigger") return std::nullopt;
    const Json* event = json_member(envelope, "event");
    const Json* action = event ? json_member(*event, "action") : nullptr;
    const Json* value = action ? json_member(*action, "value") : nullptr;
    if (!value) return std::nullopt;
    auto rid = json_string_member(*value, "rid");
    auto decision = json_string_member(*value, "action");
    if (!rid || !decision) return std::nullopt;
    const Json* operator_ = json_member(*event, "operator");
    return ApprovalCallback{*rid, *decision, operator_ ? json_string_member(*operator_, "open_id").value_or("") : ""};
}

// Recognises the bot joining or leaving a group and updates known_group_ids to match. The envelope
// is taken by reference and read again after suspensions, so the caller has to keep it alive until
// the awaitable finishes; handle_event_payload does so by awaiting it directly on its own local.
awaitable<std::optional<GroupEvent>> FeishuAdapter::parse_group_event(const Json& envelope) {
    auto& s = *impl_;
    const std::string type = event_type(envelope);
    const Json* event = json_member(envelope, "event");
    if (!event) co_return std::nullopt;
    auto chat_id = json_string_member(*event, "chat_id");
    if (!chat_id) co_return std::nullopt;
    if (type == "im.chat.member.bot.added_v1") {
        std::string name;
        // A failed lookup costs only the display name; the join is still reported.
        if (auto info = co_await get_chat_info(*chat_id)) {
            name = *info;
        } else {
            unified_log(LogLevel::Warn, "[feishu] Failed to get chat info for " + *chat_id + ": " + info.error());
            name = "Unknown Group";
        }
        const Json* operator_id = json_member(*event, "operator_id");
        const std::string operator_open_id = operator_id ? json_string_member(*operator_id, "open_id").value_or("") : "";
        std::optional<std::string> added_by;
        // Resolves to the display name, then to the raw open id if no name can be had, and stays
        // unset only when the event names no operator.
        if (!operator_open_id.empty()) {
            added_by = co_await get_user_name(operator_open_id);
            if (!added_by) added_by = operator_open_id;
        }
        unified_log(LogLevel::Info, "[feishu] Bot added to group: " + name + " (" + *chat_id + ")");
        {
            // Recording the group here keeps admit_message from announcing it a second time when
            // its first message arrives.
            auto guard = co_await s.known_groups_lock.lock();
            s.known_group_ids.insert(*chat_id);
        }
        ImPlatform feishu;
        feishu.kind = ImPlatform::Kind::Feishu;
        co_return GroupEvent::bot_added(*chat_id, name, added_by, feishu);
    }
    if (type == "im.chat.member.bot.deleted_v1") {
        unified_log(LogLevel::Info, "[feishu] Bot removed from group: " + *chat_id);
        {
            // Once the id is forgotten, a later message from the same chat counts as a new group
            // again in admit_message.
            auto guard = co_await s.known_groups_lock.lock();
            s.known_group_ids.erase(*chat_id);
        }
        ImPlatform feishu;
        feishu.kind = ImPlatform::Kind::Feishu;
        co_return GroupEvent::bot_removed(*chat_id, feishu);
    }
    co_return std::nullopt;
}

// Builds a complete message or gives no value if the envelope is not a usable user message. It
// keeps pointers into the envelope across its downloads and lookups, so the caller must hold the
// envelope until it finishes.
awaitable<std::optional<ImMessage>> FeishuAdapter::parse_im_event(const Json& envelope) {
    if (event_type(envelope) != "im.message.receive_v1") co_return std::nullopt;
    const Json* event = json_member(envelope, "event");
    const Json* message = event ? json_member(*event, "message") : nullptr;
    const Json* sender = event ? json_member(*event, "sender") : nullptr;
    if (!message || !message->is_object() || !sender || !sender->is_object()) co_return std::nullopt;
    auto chat_id = json_string_member(*message, "chat_id");
    auto message_id = json_string_member(*message, "message_id");
    auto message_type = json_string_member(*message, "message_type");
    auto content_json = json_string_member(*message, "content");
    if (!chat_id || !message_id || !message_type || !content_json) co_return std::nullopt;
    // The content member is itself JSON in a string, hence the second parse: a text message
    // carries {"text":"hi"} as a string, and "hi" is read from the result.
    auto content = parse_json(*content_json);
    if (!content) {
        unified_log(LogLevel::Warn, "[feishu] Failed to parse message content JSON: " + content.error());
        co_return std::nullopt;
    }

    std::string text;
    std::vector<ImAttachment> attachments;
    std::vector<std::string> placeholders;
    // Captures by reference, which holds because message_id lives in this coroutine and each
    // download is awaited where it is started.
    auto download = [&](std::string key, std::string type) { return download_resource(*message_id, std::move(key), std::move(type)); };
    const std::string& kind = *message_type;
    if (kind == "text") {
        text = json_string_member(*content, "text").value_or("");
    } else if (kind == "post") {
        text = feishu_post_to_text(*content);
        for (const auto& key : extract_post_image_keys(*content)) {
            auto got = co_await download(key, "image");
            if (!got) {
                unified_log(LogLevel::Warn, "[feishu] Failed to download post image " + key + ": " + got.error());
                // One lost image does not lose the post: its text and the other images still go
                // through.
                continue;
            }
            attachments.push_back({std::move(got->data), key + "." + mime_to_ext(got->mime_type), got->mime_type, MediaType::Image});
        }
    } else if (kind == "image") {
        // An image message has no text of its own, so if the key is missing or the download fails
        // nothing is left, and the emptiness check further down drops the message.
        if (auto key = json_string_member(*content, "image_key")) {
            auto got = co_await download(*key, "image");
            if (got) {
                attachments.push_back({std::move(got->data), "image." + mime_to_ext(got->mime_type), got->mime_type, MediaType::Image});
            } else {
                unified_log(LogLevel::Warn, "[feishu] Failed to download image: " + got.error());
            }
        }
    } else if (kind == "file" || kind == "audio" || kind == "media" || kind == "video") {
        if (auto key = json_string_member(*content, "file_key")) {
            auto got = co_await download(*key, "file");
            if (!got) {
                const char* what = kind == "file" ? "file" : kind == "audio" ? "audio" : "video";
                unified_log(LogLevel::Warn, std::string("[feishu] Failed to download ") + what + ": " + got.error());
            } else {
                // Placeholders are added only on this branch, after a successful download. A
                // failed file, audio or video therefore leaves both text and attachments empty,
                // and the message is dropped as empty.
                const std::string ext = mime_to_ext(got->mime_type);
                std::string name;
                if (kind == "file") {
                    const std::string given = json_string_member(*content, "file_name").value_or("file");
                    name = sanitize_filename(given);
                    // The reader sees the name as the sender gave it, while the attachment carries
                    // the sanitized one. A missing name becomes "file" in both.
                    placeholders.push_back("[文件: " + given + "]");
                } else if (kind == "audio") {
                    name = "voice_" + utc_strftime(runtime::wall_now(), "%Y%m%d_%H%M%S") + "." + ext;
                    placeholders.emplace_back("[语音消息]");
                } else {
                    auto given = json_string_member(*content, "file_name");
                    // A given name is used without adding an extension; only the generated name,
                    // stamped with the UTC time, takes one from the MIME type.
                    name = given ? sanitize_filename(*given) : "video_" + utc_strftime(runtime::wall_now(), "%Y%m%d_%H%M%S") + "." + ext;
                    placeholders.emplace_back("[视频]");
                }
                attachments.push_back({std::move(got->data), std::move(name), got->mime_type, MediaType::File});
            }
        }
    } else {
        unified_log(LogLevel::Debug, "[feishu] Ignoring unsupported message type: " + kind);
        co_return std::nullopt;
    }

    // Joins the text and the placeholders with line breaks, skipping an empty text so that no
    // blank first line appears: a file "a.pdf" without text gives just "[文件: a.pdf]".
    std::vector<std::string> parts;
    if (!text.empty()) parts.push_back(text);
    for (auto& p : placeholders) parts.push_back(std::move(p));
    text = join(parts, "\n");
    // Blank text alone is not a message, but with an attachment it passes. Trimming serves this
    // test only; the text that is delivered keeps its whitespace.
    if (trim_ascii(text).empty() && attachments.empty()) {
        unified_log(LogLevel::Debug, "[feishu] Ignoring empty " + kind + " message");
        co_return std::nullopt;
    }

    const Json* sender_id = json_member(*sender, "sender_id");
    // The open id is required because admit_message matches it against the allowed users.
    auto open_id = sender_id ? json_string_member(*sender_id, "open_id") : std::nullopt;
    if (!open_id || open_id->empty()) {
        unified_log(LogLevel::Warn, "[feishu] Missing sender open_id in message " + *message_id);
        co_return std::nullopt;
    }
    // An absent sender type counts as a user; any other stated type is dropped without a log line.
    if (json_string_member(*sender, "sender_type").value_or("user") != "user") co_return std::nullopt;

    ImMessage out;
    out.chat_id = *chat_id;
    out.message_id = *message_id;
    out.text = std::move(text);
    out.sender_id = *open_id;
    out.attachments = std::move(attachments);
    out.platform.kind = ImPlatform::Kind::Feishu;
    // Everything but "group", a missing chat type included, is treated as private. This decides
    // whether admit_message registers the chat as a group and whether it recognises a binding
    // text.
    out.source_type = json_string_member(*message, "chat_type") == "group" ? ImSourceType::Group : ImSourceType::Private;
    // If the bot's own id is not available, no mention can be matched and is_mention keeps its
    // default. Mentions of other people do not set it.
    if (auto bot = co_await bot_open_id()) {
        if (const Json* mentions = json_member(*message, "mentions"); mentions && mentions->is_array()) {
            for (const auto& mention : *mentions) {
                const Json* id = json_member(mention, "id");
                if (id && json_string_member(*id, "open_id") == *bot) {
                    out.is_mention = true;
                    break;
                }
            }
        }
    }
    // Stays unset when the lookup fails, which does not stop the message.
    out.sender_name = co_await get_user_name(*open_id);
    // This is the time of parsing here, not a time taken from the event.
    out.timestamp = runtime::wall_now();
    co_return out;
}

// Answers from what this adapter has seen: groups enter on a join event or their first message and
// leave on a removal event.
awaitable<bool> FeishuAdapter::is_known_group(std::string chat_id) {
    auto guard = co_await impl_->known_groups_lock.lock();
    co_return impl_->known_group_ids.contains(chat_id);
}

// Unwraps the payload, then offers the envelope to the parsers one after another; the first that
// recognises it ends the handling. Payloads that cannot be read are logged and dropped, so nothing
// is returned to the caller.
awaitable<void> FeishuAdapter::handle_event_payload(std::string payload) {
    auto& s = *impl_;
    auto parsed = parse_json(payload);
    if (!parsed) {
        unified_log(LogLevel::Warn, "[feishu] Failed to parse event payload JSON: " + parsed.error());
        co_return;
    }
    Json envelope;
    // Three shapes are accepted: the envelope itself, {"data": {"header": ...}}, and {"data":
    // "..."} with the envelope as JSON text. The text form is not checked for a header here;
    // without one, event_type is empty and no parser takes it.
    if (parsed->is_object() && parsed->contains("header")) {
        envelope = std::move(*parsed);
    } else {
        const Json* data = json_member(*parsed, "data");
        if (!data) {
            unified_log(LogLevel::Debug, "[feishu] No header or data in event payload");
            co_return;
        }
        if (data->is_object() && data->contains("header")) {
            envelope = *data;
        } else if (data->is_string()) {
            auto nested = parse_json(data->get<std::string>());
            if (!nested) {
                unified_log(LogLevel::Warn, "[feishu] Failed to parse nested data string: " + nested.error());
                co_return;
            }
            envelope = std::move(*nested);
        } else {
            unified_log(LogLevel::Debug, "[feishu] Unrecognized event payload structure");
            co_return;
        }
    }

    if (auto group = co_await parse_group_event(envelope)) {
        // An unset channel and a refused send are treated alike: the event is logged as
        // undeliverable and handling ends without another try.
        if (!s.group_event_tx || !co_await s.group_event_tx->send(std::move(*group))) {
            unified_log(LogLevel::Error, "[feishu] Group event channel closed");
        }
        co_return;
    }
    // Has to stay ahead of parse_card_action, whose looser test would also take a question card
    // that has both "rid" and "action" and send it down the approval channel.
    if (auto question = parse_question_card_action(envelope)) {
        unified_log(LogLevel::Info, "[feishu] AskUserQuestion card action: rid=" + cut16(question->request_id));
        if (!s.question_tx || !co_await s.question_tx->send(std::move(*question))) {
            unified_log(LogLevel::Error, "[feishu] question callback channel closed");
        }
        co_return;
    }
    if (auto approval = parse_card_action(envelope)) {
        unified_log(LogLevel::Info, "[feishu] Card action: decision=" + approval->decision + ", rid=" + cut16(approval->request_id));
        if (!s.approval_tx || !co_await s.approval_tx->send(std::move(*approval))) {
            unified_log(LogLevel::Error, "[feishu] Approval channel closed");
        }
        co_return;
    }
    auto message = co_await parse_im_event(envelope);
    if (!message) co_return;

    if (co_await is_duplicate(message->message_id)) {
        unified_log(LogLevel::Debug, "[feishu] Dedup: skipping duplicate message " + message->message_id);
        co_return;
    }
    // Copied first, because the next call moves the message away and the id is needed after it.
    const std::string message_id = message->message_id;
    co_await admit_message(std::move(*message));
    (void)co_await is_duplicate_and_record(message_id);
}

// Announces a group seen for the first time, then checks the sender, then hands the message to the
// inbox. The group step comes before the sender check, so a message from a user who is not on the
// list still makes its group known.
awaitable<void> FeishuAdapter::admit_message(ImMessage message) {
    auto& s = *impl_;
    if (message.source_type == ImSourceType::Group) {
        bool fresh = false;
        {
            auto guard = co_await s.known_groups_lock.lock();
            // insert reports true only to the caller that added the id, so of several messages
            // arriving together from a new group just one announces it. The lock is released
            // before the name lookup, which may wait on the network.
            fresh = s.known_group_ids.insert(message.chat_id).second;
        }
        if (fresh) {
            auto info = co_await get_chat_info(message.chat_id);
            const std::string name = info ? *info : std::string("Unknown Group");
            unified_log(LogLevel::Info, "[feishu] New group detected from message: " + name + " (" + message.chat_id + ")");
            // A message does not say who added the bot, so that field is left unset here, unlike
            // in parse_group_event.
            auto added = GroupEvent::bot_added(message.chat_id, name, std::nullopt, message.platform);
            if (!s.group_event_tx || !co_await s.group_event_tx->send(std::move(added))) {
                unified_log(LogLevel::Error, "[feishu] Group event channel closed");
            }
        }
    }
    // Private texts that begin with "BIND_" skip the allowed-user check, which lets a user who is
    // not on the list yet reach the inbox. "BIND_42" qualifies in a private chat; " BIND_42",
    // "bind_42" or the same text in a group does not.
    const bool binding = message.source_type == ImSourceType::Private && message.text.size() >= 5 &&
                         message.text.starts_with("BIND_");
    if (!binding) {
        bool allowed = false;
        {
            // `users` refers to the shared list itself, so it may be read only while this lock is
            // held. The list is consulted for each message, so a change applies from the next one
            // on, and an empty list admits nothing but binding texts.
            auto read = co_await s.allowed_users->lock().read();
            const auto& users = s.allowed_users->value();
            allowed = std::find(users.begin(), users.end(), message.sender_id) != users.end();
        }
        if (!allowed) {
            unified_log(LogLevel::Debug, "[feishu] Rejected message from non-whitelisted user: " + message.sender_id);
            co_return;
        }
    }
    // Logged before accept, which moves the message away. Only the length of the text is written,
    // not its content.
    unified_log(LogLevel::Info, "[feishu] Dispatching message " + message.message_id + " from " + message.sender_id +
                                    " (chat " + message.chat_id + "): " + std::to_string(message.text.size()) + " chars");
    if (!s.inbox || !co_await s.inbox->accept(std::move(message))) {
        unified_log(LogLevel::Error, "[feishu] Message channel closed");
    }
}

} // namespace pm::im::feishu
