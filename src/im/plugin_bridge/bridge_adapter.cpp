#include "im/plugin_bridge/bridge_adapter.hpp"

#include "core/logger.hpp"
#include "net/http_types.hpp"
#include "pm/base64.hpp"
#include "pm/json.hpp"
#include "pm/json_write.hpp"
#include "pm/json_read.hpp"
#include "pm/strings.hpp"
#include "runtime/sync.hpp"

#include <algorithm>
#include <cstring>

namespace pm::im::plugin_bridge {

using core::LogLevel;
using core::unified_log;
using namespace std::chrono_literals;

namespace {

constexpr auto kRequestTimeout = std::chrono::milliseconds(30000);
constexpr auto kIdentityTimeout = std::chrono::milliseconds(10000);
constexpr int kStatusPolls = 30;
constexpr auto kStatusPause = std::chrono::milliseconds(500);

std::string status_text_of(const net::LoopbackResponse& r) {
    return std::to_string(r.status) + " " + (r.reason.empty() ? std::string(net::reason_phrase(r.status)) : r.reason);
}

// A success reply's JSON; null when the body is no JSON.
Json body_json(const std::string& body) {
    auto parsed = parse_json(body);
    return parsed ? std::move(*parsed) : Json();
}

std::string_view trim_blank(std::string_view text) { return trim_ascii(text); }

// A send-media body: the other fields' JSON, the bytes as Base64 (which needs no JSON escaping)
// made piece by piece as the socket takes them, then the end. A file of tens of megabytes so never
// has its larger Base64 copy in memory, and the encoding runs while the bridge reads.
class MediaBody {
public:
    MediaBody(std::string head, std::string data, std::string tail)
        : head_(std::move(head)), data_(std::move(data)), tail_(std::move(tail)) {}

    std::uint64_t size() const { return head_.size() + base64_encoded_size(data_.size()) + tail_.size(); }

    std::size_t fill(char* room, std::size_t n) {
        std::size_t w = take(head_, head_at_, room, n);
        if (head_at_ < head_.size()) return w;
        // Whole groups of three bytes, the padded last group only at the end.
        const std::size_t bytes = std::min(data_.size() - data_at_, (n - w) / 4 * 3);
        base64_encode_to(room + w, std::string_view(data_).substr(data_at_, bytes));
        w += base64_encoded_size(bytes);
        data_at_ += bytes;
        if (data_at_ < data_.size()) return w;
        return w + take(tail_, tail_at_, room + w, n - w);
    }

private:
    static std::size_t take(const std::string& text, std::size_t& at, char* room, std::size_t n) {
        const std::size_t k = std::min(text.size() - at, n);
        std::memcpy(room, text.data() + at, k);
        at += k;
        return k;
    }

    std::string head_, data_, tail_;
    std::size_t head_at_ = 0, data_at_ = 0, tail_at_ = 0;
};

} // namespace

std::string bridge_list_text(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += debug_quoted(items[i]);
    }
    return out + "]";
}

HttpBridgeAdapter::HttpBridgeAdapter(std::string bot_id, std::uint16_t port, BridgeWatchdogTiming timing)
    : bot_id_(std::move(bot_id)), port_(port), timing_(timing) {}

std::string HttpBridgeAdapter::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

awaitable<Result<HttpBridgeAdapter::Reply>> HttpBridgeAdapter::exchange(std::string method, std::string_view path,
                                                                        std::string body,
                                                                        std::chrono::milliseconds timeout) const {
    net::Headers headers;
    if (method == "POST" && !body.empty()) headers.emplace_back("Content-Type", "application/json");
    PM_CO_TRY(auto r, co_await client_.request(port_, std::move(method), std::string(path), std::move(headers), std::move(body),
                                               timeout));
    co_return Reply{r.status, status_text_of(r), std::move(r.body)};
}

awaitable<Result<HttpBridgeAdapter::Reply>> HttpBridgeAdapter::post(std::string_view path, const Json& body,
                                                                    std::chrono::milliseconds timeout) const {
    co_return co_await exchange("POST", path, dump_compact(body), timeout);
}

