// im/dingtalk/adapter.hpp: the DingTalk bot of one running channel. REST calls to the open API
// carry a cached access token (one refresh at a time, one retry after a 401); a stream-mode
// WebSocket brings robot messages and group events in, each frame acknowledged; message ids are
// de-duplicated across restarts through dedup.json. Robot messages go out as Markdown; replies can
// stream into an AI card. The client secret, access token, stream ticket and endpoint are never
// logged.
#pragma once
#include "im/adapter/adapter.hpp"
#include "im/adapter/dedup_file.hpp"
#include "im/adapter/inbox.hpp"
#include "im/model/inbound_events.hpp"
#include "im/model/messages.hpp"
#include "im/model/running.hpp"
#include "net/http_client.hpp"
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace pm::net {
class WebSocketClient;
}

namespace pm::im::dingtalk {

using runtime::awaitable;

// The open API origin; PELLOMARIX_DINGTALK_API_URL overrides it.
inline constexpr std::string_view kDefaultApiBase = "https://api.dingtalk.com";

inline constexpr std::uint64_t kDedupLifetimeSeconds = 259200;  // 72 hours
inline constexpr std::size_t kDedupPruneAbove = 5000;

using DedupMap = std::map<std::string, std::uint64_t>;  // message id -> first seen, Unix seconds

class DingtalkAdapter final : public im::DingtalkAdapter {
public:
    // `http` is the program's outbound client; each request carries the adapter's own time-out
    // and the general proxy of `data_dir`'s config.json (none: no home is known).
    DingtalkAdapter(const ImConfig& config, PlatformQueues queues, std::optional<std::filesystem::path> dedup_path,
                    std::shared_ptr<net::HttpClient> http, const std::optional<std::filesystem::path>& data_dir,
                    std::string api_base);
    ~DingtalkAdapter();
    DingtalkAdapter(const DingtalkAdapter&) = delete;
    DingtalkAdapter& operator=(const DingtalkAdapter&) = delete;

    const std::string& client_id() const { return client_id_; }
    bool use_ai_card() const override { return use_ai_card_; }
    std::optional<std::string> card_template_id() const override { return card_template_id_; }
    std::optional<std::string> bot_name() const;

    // ---- Token, calls, identity ----
    awaitable<Result<std::string>> get_token();
    // `method` "GET", "PUT" or "DELETE"; anything else is POST. `path` follows the API base.
    awaitable<Result<Json>> api_call(std::string method, std::string path, std::optional<Json> body);
    awaitable<Result<std::string>> get_bot_info() override;
    // True when the id is new: then it is recorded, and on disk (dedup.json's journal) when this
    // returns; a line that cannot be written is tried again every second.
    awaitable<bool> dedup_check(std::string message_id);
    // Whether the id was recorded, without recording it.
    bool dedup_seen(const std::string& message_id) const;
    std::size_t dedup_size() const;
    // dedup.json written whole, its journal folded in: at the channel's stop.
    awaitable<void> flush_dedup_cache() override;

    // ---- Stream ----
    // Frames of the stream: an EVENT or CALLBACK one to handle, and one to send.
    struct DataFrame;
    struct OutgoingFrame;
    using FrameQueue = runtime::Channel<DataFrame>;
    using Outbox = runtime::Channel<OutgoingFrame>;

    // Connections one after another until `shutdown`, and beside them the handling of their
    // EVENT and CALLBACK frames, one at a time in arrival order: a frame whose message waits for
    // room in the inbox holds back only the frames after it, never the reading of the stream.
    awaitable<void> ws_listen_loop(runtime::CancellationToken shutdown) override;
    // One attempt: register, connect, read until the connection ends. The connection's frames
    // leave through one writer (acknowledgements, ping replies, pings), one at a time, while the
    // reading goes on.
    awaitable<Result<void>> ws_connect_and_listen(runtime::CancellationToken shutdown, FrameQueue& frames);
    // A SYSTEM frame is answered at once through `outbox`; an EVENT or CALLBACK frame goes into
    // `frames`, to be acknowledged through `outbox` once it was handled: a robot message is held
    // by then, so the platform never forgets one that a crash could lose.
    void handle_ws_text_frame(const std::string& text, const std::shared_ptr<Outbox>& outbox, FrameQueue& frames);
    // The id is recorded as seen only after the message went into the inbox (or was skipped): a
    // crash in between leaves it to the platform's redelivery, which the inbox takes as the
    // message it holds.
    awaitable<void> handle_bot_message(const Json& payload);
    awaitable<bool> is_allowed(std::string staff_id) const;

    // ---- Sending ----
    awaitable<Result<std::optional<std::string>>> send_text_message(std::string chat_id, std::string text) override;
    awaitable<Result<std::optional<std::string>>> send_group_message(std::string conversation_id, std::string text);
    // Creates and delivers a card showing `content`, then keeps it as the chat's active card.
    awaitable<Result<void>> create_ai_card(std::string chat_id, std::string out_track_id, std::string content) override;
    // The card's out-track id; none when cards are off or the creation failed (logged).
    awaitable<std::optional<std::string>> send_message_returning_id(std::string chat_id, std::string text);
    // Streams the full text into the chat's active card; the message id is not consulted.
    awaitable<Result<void>> edit_message(std::string chat_id, std::string message_id, std::string text) override;
    // Finalises and forgets the chat's active card.
    awaitable<void> post_stream_cleanup(std::string chat_id) override;
    awaitable<Result<void>> delete_message(std::string chat_id, std::string message_id);

private:
    struct TokenCache {
        std::string access_token;
        runtime::Clock::time_point expires_at;
    };
    struct ActiveCardState {
        std::string out_track_id;
        std::string content;
        runtime::Clock::time_point created_at;
    };

    awaitable<Result<std::string>> refresh_token();
    awaitable<void> keep_connected(runtime::CancellationToken shutdown, FrameQueue& frames);
    awaitable<void> handle_frames(FrameQueue& frames);
    // An EVENT or CALLBACK frame's work, then its acknowledgement (dropped when the connection it
    // came on has ended: the platform sends it again).
    awaitable<void> handle_data_frame(DataFrame frame);
    awaitable<void> handle_event_frame(const std::string& event_type, const Json& frame);
    // The message of a robot payload, or none when it is skipped (logged).
    awaitable<std::optional<ImMessage>> bot_message_of(const Json& payload, const std::string& msg_id);
    awaitable<void> send_group_event(GroupEvent event);
    net::HttpClientRequest request_to(std::string method, std::string path) const;

    std::string client_id_;
    std::string client_secret_;
    std::string robot_code_;
    std::optional<std::string> card_template_id_;
    std::optional<std::filesystem::path> dedup_path_;
    std::string api_base_;
    std::optional<net::ProxySettings> proxy_;
    std::shared_ptr<net::HttpClient> http_;
    PlatformQueues queues_;
    bool use_ai_card_ = false;

    mutable std::mutex token_mutex_;
    std::optional<TokenCache> token_cache_;
    runtime::AsyncMutex refresh_lock_;

    mutable std::mutex name_mutex_;
    std::optional<std::string> bot_name_;

    mutable std::mutex dedup_mutex_;
    DedupMap dedup_cache_;
    std::shared_ptr<DedupFile> dedup_file_;  // none: no dedup.json

    std::mutex cards_mutex_;
    std::map<std::string, ActiveCardState> active_cards_;

    runtime::AsyncMutex known_groups_lock_;  // held while a new group's BotAdded is queued
    std::set<std::string> known_groups_;
};

} // namespace pm::im::dingtalk
