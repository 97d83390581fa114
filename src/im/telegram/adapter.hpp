// im/telegram/adapter.hpp: the Telegram bot of one running channel. Every Bot API request goes
// through api_call (JSON, rate-limit waits, transient retries, error classification) or
// api_call_multipart (one upload); the receive side long-polls getUpdates and normalises updates
// into inbound messages, approval presses and group events; the send side splits, edits, drafts,
// reacts and shows approval prompts. The bot token is part of every address, so no log line and
// no error text carries it.
#pragma once
#include "im/adapter/adapter.hpp"
#include "im/adapter/inbox.hpp"
#include "im/model/inbound_events.hpp"
#include "im/model/messages.hpp"
#include "im/model/running.hpp"
#include "im/model/util.hpp"
#include "im/telegram/coalescer.hpp"
#include "net/http_client.hpp"
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pm::im::telegram {

using runtime::awaitable;

// The Bot API origin, for calls and file downloads; PELLOMARIX_TELEGRAM_API_URL overrides it.
inline constexpr std::string_view kDefaultApiBase = "https://api.telegram.org";

inline constexpr std::uint64_t kMaxDownloadBytes = 20971520;  // 20 MiB
// Pieces of a long reply, in bytes: room is left for the "\n\n_(continues…)_" label, so a
// labelled piece stays within the Bot API's 4096-character limit.
inline constexpr std::size_t kMessagePieceBytes = 4096 - 18;
inline constexpr std::string_view kContinuesSuffix = "\n\n_(continues…)_";
inline constexpr std::string_view kContinuedPrefix = "_(continued)_\n\n";

// The reactions asked for one message go out one after another, in the order they were asked
// for: sent at once, a later one could reach the Bot API first and leave the message marked
// "in work" after its reply. A place is taken when the reaction is asked for, not when its
// request is made, so a reaction sent from a task of its own keeps its place too.
class ReactionLines {
public:
    // One reaction's place. Dropping it, sent or not, lets the next place of its line go.
    class Place {
    public:
        Place(std::shared_ptr<ReactionLines> lines, std::string key, std::uint64_t ticket)
            : lines_(std::move(lines)), key_(std::move(key)), ticket_(ticket) {}
        Place(Place&& other) noexcept
            : lines_(std::move(other.lines_)), key_(std::move(other.key_)), ticket_(other.ticket_) {}
        Place& operator=(Place&&) = delete;
        ~Place();
        // Returns once every earlier place of the line has been dropped.
        awaitable<void> wait_turn() const;

    private:
        std::shared_ptr<ReactionLines> lines_;
        std::string key_;
        std::uint64_t ticket_;
    };

    static Place line_up(const std::shared_ptr<ReactionLines>& lines, const std::string& chat_id, std::int64_t message_id);

private:
    struct Line {
        std::uint64_t next = 0;
        std::uint64_t serving = 0;
        // The places not yet dropped, by ticket; each is woken when its turn comes.
        std::map<std::uint64_t, std::shared_ptr<runtime::Notify>> waiting;
    };
    std::mutex mutex_;
    std::map<std::string, Line> lines_;   // by "<chat>:<message>", while a place is held
};

struct DownloadedFile {
    std::string data;
    std::string file_name;
};

class TelegramAdapter final : public im::TelegramAdapter, public std::enable_shared_from_this<TelegramAdapter> {
public:
    // `http` is the program's outbound client; each request carries the adapter's own time-out
    // and the general proxy of `data_dir`'s config.json (none: no home is known). `api_base` is
    // the Bot API origin without a trailing slash (kDefaultApiBase unless the program's
    // PELLOMARIX_TELEGRAM_API_URL names another).
    TelegramAdapter(const ImConfig& config, PlatformQueues queues, std::shared_ptr<net::HttpClient> http,
                    const std::optional<std::filesystem::path>& data_dir, std::string api_base);
    TelegramAdapter(const TelegramAdapter&) = delete;
    TelegramAdapter& operator=(const TelegramAdapter&) = delete;

    bool use_draft() const override { return use_draft_; }
    bool draft_disabled() const override { return draft_disabled_.load(); }
    std::optional<std::string> bot_username() const;
    std::optional<std::int64_t> bot_id() const;

    // ---- Requests ----
    // One Bot API method with a JSON object body: its "result", or the classified failure.
    awaitable<TgResult<Json>> api_call(std::string method, Json body) override;
    // One multipart upload, never sent twice.
    awaitable<TgResult<Json>> api_call_multipart(std::string method, std::vector<net::MultipartPart> form) override;
    // getFile, then the file itself (at most 20 MiB).
    awaitable<TgResult<DownloadedFile>> download_file(std::string file_id);
    // The text with the bot token (and its percent-encoded form) replaced by "***".
    std::string redact(std::string_view text) const;

    // ---- Receiving ----
    // Long-polls until `shutdown` is cancelled, the token is refused or the inbound queue closes.
    // A poll goes out only once the inbox holds the messages of the updates it confirms.
    awaitable<void> listen_loop(runtime::CancellationToken shutdown) override;
    awaitable<TgResult<std::vector<Json>>> get_updates(std::int64_t offset);
    std::optional<GroupEvent> process_my_chat_member(const Json& update) const;
    awaitable<std::optional<ApprovalCallback>> process_callback_query(const Json& update);
    awaitable<std::optional<ImMessage>> process_update(const Json& update);
    // An empty allow list admits everybody; otherwise the numeric id, or the user name ignoring
    // ASCII case.
    awaitable<bool> is_allowed(std::int64_t user_id, std::optional<std::string> username) const;

    // ---- Sending ----
    // Splits and sends; the id of the last piece when the reply carries one.
    awaitable<TgResult<std::optional<std::int64_t>>> send_message(std::string chat_id, std::string text) override;
    awaitable<TgResult<Json>> send_single_message(std::string chat_id, std::string text);
    awaitable<TgResult<void>> send_draft_update(std::string chat_id, std::int64_t draft_id, std::string text) override;
    // A message id, or "draft:<id>" for a draft preview.
    awaitable<Result<void>> edit_message(std::string chat_id, std::string message_id, std::string text) override;
    // Takes the reaction's place in its message's line at the call, even when the request is
    // made later (ReactionLines).
    awaitable<TgResult<void>> set_reaction(std::string chat_id, std::int64_t message_id, std::string emoji) override;
    // The prompt's message id in decimal ("0" when the reply names none).
    awaitable<TgResult<std::string>> send_approval_card(std::string chat_id, std::string request_id,
                                                        std::string tool_name, std::string tool_input) override;
    awaitable<Result<void>> update_approval_status(std::string chat_id, std::string message_id, std::string title) override;
    awaitable<Result<void>> send_typing(std::string chat_id) override;
    awaitable<TgResult<Json>> get_me() override;
    struct BotCommand {
        std::string command;
        std::string description;
    };
    awaitable<TgResult<void>> set_my_commands(std::vector<BotCommand> commands);
    // The menu of /new, /model, /provider, /mode, /status, /help.
    awaitable<TgResult<void>> register_commands() override;

    // The short id an approval prompt's buttons carry; kept with the request id for 900 s.
    std::string make_short_id(const std::string& request_id);
    // Takes the request id of a short id out of the map: a second press, or one after 900 s, finds nothing.
    std::optional<std::string> resolve_short_id(const std::string& short_id);

private:
    std::string method_url(std::string_view method) const;
    // A POST of `method` with the client's time-outs and proxy; the caller adds the body.
    net::HttpClientRequest method_request(std::string_view method) const;
    TelegramError transport_error(const net::HttpError& error) const;
    awaitable<TgResult<void>> set_reaction_in_line(ReactionLines::Place place, std::string chat_id,
                                                   std::int64_t message_id, std::string emoji);
    awaitable<void> dispatch(ImMessage message, bool& queue_closed);
    // Sends a reaction from a task of its own, beside the receive loop.
    void send_beside(awaitable<TgResult<void>> reaction);

    std::string bot_token_;
    std::string token_escaped_;  // the token as it appears percent-encoded
    std::string api_base_;
    std::optional<net::ProxySettings> proxy_;  // nullopt: the process's environment decides
    std::shared_ptr<net::HttpClient> client_;
    PlatformQueues queues_;
    bool use_draft_ = true;
    std::atomic<bool> draft_disabled_{false};

    mutable std::mutex identity_mutex_;
    std::optional<std::string> bot_username_;
    std::optional<std::int64_t> bot_id_;

    std::mutex coalescer_mutex_;
    MessageCoalescer coalescer_;

    std::shared_ptr<ReactionLines> reactions_ = std::make_shared<ReactionLines>();

    std::mutex short_ids_mutex_;
    std::map<std::string, std::pair<std::string, runtime::Clock::time_point>> short_ids_;
};

// Cleaning of an inbound text: every "@<bot>" removed regardless of case, trimmed, and a leading
// "/ask" taken off.
std::string clean_message_text(std::string_view text, const std::optional<std::string>& bot_username);

} // namespace pm::im::telegram
