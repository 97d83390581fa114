/*
 * Converts chat messages and group events to and from the JSON records in which a channel buffers
 * them, and builds the session keys that tie a message to its chat. Writers fill an ordered object
 * so that keys keep a fixed order; readers check field by field and return the first error, so one
 * bad record refuses the whole buffer. Writer and reader of a record must change together: a key
 * added later has to be optional on reading, or older files no longer load. Attachments are
 * recorded by stored file name, without their content.
 */
#include "im/model/messages.hpp"
#include "im/model/record_values.hpp"

#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "pm/strings.hpp"
#include "runtime/runtime.hpp"

#include <algorithm>

namespace pm::im {

std::string_view im_source_type_text(ImSourceType type) { return type == ImSourceType::Group ? "group" : "private"; }

// Accepts "group" as well as {"group": null}. The size test comes before begin() is dereferenced,
// so an empty object ends in the type error instead.
Result<ImSourceType> read_im_source_type(const Json& value, std::string_view path) {
    std::string word;
    if (value.is_string()) {
        word = value.get<std::string>();
    } else if (value.is_object() && value.size() == 1 && value.begin()->is_null()) {
        word = value.begin().key();
    } else {
        return error(json_type_error(path, JsonType::string, value));
    }
    if (word == "private") return ImSourceType::Private;
    if (word == "group") return ImSourceType::Group;
    return error(std::string(path) + ": unknown variant \"" + word + "\", expected `private` or `group`");
}

OrderedJson pending_cron_event_json(const PendingCronEvent& e) {
    OrderedJson out = OrderedJson::object();
    out["targetSessionKey"] = json_or_null<OrderedJson>(e.target_session_key);
    out["event"] = e.event;
    out["taskId"] = e.task_id;
    out["content"] = e.content;
    // A negative time is written as 0; casting -1 directly to the unsigned type would give a huge
    // number.
    out["timestamp"] = static_cast<std::uint64_t>(e.timestamp < 0 ? 0 : e.timestamp);
    out["fromSessionId"] = json_or_null<OrderedJson>(e.from_session_id);
    out["fromLabel"] = json_or_null<OrderedJson>(e.from_label);
    return out;
}

// Agent "a1", platform text "p", a group and chat "42" give "agent:a1:p:group:42"; without an
// agent the key is "im:p:group:42". The parts are joined without escaping, and the chat id comes
// last, so colons inside it do not shift the parts before it.
std::string im_session_key(const std::optional<std::string>& agent_id, const ImPlatform& platform,
                           ImSourceType source_type, std::string_view chat_id) {
    std::string key = agent_id ? "agent:" + *agent_id + ":" : std::string("im:");
    key += platform.text();
    key += ':';
    key += im_source_type_text(source_type);
    key += ':';
    key += chat_id;
    return key;
}

// The session key is computed here from the agent id, which the message itself does not carry. It
// and the retry count belong to the record and are not handed back by to_im_message.
BufferedMessage BufferedMessage::from_im_message(const ImMessage& m, const std::optional<std::string>& agent_id) {
    BufferedMessage b;
    b.chat_id = m.chat_id;
    b.message_id = m.message_id;
    b.text = m.text;
    b.sender_id = m.sender_id;
    b.sender_name = m.sender_name;
    b.account_id = m.account_id;
    b.hint_group_name = m.hint_group_name;
    b.reply_to_body = m.reply_to_body;
    b.group_system_prompt = m.group_system_prompt;
    b.platform = m.platform;
    b.source_type = m.source_type;
    b.is_mention = m.is_mention;
    b.reply_to_bot = m.reply_to_bot;
    b.timestamp = rfc3339_utc_exact(m.timestamp, UtcSuffix::PlusZero);
    b.retry_count = 0;
    b.session_key = im_session_key(agent_id, m.platform, m.source_type, m.chat_id);
    b.delivery_protocol = m.delivery_protocol;
    b.request_id = m.request_id;
    b.media_group_id = m.media_group_id;
    // An attachment without a stored name is dropped, since the record would have nothing that
    // leads back to its content. A message can therefore be buffered with fewer attachments than
    // it arrived with.
    for (const auto& a : m.attachments)
        if (!a.stored_name.empty()) b.attachments.push_back({a.file_name, a.mime_type, a.media_type, a.stored_name});
    return b;
}

ImMessage BufferedMessage::to_im_message() const {
    ImMessage m;
    m.chat_id = chat_id;
    m.message_id = message_id;
    m.text = text;
    m.sender_id = sender_id;
    m.sender_name = sender_name;
    m.account_id = account_id;
    m.hint_group_name = hint_group_name;
    m.reply_to_body = reply_to_body;
    m.group_system_prompt = group_system_prompt;
    m.platform = platform;
    m.source_type = source_type;
    m.is_mention = is_mention;
    m.reply_to_bot = reply_to_bot;
    m.request_id = request_id;
    m.delivery_protocol = delivery_protocol;
    m.media_group_id = media_group_id;
    m.attachments.reserve(attachments.size());
    for (const auto& a : attachments) {
        // The content argument is left empty: the rebuilt attachment has its names and types, and
        // whoever needs the content must go through stored_name.
        ImAttachment back({}, a.file_name, a.mime_type, a.media_type);
        back.stored_name = a.stored_name;
        m.attachments.push_back(std::move(back));
    }
    // The record reader accepts any string as a timestamp, so an unparsable one shows up only
    // here. The message is kept and takes the current time.
    auto when = parse_rfc3339_exact(timestamp);
    m.timestamp = when ? *when : runtime::wall_now();
    return m;
}

// Accepts 1 to 128 ASCII letters, digits, '-', '_' and '.', with no leading dot. "a1.png" passes;
// "a/b.png", ".." and ".env" do not, so a name from a record cannot contain a path separator or
// name a parent directory. The explicit ranges keep the answer independent of the locale.
bool is_stored_file_name(std::string_view name) {
    if (name.empty() || name.size() > 128 || name.front() == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    });
}