awaitable<Result<HttpBridgeAdapter::Reply>> HttpBridgeAdapter::get(std::string_view path,
                                                                   std::chrono::milliseconds timeout) const {
    co_return co_await exchange("GET", path, {}, timeout);
}

// ---- Capabilities, identity, readiness ----

awaitable<void> HttpBridgeAdapter::sync_capabilities() {
    const std::string tag = "[bridge:" + bot_id_ + "] ";
    auto reply = co_await get("/capabilities", kRequestTimeout);
    Result<Json> caps = reply && reply->success() ? parse_json(reply->body) : Result<Json>(Unexpected(std::string()));
    if (!caps) {
        unified_log(LogLevel::Debug, tag + "Could not fetch capabilities, using defaults");
        co_return;
    }
    if (const Json* limit = json_member(*caps, "textChunkLimit"); limit && json_is_integer(*limit)) {
        if (limit->is_number_unsigned() || limit->get<std::int64_t>() >= 0) {
            text_chunk_limit_ = limit->get<std::uint64_t>();
            unified_log(LogLevel::Info, tag + "textChunkLimit = " + std::to_string(text_chunk_limit_));
        }
    }
    if (const Json* c = json_member(*caps, "capabilities")) {
        if (const Json* edit = json_member(*c, "edit"); edit && edit->is_boolean() && !edit->get<bool>()) {
            supports_edit_ = false;
            unified_log(LogLevel::Info, tag + "edit not supported — streaming will accumulate and send once");
        }
    }
    if (const Json* list = json_member(*caps, "commands"); list && list->is_array()) {
        commands_.clear();
        std::vector<std::string> names;
        for (const auto& entry : *list) {
            auto name = json_string_member(entry, "name");
            if (!name) continue;
            names.push_back(*name);
            commands_.push_back({*name, json_string_member(entry, "description").value_or("")});
        }
        unified_log(LogLevel::Info, tag + "commands: " + bridge_list_text(names));
    }
    if (const Json* groups = json_member(*caps, "toolGroups"); groups && groups->is_array()) {
        tool_groups_.clear();
        for (const auto& g : *groups)
            if (g.is_string()) tool_groups_.push_back(g.get<std::string>());
        unified_log(LogLevel::Info, tag + "tool groups: " + bridge_list_text(tool_groups_));
    }
}

awaitable<std::optional<std::string>> HttpBridgeAdapter::fetch_display_name() {
    const std::string tag = "[bridge:" + bot_id_ + "] ";
    auto reply = co_await get("/identity", kIdentityTimeout);
    if (!reply) {
        unified_log(LogLevel::Warn, tag + "/identity request failed: " + reply.error() + " — display name will be unset");
        co_return std::nullopt;
    }
    if (!reply->success()) {
        unified_log(LogLevel::Warn, tag + "/identity returned HTTP " + reply->status_text + " — display name will be unset");
        co_return std::nullopt;
    }
    auto parsed = parse_json(reply->body);
    if (!parsed) {
        unified_log(LogLevel::Warn, tag + "/identity JSON parse failed: " + parsed.error());
        co_return std::nullopt;
    }
    auto name = json_string_member(*parsed, "displayName");
    if (!name) {
        unified_log(LogLevel::Debug, tag + "/identity returned null displayName (no resolver / resolution failed)");
        co_return std::nullopt;
    }
    co_return name;
}

awaitable<Result<std::string>> HttpBridgeAdapter::verify_connection() {
    std::optional<std::string> last_failure;
    for (int poll = 1; poll <= kStatusPolls; ++poll) {
        auto reply = co_await get("/status", kRequestTimeout);
        if (!reply) {
            last_failure = "Bridge status check failed: " + reply.error();
        } else {
            if (!reply->success()) co_return Unexpected("Bridge returned status " + reply->status_text);
            auto parsed = parse_json(reply->body);
            if (!parsed) co_return Unexpected("Bridge status parse error: " + parsed.error());
            if (auto err = json_string_member(*parsed, "error")) co_return Unexpected("Bridge plugin error: " + *err);
            if (const Json* ready = json_member(*parsed, "ready"); ready && ready->is_boolean() && ready->get<bool>()) {
                auto name = co_await fetch_display_name();
                co_return name.value_or(std::string());
            }
        }
        if (poll < kStatusPolls) co_await runtime::sleep_for(kStatusPause);
    }
    if (last_failure) co_return Unexpected(*last_failure);
    co_return Unexpected(std::string(
        "Bridge plugin not ready after 15s (registration or credential validation may have failed)"));
}

