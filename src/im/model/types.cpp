/*
 * Converts the IM records of the configuration between JSON and C++ structs, and formats two kinds
 * of time text for them. Parsing a whole record from text goes through im_parse_text into the
 * matching read_ function, and a nested record is read by handing its reader to the field call of
 * the outer one. A reader fills a local struct that starts with the header's defaults, key by key,
 * and passes a path along so that an error can name its place. The writers run the other way, so a
 * key renamed on one side must be renamed on the other. No mutable state is shared between calls.
 */
#include "im/model/types.hpp"
#include "im/model/record_values.hpp"

#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"

#include <limits>

namespace pm::im {

std::string im_record_time_text(WallTime t) { return rfc3339_utc_exact(t, UtcSuffix::PlusZero); }

std::string last_active_at_text(WallTime t) {
    // Cutting at 19 characters keeps the date and the time to the second and drops whatever
    // follows. Index 10 is the blank between the two, so "2026-03-01 09:15:42" becomes
    // "2026-03-01T09:15:42". The size check below keeps the write inside the string if the text is
    // ever shorter.
    std::string text = local_time_text(t).substr(0, 19);  // "YYYY-MM-DD HH:MM:SS"
    if (text.size() > 10) text[10] = 'T';
    return text;
}

// A default JsonValue still owns a Json, so get() has an object to refer to from the start. The
// pointer becomes null only by being moved from.
JsonValue::JsonValue() : value_(std::make_unique<Json>()) {}
JsonValue::JsonValue(const Json& value) : value_(std::make_unique<Json>(value)) {}
JsonValue::JsonValue(const JsonValue& other) : value_(std::make_unique<Json>(*other.value_)) {}
JsonValue::JsonValue(JsonValue&& other) noexcept : value_(std::move(other.value_)) {
    // The source is left without a Json. Give it a new value before calling get() on it, because
    // get() dereferences the pointer unchecked.
    other.value_ = nullptr;
}
JsonValue& JsonValue::operator=(const JsonValue& other) {
    // The new Json is complete before the old one is released, so if the copy throws, this object
    // keeps its former value.
    if (this != &other) value_ = std::make_unique<Json>(*other.value_);
    return *this;
}
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
    // Swapping hands the old value to the source object, which frees it when it is itself
    // destroyed or overwritten. It also makes a self-move harmless, as the pointer is merely
    // swapped with itself.
    value_.swap(other.value_);
    return *this;
}
// Defined here and not in the header because std::unique_ptr needs the full Json type to delete
// it, and the header includes just the forward declarations.
JsonValue::~JsonValue() = default;
bool JsonValue::operator==(const JsonValue& other) const {
    // Handles moved-from objects before anything is dereferenced: two without a Json are equal,
    // and one with and one without are not. Otherwise the held JSON values are compared, not the
    // pointers.
    if (!value_ || !other.value_) return !value_ == !other.value_;
    return *value_ == *other.value_;
}

