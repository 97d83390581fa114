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

#include <limits>
#include <vector>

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

struct DingtalkAdapter::DataFrame {
    std::string type;
    std::string topic;
    std::string message_id;
    Json headers;
    Json data;
    std::shared_ptr<Outbox> outbox;  // of the connection it came on
};

struct DingtalkAdapter::OutgoingFrame {
    enum class Kind { text, ping };
    Kind kind = Kind::text;
    std::string text;
    std::string failure;  // the log line's start when a text cannot be sent
};

namespace {

// The outbox and the frame queue never make their senders wait: the reading goes on whatever
// the handling and the writing do.
constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

void queue_text(DingtalkAdapter::Outbox& outbox, const Json& frame, const std::string& failure) {
    // Json objects keep their keys sorted, which is the order the peer expects.
    DingtalkAdapter::OutgoingFrame out{DingtalkAdapter::OutgoingFrame::Kind::text, dump_compact(frame), failure};
    if (outbox.try_send(std::move(out)) != runtime::TrySend::Sent)
        unified_log(LogLevel::Warn, failure + "WebSocket is closed");
}

// The connection's one writer: its frames leave in the order they were queued, one at a time.
// Ends when a ping cannot be sent (the connection is then dead), with that error in `ended`.
awaitable<void> write_frames(net::WebSocketClient& socket, DingtalkAdapter::Outbox& outbox, Result<void>& ended) {
    for (;;) {
        auto next = co_await outbox.recv();
        if (!next) co_return;
        if (next->kind == DingtalkAdapter::OutgoingFrame::Kind::ping) {
            if (auto pinged = co_await socket.ping(); !pinged) {
                ended = error("WS ping send failed: " + pinged.error());
                co_return;
            }
        } else if (auto sent = co_await socket.send_text(std::move(next->text)); !sent) {
            unified_log(LogLevel::Warn, next->failure + sent.error());
        }
    }
}

struct ConnectionEnd {
    Result<void> outcome = ok();  // the error that ended the connection
    bool shut_down = false;       // ended by the shutdown
};

// The connection's reading: any message keeps it alive, a SYSTEM frame is answered at once and
// the others are handed on, so nothing here waits on the handling or the writing.
awaitable<void> read_frames(DingtalkAdapter& adapter, net::WebSocketClient& socket,
                            const std::shared_ptr<DingtalkAdapter::Outbox>& outbox, DingtalkAdapter::FrameQueue& frames,
                            runtime::CancellationToken shutdown, ConnectionEnd& end) {
    auto last_rx = runtime::now();
    auto next_ping = last_rx + kPingInterval;
    for (;;) {
        const auto now = runtime::now();
        const auto deadline = last_rx + kDeadAfter;
        if (now >= deadline) {
            end.outcome = error("WS read timeout (no data for 120s, dead connection)");
            co_return;
        }
        if (now >= next_ping) {
            (void)outbox->try_send(DingtalkAdapter::OutgoingFrame{DingtalkAdapter::OutgoingFrame::Kind::ping, {}, {}});
            next_ping += kPingInterval;
            continue;
        }
        auto wait = real_millis(std::min(deadline, next_ping) - now);
        auto read = co_await runtime::with_cancellation(socket.read(wait), shutdown);
        if (!read) {
            end.shut_down = true;
            co_return;
        }
        auto& message = *read;
        if (!message) {
            if (message.error().starts_with("WebSocket read timed out")) continue;
            if (message.error() != "WebSocket is closed") end.outcome = error("WS read error: " + message.error());
            co_return;  // closed: the stream ended
        }
        last_rx = runtime::now();
        switch (message->kind) {
        case net::WsMessage::Kind::text:
            adapter.handle_ws_text_frame(message->data, outbox, frames);
            break;
        case net::WsMessage::Kind::close:
            unified_log(LogLevel::Info, "[dingtalk] WS received Close frame");
            co_return;
        case net::WsMessage::Kind::ping:  // answered by the client itself
        case net::WsMessage::Kind::pong:
        case net::WsMessage::Kind::binary:
            break;
        }
    }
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
    FrameQueue frames(kUnbounded);
    std::vector<awaitable<void>> both;
    both.push_back(keep_connected(shutdown, frames));
    both.push_back(handle_frames(frames));
    // At the shutdown the handling stops with the connections; the platform sends again what was
    // not acknowledged.
    co_await runtime::first_to_end(std::move(both));
}

awaitable<void> DingtalkAdapter::handle_frames(FrameQueue& frames) {
    for (;;) {
        auto frame = co_await frames.recv();
        if (!frame) co_return;
        co_await handle_data_frame(std::move(*frame));
    }
}

awaitable<void> DingtalkAdapter::keep_connected(runtime::CancellationToken shutdown, FrameQueue& frames) {
    auto backoff = std::chrono::seconds(1);
    for (;;) {
        if (shutdown.is_cancelled()) {
            unified_log(LogLevel::Info, "[dingtalk] Shutdown signal received, exiting WS loop");
            co_return;
        }
        const auto started = runtime::now();
        auto outcome = co_await ws_connect_and_listen(shutdown, frames);
        if (outcome) {
            unified_log(LogLevel::Info, "[dingtalk] WS connection closed gracefully");
            backoff = std::chrono::seconds(1);
        } else {
            unified_log(LogLevel::Warn, "[dingtalk] WS connection error: " + outcome.error());
            if (runtime::now() - started > kLongAttempt) backoff = std::chrono::seconds(1);
        }
        if (shutdown.is_cancelled()) co_return;
        unified_log(LogLevel::Info, "[dingtalk] Reconnecting in " + std::to_string(backoff.count()) + "s...");
        if (!co_await runtime::with_cancellation(runtime::sleep_for(backoff), shutdown)) co_return;
        backoff = std::min(backoff * 2, std::chrono::seconds(kMaxBackoff));
    }
}

awaitable<Result<void>> DingtalkAdapter::ws_connect_and_listen(runtime::CancellationToken shutdown, FrameQueue& frames) {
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

    auto outbox = std::make_shared<Outbox>(kUnbounded);
    ConnectionEnd end;
    std::vector<awaitable<void>> both;
    both.push_back(read_frames(*this, socket, outbox, frames, shutdown, end));
    both.push_back(write_frames(socket, *outbox, end.outcome));
    co_await runtime::first_to_end(std::move(both));
    // Acknowledgements of frames still being handled have nowhere to go now.
    outbox->close();
    if (end.shut_down) {
        unified_log(LogLevel::Info, "[dingtalk] Shutdown during WS listen");
        (void)co_await socket.close_without_code();
    }
    co_return end.outcome;
}

void DingtalkAdapter::handle_ws_text_frame(const std::string& text, const std::shared_ptr<Outbox>& outbox, FrameQueue& frames) {
    auto parsed = parse_json(text);
    if (!parsed) {
        unified_log(LogLevel::Warn, "[dingtalk] Failed to parse WS frame: " + parsed.error());
        return;
    }
    const Json& frame = *parsed;
    DataFrame data_frame;
    data_frame.type = text_member(frame, "type");
    const std::string spec_version = text_member(frame, "specVersion");
    data_frame.headers = frame.is_object() && frame.contains("headers") ? frame["headers"] : Json();
    data_frame.message_id = text_member(data_frame.headers, "messageId");
    data_frame.topic = text_member(data_frame.headers, "topic");
    const std::string& type = data_frame.type;
    const std::string& topic = data_frame.topic;
    unified_log(LogLevel::Debug, "[dingtalk] WS frame: type=" + type + ", topic=" + topic + ", specVersion=" + spec_version);

    data_frame.data = frame.is_object() && frame.contains("data") ? frame["data"] : Json();
    const Json& data = data_frame.data;
    if (type == "SYSTEM") {
        if (topic == "ping") {
            queue_text(*outbox, Json{{"code", 200}, {"headers", data_frame.headers}, {"message", "OK"}, {"data", data}},
                       "[dingtalk] Failed to send pong: ");
        } else if (topic == "disconnect") {
            unified_log(LogLevel::Info, "[dingtalk] Server disconnect notice: " + (data.is_string() ? data.get<std::string>() : "unknown"));
        } else {
            unified_log(LogLevel::Debug, "[dingtalk] Unknown SYSTEM topic: " + topic);
        }
        return;
    }
    data_frame.outbox = outbox;
    (void)frames.try_send(std::move(data_frame));
}

awaitable<void> DingtalkAdapter::handle_data_frame(DataFrame frame) {
    const std::string& type = frame.type;
    const std::string& topic = frame.topic;
    const Json& data = frame.data;
    if (type == "EVENT") {
        co_await handle_event_frame(text_member(frame.headers, "eventType"), data);
    } else if (topic == kBotMessageTopic || topic == std::string(kBotMessageTopic) + "/") {
        if (data.is_string()) {
            if (auto payload = parse_json(data.get<std::string>())) co_await handle_bot_message(*payload);
            else if (topic == kBotMessageTopic) unified_log(LogLevel::Warn, "[dingtalk] Failed to parse bot message data");
        }
    } else if (topic == kCardCallbackTopic) {
        if (data.is_string()) {
            if (auto payload = parse_json(data.get<std::string>()))
                unified_log(LogLevel::Debug, "[dingtalk] Card callback: action=" + text_member(*payload, "action") +
                                                 ", outTrackId=" + text_member(*payload, "outTrackId"));
        }
    } else {
        unified_log(LogLevel::Debug, "[dingtalk] Unhandled topic: " + topic);
    }
    // Acknowledged once handled: a robot message is held by then, and its id on disk.
    if ((type == "EVENT" || type == "CALLBACK") && !frame.message_id.empty()) {
        Json ack{{"code", 200},
                 {"headers", {{"contentType", "application/json"}, {"messageId", frame.message_id}}},
                 {"message", "OK"},
                 {"data", type == "EVENT" ? std::string(R"({"message":"success","status":"SUCCESS"})") : std::string("{}")}};
        queue_text(*frame.outbox, ack, "[dingtalk] Failed to send ACK for " + type + " frame: ");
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
