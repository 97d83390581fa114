// Stream mode: registration, the WebSocket read loop with its pings and dead-connection limit,
// frame acknowledgements, group events and robot messages.
#include "im/dingtalk/adapter.hpp"

#include "core/logger.hpp"
#include "core/utils/unicode_text.hpp"
#include "im/adapter/message_text.hpp"
#include "net/websocket_client.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"

namespace pm::im::dingtalk {

using core::LogLevel;
using core::unified_log;

namespace {

constexpr auto kPingInterval = std::chrono::seconds(30);
constexpr auto kDeadAfter = std::chrono::seconds(120);
constexpr auto kMaxBackoff = std::chrono::seconds(60);
constexpr auto kLongAttempt = std::chrono::seconds(30);
constexpr std::size_t kPreviewChars = 100;
constexpr std::string_view kBotMessageTopic = "/v1.0/im/bot/messages/get";
constexpr std::string_view kCardCallbackTopic = "/v1.0/card/instances/callback";

std::string text_member(const Json& value, const char* key) {
    if (!value.is_object()) return {};
    auto it = value.find(key);
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

ImPlatform dingtalk_platform() { return ImPlatform{ImPlatform::Kind::Dingtalk, {}}; }

// The group's conversation id of an event: the first text of ChatId, chatId, openConversationId.
std::optional<std::string> event_chat_id(const Json& data) {
    for (const char* key : {"ChatId", "chatId", "openConversationId"}) {
        if (auto id = json_string_member(data, key)) return id;
    }
    return std::nullopt;
}

awaitable<Result<void>> send_frame(net::WebSocketClient& socket, const Json& frame) {
    // Json objects keep their keys sorted, which is the order the peer expects.
    co_return co_await socket.send_text(dump_compact(frame));
}

// The client's connect errors name the endpoint's host and port, which stay out of the log.
std::string without_peer(const std::string& text) {
    constexpr std::string_view prefix = "WebSocket connect to ";
    if (!text.starts_with(prefix)) return text;
    for (std::string_view tail : {" failed: ", " timed out "}) {
        auto at = text.find(tail, prefix.size());
        if (at != std::string::npos) return "WebSocket connect" + text.substr(at);
    }
    return "WebSocket connect failed";
}

std::chrono::milliseconds real_millis(runtime::Duration program) {
    auto real = runtime::scaled(program);
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(real);
    return std::max(ms, std::chrono::milliseconds(1));
}

} // namespace

awaitable<bool> DingtalkAdapter::is_allowed(std::string staff_id) const {
    auto allowed = co_await queues_.allowed_users->get();
    if (allowed.empty()) co_return true;
    for (const auto& entry : allowed)
        if (entry == staff_id) co_return true;
    co_return false;
}

awaitable<void> DingtalkAdapter::ws_listen_loop(runtime::CancellationToken shutdown) {
    auto backoff = std::chrono::seconds(1);
    for (;;) {
        if (shutdown.is_cancelled()) {
            unified_log(LogLevel::Info, "[dingtalk] Shutdown signal received, exiting WS loop");
            break;
        }
        const auto started = runtime::now();
        auto outcome = co_await ws_connect_and_listen(shutdown);
        if (outcome) {
            unified_log(LogLevel::Info, "[dingtalk] WS connection closed gracefully");
            backoff = std::chrono::seconds(1);
        } else {
            unified_log(LogLevel::Warn, "[dingtalk] WS connection error: " + outcome.error());
            if (runtime::now() - started > kLongAttempt) backoff = std::chrono::seconds(1);
        }
        if (shutdown.is_cancelled()) break;
        unified_log(LogLevel::Info, "[dingtalk] Reconnecting in " + std::to_string(backoff.count()) + "s...");
        if (!co_await runtime::with_cancellation(runtime::sleep_for(backoff), shutdown)) break;
        backoff = std::min(backoff * 2, std::chrono::seconds(kMaxBackoff));
    }
}

awaitable<Result<void>> DingtalkAdapter::ws_connect_and_listen(runtime::CancellationToken shutdown) {
    auto request = request_to("POST", "/v1.0/gateway/connections/open");
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = dump_compact(Json{{"clientId", client_id_},
                                     {"clientSecret", client_secret_},
                                     {"subscriptions", Json::array({Json{{"type", "CALLBACK"}, {"topic", kBotMessageTopic}},
                                                                    Json{{"type", "CALLBACK"}, {"topic", kCardCallbackTopic}},
                                                                    Json{{"type", "EVENT"}, {"topic", "*"}}})}});
    auto reply = co_await http_->send(std::move(request));
    if (!reply) co_return error("Stream register failed: " + reply.error());
    if (reply->status < 200 || reply->status > 299) {
        co_return error("Stream register HTTP " + net::status_with_reason(reply->status) + ": " + reply->body);
    }
    auto registered = parse_json(reply->body);
    if (!registered) co_return error("Stream register parse error: " + registered.error());
    auto endpoint = json_string_member(*registered, "endpoint");
    if (!endpoint) co_return error("No endpoint in stream register response");
    auto ticket = json_string_member(*registered, "ticket");
    if (!ticket) co_return error("No ticket in stream register response");

    unified_log(LogLevel::Info, "[dingtalk] Connecting to WS endpoint...");
    net::WebSocketConnectOptions options;
    options.url = *endpoint + "?ticket=" + *ticket;
    options.report_control_frames = true;  // pings and pongs keep the connection alive too
    auto connected = co_await net::WebSocketClient::connect(std::move(options));
    if (!connected) co_return error("WS connect failed: " + without_peer(connected.error()));
    auto& socket = **connected;
    unified_log(LogLevel::Info, "[dingtalk] WebSocket connected");

    auto last_rx = runtime::now();
    auto next_ping = last_rx + kPingInterval;
    for (;;) {
        const auto now = runtime::now();
        const auto deadline = last_rx + kDeadAfter;
        if (now >= deadline) co_return error("WS read timeout (no data for 120s, dead connection)");
        if (now >= next_ping) {
            if (auto pinged = co_await socket.ping(); !pinged) co_return error("WS ping send failed: " + pinged.error());
            next_ping += kPingInterval;
            continue;
        }
        auto wait = real_millis(std::min(deadline, next_ping) - now);
        auto read = co_await runtime::with_cancellation(socket.read(wait), shutdown);
        if (!read) {
            unified_log(LogLevel::Info, "[dingtalk] Shutdown during WS listen");
            (void)co_await socket.close_without_code();
            co_return ok();
        }
        auto& message = *read;
        if (!message) {
            if (message.error().starts_with("WebSocket read timed out")) continue;
            if (message.error() == "WebSocket is closed") co_return ok();  // the stream ended
            co_return error("WS read error: " + message.error());
        }
        last_rx = runtime::now();
        switch (message->kind) {
        case net::WsMessage::Kind::text:
            co_await handle_ws_text_frame(message->data, socket);
            break;
        case net::WsMessage::Kind::close:
            unified_log(LogLevel::Info, "[dingtalk] WS received Close frame");
            co_return ok();
        case net::WsMessage::Kind::ping:  // answered by the client itself
        case net::WsMessage::Kind::pong:
        case net::WsMessage::Kind::binary:
            break;
        }
    }
}

awaitable<void> DingtalkAdapter::handle_ws_text_frame(const std::string& text, net::WebSocketClient& socket) {
    auto parsed = parse_json(text);
    if (!parsed) {
        unified_log(LogLevel::Warn, "[dingtalk] Failed to parse WS frame: " + parsed.error());
        co_return;
    }
    const Json& frame = *parsed;
    const std::string type = text_member(frame, "type");
    const std::string spec_version = text_member(frame, "specVersion");
    const Json headers = frame.is_object() && frame.contains("headers") ? frame["headers"] : Json();
    const std::string message_id = text_member(headers, "messageId");
    const std::string topic = text_member(headers, "topic");
    unified_log(LogLevel::Debug, "[dingtalk] WS frame: type=" + type + ", topic=" + topic + ", specVersion=" + spec_version);

    const Json data = frame.is_object() && frame.contains("data") ? frame["data"] : Json();
    if (type == "SYSTEM") {
        if (topic == "ping") {
            Json pong{{"code", 200}, {"headers", headers}, {"message", "OK"}, {"data", data}};
            if (auto sent = co_await send_frame(socket, pong); !sent) {
                unified_log(LogLevel::Warn, "[dingtalk] Failed to send pong: " + sent.error());
            }
        } else if (topic == "disconnect") {
            unified_log(LogLevel::Info, "[dingtalk] Server disconnect notice: " + (data.is_string() ? data.get<std::string>() : "unknown"));
        } else {
            unified_log(LogLevel::Debug, "[dingtalk] Unknown SYSTEM topic: " + topic);
        }
        co_return;
    }
    // Acknowledged once handled: a robot message is held by then.
    co_await handle_data_frame(type, topic, headers, data);
    if ((type == "EVENT" || type == "CALLBACK") && !message_id.empty()) {
        Json ack{{"code", 200},
                 {"headers", {{"contentType", "application/json"}, {"messageId", message_id}}},
                 {"message", "OK"},
                 {"data", type == "EVENT" ? std::string(R"({"message":"success","status":"SUCCESS"})") : std::string("{}")}};
        if (auto sent = co_await send_frame(socket, ack); !sent) {
            unified_log(LogLevel::Warn, "[dingtalk] Failed to send ACK for " + type + " frame: " + sent.error());
        }
    }
}

awaitable<void> DingtalkAdapter::handle_data_frame(const std::string& type, const std::string& topic, const Json& headers,
                                                   const Json& data) {
    if (type == "EVENT") {
        co_await handle_event_frame(text_member(headers, "eventType"), data);
        co_return;
    }
    if (topic == kBotMessageTopic || topic == std::string(kBotMessageTopic) + "/") {
        if (!data.is_string()) co_return;
        auto payload = parse_json(data.get<std::string>());
        if (!payload) {
            if (topic == kBotMessageTopic) unified_log(LogLevel::Warn, "[dingtalk] Failed to parse bot message data");
            co_return;
        }
        co_await handle_bot_message(*payload);
    } else if (topic == kCardCallbackTopic) {
        if (!data.is_string()) co_return;
        auto payload = parse_json(data.get<std::string>());
        if (!payload) co_return;
        unified_log(LogLevel::Debug, "[dingtalk] Card callback: action=" + text_member(*payload, "action") +
                                         ", outTrackId=" + text_member(*payload, "outTrackId"));
    } else {
        unified_log(LogLevel::Debug, "[dingtalk] Unhandled topic: " + topic);
    }
}

awaitable<void> DingtalkAdapter::send_group_event(GroupEvent event) {
    if (!co_await queues_.group_events->send(std::move(event))) {
        unified_log(LogLevel::Error, "[dingtalk] Group event channel closed");
    }
}

awaitable<void> DingtalkAdapter::handle_event_frame(const std::string& event_type, const Json& data_text) {
    unified_log(LogLevel::Info, "[dingtalk] EVENT received: eventType=" + event_type);
    if (!data_text.is_string()) co_return;
    auto parsed = parse_json(data_text.get<std::string>());
    if (!parsed) co_return;
    const Json& data = *parsed;
    if (event_type == "chat_remove_member") {
        unified_log(LogLevel::Debug, "[dingtalk] chat_remove_member in group:" + event_chat_id(data).value_or("") +
                                         " (not treated as bot removal)");
    } else if (event_type == "im_cool_app_install") {
        std::string id = text_member(data, "openConversationId");
        if (id.empty()) {
            unified_log(LogLevel::Warn, "[dingtalk] im_cool_app_install missing openConversationId");
            co_return;
        }
        const std::string chat_id = "group:" + id;
        auto guard = co_await known_groups_lock_.lock();
        if (!known_groups_.insert(chat_id).second) {
            unified_log(LogLevel::Debug, "[dingtalk] Group " + chat_id + " already known, skipping im_cool_app_install");
            co_return;
        }
        unified_log(LogLevel::Info, "[dingtalk] Bot added to group via event: " + chat_id);
        auto adder = json_string_member(data, "operator");
        if (adder && adder->empty()) adder.reset();
        co_await send_group_event(GroupEvent::bot_added(chat_id, "新群聊", adder, dingtalk_platform()));
    } else if (event_type == "chat_disband") {
        auto id = event_chat_id(data);
        if (!id) {
            unified_log(LogLevel::Warn, "[dingtalk] chat_disband event missing chat ID");
            co_return;
        }
        const std::string chat_id = "group:" + *id;
        {
            auto guard = co_await known_groups_lock_.lock();
            known_groups_.erase(chat_id);
        }
        unified_log(LogLevel::Info, "[dingtalk] Group disbanded: " + chat_id);
        co_await send_group_event(GroupEvent::bot_removed(chat_id, dingtalk_platform()));
    } else {
        unified_log(LogLevel::Debug, "[dingtalk] Unhandled event type: " + event_type);
    }
}

awaitable<void> DingtalkAdapter::handle_bot_message(const Json& payload) {
    auto msg_id = json_string_member(payload, "msgId");
    if (!msg_id) {
        unified_log(LogLevel::Warn, "[dingtalk] Bot message missing msgId");
        co_return;
    }
    if (dedup_seen(*msg_id)) {
        unified_log(LogLevel::Debug, "[dingtalk] Duplicate message " + *msg_id + ", skipping");
        co_return;
    }
    if (auto message = co_await bot_message_of(payload, *msg_id)) {
        if (!co_await queues_.inbox->accept(std::move(*message)))
            unified_log(LogLevel::Error, "[dingtalk] Failed to send message to channel: channel closed");
    }
    (void)co_await dedup_check(*msg_id);
}

awaitable<std::optional<ImMessage>> DingtalkAdapter::bot_message_of(const Json& payload, const std::string& msg_id) {
    const std::string sender_id = text_member(payload, "senderStaffId");
    const auto sender_name = json_string_member(payload, "senderNick");
    const std::string conversation_type = json_string_member(payload, "conversationType").value_or("1");
    const std::string msgtype = json_string_member(payload, "msgtype").value_or("text");

    std::string text;
    if (msgtype == "text") {
        const Json* body = payload.contains("text") ? &payload["text"] : nullptr;
        text = std::string(trim_unicode(body ? text_member(*body, "content") : std::string()));
    } else if (msgtype == "richText") {
        const Json* content = payload.contains("content") ? &payload["content"] : nullptr;
        if (content && content->is_object() && content->contains("richText") && (*content)["richText"].is_array()) {
            for (const auto& part : (*content)["richText"]) {
                if (auto piece = json_string_member(part, "text")) text += *piece;
            }
        }
    } else {
        unified_log(LogLevel::Debug, "[dingtalk] Unsupported message type: " + msgtype);
        text = "[不支持的消息类型: " + msgtype + "]";
    }
    if (text.empty()) {
        unified_log(LogLevel::Debug, "[dingtalk] Empty message content, skipping");
        co_return std::nullopt;
    }

    const bool is_group = conversation_type == "2";
    if (!is_group && !text.starts_with("BIND_") && !text.starts_with("/start BIND_") && !co_await is_allowed(sender_id)) {
        unified_log(LogLevel::Debug, "[dingtalk] Rejected message from non-whitelisted user: " + sender_id);
        co_return std::nullopt;
    }
    std::string chat_id;
    bool mention = true;
    if (is_group) {
        chat_id = "group:" + text_member(payload, "conversationId");
        const Json* at_list = payload.contains("isInAtList") ? &payload["isInAtList"] : nullptr;
        mention = at_list && ((at_list->is_boolean() && at_list->get<bool>()) ||
                              (at_list->is_string() && at_list->get<std::string>() == "true"));
        auto guard = co_await known_groups_lock_.lock();
        if (known_groups_.insert(chat_id).second) {
            std::string group_name = json_string_member(payload, "conversationTitle").value_or("Unknown Group");
            unified_log(LogLevel::Info, "[dingtalk] New group detected: " + group_name + " (" + chat_id + ")");
            co_await send_group_event(GroupEvent::bot_added(chat_id, group_name, sender_name, dingtalk_platform()));
        }
    } else {
        chat_id = sender_id;
    }

    ImMessage message;
    message.chat_id = chat_id;
    message.message_id = msg_id;
    message.text = text;
    message.sender_id = sender_id;
    message.sender_name = sender_name;
    message.source_type = is_group ? ImSourceType::Group : ImSourceType::Private;
    message.is_mention = mention;
    message.platform = dingtalk_platform();
    message.timestamp = runtime::wall_now();
    unified_log(LogLevel::Info, "[dingtalk] Received message from " + sender_id + " (" + (is_group ? "true" : "false") +
                                    "): " + std::string(core::text::first_chars(text, kPreviewChars)));
    co_return message;
}

} // namespace pm::im::dingtalk