namespace {

using namespace detail;

// Shared body of the parse_ functions for whole records: strict parsing first, then the record's
// own reader. The reader is a plain function pointer, so it must have exactly this signature.
template <class T>
Result<T> im_parse_text(std::string_view text, Result<T> (*read)(const Json&, std::string_view)) {
    auto parsed = PM_TRY(parse_json_strict(text));
    // The empty path stands for the root of the document. Readers extend it for nested values, and
    // read_im_platform leaves out its "path: " prefix when the path is empty.
    return read(parsed, "");
}

// Counterpart of memory_evolution_job_status_text: the four words must stay the same in both. The
// comparison is exact, so the word "Completed" would be refused, and the error lists the accepted
// words. A new status needs a line here, a place in that list and a case in the text function.
Result<MemoryEvolutionJobStatus> im_read_job_status(const Json& v, std::string_view p) {
    auto word = PM_TRY(im_enum_word(v, p));
    if (word == "completed") return MemoryEvolutionJobStatus::completed;
    if (word == "skipped") return MemoryEvolutionJobStatus::skipped;
    if (word == "error") return MemoryEvolutionJobStatus::error;
    if (word == "timeout") return MemoryEvolutionJobStatus::timeout;
    return error(std::string(p) + ": unknown variant \"" + word +
                 "\", expected one of `completed`, `skipped`, `error`, `timeout`");
}

// Accepts the two words that group_permission_to_json writes. Anything else is an error and does
// not fall back to pending.
Result<GroupPermissionStatus> im_read_group_status(const Json& v, std::string_view p) {
    auto word = PM_TRY(im_enum_word(v, p));
    if (word == "pending") return GroupPermissionStatus::Pending;
    if (word == "approved") return GroupPermissionStatus::Approved;
    return error(std::string(p) + ": unknown variant \"" + word + "\", expected `pending` or `approved`");
}

// Reads the array in order and gives each entry a path with its index, so an error points at the
// entry concerned. One bad entry fails the whole list; no partial list is returned. An empty array
// gives an empty vector.
Result<std::vector<GroupPermission>> im_read_group_list(const Json& v, std::string_view p) {
    PM_TRY_VOID(json_expect_array(v, p));
    std::vector<GroupPermission> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out.push_back(PM_TRY(read_group_permission(v[i], json_path(p, i))));
    return out;
}

// Serves both lastActiveChannel and lastActivePrivateTarget of an agent, which share one type. The
// record name passed to check_record is therefore the same for both keys, and the path is what
// tells them apart. The time is kept as text and not parsed.
Result<LastActiveChannel> im_read_last_active(const Json& v, std::string_view p) {
    JsonFields r(v, std::string(p));
    PM_TRY_VOID(r.check_record("struct LastActiveChannel"));
    LastActiveChannel out;
    PM_TRY_VOID(r.req("channelId", out.channel_id));
    PM_TRY_VOID(r.req("sessionKey", out.session_key));
    PM_TRY_VOID(r.req("lastActiveAt", out.last_active_at));
    PM_TRY_VOID(r.finish());
    return out;
}

// Writes an unset value as JSON null. A JsonValue that itself holds null gives the same output, so
// the written JSON does not show which of the two it was.
Json value_or_null(const std::optional<JsonValue>& v) { return v ? v->get() : Json(nullptr); }

} // namespace

// Gives the stored form that parse_im_platform reads back. For OpenClaw the plugin id is part of
// the text: kind OpenClaw with id "abc" gives "openclaw:abc". For the other kinds plugin_id is
// ignored.
std::string ImPlatform::text() const {
    switch (kind) {
    case Kind::Telegram: return "telegram";
    case Kind::Feishu: return "feishu";
    case Kind::Dingtalk: return "dingtalk";
    case Kind::OpenClaw: return "openclaw:" + plugin_id;
    }
    // Reached only if kind holds a value outside the enumerators; the function then still returns
    // a valid platform word.
    return "telegram";
}

// Matches the three fixed names exactly, case included, and then tries the "openclaw:" prefix.
// "openclaw" without the colon fits neither and ends in the unknown variant error.
Result<ImPlatform> parse_im_platform(std::string_view text) {
    if (text == "telegram") return ImPlatform{ImPlatform::Kind::Telegram, {}};
    if (text == "feishu") return ImPlatform{ImPlatform::Kind::Feishu, {}};
    if (text == "dingtalk") return ImPlatform{ImPlatform::Kind::Dingtalk, {}};
    constexpr std::string_view prefix = "openclaw:";
    if (text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix) {
        // The prefix is 9 characters long, so a text of just that length carries no id and is
        // refused. This keeps plugin_id non-empty for each parsed OpenClaw platform. Everything
        // after the first colon belongs to the id, further colons included: "openclaw:a:b" gives
        // "a:b".
        if (text.size() == prefix.size()) return error("openclaw: missing channel ID");
        return ImPlatform::openclaw(std::string(text.substr(prefix.size())));
    }
    // The rejected word is the one stored text a platform error shows (it is never a credential).
    return error("unknown variant \"" + std::string(text) +
                 "\", expected one of `telegram`, `feishu`, `dingtalk`, `openclaw:<id>`");
}

Result<ImPlatform> read_im_platform(const Json& value, std::string_view path) {
    auto text = PM_TRY(json_as_string(value, path));
    auto parsed = parse_im_platform(text);
    // parse_im_platform knows nothing of the JSON path, so it is put in front of the message here.
    // With an empty path the message stays as it is, without a stray ": " at the start.
    if (!parsed) return error((path.empty() ? std::string() : std::string(path) + ": ") + parsed.error());
    return parsed;
}