namespace {

std::string_view media_type_text(MediaType type) { return type == MediaType::Image ? "image" : "file"; }

// Takes the plain string only, without the object form that read_im_source_type also allows.
Result<MediaType> read_media_type(const Json& value, std::string_view path) {
    if (!value.is_string()) return error(json_type_error(path, JsonType::string, value));
    const auto& word = value.get_ref<const std::string&>();
    if (word == "image") return MediaType::Image;
    if (word == "file") return MediaType::File;
    return error(std::string(path) + ": unknown variant \"" + word + "\", expected `image` or `file`");
}

Result<BufferedAttachment> read_buffered_attachment(const Json& value, std::string_view path) {
    using namespace detail;
    JsonFields r(value, std::string(path));
    PM_TRY_VOID(r.check_record("struct BufferedAttachment"));
    BufferedAttachment out;
    PM_TRY_VOID(r.req("file_name", out.file_name));
    PM_TRY_VOID(r.req("mime_type", out.mime_type));
    PM_TRY_VOID(r.req("media_type", out.media_type, read_media_type));
    PM_TRY_VOID(r.req("stored_file", out.stored_name));
    PM_TRY_VOID(r.finish());
    // Checked after all fields are read, so a missing key or a wrong type is reported before a bad
    // name. A failure here refuses the message that holds the attachment, and with it the whole
    // buffer.
    if (!is_stored_file_name(out.stored_name))
        return error(r.at("stored_file") + ": not a plain file name: " + debug_quoted(out.stored_name));
    return out;
}

Result<std::vector<BufferedAttachment>> read_buffered_attachments(const Json& value, std::string_view path) {
    // Must come before the loop: an object also has a size, but its members cannot be fetched by
    // index.
    PM_TRY_VOID(json_expect_array(value, path));
    std::vector<BufferedAttachment> list;
    list.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i)
        list.push_back(PM_TRY(read_buffered_attachment(value[i], json_path(path, i))));
    return list;
}

} // namespace

