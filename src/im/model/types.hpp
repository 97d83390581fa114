// im/model/types.hpp: the IM records of config.json (agents, their channels, stand-alone bots,
// heartbeat and memory-job settings, group admissions): one reader per record on pm/json_read,
// and the writers of the few records this program stores back key by key.
#pragma once
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include "pm/time_text.hpp"
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::im {

// Every time an IM record stores (config.json, state.json, buffer.json): UTC with the offset
// written "+00:00", never "Z", and the fewest fraction digits, "2026-12-28T06:24:04.353+00:00".
std::string im_record_time_text(WallTime t);
// A remembered chat's "lastActiveAt": local wall-clock time without offset or fraction,
// "2026-03-01T09:15:42".
std::string last_active_at_text(WallTime t);

// A JSON value of any kind held by a record (runtimeConfig, plugin settings). Copies are deep.
class JsonValue {
public:
    JsonValue();
    explicit JsonValue(const Json& value);
    JsonValue(const JsonValue& other);
    JsonValue(JsonValue&&) noexcept;
    JsonValue& operator=(const JsonValue& other);
    JsonValue& operator=(JsonValue&&) noexcept;
    ~JsonValue();
    const Json& get() const { return *value_; }
    bool operator==(const JsonValue& other) const;

private:
    std::unique_ptr<Json> value_;
};

// "telegram", "feishu", "dingtalk" or "openclaw:<plugin id>".
struct ImPlatform {
    enum class Kind { Telegram, Feishu, Dingtalk, OpenClaw };
    Kind kind = Kind::Telegram;
    std::string plugin_id;  // OpenClaw only; non-empty when read

    static ImPlatform telegram() { return {}; }
    static ImPlatform openclaw(std::string id) { return {Kind::OpenClaw, std::move(id)}; }
    std::string text() const;
    bool operator==(const ImPlatform&) const = default;
};
Result<ImPlatform> parse_im_platform(std::string_view text);
Result<ImPlatform> read_im_platform(const Json& value, std::string_view path);

struct ActiveHours {
    std::string start;
    std::string end;
    std::string timezone;
    bool operator==(const ActiveHours&) const = default;
};
ActiveHours default_hb_active_hours();

struct HeartbeatConfig {
    bool enabled = true;
    std::uint32_t interval_minutes = 240;
    std::optional<ActiveHours> active_hours = default_hb_active_hours();  // null: no window
    std::optional<std::uint32_t> ack_max_chars = 300;                     // null: none (300 is sent)
    bool operator==(const HeartbeatConfig&) const = default;
};
Result<ActiveHours> read_active_hours(const Json& value, std::string_view path);
Result<HeartbeatConfig> read_heartbeat_config(const Json& value, std::string_view path);
// From JSON text: a repeated key is refused.
Result<HeartbeatConfig> parse_heartbeat_config(std::string_view text);

std::string default_mau_window_start();  // "09:00"
std::string default_mau_window_end();    // "21:00"

struct MemoryAutoUpdateConfig {
    bool enabled = true;
    std::uint32_t interval_hours = 24;
    std::uint32_t query_threshold = 3;
    std::string update_window_start = default_mau_window_start();
    std::string update_window_end = default_mau_window_end();
    std::optional<std::string> update_window_timezone;
    std::optional<std::string> last_batch_at;
    std::optional<std::uint32_t> last_batch_session_count;
    bool operator==(const MemoryAutoUpdateConfig&) const = default;
};
Result<MemoryAutoUpdateConfig> read_memory_auto_update_config(const Json& value, std::string_view path);
Result<MemoryAutoUpdateConfig> parse_memory_auto_update_config(std::string_view text);
// All eight keys, none as null.
Json memory_auto_update_to_json(const MemoryAutoUpdateConfig& config);

enum class MemoryEvolutionJobStatus { completed, skipped, error, timeout };
std::string_view memory_evolution_job_status_text(MemoryEvolutionJobStatus status);

struct MemoryEvolutionConfig {
    bool enabled = true;
    std::optional<std::string> last_gardener_at;
    std::optional<MemoryEvolutionJobStatus> last_gardener_status;
    std::optional<std::string> last_gardener_message;
    std::optional<std::string> last_molt_at;
    std::optional<MemoryEvolutionJobStatus> last_molt_status;
    std::optional<std::string> last_molt_message;
    bool operator==(const MemoryEvolutionConfig&) const = default;
};
Result<MemoryEvolutionConfig> read_memory_evolution_config(const Json& value, std::string_view path);
Result<MemoryEvolutionConfig> parse_memory_evolution_config(std::string_view text);

enum class GroupPermissionStatus { Pending, Approved };

struct GroupPermission {
    std::string group_id;
    std::string group_name;
    ImPlatform platform;
    GroupPermissionStatus status = GroupPermissionStatus::Pending;
    std::string discovered_at;
    std::optional<std::string> added_by;
    bool operator==(const GroupPermission&) const = default;
};
Result<GroupPermission> read_group_permission(const Json& value, std::string_view path);
Json group_permission_to_json(const GroupPermission& entry);

struct ChannelOverrides {
    std::optional<std::string> provider_id;
    std::optional<std::string> provider_env_json;
    std::optional<std::string> model;
    std::optional<std::string> runtime;
    std::optional<JsonValue> runtime_config;
    std::optional<std::string> permission_mode;
    std::optional<std::vector<std::string>> tools_deny;
    bool operator==(const ChannelOverrides&) const = default;
};

struct ChannelConfig {
    std::string id;
    ImPlatform type;
    std::optional<std::string> name;
    bool enabled = false;
    std::optional<std::string> bot_token;
    std::optional<bool> telegram_use_draft;
    std::optional<std::string> feishu_app_id;
    std::optional<std::string> feishu_app_secret;
    std::optional<std::string> dingtalk_client_id;
    std::optional<std::string> dingtalk_client_secret;
    std::optional<bool> dingtalk_use_ai_card;
    std::optional<std::string> dingtalk_card_template_id;
    std::optional<std::string> openclaw_plugin_id;
    std::optional<std::string> openclaw_npm_spec;
    std::optional<JsonValue> openclaw_plugin_config;
    std::optional<JsonValue> openclaw_manifest;
    std::optional<std::vector<std::string>> openclaw_enabled_tool_groups;
    std::vector<std::string> allowed_users;
    std::vector<GroupPermission> group_permissions;
    std::optional<std::string> group_activation;
    std::optional<ChannelOverrides> overrides;
    std::optional<std::string> provider_id;
    std::optional<std::string> provider_env_json;
    std::optional<std::string> model;
    std::optional<bool> setup_completed;
    bool operator==(const ChannelConfig&) const = default;
};
Result<ChannelOverrides> read_channel_overrides(const Json& value, std::string_view path);
Result<ChannelConfig> read_channel_config(const Json& value, std::string_view path);
// From JSON text (management-API bodies): a repeated key is refused.
Result<ChannelConfig> parse_channel_config(std::string_view text);
// All 25 members (overrides: null or all 7), none as null.
Json channel_config_to_json(const ChannelConfig& channel);
Json channel_overrides_to_json(const ChannelOverrides& overrides);

// Where the agent last talked (and the last one-to-one chat): same three required texts.
struct LastActiveChannel {
    std::string channel_id;
    std::string session_key;
    std::string last_active_at;
    bool operator==(const LastActiveChannel&) const = default;
};
using LastActivePrivateTarget = LastActiveChannel;

struct AgentConfig {
    std::string id;
    std::string name;
    std::optional<std::string> icon;
    bool enabled = false;
    std::string workspace_path;  // set by the disk reader, never read from the object
    std::optional<std::string> provider_id;
    std::optional<std::string> model;
    std::optional<std::string> provider_env_json;
    std::string permission_mode = "plan";
    std::optional<std::vector<std::string>> mcp_enabled_servers;
    std::optional<std::string> mcp_servers_json;
    std::optional<HeartbeatConfig> heartbeat;
    std::optional<MemoryAutoUpdateConfig> memory_auto_update;
    std::optional<MemoryEvolutionConfig> memory_evolution;
    std::vector<ChannelConfig> channels;
    std::optional<LastActiveChannel> last_active_channel;
    std::optional<LastActivePrivateTarget> last_active_private_target;
    std::optional<std::string> runtime;
    std::optional<JsonValue> runtime_config;
    std::optional<bool> setup_completed;
    bool operator==(const AgentConfig&) const = default;
};
Result<AgentConfig> read_agent_config(const Json& value, std::string_view path);
Result<AgentConfig> parse_agent_config(std::string_view text);

// The flat configuration one bot instance runs from: a stand-alone bot or a projected channel.
struct ImConfig {
    ImPlatform platform;
    std::optional<std::string> name;
    std::string bot_token;
    std::vector<std::string> allowed_users;
    std::string permission_mode;
    std::optional<std::string> default_workspace_path;
    bool enabled = false;
    std::optional<std::string> feishu_app_id;
    std::optional<std::string> feishu_app_secret;
    std::optional<std::string> dingtalk_client_id;
    std::optional<std::string> dingtalk_client_secret;
    std::optional<bool> dingtalk_use_ai_card;
    std::optional<std::string> dingtalk_card_template_id;
    std::optional<bool> telegram_use_draft;
    std::optional<std::string> provider_id;
    std::optional<std::string> model;
    std::optional<std::string> provider_env_json;
    std::optional<std::string> mcp_servers_json;
    std::optional<std::string> runtime;
    std::optional<JsonValue> runtime_config;
    std::optional<HeartbeatConfig> heartbeat_config;
    std::vector<GroupPermission> group_permissions;
    std::optional<std::string> group_activation;
    std::vector<std::string> group_tools_deny;
    std::optional<std::string> openclaw_plugin_id;
    std::optional<std::string> openclaw_npm_spec;
    std::optional<JsonValue> openclaw_plugin_config;
    std::optional<std::vector<std::string>> openclaw_enabled_tool_groups;
    bool operator==(const ImConfig&) const = default;
};

// One element of imBotConfigs (or the imBotConfig object): an optional id beside the bot's keys.
struct PartialBotEntry {
    std::optional<std::string> id;
    ImConfig config;
};
Result<ImConfig> read_im_config(const Json& value, std::string_view path);
Result<PartialBotEntry> read_partial_bot_entry(const Json& value, std::string_view path);

} // namespace pm::im