// Initial value of HeartbeatConfig::active_hours through its default member initializer, so a
// change here alters each HeartbeatConfig built without an explicit window.
ActiveHours default_hb_active_hours() { return {"09:00", "21:00", "Asia/Shanghai"}; }
// This and the next function are the initial window of MemoryAutoUpdateConfig. No time zone comes
// with them: update_window_timezone starts unset, unlike the heartbeat window, which names its
// own.
std::string default_mau_window_start() { return "09:00"; }
std::string default_mau_window_end() { return "21:00"; }

// All three texts are required, so a window is either complete or an error. They are stored as
// read; whether start and end are clock times is not examined here.
Result<ActiveHours> read_active_hours(const Json& value, std::string_view path) {
    JsonFields r(value, std::string(path));
    PM_TRY_VOID(r.check_record("struct ActiveHours"));
    ActiveHours out;
    PM_TRY_VOID(r.req("start", out.start));
    PM_TRY_VOID(r.req("end", out.end));
    PM_TRY_VOID(r.req("timezone", out.timezone));
    // In the readers here, finish() goes with req: each one that calls req ends with it, and those
    // without required keys leave it out. Add it when a reader gets its first required key. As it
    // comes last, a field that fails earlier is reported first.
    PM_TRY_VOID(r.finish());
    return out;
}

Result<HeartbeatConfig> read_heartbeat_config(const Json& value, std::string_view path) {
    JsonFields r(value, std::string(path));
    PM_TRY_VOID(r.check_record("struct HeartbeatConfig"));
    HeartbeatConfig out;
    PM_TRY_VOID(r.def("enabled", out.enabled));
    PM_TRY_VOID(r.def("intervalMinutes", out.interval_minutes));
    // activeHours and ackMaxChars are the two optional members that start with a value, which is
    // why they use nullable and not opt. A missing key and an explicit null mean different things
    // for them: null switches the window off, while the default is 09:00 to 21:00. Using opt for a
    // new member of this sort could lose that difference.
    PM_TRY_VOID(r.nullable("activeHours", out.active_hours, read_active_hours));
    PM_TRY_VOID(r.nullable("ackMaxChars", out.ack_max_chars));
    return out;
}
Result<HeartbeatConfig> parse_heartbeat_config(std::string_view text) { return im_parse_text(text, &read_heartbeat_config); }

Result<MemoryAutoUpdateConfig> read_memory_auto_update_config(const Json& value, std::string_view path) {
    JsonFields r(value, std::string(path));
    PM_TRY_VOID(r.check_record("struct MemoryAutoUpdateConfig"));
    MemoryAutoUpdateConfig out;
    // The five def fields are plain members that already hold their defaults: enabled, 24 hours, a
    // threshold of 3 and the window 09:00 to 21:00. The three opt fields below start unset.
    PM_TRY_VOID(r.def("enabled", out.enabled));
    PM_TRY_VOID(r.def("intervalHours", out.interval_hours));
    PM_TRY_VOID(r.def("queryThreshold", out.query_threshold));
    PM_TRY_VOID(r.def("updateWindowStart", out.update_window_start));
    PM_TRY_VOID(r.def("updateWindowEnd", out.update_window_end));
    PM_TRY_VOID(r.opt("updateWindowTimezone", out.update_window_timezone));
    PM_TRY_VOID(r.opt("lastBatchAt", out.last_batch_at));
    PM_TRY_VOID(r.opt("lastBatchSessionCount", out.last_batch_session_count));
    return out;
}
Result<MemoryAutoUpdateConfig> parse_memory_auto_update_config(std::string_view text) {
    return im_parse_text(text, &read_memory_auto_update_config);
}