// Three kinds of field: req must be present, opt fills an optional, and def leaves the member's
// default when the key is absent. A new key should use opt or def, as those below do, so that
// files already on disk still load.
Result<BufferedMessage> read_buffered_message(const Json& value, std::string_view path) {
    using namespace detail;
    JsonFields r(value, std::string(path));
    PM_TRY_VOID(r.check_record("struct BufferedMessage"));
    BufferedMessage out;
    PM_TRY_VOID(r.req("chat_id", out.chat_id));
    PM_TRY_VOID(r.req("message_id", out.message_id));
    PM_TRY_VOID(r.req("text", out.text));
    PM_TRY_VOID(r.req("sender_id", out.sender_id));
    PM_TRY_VOID(r.opt("sender_name", out.sender_name));
    PM_TRY_VOID(r.opt("account_id", out.account_id));
    PM_TRY_VOID(r.req("source_type", out.source_type, read_im_source_type));
    PM_TRY_VOID(r.def("platform", out.platform, read_im_platform));
    PM_TRY_VOID(r.req("timestamp", out.timestamp));
    PM_TRY_VOID(r.req("retry_count", out.retry_count));
    PM_TRY_VOID(r.def("session_key", out.session_key));
    PM_TRY_VOID(r.def("is_mention", out.is_mention));
    PM_TRY_VOID(r.def("reply_to_bot", out.reply_to_bot));
    PM_TRY_VOID(r.opt("hint_group_name", out.hint_group_name));
    PM_TRY_VOID(r.opt("reply_to_body", out.reply_to_body));
    PM_TRY_VOID(r.opt("group_system_prompt", out.group_system_prompt));
    // Files written before the id was kept have none.
    std::optional<std::string> request_id;
    PM_TRY_VOID(r.opt("request_id", request_id));
    // The writer stores an empty id as null, so null and a missing key both come back as the empty
    // string.
    out.request_id = request_id.value_or("");
    // Both newer than the file: absent in what older runs wrote.
    PM_TRY_VOID(r.opt("media_group_id", out.media_group_id));
    PM_TRY_VOID(r.def("attachments", out.attachments, read_buffered_attachments));
    PM_TRY_VOID(r.finish());
    return out;
}

// Messages are required even when there are none, so an empty buffer is {"messages": []}, while
// group_events may be missing.
Result<MessageBufferData> read_message_buffer_data(const Json& value, std::string_view path) {
    using namespace detail;
    JsonFields r(value, std::string(path));
    PM_TRY_VOID(r.check_record("struct MessageBufferData"));
    MessageBufferData out;
    // The index goes into the path passed down, so an error names the exact record that failed.
    // PM_TRY leaves the lambda at the first bad element, and no partial list is returned.
    auto read_list = [](const Json& v, std::string_view p) -> Result<std::vector<BufferedMessage>> {
        PM_TRY_VOID(json_expect_array(v, p));
        std::vector<BufferedMessage> list;
        list.reserve(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) list.push_back(PM_TRY(read_buffered_message(v[i], json_path(p, i))));
        return list;
    };
    PM_TRY_VOID(r.req("messages", out.messages, read_list));
    auto read_events = [](const Json& v, std::string_view p) -> Result<std::vector<GroupEvent>> {
        PM_TRY_VOID(json_expect_array(v, p));
        std::vector<GroupEvent> list;
        for (std::size_t i = 0; i < v.size(); ++i) list.push_back(PM_TRY(read_held_group_event(v[i], json_path(p, i))));
        return list;
    };
    // Newer than the file: absent in what older runs wrote.
    PM_TRY_VOID(r.def("group_events", out.group_events, read_events));
    PM_TRY_VOID(r.finish());
    return out;
}

// The root has an empty path, so paths in error messages begin at the first key.
Result<MessageBufferData> parse_message_buffer_data(std::string_view text) {
    auto parsed = PM_TRY(parse_json_strict(text));
    return read_message_buffer_data(parsed, "");
}