// ---- Watchdog ----

awaitable<void> HttpBridgeAdapter::listen_loop(ShutdownReceiver shutdown) {
    co_await run_bridge_health_watchdog(client_, port_, bot_id_, std::move(shutdown), timing_);
}

// ---- Messages ----

awaitable<Result<void>> HttpBridgeAdapter::send_message(std::string chat_id, std::string text) {
    const std::string tag = "[bridge:" + bot_id_ + "] ";
    unified_log(LogLevel::Info, tag + "send_message: chatId=" + chat_id + ", textLen=" + std::to_string(text.size()));
    auto reply = co_await post("/send-text", Json{{"chatId", chat_id}, {"text", text}}, kRequestTimeout);
    if (!reply) {
        unified_log(LogLevel::Warn, tag + "send_message request failed: " + reply.error());
        co_return Unexpected("Bridge send-text failed: " + reply.error());
    }
    if (!reply->success()) {
        unified_log(LogLevel::Warn, tag + "send_message returned " + reply->status_text + ": " + reply->body);
        co_return Unexpected("Bridge send-text returned " + reply->status_text + ": " + reply->body);
    }
    co_return Result<void>{};
}

awaitable<Result<std::optional<std::string>>> HttpBridgeAdapter::send_message_returning_id(std::string chat_id,
                                                                                          std::string text) {
    // The adapter dispatch logs the call and its id; only failures are logged here.
    const std::string tag = "[bridge:" + bot_id_ + "] ";
    auto reply = co_await post("/send-text", Json{{"chatId", chat_id}, {"text", text}}, kRequestTimeout);
    if (!reply) {
        unified_log(LogLevel::Warn, tag + "send_message_returning_id request failed: " + reply.error());
        co_return Unexpected("Bridge send-text failed: " + reply.error());
    }
    if (!reply->success()) {
        unified_log(LogLevel::Warn, tag + "send_message_returning_id returned " + reply->status_text + ": " + reply->body);
        co_return Unexpected("Bridge send-text returned " + reply->status_text + ": " + reply->body);
    }
    co_return json_string_member(body_json(reply->body), "messageId");
}

awaitable<Result<void>> HttpBridgeAdapter::edit_message(std::string chat_id, std::string message_id, std::string text) {
    const std::string tag = "[bridge:" + bot_id_ + "] ";
    unified_log(LogLevel::Info, tag + "edit_message: chatId=" + chat_id + ", messageId=" + message_id +
                                    ", textLen=" + std::to_string(text.size()));
    auto reply = co_await post("/edit-message", Json{{"chatId", chat_id}, {"messageId", message_id}, {"text", text}},
                               kRequestTimeout);
    if (!reply) {
        unified_log(LogLevel::Warn, tag + "edit_message request failed: " + reply.error());
        co_return Unexpected("Bridge edit-message failed: " + reply.error());
    }
    if (!reply->success()) {
        unified_log(LogLevel::Warn, tag + "edit_message returned " + reply->status_text + ": " + reply->body);
        co_return Unexpected("status:" + std::to_string(reply->status) + ":Bridge edit-message returned " +
                             reply->status_text + ": " + reply->body);
    }
    co_return Result<void>{};
}

awaitable<Result<void>> HttpBridgeAdapter::delete_message(std::string chat_id, std::string message_id) {
    const std::string tag = "[bridge:" + bot_id_ + "] ";
    unified_log(LogLevel::Info, tag + "delete_message: chatId=" + chat_id + ", messageId=" + message_id);
    auto reply = co_await post("/delete-message", Json{{"chatId", chat_id}, {"messageId", message_id}}, kRequestTimeout);
    if (!reply) {
        unified_log(LogLevel::Warn, tag + "delete_message request failed: " + reply.error());
        co_return Unexpected("Bridge delete-message failed: " + reply.error());
    }
    if (!reply->success()) {
        unified_log(LogLevel::Warn, tag + "delete_message returned " + reply->status_text + ": " + reply->body);
        co_return Unexpected("Bridge delete-message returned " + reply->status_text + ": " + reply->body);
    }
    co_return Result<void>{};
}