// The key names must match those in read_memory_auto_update_config, otherwise a stored setting
// would not be found when the record is read again. Unset optionals are turned into null by
// json_or_null.
Json memory_auto_update_to_json(const MemoryAutoUpdateConfig& c) {
    Json out = Json::object();
    out["enabled"] = c.enabled;
    out["intervalHours"] = c.interval_hours;
    out["queryThreshold"] = c.query_threshold;
    out["updateWindowStart"] = c.update_window_start;
    out["updateWindowEnd"] = c.update_window_end;
    out["updateWindowTimezone"] = json_or_null(c.update_window_timezone);
    out["lastBatchAt"] = json_or_null(c.last_batch_at);
    out["lastBatchSessionCount"] = json_or_null(c.last_batch_session_count);
    return out;
}

// The returned view points to string literals, so it stays valid without an owner. The words are
// the ones im_read_job_status accepts.
std::string_view memory_evolution_job_status_text(MemoryEvolutionJobStatus status) {
    switch (status) {
    case MemoryEvolutionJobStatus::completed: return "completed";
    case MemoryEvolutionJobStatus::skipped: return "skipped";
    case MemoryEvolutionJobStatus::error: return "error";
    case MemoryEvolutionJobStatus::timeout: return "timeout";
    }
    // For a value outside the enumerators, which is reported as a failed job.
    return "error";
}

Result<MemoryEvolutionConfig> read_memory_evolution_config(const Json& value, std::string_view path) {
    JsonFields r(value, std::string(path));
    PM_TRY_VOID(r.check_record("struct MemoryEvolutionConfig"));
    MemoryEvolutionConfig out;
    PM_TRY_VOID(r.def("enabled", out.enabled));
    PM_TRY_VOID(r.opt("lastGardenerAt", out.last_gardener_at));
    // The gardener and molt jobs have the same three fields: time, status and message. Both
    // statuses go through im_read_job_status, so an unknown word in either fails the whole record.
    PM_TRY_VOID(r.opt("lastGardenerStatus", out.last_gardener_status, im_read_job_status));
    PM_TRY_VOID(r.opt("lastGardenerMessage", out.last_gardener_message));
    PM_TRY_VOID(r.opt("lastMoltAt", out.last_molt_at));
    PM_TRY_VOID(r.opt("lastMoltStatus", out.last_molt_status, im_read_job_status));
    PM_TRY_VOID(r.opt("lastMoltMessage", out.last_molt_message));
    return out;
}
Result<MemoryEvolutionConfig> parse_memory_evolution_config(std::string_view text) {
    return im_parse_text(text, &read_memory_evolution_config);
}

Result<GroupPermission> read_group_permission(const Json& value, std::string_view path) {
    JsonFields r(value, std::string(path));
    PM_TRY_VOID(r.check_record("struct GroupPermission"));
    GroupPermission out;
    PM_TRY_VOID(r.req("groupId", out.group_id));
    PM_TRY_VOID(r.req("groupName", out.group_name));
    PM_TRY_VOID(r.req("platform", out.platform, read_im_platform));
    PM_TRY_VOID(r.req("status", out.status, im_read_group_status));
    PM_TRY_VOID(r.req("discoveredAt", out.discovered_at));
    // addedBy is the only key of this record that may be left out; the other five are required.
    PM_TRY_VOID(r.opt("addedBy", out.added_by));
    PM_TRY_VOID(r.finish());
    return out;
}

Json group_permission_to_json(const GroupPermission& e) {
    Json out = Json::object();
    out["groupId"] = e.group_id;
    out["groupName"] = e.group_name;
    out["platform"] = e.platform.text();
    // Whatever is not Approved is written as "pending". A third status would be stored as pending
    // without notice until this line names it, and im_read_group_status would need its word as
    // well.
    out["status"] = e.status == GroupPermissionStatus::Approved ? "approved" : "pending";
    out["discoveredAt"] = e.discovered_at;
    out["addedBy"] = json_or_null(e.added_by);
    return out;
}

// None of the keys is required. runtimeConfig is kept as a JsonValue of any kind, so its content
// is not examined here, and providerEnvJson stays plain text.
Result<ChannelOverrides> read_channel_overrides(const Json& value, std::string_view path) {
    JsonFields r(value, std::string(path));
    PM_TRY_VOID(r.check_record("struct ChannelOverrides"));
    ChannelOverrides out;
    PM_TRY_VOID(r.opt("providerId", out.provider_id));
    PM_TRY_VOID(r.opt("providerEnvJson", out.provider_env_json));
    PM_TRY_VOID(r.opt("model", out.model));
    PM_TRY_VOID(r.opt("runtime", out.runtime));
    PM_TRY_VOID(r.opt("runtimeConfig", out.runtime_config, im_as_any));
    PM_TRY_VOID(r.opt("permissionMode", out.permission_mode));
    PM_TRY_VOID(r.opt("toolsDeny", out.tools_deny));
    return out;
}