namespace {
// Shared by the buffer file and the single-record text, so both have the same shape. Keys must
// match those in read_buffered_message; note that stored_name is written as "stored_file".
OrderedJson buffered_message_object(const BufferedMessage& m) {
    OrderedJson o = OrderedJson::object();
    o["chat_id"] = m.chat_id;
    o["message_id"] = m.message_id;
    o["text"] = m.text;
    o["sender_id"] = m.sender_id;
    o["sender_name"] = json_or_null<OrderedJson>(m.sender_name);
    o["account_id"] = json_or_null<OrderedJson>(m.account_id);
    o["source_type"] = im_source_type_text(m.source_type);
    o["platform"] = m.platform.text();
    o["timestamp"] = m.timestamp;
    o["retry_count"] = m.retry_count;
    o["session_key"] = m.session_key;
    o["is_mention"] = m.is_mention;
    o["reply_to_bot"] = m.reply_to_bot;
    o["hint_group_name"] = json_or_null<OrderedJson>(m.hint_group_name);
    o["reply_to_body"] = json_or_null<OrderedJson>(m.reply_to_body);
    o["group_system_prompt"] = json_or_null<OrderedJson>(m.group_system_prompt);
    o["request_id"] = m.request_id.empty() ? OrderedJson() : OrderedJson(m.request_id);
    // Unlike the nullable fields above, these two keys are left out when there is nothing to
    // store. A message without media has the same keys as a record from before they existed.
    if (m.media_group_id) o["media_group_id"] = *m.media_group_id;
    if (!m.attachments.empty()) {
        OrderedJson list = OrderedJson::array();
        for (const auto& a : m.attachments) {
            OrderedJson each = OrderedJson::object();
            each["file_name"] = a.file_name;
            each["mime_type"] = a.mime_type;
            each["media_type"] = media_type_text(a.media_type);
            each["stored_file"] = a.stored_name;
            list.push_back(std::move(each));
        }
        o["attachments"] = std::move(list);
    }
    return o;
}

// A bot_removed event still writes all six keys, with an empty group_name and a null added_by,
// because the factory leaves those unset.
OrderedJson held_group_event_object(const GroupEvent& e) {
    OrderedJson o = OrderedJson::object();
    o["record_id"] = e.record_id;
    o["kind"] = e.kind == GroupEvent::Kind::BotAdded ? "bot_added" : "bot_removed";
    o["chat_id"] = e.chat_id;
    o["group_name"] = e.group_name;
    o["added_by"] = json_or_null<OrderedJson>(e.added_by);
    o["platform"] = e.platform.text();
    return o;
}
} // namespace

// The kind is read as text first and translated only after the fields have been checked, so a
// structural error is reported ahead of an unknown kind.
Result<GroupEvent> read_held_group_event(const Json& value, std::string_view path) {
    using namespace detail;
    JsonFields r(value, std::string(path));
    PM_TRY_VOID(r.check_record("struct GroupEvent"));
    GroupEvent out;
    std::string kind;
    PM_TRY_VOID(r.req("record_id", out.record_id));
    PM_TRY_VOID(r.req("kind", kind));
    PM_TRY_VOID(r.req("chat_id", out.chat_id));
    PM_TRY_VOID(r.def("group_name", out.group_name));
    PM_TRY_VOID(r.opt("added_by", out.added_by));
    PM_TRY_VOID(r.req("platform", out.platform, read_im_platform));
    PM_TRY_VOID(r.finish());
    if (kind == "bot_added") out.kind = GroupEvent::Kind::BotAdded;
    else if (kind == "bot_removed") out.kind = GroupEvent::Kind::BotRemoved;
    else return error(r.at("kind") + ": unknown variant " + debug_quoted(kind) + ", expected `bot_added` or `bot_removed`");
    // The factories in GroupEvent leave record_id empty, so it must be set before an event is
    // written; otherwise the text produced is refused here when read back.
    if (out.record_id.empty()) return error(r.at("record_id") + ": empty");
    return out;
}

// Compact form of the same object that the buffer file holds in its group_events list, so
// read_held_group_event reads either.
std::string held_group_event_text(const GroupEvent& event) { return dump_compact(held_group_event_object(event)); }

std::string message_buffer_data_text(const MessageBufferData& data) {
    OrderedJson list = OrderedJson::array();
    for (const auto& m : data.messages) list.push_back(buffered_message_object(m));
    OrderedJson root = OrderedJson::object();
    root["messages"] = std::move(list);
    // Without events the key is omitted, and the reader then falls back to an empty list, so the
    // round trip gives equal data.
    if (!data.group_events.empty()) {
        OrderedJson events = OrderedJson::array();
        for (const auto& e : data.group_events) events.push_back(held_group_event_object(e));
        root["group_events"] = std::move(events);
    }
    return to_pretty(root);
}

// One message in compact form, with the same keys as in the pretty-printed buffer, so
// read_buffered_message accepts it once parsed.
std::string buffered_message_text(const BufferedMessage& message) { return dump_compact(buffered_message_object(message)); }

} // namespace pm::im