awaitable<Result<std::optional<std::string>>> HttpBridgeAdapter::send_media(std::string chat_id, std::string type,
                                                                           std::string data, std::string file_name,
                                                                           std::optional<std::string> mime_type,
                                                                           std::optional<std::string> caption) {
    Json fields{{"chatId", std::move(chat_id)}, {"type", std::move(type)}, {"filename", std::move(file_name)},
                {"caption", caption ? Json(*caption) : Json()}};
    if (mime_type) fields["mimeType"] = *mime_type;
    std::string head = dump_compact(fields);
    head.pop_back();  // the closing brace
    head += ",\"data\":\"";
    auto body = std::make_shared<MediaBody>(std::move(head), std::move(data), "\"}");
    net::Headers headers{{"Content-Type", "application/json"}};
    auto sent = co_await client_.request_streamed(port_, "POST", "/send-media", std::move(headers),
                                                  net::LoopbackBodyWriter{body->size(), [body](char* room, std::size_t n) {
                                                      return body->fill(room, n);
                                                  }},
                                                  kRequestTimeout);
    if (!sent) co_return Unexpected("Bridge send-media failed: " + sent.error());
    const Reply reply{sent->status, status_text_of(*sent), std::move(sent->body)};
    if (!reply.success()) co_return Unexpected("Bridge send-media returned " + reply.status_text + ": " + reply.body);
    co_return std::optional<std::string>{};
}

awaitable<Result<Json>> HttpBridgeAdapter::post_reply_operation(std::string path, std::string operation, Json body) {
    auto reply = co_await post(path, body, kRequestTimeout);
    if (!reply) co_return Unexpected("Bridge " + operation + " failed: " + reply.error());
    if (!reply->success()) co_return Unexpected("Bridge " + operation + " returned " + reply->status_text + ": " + reply->body);
    co_return body_json(reply->body);
}

// ---- Commands ----

std::optional<std::pair<std::string, std::string>> HttpBridgeAdapter::match_command(std::string_view text) const {
    const auto trimmed = trim_blank(text);
    for (const auto& command : commands_) {
        const std::string word = "/" + command.name;
        if (trimmed == word) return std::pair{command.name, std::string()};
        if (trimmed.size() > word.size() && trimmed.starts_with(word) && trimmed[word.size()] == ' ')
            return std::pair{command.name, std::string(trim_blank(trimmed.substr(word.size())))};
    }
    return std::nullopt;
}

void HttpBridgeAdapter::set_enabled_tool_groups(std::vector<std::string> groups) {
    unified_log(LogLevel::Info, "[bridge:" + bot_id_ + "] user-configured tool groups: " + bridge_list_text(groups));
    enabled_tool_groups_ = std::move(groups);
}

Result<std::string> read_execute_command_reply(int status, std::string_view status_text, std::string_view body) {
    if (status < 200 || status > 299)
        return Unexpected("Bridge execute-command returned " + std::string(status_text) + ": " + std::string(body));
    const Json parsed = body_json(std::string(body));
    if (const Json* ok = json_member(parsed, "ok"); ok && ok->is_boolean() && ok->get<bool>())
        return json_string_member(parsed, "result").value_or("OK");
    return Unexpected("Command error: " + json_string_member(parsed, "error").value_or("unknown"));
}

awaitable<Result<std::string>> HttpBridgeAdapter::execute_command(std::string name, std::string args,
                                                                  std::string sender_id, std::string chat_id) {
    auto reply = co_await post("/execute-command",
                               Json{{"command", name}, {"args", args}, {"userId", sender_id}, {"chatId", chat_id}},
                               kRequestTimeout);
    if (!reply) co_return Unexpected("Bridge execute-command failed: " + reply.error());
    co_return read_execute_command_reply(reply->status, reply->status_text, reply->body);
}

} // namespace pm::im::plugin_bridge