// Only id, type and enabled are required. The keys of the single platforms are read whatever the
// type is and are not checked against it: a "feishu" channel without feishuAppId still reads
// without error, so code that starts a channel has to check for what it needs.
Result<ChannelConfig> read_channel_config(const Json& value, std::string_view path) {
    JsonFields r(value, std::string(path));
    PM_TRY_VOID(r.check_record("struct ChannelConfig"));
    ChannelConfig c;
    PM_TRY_VOID(r.req("id", c.id));
    PM_TRY_VOID(r.req("type", c.type, read_im_platform));
    PM_TRY_VOID(r.opt("name", c.name));
    PM_TRY_VOID(r.req("enabled", c.enabled));
    PM_TRY_VOID(r.opt("botToken", c.bot_token));
    PM_TRY_VOID(r.opt("telegramUseDraft", c.telegram_use_draft));
    PM_TRY_VOID(r.opt("feishuAppId", c.feishu_app_id));
    PM_TRY_VOID(r.opt("feishuAppSecret", c.feishu_app_secret));
    PM_TRY_VOID(r.opt("dingtalkClientId", c.dingtalk_client_id));
    PM_TRY_VOID(r.opt("dingtalkClientSecret", c.dingtalk_client_secret));
    PM_TRY_VOID(r.opt("dingtalkUseAiCard", c.dingtalk_use_ai_card));
    PM_TRY_VOID(r.opt("dingtalkCardTemplateId", c.dingtalk_card_template_id));
    PM_TRY_VOID(r.opt("openclawPluginId", c.openclaw_plugin_id));
    PM_TRY_VOID(r.opt("openclawNpmSpec", c.openclaw_npm_spec));
    PM_TRY_VOID(r.opt("openclawPluginConfig", c.openclaw_plugin_config, im_as_any));
    PM_TRY_VOID(r.opt("openclawManifest", c.openclaw_manifest, im_as_any));
    PM_TRY_VOID(r.opt("openclawEnabledToolGroups", c.openclaw_enabled_tool_groups));
    PM_TRY_VOID(r.def("allowedUsers", c.allowed_users));
    PM_TRY_VOID(r.def("groupPermissions", c.group_permissions, im_read_group_list));
    PM_TRY_VOID(r.opt("groupActivation", c.group_activation));
    PM_TRY_VOID(r.opt("overrides", c.overrides, read_channel_overrides));
    PM_TRY_VOID(r.opt("providerId", c.provider_id));
    PM_TRY_VOID(r.opt("providerEnvJson", c.provider_env_json));
    PM_TRY_VOID(r.opt("model", c.model));
    PM_TRY_VOID(r.opt("setupCompleted", c.setup_completed));
    PM_TRY_VOID(r.finish());
    return c;
}
Result<ChannelConfig> parse_channel_config(std::string_view text) { return im_parse_text(text, &read_channel_config); }

Json channel_overrides_to_json(const ChannelOverrides& o) {
    Json out = Json::object();
    out["providerId"] = json_or_null(o.provider_id);
    out["providerEnvJson"] = json_or_null(o.provider_env_json);
    out["model"] = json_or_null(o.model);
    out["runtime"] = json_or_null(o.runtime);
    out["runtimeConfig"] = value_or_null(o.runtime_config);
    out["permissionMode"] = json_or_null(o.permission_mode);
    out["toolsDeny"] = json_or_null(o.tools_deny);
    return out;
}

