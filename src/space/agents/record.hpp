// space/agents/record.hpp: this device's record of one Registered Agent, its Goal subscriptions
// and run mode, the file `registered_agents.json` that holds them all (the agents' tokens
// included, so it is written owner-only), and the token-free view the front end sees.
#pragma once
#include "pm/json.hpp"  // JSON values as members need the whole type
#include "pm/result.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::space {

struct SpaceSession;

enum class SpaceIssueSubscriptionRunMode { single_session, new_session };
// "single_session", "new_session".
std::string_view run_mode_text(SpaceIssueSubscriptionRunMode mode);
std::optional<SpaceIssueSubscriptionRunMode> run_mode_from_text(std::string_view text);

struct SpaceGoalSubscriptionSummary {
    std::string id;
    std::string space_id;
    std::string actor_type;
    std::string actor_id;
    std::string goal_id;
    bool include_subtree = true;
    std::vector<std::string> state_filter;
    std::optional<std::string> goal_path_label;
    std::string created_at;
};

std::vector<std::string> default_agent_state_filter();
std::vector<std::string> normalize_agent_state_filter(const std::optional<std::vector<std::string>>& filter);
// None when one of the five ids is not a non-blank string.
std::optional<SpaceGoalSubscriptionSummary> subscription_summary_from_value(const Json& value);
OrderedJson subscription_summary_to_json(const SpaceGoalSubscriptionSummary& summary);
// Nothing for anything but one of the two texts under `key` of an object.
std::optional<SpaceIssueSubscriptionRunMode> value_issue_subscription_run_mode(const Json& value, std::string_view key);

struct LocalRegisteredAgent {
    std::string id;
    std::string base_url;
    std::string space_id;
    std::optional<std::string> owner_user_id;
    std::optional<std::string> device_id;
    std::optional<std::string> client_id;
    std::optional<std::string> device_name;
    std::optional<std::string> device_platform;
    std::optional<std::string> device_os_version;
    std::optional<std::string> device_app_version;
    std::optional<std::string> device_last_seen_at;
    std::optional<std::string> local_workspace_id;
    std::optional<std::string> local_agent_id;
    std::optional<std::string> workspace_id;
    std::string display_name;
    std::optional<std::string> instruction;
    std::int64_t instruction_revision = 0;
    std::string workspace_path;
    std::optional<std::string> workspace_label;
    std::optional<std::string> avatar_url;
    std::optional<std::string> avatar_source;
    std::optional<std::string> avatar_preset_id;
    std::optional<Json> avatar_urls;  // any JSON value but null
    std::vector<SpaceGoalSubscriptionSummary> subscriptions;
    std::optional<std::string> goal_id;
    std::optional<std::string> goal_path_label;
    std::vector<std::string> state_filter = default_agent_state_filter();
    std::optional<std::string> goal_md;
    std::optional<std::string> delivery_session_id;
    SpaceIssueSubscriptionRunMode issue_subscription_run_mode = SpaceIssueSubscriptionRunMode::single_session;
    std::map<std::string, std::string> issue_session_ids;
    std::string token;  // never logged, never in a reply
    std::string status;
    std::string created_at;
    std::string updated_at;
};

// All 35 keys in file order, null for what is absent.
OrderedJson agent_to_file_json(const LocalRegisteredAgent& agent);
Result<LocalRegisteredAgent> agent_from_file_json(const Json& value, const std::string& path);
// How failures of registered_agents.json name it.
inline constexpr std::string_view kLocalAgentsFile = "local Space agents file";
// The whole file as written: {"items": [...]}, two-space indentation, no final line break.
std::string agents_file_text(const std::vector<LocalRegisteredAgent>& agents);
// Parses the file's text; every fault is "Invalid local Space agents file: <reader's message>".
Result<std::vector<LocalRegisteredAgent>> agents_from_file_text(std::string_view text);

// The front end's view: no token, no Issue sessions, the device facts in one object.
OrderedJson local_registered_agent_public(const LocalRegisteredAgent& agent);
// The view of an agent known only from the service's reply.
Result<OrderedJson> local_registered_agent_public_from_cloud(const SpaceSession& session, const Json& agent,
                                                             const std::optional<Json>& subscription);
// The reply's `subscription`, else the first of a non-empty `subscriptions`, else none.
std::optional<Json> reply_subscription_value(const Json& data);

inline constexpr std::size_t kInstructionMaxChars = 20000;
Result<std::string> normalize_registered_agent_instruction(std::string_view text);
void apply_registered_agent_contract(LocalRegisteredAgent& agent, const Json& cloud_agent);
void apply_cloud_avatar_to_local_agent(LocalRegisteredAgent& agent, const Json& cloud_agent);
void apply_subscriptions_to_local_agent(LocalRegisteredAgent& agent, const Json& data);

// "local-agent-" and the safe local name of the workspace id.
std::string stable_local_agent_id(std::string_view workspace_id);

// Trimmed by Unicode white space; absent when nothing is left.
std::optional<std::string> trimmed_non_blank(const std::optional<std::string>& text);
bool is_blank(const std::optional<std::string>& text);

} // namespace pm::space
