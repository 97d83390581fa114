// im/model/messages.hpp: chat kinds, the inbound message every adapter produces, its buffered
// form (a channel's buffer.json) and the scheduled-task result that waits for a channel's next
// heartbeat turn.
#pragma once
#include "im/model/inbound_events.hpp"
#include "im/model/types.hpp"
#include "im/model/util.hpp"
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include "pm/time_text.hpp"
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::im {

enum class ImSourceType { Private, Group };
std::string_view im_source_type_text(ImSourceType type);  // "private", "group"
Result<ImSourceType> read_im_source_type(const Json& value, std::string_view path);

// The session key a channel's router gives a chat: "im:<platform>:<kind>:<chat>" for a
// stand-alone bot, "agent:<agent>:<platform>:<kind>:<chat>" for an agent's channel.
std::string im_session_key(const std::optional<std::string>& agent_id, const ImPlatform& platform,
                           ImSourceType source_type, std::string_view chat_id);

// One inbound chat message, as an adapter hands it on (memory only).
struct ImMessage {
    std::string chat_id;
    std::string message_id;
    std::string text;
    std::string sender_id;
    std::vector<ImAttachment> attachments;  // arrival order
    std::string request_id;                 // empty until the per-message handler assigns one
    std::optional<std::string> sender_name;
    std::optional<std::string> account_id;
    std::optional<std::string> media_group_id;
    std::optional<std::string> hint_group_name;
    std::optional<std::string> reply_to_body;
    std::optional<std::string> group_system_prompt;
    ImPlatform platform;
    WallTime timestamp{};
    ImSourceType source_type = ImSourceType::Private;
    bool is_mention = false;
    bool reply_to_bot = false;
    // The reply goes back through a plugin bridge's request-scoped delivery under `request_id`
    // (which is then never empty).
    bool delivery_protocol = false;
    // The request ids of the accepted messages this one was joined from (the other parts of an
    // album or of a long paste), whose place in the channel's buffer it takes.
    std::vector<std::string> merged_request_ids;
    // A copy of a held message that waited, sent again by its channel while the buffer was full;
    // the message itself keeps its place until the copy's turn claims it.
    bool sent_again = false;
};

// A file of a held message, whose bytes lie in the channel's buffer folder under `stored_name`.
struct BufferedAttachment {
    std::string file_name;
    std::string mime_type;
    MediaType media_type = MediaType::File;
    std::string stored_name;  // a plain file name (see is_stored_file_name)
    bool operator==(const BufferedAttachment&) const = default;
};

// Whether a name may be a stored file's: letters, digits, '-', '_' and '.', not starting with a
// dot, at most 128 bytes. Nothing read from a file names a path outside the buffer folder.
bool is_stored_file_name(std::string_view name);

// A message held in a channel's buffer. Its request id is kept in the file, so a message sent
// again after a crash goes out under the id it had, and so are its album id (the parts of an
// album still join after a restart) and its stored files (the bytes stay in their files);
// `delivery_protocol` lives in memory only.
struct BufferedMessage {
    std::string chat_id;
    std::string message_id;
    std::string text;
    std::string sender_id;
    std::optional<std::string> sender_name;
    std::optional<std::string> account_id;
    ImSourceType source_type = ImSourceType::Private;
    ImPlatform platform;
    std::string timestamp;  // RFC 3339 as written; not checked on reading
    std::uint32_t retry_count = 0;
    std::string session_key;
    bool is_mention = false;
    bool reply_to_bot = false;
    std::optional<std::string> hint_group_name;
    std::optional<std::string> reply_to_body;
    std::optional<std::string> group_system_prompt;
    std::string request_id;
    bool delivery_protocol = false;
    std::optional<std::string> media_group_id;
    std::vector<BufferedAttachment> attachments;  // those of the message's that have a stored copy
    bool operator==(const BufferedMessage&) const = default;

    // `agent_id` is the channel router's agent, none for a stand-alone bot.
    static BufferedMessage from_im_message(const ImMessage& message, const std::optional<std::string>& agent_id);
    // An unreadable timestamp becomes the current time (runtime::wall_now). Attachments come with
    // their stored names and without their bytes.
    ImMessage to_im_message() const;
};

// The root of buffer.json: oldest first. Group events (the bot added to or removed from a group)
// the platform has been told about and the channel has not handled yet wait beside the messages,
// each under its record id; the key is written only when one waits.
struct MessageBufferData {
    std::vector<BufferedMessage> messages;
    std::vector<GroupEvent> group_events;
    bool operator==(const MessageBufferData&) const = default;
};
// A channel's buffer holds at most this many; the oldest go first.
inline constexpr std::size_t kMessageBufferCap = 100;

Result<BufferedMessage> read_buffered_message(const Json& value, std::string_view path);
Result<MessageBufferData> read_message_buffer_data(const Json& value, std::string_view path);
// The text of buffer.json; one bad entry refuses the whole file.
Result<MessageBufferData> parse_message_buffer_data(std::string_view text);
// Two-space pretty form in declaration order, every key written (absent as null) but
// "media_group_id" and "attachments", which only a message that has them carries; no final
// newline.
std::string message_buffer_data_text(const MessageBufferData& data);
// One message's object in the same keys, compact (a line of the buffer's journal).
std::string buffered_message_text(const BufferedMessage& message);
// A held group event: {"record_id", "kind" ("bot_added" or "bot_removed"), "chat_id",
// "group_name", "added_by", "platform"}; compact for the journal.
Result<GroupEvent> read_held_group_event(const Json& value, std::string_view path);
std::string held_group_event_text(const GroupEvent& event);

// A channel holds at most this many; the oldest go first.
inline constexpr std::size_t kPendingCronEventCap = 50;

struct PendingCronEvent {
    std::string event = "cron_complete";
    std::string task_id;
    std::string content;
    std::optional<std::string> target_session_key;
    std::optional<std::string> from_session_id;
    std::optional<std::string> from_label;
    std::int64_t timestamp = 0;  // ms since the epoch, never below 0
};

// One element of a heartbeat request's "pendingCronEvents", keys in their written order, absent
// values as null.
OrderedJson pending_cron_event_json(const PendingCronEvent& event);

} // namespace pm::im