// The result holds the bot token and both client secrets unmasked, so keep it out of log texts.
// Key names must stay in step with read_channel_config.
Json channel_config_to_json(const ChannelConfig& c) {
    Json out = Json::object();
    out["id"] = c.id;
    out["type"] = c.type.text();
    out["name"] = json_or_null(c.name);
    out["enabled"] = c.enabled;
    out["botToken"] = json_or_null(c.bot_token);
    out["telegramUseDraft"] = json_or_null(c.telegram_use_draft);
    out["feishuAppId"] = json_or_null(c.feishu_app_id);
    out["feishuAppSecret"] = json_or_null(c.feishu_app_secret);
    out["dingtalkClientId"] = json_or_null(c.dingtalk_client_id);
    out["dingtalkClientSecret"] = json_or_null(c.dingtalk_client_secret);
    out["dingtalkUseAiCard"] = json_or_null(c.dingtalk_use_ai_card);
    out["dingtalkCardTemplateId"] = json_or_null(c.dingtalk_card_template_id);
    out["openclawPluginId"] = json_or_null(c.openclaw_plugin_id);
    out["openclawNpmSpec"] = json_or_null(c.openclaw_npm_spec);
    out["openclawPluginConfig"] = value_or_null(c.openclaw_plugin_config);
    out["openclawManifest"] = value_or_null(c.openclaw_manifest);
    out["openclawEnabledToolGroups"] = json_or_null(c.openclaw_enabled_tool_groups);
    out["allowedUsers"] = c.allowed_users;
    // Starting from an empty array makes a channel without groups write [] and not null. The
    // entries keep their order.
    Json groups = Json::array();
    for (const auto& g : c.group_permissions) groups.push_back(group_permission_to_json(g));
    out["groupPermissions"] = std::move(groups);
    out["groupActivation"] = json_or_null(c.group_activation);
    // Unset overrides and overrides with nothing set are kept apart: the first gives null, the
    // second an object whose seven members are null.
    out["overrides"] = c.overrides ? channel_overrides_to_json(*c.overrides) : Json(nullptr);
    out["providerId"] = json_or_null(c.provider_id);
    out["providerEnvJson"] = json_or_null(c.provider_env_json);
    out["model"] = json_or_null(c.model);
    out["setupCompleted"] = json_or_null(c.setup_completed);
    return out;
}

Result<AgentConfig> read_agent_config(const Json& value, std::string_view path) {
    JsonFields r(value, std::string(path));
    PM_TRY_VOID(r.check_record("struct AgentConfig"));
    AgentConfig a;
    PM_TRY_VOID(r.req("id", a.id));
    PM_TRY_VOID(r.req("name", a.name));
    PM_TRY_VOID(r.opt("icon", a.icon));
    PM_TRY_VOID(r.req("enabled", a.enabled));
    PM_TRY_VOID(r.opt("providerId", a.provider_id));
    PM_TRY_VOID(r.opt("model", a.model));
    PM_TRY_VOID(r.opt("providerEnvJson", a.provider_env_json));
    // An agent without this key has a default, "plan", set in the struct. ImConfig has none and
    // requires the key.
    PM_TRY_VOID(r.def("permissionMode", a.permission_mode));
    PM_TRY_VOID(r.opt("mcpEnabledServers", a.mcp_enabled_servers));
    PM_TRY_VOID(r.opt("mcpServersJson", a.mcp_servers_json));
    PM_TRY_VOID(r.opt("heartbeat", a.heartbeat, read_heartbeat_config));
    PM_TRY_VOID(r.opt("memoryAutoUpdate", a.memory_auto_update, read_memory_auto_update_config));
    PM_TRY_VOID(r.opt("memoryEvolution", a.memory_evolution, read_memory_evolution_config));
    // A missing key leaves the list empty. A present one must be an array, and each channel is
    // read with its index in the path. The first channel that fails makes the whole agent fail, so
    // callers never see an agent with some of its channels dropped.
    if (const Json* channels = r.find("channels")) {
        PM_TRY_VOID(json_expect_array(*channels, r.at("channels")));
        a.channels.reserve(channels->size());
        for (std::size_t i = 0; i < channels->size(); ++i)
            a.channels.push_back(PM_TRY(read_channel_config((*channels)[i], json_path(r.at("channels"), i))));
    }
    PM_TRY_VOID(r.opt("lastActiveChannel", a.last_active_channel, im_read_last_active));
    PM_TRY_VOID(r.opt("lastActivePrivateTarget", a.last_active_private_target, im_read_last_active));
    PM_TRY_VOID(r.opt("runtime", a.runtime));
    PM_TRY_VOID(r.opt("runtimeConfig", a.runtime_config, im_as_any));
    PM_TRY_VOID(r.opt("setupCompleted", a.setup_completed));
    PM_TRY_VOID(r.finish());
    return a;
}
Result<AgentConfig> parse_agent_config(std::string_view text) { return im_parse_text(text, &read_agent_config); }

