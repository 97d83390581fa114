// im/model/health.hpp: a channel's health record (its state.json) and the status rows the front
// end is sent: one channel, one agent with its channels, one chat session of a channel.
#pragma once
#include "im/model/messages.hpp"
#include "im/model/types.hpp"
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include "pm/time_text.hpp"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::im {

// Ordered as listed; online and connecting are the alive states.
enum class ImStatus { Online, Connecting, Error, Stopped };
std::string_view im_status_text(ImStatus status);  // "online", "connecting", "error", "stopped"
inline bool im_status_alive(ImStatus status) { return status == ImStatus::Online || status == ImStatus::Connecting; }
// A string of one of the four texts, exactly, or the object form {"online": null}.
Result<ImStatus> read_im_status(const Json& value, std::string_view path);
// The text as a JSON string (management-API channel listings).
Json im_status_json(ImStatus status);

struct ImActiveSession {
    std::string session_key;
    std::string session_id;
    ImSourceType source_type = ImSourceType::Private;
    std::optional<std::string> source_id;
    std::optional<std::string> source_display_name;
    std::optional<std::string> last_sender_name;
    std::string workspace_path;
    std::uint32_t message_count = 0;
    bool metadata_birth_pending = false;
    bool metadata_indexed = false;
    std::string last_active;  // RFC 3339, "+00:00"
    bool operator==(const ImActiveSession&) const = default;
};

struct ImHealthState {
    std::optional<std::string> bot_username;
    ImStatus status = ImStatus::Stopped;
    std::uint64_t uptime_seconds = 0;
    std::optional<std::string> last_message_at;
    std::vector<ImActiveSession> active_sessions;  // newest "lastActive" first
    std::optional<std::string> error_message;
    std::uint32_t restart_count = 0;
    std::uint64_t buffered_messages = 0;
    std::string last_persisted;
    bool operator==(const ImHealthState&) const = default;

    // What a channel without a readable state.json starts from: stopped, zeros, nothing known,
    // "lastPersisted" the given time.
    static ImHealthState fresh(WallTime now);
};

Result<ImActiveSession> read_im_active_session(const Json& value, std::string_view path);
Result<ImHealthState> read_im_health_state(const Json& value, std::string_view path);
// The text of state.json: a repeated key anywhere, a wrong type, a missing required key or an
// integer too wide for its field refuses the whole file.
Result<ImHealthState> parse_im_health_state(std::string_view text);
// Two-space pretty form in declaration order, every key written (absent as null), no final newline.
std::string im_health_state_text(const ImHealthState& state);

// ---- Rows sent to the front end (compact, every key written) ----

// What a bot instance reports about itself (creating one, or a channel row after its id, type and
// name); uptime is 0 for a channel that does not run.
struct ImBotStatus {
    ImStatus status = ImStatus::Online;
    std::optional<std::string> bot_username;
    std::uint64_t uptime_seconds = 0;
    std::optional<std::string> last_message_at;
    std::vector<ImActiveSession> active_sessions;
    std::optional<std::string> error_message;
    std::uint32_t restart_count = 0;
    std::uint64_t buffered_messages = 0;
    std::optional<std::string> bind_url;
    std::optional<std::string> bind_code;
    bool operator==(const ImBotStatus&) const = default;
};

struct ChannelStatus {
    std::string channel_id;
    ImPlatform channel_type;
    std::optional<std::string> name;
    ImBotStatus bot{.status = ImStatus::Stopped};
    bool operator==(const ChannelStatus&) const = default;

    // The row of a configured channel that does not run: its saved health, uptime 0, no bind
    // link or code.
    static ChannelStatus from_saved_health(std::string channel_id, ImPlatform type, std::optional<std::string> name,
                                           const ImHealthState& saved);
};

struct AgentStatus {
    std::string agent_id;
    std::string agent_name;
    bool enabled = false;
    std::vector<ChannelStatus> channels;
    bool operator==(const AgentStatus&) const = default;
};

struct ImConversation {
    std::string session_id;
    std::string session_key;
    ImSourceType source_type = ImSourceType::Private;
    std::string source_id;  // never null
    std::string workspace_path;
    std::uint32_t message_count = 0;
    std::string last_active;
    bool operator==(const ImConversation&) const = default;
};

// Keys in their written order (the values build IPC replies and nest in one another).
OrderedJson im_active_session_json(const ImActiveSession& session);
OrderedJson channel_status_json(const ChannelStatus& row);
OrderedJson agent_status_json(const AgentStatus& row);
// {"<agentId>": AgentStatus, ...} in the order given.
OrderedJson agent_status_map_json(const std::vector<AgentStatus>& rows);
OrderedJson im_conversation_json(const ImConversation& row);
OrderedJson im_bot_status_json(const ImBotStatus& status);

} // namespace pm::im
