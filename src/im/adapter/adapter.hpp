// im/adapter/adapter.hpp: the one adapter value every running chat channel talks through. Four
// variants, each a narrow client of its platform (the calls and flags the dispatch here needs);
// the platform folders implement the clients, tests pass recording ones.
#pragma once
#include "im/model/util.hpp"
#include "net/http_client.hpp"
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pm::im {

using runtime::awaitable;

// The channel's stop signal: cancelled once, when the channel stops.
using ShutdownReceiver = runtime::CancellationToken;

template <class T>
using TgResult = Result<T, TelegramError>;

inline constexpr std::string_view kQuestionCardUnsupported = "AskUserQuestion native card is not supported by this adapter";
inline constexpr std::string_view kReplyDispatchUnsupported = "request-scoped reply dispatch is not supported";
inline constexpr std::string_view kReplyStreamUnsupported = "request-scoped reply streaming is not supported";

// ---- Narrow platform clients ----

class TelegramAdapter {
public:
    virtual ~TelegramAdapter() = default;
    // The channel's telegramUseDraft setting.
    virtual bool use_draft() const = 0;
    // Set once the Bot API answered that drafts cannot be used; never cleared.
    virtual bool draft_disabled() const = 0;

    // "getMe": the result object; stores the bot's identity.
    virtual awaitable<TgResult<Json>> get_me() = 0;
    // set_my_commands with the channel's menu.
    virtual awaitable<TgResult<void>> register_commands() = 0;
    virtual awaitable<void> listen_loop(ShutdownReceiver shutdown) = 0;
    // Splits and sends; the id of the last piece when the reply carries one.
    virtual awaitable<TgResult<std::optional<std::int64_t>>> send_message(std::string chat_id, std::string text) = 0;
    virtual awaitable<TgResult<void>> send_draft_update(std::string chat_id, std::int64_t draft_id, std::string text) = 0;
    virtual awaitable<Result<void>> edit_message(std::string chat_id, std::string message_id, std::string text) = 0;
    virtual awaitable<TgResult<Json>> api_call(std::string method, Json body) = 0;
    virtual awaitable<TgResult<Json>> api_call_multipart(std::string method, std::vector<net::MultipartPart> form) = 0;
    virtual awaitable<TgResult<void>> set_reaction(std::string chat_id, std::int64_t message_id, std::string emoji) = 0;
    virtual awaitable<Result<void>> send_typing(std::string chat_id) = 0;
    // The prompt's message id in decimal.
    virtual awaitable<TgResult<std::string>> send_approval_card(std::string chat_id, std::string request_id,
                                                                std::string tool_name, std::string tool_input) = 0;
    virtual awaitable<Result<void>> update_approval_status(std::string chat_id, std::string message_id,
                                                           std::string title) = 0;
};

class FeishuAdapter {
public:
    virtual ~FeishuAdapter() = default;
    // The text holds a code fence or a Markdown table: it goes out as an interactive card.
    virtual bool should_use_card(std::string_view text) const = 0;
    // "/bot/v3/info": the app name, storing the name and open id.
    virtual awaitable<Result<std::string>> get_bot_info() = 0;
    virtual awaitable<void> ws_listen_loop(ShutdownReceiver shutdown) = 0;
    // `url_path` follows the open API base ("/im/v1/messages?..."); the reply's JSON.
    virtual awaitable<Result<Json>> api_call(std::string method, std::string url_path, std::optional<Json> body) = 0;
    virtual awaitable<Result<std::optional<std::string>>> send_text_message(std::string chat_id, std::string text) = 0;
    virtual awaitable<Result<std::optional<std::string>>> send_post_message(std::string chat_id, std::string text) = 0;
    virtual awaitable<Result<void>> send_card_message(std::string chat_id, std::string text) = 0;
    virtual awaitable<Result<void>> edit_text_message(std::string message_id, std::string text) = 0;
    virtual awaitable<Result<void>> delete_text_message(std::string message_id) = 0;
    virtual awaitable<Result<std::optional<std::string>>> send_question_card(std::string chat_id,
                                                                             AskUserQuestionPayload request) = 0;
    virtual awaitable<Result<void>> update_question_status(std::string chat_id, std::string message_id,
                                                           std::string status) = 0;
    virtual awaitable<Result<std::optional<std::string>>> send_photo(std::string chat_id, std::string data,
                                                                     std::string file_name,
                                                                     std::optional<std::string> caption) = 0;
    virtual awaitable<Result<std::optional<std::string>>> send_file(std::string chat_id, std::string data,
                                                                    std::string file_name, std::string mime_type,
                                                                    std::optional<std::string> caption) = 0;
    // The message ids seen, written whole into dedup.json (at the channel's stop); nothing
    // without a file.
    virtual awaitable<void> flush_dedup_cache();
};

class DingtalkAdapter {
public:
    virtual ~DingtalkAdapter() = default;
    virtual bool use_ai_card() const = 0;
    virtual std::optional<std::string> card_template_id() const = 0;
    // "dingtalk_" + the client id's first 8 characters, once a token was fetched.
    virtual awaitable<Result<std::string>> get_bot_info() = 0;
    virtual awaitable<void> ws_listen_loop(ShutdownReceiver shutdown) = 0;
    virtual awaitable<Result<std::optional<std::string>>> send_text_message(std::string chat_id, std::string text) = 0;
    // Creates the card and records it as the chat's active card.
    virtual awaitable<Result<void>> create_ai_card(std::string chat_id, std::string out_track_id, std::string content) = 0;
    // The streaming update of the chat's card.
    virtual awaitable<Result<void>> edit_message(std::string chat_id, std::string message_id, std::string text) = 0;
    // Finalises and forgets the chat's active card.
    virtual awaitable<void> post_stream_cleanup(std::string chat_id) = 0;
    // As Feishu's.
    virtual awaitable<void> flush_dedup_cache();
};

class BridgeAdapter {
public:
    virtual ~BridgeAdapter() = default;
    virtual const std::string& bot_id() const = 0;
    virtual bool can_edit() const = 0;                  // capability "edit"
    virtual std::size_t text_chunk_limit() const = 0;   // capability "textChunkLimit"

    // Readiness poll and identity: the trimmed display name, possibly empty.
    virtual awaitable<Result<std::string>> verify_connection() = 0;
    // The process watchdog: run_bridge_health_watchdog (bridge_watchdog.hpp) on the bridge's port.
    virtual awaitable<void> listen_loop(ShutdownReceiver shutdown) = 0;
    virtual awaitable<Result<void>> send_message(std::string chat_id, std::string text) = 0;
    // "/send-text", its optional string "messageId".
    virtual awaitable<Result<std::optional<std::string>>> send_message_returning_id(std::string chat_id,
                                                                                    std::string text) = 0;
    // Errors of a refused status begin "status:<code>:".
    virtual awaitable<Result<void>> edit_message(std::string chat_id, std::string message_id, std::string text) = 0;
    virtual awaitable<Result<void>> delete_message(std::string chat_id, std::string message_id) = 0;
    // "/send-media" with "type" "image" or "file" (then "mimeType").
    virtual awaitable<Result<std::optional<std::string>>> send_media(std::string chat_id, std::string type,
                                                                     std::string data, std::string file_name,
                                                                     std::optional<std::string> mime_type,
                                                                     std::optional<std::string> caption) = 0;
    // One of the reply routes ("/start-dispatch", "/start-stream", ...): the 2xx reply's JSON
    // (null when it is no JSON).
    virtual awaitable<Result<Json>> post_reply_operation(std::string path, std::string operation, Json body) = 0;
};

// ---- The adapter value ----

class AnyAdapter {
public:
    using Telegram = std::shared_ptr<TelegramAdapter>;
    using Feishu = std::shared_ptr<FeishuAdapter>;
    using Dingtalk = std::shared_ptr<DingtalkAdapter>;
    using Bridge = std::shared_ptr<BridgeAdapter>;

    explicit AnyAdapter(Telegram a) : v_(std::move(a)) {}
    explicit AnyAdapter(Feishu a) : v_(std::move(a)) {}
    explicit AnyAdapter(Dingtalk a) : v_(std::move(a)) {}
    explicit AnyAdapter(Bridge a) : v_(std::move(a)) {}

    TelegramAdapter* telegram() const;
    FeishuAdapter* feishu() const;
    DingtalkAdapter* dingtalk() const;
    BridgeAdapter* bridge() const;

    // ImAdapter
    awaitable<Result<std::string>> verify_connection() const;
    awaitable<Result<void>> register_commands() const;
    awaitable<void> listen_loop(ShutdownReceiver shutdown) const;
    awaitable<Result<void>> send_message(std::string chat_id, std::string text) const;
    // The marks on one message keep the order of these calls, also when the returned work is
    // awaited later or in a task of its own.
    awaitable<void> ack_processing(std::string chat_id, std::string message_id) const;
    awaitable<void> ack_clear(std::string chat_id, std::string message_id) const;
    awaitable<void> send_typing(std::string chat_id) const;

    // ImStreamAdapter
    awaitable<Result<std::optional<std::string>>> send_message_returning_id(std::string chat_id, std::string text) const;
    awaitable<Result<void>> edit_message(std::string chat_id, std::string message_id, std::string text) const;
    awaitable<Result<void>> delete_message(std::string chat_id, std::string message_id) const;
    awaitable<Result<std::optional<std::string>>> send_approval_card(std::string chat_id, std::string request_id,
                                                                     std::string tool_name, std::string tool_input) const;
    awaitable<Result<void>> update_approval_status(std::string chat_id, std::string message_id, std::string status) const;
    awaitable<Result<std::optional<std::string>>> send_question_card(std::string chat_id,
                                                                     AskUserQuestionPayload request) const;
    awaitable<Result<void>> update_question_status(std::string chat_id, std::string message_id, std::string status) const;
    awaitable<Result<std::optional<std::string>>> send_photo(std::string chat_id, std::string data, std::string file_name,
                                                             std::optional<std::string> caption) const;
    awaitable<Result<std::optional<std::string>>> send_file(std::string chat_id, std::string data, std::string file_name,
                                                            std::string mime_type, std::optional<std::string> caption) const;
    awaitable<Result<void>> finalize_message(std::string chat_id, std::string message_id, std::string text) const;
    awaitable<Result<void>> start_reply_dispatch(std::string request_id) const;
    awaitable<Result<std::string>> start_reply_stream(std::string request_id, std::string chat_id,
                                                      std::string initial_content) const;
    awaitable<Result<void>> update_reply_stream(std::string stream_id, std::string content, std::uint32_t sequence,
                                                bool thinking) const;
    awaitable<Result<void>> finish_reply_stream_block(std::string stream_id) const;
    awaitable<Result<void>> complete_reply_dispatch(std::string request_id, Json final_payloads) const;
    awaitable<Result<void>> abort_reply_dispatch(std::string request_id, std::string reason, Json terminal_payload) const;
    awaitable<Result<std::string>> start_stream(std::string chat_id, std::string initial_text) const;
    awaitable<Result<void>> stream_chunk(std::string chat_id, std::string stream_id, std::string chunk,
                                         std::uint32_t sequence) const;
    awaitable<Result<void>> finalize_stream(std::string chat_id, std::string stream_id, std::string text) const;
    awaitable<Result<void>> abort_stream(std::string chat_id, std::string stream_id) const;
    std::uint64_t preferred_throttle_ms() const;

    awaitable<void> post_stream_cleanup(std::string chat_id) const;
    // Feishu's and DingTalk's message ids seen, on disk whole; nothing for the others.
    awaitable<void> flush_dedup_cache() const;

    // One message's byte limit: 4096, 15000, 20000, or the bridge's chunk limit.
    std::size_t message_limit() const;
    // False only for a bridge without the edit capability.
    bool can_edit() const;

private:
    std::variant<Telegram, Feishu, Dingtalk, Bridge> v_;
};

// A signed 64-bit decimal ("+"/"-" then digits), or the parser's error text.
Result<std::int64_t> parse_message_id(std::string_view text);

} // namespace pm::im
