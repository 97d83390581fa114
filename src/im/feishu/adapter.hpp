// im/feishu/adapter.hpp: one Feishu bot channel (an open-platform app): the tenant token and the
// authorised REST call, the long connection that receives events, event handling with its
// message dedup cache, and the outbound posts, cards, images and files.
#pragma once
#include "im/adapter/adapter.hpp"
#include "im/adapter/inbox.hpp"
#include "im/feishu/frame.hpp"
#include "im/model/inbound_events.hpp"
#include "im/model/messages.hpp"
#include "im/model/running.hpp"
#include "im/model/types.hpp"
#include "im/model/util.hpp"
#include "net/http_client.hpp"
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pm::im::feishu {

using runtime::awaitable;

// The open-platform host of a channel that is given none (the program's PELLOMARIX_FEISHU_URL
// names another).
inline constexpr std::string_view kDefaultHost = "https://open.feishu.cn";

inline constexpr std::size_t kMaxMessageBytes = 15000;
inline constexpr std::size_t kMaxResourceBytes = 20971520;
inline constexpr std::uint64_t kDedupLifetimeSeconds = 259200;

using im::ApprovalCallback;
using im::GroupEvent;

using im::QuestionCallback;

struct TokenCache {
    std::string token;
    runtime::Clock::time_point expires_at;  // used while now is strictly before it
};

struct FeishuAdapterOptions {
    // The program's outbound client (required); each request carries the adapter's own time-out
    // and proxy.
    std::shared_ptr<net::HttpClient> client;
    // Ends of the bot instance's queues; the adapter never closes them. Messages go in through the
    // channel's inbox, which holds them before their frame is acknowledged.
    std::shared_ptr<ChannelInbox> inbox;
    std::shared_ptr<runtime::Channel<ApprovalCallback>> approval_tx;
    std::shared_ptr<runtime::Channel<QuestionCallback>> question_tx;
    std::shared_ptr<runtime::Channel<GroupEvent>> group_event_tx;
    // The channel's allowed users: the cell the bot instance keeps and changes.
    SharedCellPtr<std::vector<std::string>> allowed_users;
    std::optional<std::filesystem::path> dedup_path;  // the channel's dedup.json
    // The data folder whose config.json names the general proxy; none when no home is known.
    std::optional<std::filesystem::path> data_dir;
    // kDefaultHost when empty; without a trailing slash.
    std::string host;
    // Program time of token expiry and of the user-name cache; runtime::now() by default.
    std::function<runtime::Clock::time_point()> now;
};

class FeishuAdapter : public im::FeishuAdapter, public std::enable_shared_from_this<FeishuAdapter> {
public:
    // Never fails: credentials are first used by the token request; a missing or broken dedup
    // file gives an empty cache.
    static std::shared_ptr<FeishuAdapter> create(const ImConfig& config, FeishuAdapterOptions options);

    FeishuAdapter(const FeishuAdapter&) = delete;
    FeishuAdapter& operator=(const FeishuAdapter&) = delete;

    const std::string& api_base() const { return api_base_; }
    const std::string& host() const { return host_; }

    // ---- Token and REST ----
    // The cached tenant token while valid; concurrent callers that find it stale make one request.
    awaitable<Result<std::string>> get_token();
    // Empties the token cache, so the next get_token refreshes.
    awaitable<void> invalidate_token();
    // An authorised JSON request to api_base() + `path` (path and query). Method "GET", "PUT",
    // "PATCH" or "DELETE", anything else POST. The whole reply object when its code is 0; one
    // retry after an HTTP 401 or a rejected-token code.
    awaitable<Result<Json>> api_call(std::string method, std::string path, std::optional<Json> body) override;
    // "/bot/v3/info": stores and gives the app name ("Feishu Bot" when it has none) and the open id.
    awaitable<Result<std::string>> get_bot_info() override;
    awaitable<std::optional<std::string>> bot_name();
    awaitable<std::optional<std::string>> bot_open_id();

    // ---- Inbound content ----
    // GET /im/v1/messages/{message}/resources/{key}?type={type}: the bytes and MIME type, at most
    // 20 MiB (reading stops past it).
    struct Resource {
        std::string data;
        std::string mime_type;
    };
    awaitable<Result<Resource>> download_resource(std::string message_id, std::string key, std::string type);
    // The display name of a user, cached for 24 hours (up to 1000 users); none when not found.
    awaitable<std::optional<std::string>> get_user_name(std::string open_id);
    // The group's name ("Unknown Group" when the reply has none) or the call's error.
    awaitable<Result<std::string>> get_chat_info(std::string chat_id);

    // ---- Outbound ----
    // Split at 15000 bytes with continuation marks; card or post per piece; the last piece's id.
    bool should_use_card(std::string_view text) const override;
    awaitable<Result<std::optional<std::string>>> send_text_message(std::string chat_id, std::string text) override;
    awaitable<Result<std::optional<std::string>>> send_post_message(std::string chat_id, std::string text) override;
    awaitable<Result<void>> send_card_message(std::string chat_id, std::string text) override;
    // The card's message id, when the reply names one.
    awaitable<Result<std::optional<std::string>>> send_card(std::string chat_id, std::string text);
    // Edits always write a post.
    awaitable<Result<void>> edit_text_message(std::string message_id, std::string text) override;
    awaitable<Result<void>> delete_text_message(std::string message_id) override;
    // The question card, or its text when the card cannot be sent.
    awaitable<Result<std::optional<std::string>>> send_question_card(std::string chat_id,
                                                                     AskUserQuestionPayload request) override;
    // Replaces the card by its status card ("submitted", "cancelled", "expired").
    awaitable<Result<void>> update_question_status(std::string chat_id, std::string message_id,
                                                   std::string status) override;
    // Upload, then an image or file message (no caption: Feishu's media messages carry the key only).
    awaitable<Result<std::optional<std::string>>> send_photo(std::string chat_id, std::string data,
                                                             std::string file_name,
                                                             std::optional<std::string> caption = std::nullopt) override;
    // The file type comes from the name's extension; `mime_type` is not sent.
    awaitable<Result<std::optional<std::string>>> send_file(std::string chat_id, std::string data,
                                                            std::string file_name, std::string mime_type = {},
                                                            std::optional<std::string> caption = std::nullopt) override;
    awaitable<Result<std::string>> upload_image(std::string data, std::string file_name);
    awaitable<Result<std::string>> upload_file(std::string data, std::string file_name);
    awaitable<Result<std::optional<std::string>>> send_file_message(std::string chat_id, std::string msg_type,
                                                                    Json content);

    // ---- Dedup cache ----
    // True when the id was accepted within the last 72 hours; a new id is recorded, and on disk
    // (dedup.json's journal) when this returns; a line that cannot be written is tried again
    // every second.
    awaitable<bool> is_duplicate_and_record(std::string message_id);
    // The same test without recording.
    awaitable<bool> is_duplicate(std::string message_id);
    // dedup.json written whole, its journal folded in: at the channel's stop.
    awaitable<void> flush_dedup_cache() override;
    awaitable<std::size_t> dedup_size();

    // ---- Events ----
    // One event frame's payload; results go to the instance's queues. Awaited one at a time; a
    // message is held by the inbox when it returns. Its id is recorded as seen only after it went into the
    // inbox (or was refused): a crash in between leaves it to the platform's redelivery.
    awaitable<void> handle_event_payload(std::string payload);
    // After the repeat test: new groups, the allow list, the inbox.
    awaitable<void> admit_message(ImMessage message);
    awaitable<std::optional<GroupEvent>> parse_group_event(const Json& envelope);
    awaitable<std::optional<ImMessage>> parse_im_event(const Json& envelope);
    awaitable<bool> is_known_group(std::string chat_id);

    // ---- Long connection ----
    // Until `shutdown` is cancelled: endpoint, WebSocket, pings, acknowledgements, events, with
    // back-off and reconnects.
    awaitable<void> ws_listen_loop(runtime::CancellationToken shutdown) override;

    struct Impl;
    explicit FeishuAdapter(std::unique_ptr<Impl> impl);
    ~FeishuAdapter() override;

private:
    std::string host_;
    std::string api_base_;
    std::unique_ptr<Impl> impl_;
};

// ---- Pure helpers ----
bool should_use_card(std::string_view text);
Json build_markdown_card(std::string_view text);
std::string ext_to_feishu_file_type(std::string_view extension);
std::string feishu_post_to_text(const Json& content);
std::vector<std::string> extract_post_image_keys(const Json& content);
std::string format_question_content(const AskUserQuestionPayload& request);
Json build_question_card(const AskUserQuestionPayload& request);
Json build_question_status_card(std::string_view status);
std::optional<QuestionCallback> parse_question_card_action(const Json& envelope);
std::optional<ApprovalCallback> parse_card_action(const Json& envelope);
// scheme://host[:port]/path of a URL (no credentials, query or fragment), cut to 80 characters.
std::string loggable_ws_url(std::string_view url);

} // namespace pm::im::feishu
