/*
 * Converts IM status records to and from JSON. The saved health state and its sessions go both
 * ways, while the channel, agent, bot and conversation rows are only written. Readers take one
 * field at a time through JsonFields and return the first error; writers fill ordered objects, so
 * keys come out in the order of the assignments, and absent optional values become null. A field
 * added to the health state or a session has to be added to its reader and its writer alike.
 */
#include "im/model/health.hpp"
#include "im/model/record_values.hpp"

#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"

namespace pm::im {

namespace {

using namespace detail;


// Shared by the saved state and the live status rows, so sessions look the same in both. Starting
// from array() makes an empty list come out as [] and not as null.
OrderedJson health_sessions_json(const std::vector<ImActiveSession>& sessions) {
    OrderedJson list = OrderedJson::array();
    for (const auto& s : sessions) list.push_back(im_active_session_json(s));
    return list;
}

// One malformed session fails the list, and through it the whole health state.
Result<std::vector<ImActiveSession>> health_read_sessions(const Json& v, std::string_view p) {
    PM_TRY_VOID(json_expect_array(v, p));
    std::vector<ImActiveSession> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out.push_back(PM_TRY(read_im_active_session(v[i], json_path(p, i))));
    return out;
}

} // namespace

// The switch has no default, which lets a compiler point out a status added without a word. The
// return after it covers a value outside the enumeration.
std::string_view im_status_text(ImStatus status) {
    switch (status) {
    case ImStatus::Online: return "online";
    case ImStatus::Connecting: return "connecting";
    case ImStatus::Error: return "error";
    case ImStatus::Stopped: return "stopped";
    }
    return "stopped";
}

// The inverse of im_status_text. A new status needs its word there, in the comparisons here and in
// the list inside the error text. A word such as "paused" matches none and gives an error that
// starts with the path.
Result<ImStatus> read_im_status(const Json& value, std::string_view path) {
    auto word = PM_TRY(im_enum_word(value, path));
    if (word == "online") return ImStatus::Online;
    if (word == "connecting") return ImStatus::Connecting;
    if (word == "error") return ImStatus::Error;
    if (word == "stopped") return ImStatus::Stopped;
    return error(std::string(path) + ": unknown variant \"" + word +
                 "\", expected one of `online`, `connecting`, `error`, `stopped`");
}

Json im_status_json(ImStatus status) { return Json(std::string(im_status_text(status))); }

// All fields but the time stamp keep their defaults. The stamp is set because read_im_health_state
// asks for lastPersisted as a required field.
ImHealthState ImHealthState::fresh(WallTime now) {
    ImHealthState s;
    s.last_persisted = im_record_time_text(now);
    return s;
}

// The two metadata flags are read with def where their neighbours use req, although the writer
// always puts them out. finish() has to stay last, after every known key has been asked for.
Result<ImActiveSession> read_im_active_session(const Json& value, std::string_view path) {
    JsonFields r(value, std::string(path));
    PM_TRY_VOID(r.check_record("struct ImActiveSession"));
    ImActiveSession out;
    PM_TRY_VOID(r.req("sessionKey", out.session_key));
    PM_TRY_VOID(r.req("sessionId", out.session_id));
    PM_TRY_VOID(r.req("sourceType", out.source_type, read_im_source_type));
    PM_TRY_VOID(r.opt("sourceId", out.source_id));
    PM_TRY_VOID(r.opt("sourceDisplayName", out.source_display_name));
    PM_TRY_VOID(r.opt("lastSenderName", out.last_sender_name));
    PM_TRY_VOID(r.req("workspacePath", out.workspace_path));
    PM_TRY_VOID(r.req("messageCount", out.message_count));
    PM_TRY_VOID(r.def("metadataBirthPending", out.metadata_birth_pending));
    PM_TRY_VOID(r.def("metadataIndexed", out.metadata_indexed));
    PM_TRY_VOID(r.req("lastActive", out.last_active));
    PM_TRY_VOID(r.finish());
    return out;
}

Result<ImHealthState> read_im_health_state(const Json& value, std::string_view path) {
    JsonFields r(value, std::string(path));
    PM_TRY_VOID(r.check_record("struct ImHealthState"));
    ImHealthState out;
    // Wraps the number reader in the value-and-path form in which readers are handed to req.
    auto as_u64 = [](const Json& v, std::string_view p) { return json_as_uint64(v, p); };
    PM_TRY_VOID(r.opt("botUsername", out.bot_username));
    PM_TRY_VOID(r.req("status", out.status, read_im_status));
    PM_TRY_VOID(r.req("uptimeSeconds", out.uptime_seconds, as_u64));
    PM_TRY_VOID(r.opt("lastMessageAt", out.last_message_at));
    PM_TRY_VOID(r.req("activeSessions", out.active_sessions, health_read_sessions));
    PM_TRY_VOID(r.opt("errorMessage", out.error_message));
    PM_TRY_VOID(r.req("restartCount", out.restart_count));
    PM_TRY_VOID(r.req("bufferedMessages", out.buffered_messages, as_u64));
    PM_TRY_VOID(r.req("lastPersisted", out.last_persisted));
    PM_TRY_VOID(r.finish());
    return out;
}

// Bad JSON and a badly shaped record both come back as the error of the same Result. The empty
// path stands for the root of the document.
Result<ImHealthState> parse_im_health_state(std::string_view text) {
    auto parsed = PM_TRY(parse_json_strict(text));
    return read_im_health_state(parsed, "");
}

// The key names must match those in read_im_health_state, which reads this text back. Missing
// optional values stay visible as null instead of being left out.
std::string im_health_state_text(const ImHealthState& s) {
    OrderedJson o = OrderedJson::object();
    o["botUsername"] = json_or_null<OrderedJson>(s.bot_username);
    o["status"] = im_status_text(s.status);
    o["uptimeSeconds"] = s.uptime_seconds;
    o["lastMessageAt"] = json_or_null<OrderedJson>(s.last_message_at);
    o["activeSessions"] = health_sessions_json(s.active_sessions);
    o["errorMessage"] = json_or_null<OrderedJson>(s.error_message);
    o["restartCount"] = s.restart_count;
    o["bufferedMessages"] = s.buffered_messages;
    o["lastPersisted"] = s.last_persisted;
    return to_pretty(o);
}

// Builds a status row from saved data alone. The bind fields keep their defaults, since the saved
// state has none, and the time of saving is not carried over.
ChannelStatus ChannelStatus::from_saved_health(std::string channel_id, ImPlatform type, std::optional<std::string> name,
                                               const ImHealthState& saved) {
    ChannelStatus row;
    row.channel_id = std::move(channel_id);
    row.channel_type = std::move(type);
    row.name = std::move(name);
    row.bot.status = saved.status;
    row.bot.bot_username = saved.bot_username;
    // The saved uptime is not taken over: a state stored with 3600 seconds still gives a row with
    // 0, while the restart and buffer counts are kept.
    row.bot.uptime_seconds = 0;
    row.bot.last_message_at = saved.last_message_at;
    row.bot.active_sessions = saved.active_sessions;
    row.bot.error_message = saved.error_message;
    row.bot.restart_count = saved.restart_count;
    row.bot.buffered_messages = saved.buffered_messages;
    return row;
}

namespace {

// Writes into the caller's object instead of returning a new one, so that a channel row can hold
// these keys next to its own. The caller must pass an object and should not use the same key names
// for something else, as they would be overwritten.
void put_bot_status(OrderedJson& o, const ImBotStatus& s) {
    o["status"] = im_status_text(s.status);
    o["botUsername"] = json_or_null<OrderedJson>(s.bot_username);
    o["uptimeSeconds"] = s.uptime_seconds;
    o["lastMessageAt"] = json_or_null<OrderedJson>(s.last_message_at);
    o["activeSessions"] = health_sessions_json(s.active_sessions);
    o["errorMessage"] = json_or_null<OrderedJson>(s.error_message);
    o["restartCount"] = s.restart_count;
    o["bufferedMessages"] = s.buffered_messages;
    o["bindUrl"] = json_or_null<OrderedJson>(s.bind_url);
    o["bindCode"] = json_or_null<OrderedJson>(s.bind_code);
}

} // namespace

// Counterpart of read_im_active_session; the key names in the two have to stay in step, because
// saved sessions are read back through it.
OrderedJson im_active_session_json(const ImActiveSession& s) {
    OrderedJson o = OrderedJson::object();
    o["sessionKey"] = s.session_key;
    o["sessionId"] = s.session_id;
    o["sourceType"] = im_source_type_text(s.source_type);
    o["sourceId"] = json_or_null<OrderedJson>(s.source_id);
    o["sourceDisplayName"] = json_or_null<OrderedJson>(s.source_display_name);
    o["lastSenderName"] = json_or_null<OrderedJson>(s.last_sender_name);
    o["workspacePath"] = s.workspace_path;
    o["messageCount"] = s.message_count;
    o["metadataBirthPending"] = s.metadata_birth_pending;
    o["metadataIndexed"] = s.metadata_indexed;
    o["lastActive"] = s.last_active;
    return o;
}

// The bot's fields sit flat beside channelId, channelType and name, not in a nested object.
OrderedJson channel_status_json(const ChannelStatus& row) {
    OrderedJson o = OrderedJson::object();
    o["channelId"] = row.channel_id;
    o["channelType"] = row.channel_type.text();
    o["name"] = json_or_null<OrderedJson>(row.name);
    put_bot_status(o, row.bot);
    return o;
}

OrderedJson agent_status_json(const AgentStatus& row) {
    OrderedJson o = OrderedJson::object();
    o["agentId"] = row.agent_id;
    o["agentName"] = row.agent_name;
    o["enabled"] = row.enabled;
    OrderedJson channels = OrderedJson::array();
    for (const auto& c : row.channels) channels.push_back(channel_status_json(c));
    o["channels"] = std::move(channels);
    return o;
}

// Keyed by agent id, so a repeated id keeps only its last row: rows a, b, a give two entries, with
// a taken from the third row. No rows give {}.
OrderedJson agent_status_map_json(const std::vector<AgentStatus>& rows) {
    OrderedJson o = OrderedJson::object();
    for (const auto& row : rows) o[row.agent_id] = agent_status_json(row);
    return o;
}

// Here sourceId is written directly, while a session passes its own through json_or_null.
OrderedJson im_conversation_json(const ImConversation& row) {
    OrderedJson o = OrderedJson::object();
    o["sessionId"] = row.session_id;
    o["sessionKey"] = row.session_key;
    o["sourceType"] = im_source_type_text(row.source_type);
    o["sourceId"] = row.source_id;
    o["workspacePath"] = row.workspace_path;
    o["messageCount"] = row.message_count;
    o["lastActive"] = row.last_active;
    return o;
}

// The same keys as in a channel row, but as an object of their own without the channel's identity.
OrderedJson im_bot_status_json(const ImBotStatus& s) {
    OrderedJson o = OrderedJson::object();
    put_bot_status(o, s);
    return o;
}

} // namespace pm::im