Result<ImConfig> read_im_config(const Json& value, std::string_view path) {
    JsonFields r(value, std::string(path));
    PM_TRY_VOID(r.check_record("struct ImConfig"));
    ImConfig c;
    // The platform starts as Telegram, so an entry that does not name one is taken as a Telegram
    // bot.
    PM_TRY_VOID(r.def("platform", c.platform, read_im_platform));
    PM_TRY_VOID(r.opt("name", c.name));
    // Stricter than ChannelConfig: botToken and allowedUsers are required here, whatever the
    // platform, but may be left out of a channel.
    PM_TRY_VOID(r.req("botToken", c.bot_token));
    PM_TRY_VOID(r.req("allowedUsers", c.allowed_users));
    PM_TRY_VOID(r.req("permissionMode", c.permission_mode));
    PM_TRY_VOID(r.opt("defaultWorkspacePath", c.default_workspace_path));
    PM_TRY_VOID(r.req("enabled", c.enabled));
    PM_TRY_VOID(r.opt("feishuAppId", c.feishu_app_id));
    PM_TRY_VOID(r.opt("feishuAppSecret", c.feishu_app_secret));
    PM_TRY_VOID(r.opt("dingtalkClientId", c.dingtalk_client_id));
    PM_TRY_VOID(r.opt("dingtalkClientSecret", c.dingtalk_client_secret));
    PM_TRY_VOID(r.opt("dingtalkUseAiCard", c.dingtalk_use_ai_card));
    PM_TRY_VOID(r.opt("dingtalkCardTemplateId", c.dingtalk_card_template_id));
    PM_TRY_VOID(r.opt("telegramUseDraft", c.telegram_use_draft));
    PM_TRY_VOID(r.opt("providerId", c.provider_id));
    PM_TRY_VOID(r.opt("model", c.model));
    PM_TRY_VOID(r.opt("providerEnvJson", c.provider_env_json));
    PM_TRY_VOID(r.opt("mcpServersJson", c.mcp_servers_json));
    PM_TRY_VOID(r.opt("runtime", c.runtime));
    PM_TRY_VOID(r.opt("runtimeConfig", c.runtime_config, im_as_any));
    // The key is "heartbeatConfig" here but "heartbeat" in an agent, although both use the same
    // reader.
    PM_TRY_VOID(r.opt("heartbeatConfig", c.heartbeat_config, read_heartbeat_config));
    PM_TRY_VOID(r.def("groupPermissions", c.group_permissions, im_read_group_list));
    PM_TRY_VOID(r.opt("groupActivation", c.group_activation));
    PM_TRY_VOID(r.def("groupToolsDeny", c.group_tools_deny));
    PM_TRY_VOID(r.opt("openclawPluginId", c.openclaw_plugin_id));
    PM_TRY_VOID(r.opt("openclawNpmSpec", c.openclaw_npm_spec));
    PM_TRY_VOID(r.opt("openclawPluginConfig", c.openclaw_plugin_config, im_as_any));
    PM_TRY_VOID(r.opt("openclawEnabledToolGroups", c.openclaw_enabled_tool_groups));
    PM_TRY_VOID(r.finish());
    return c;
}

Result<PartialBotEntry> read_partial_bot_entry(const Json& value, std::string_view path) {
    JsonFields r(value, std::string(path));
    PM_TRY_VOID(r.check_record("struct PartialBotEntry"));
    PartialBotEntry entry;
    PM_TRY_VOID(r.opt("id", entry.id));
    // The same object and the same path go to read_im_config, because the id lies beside the bot's
    // keys and not around them. That reader does its own record check and its own finish(), so r
    // needs no finish() here.
    entry.config = PM_TRY(read_im_config(value, path));
    return entry;
}

} // namespace pm::im
