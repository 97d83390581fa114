#include "space/agents/record.hpp"

#include "core/utils/unicode_text.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "space/account/device.hpp"
#include "space/account/session.hpp"
#include "space/attachments/names.hpp"

namespace pm::space {

namespace {

namespace text = core::text;

OrderedJson record_text_or_null(const std::optional<std::string>& value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// A member of an object, or nullptr.
const Json* record_member(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

// A string member trimmed, when something is left.
std::optional<std::string> record_trimmed(const Json& value, std::string_view key) {
    const Json* m = record_member(value, key);
    if (!m || !m->is_string()) return std::nullopt;
    auto t = text::trim(m->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::optional<std::string> record_exact(const Json& value, std::string_view key) {
    const Json* m = record_member(value, key);
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

std::optional<std::int64_t> record_int64(const Json& value, std::string_view key) {
    const Json* m = record_member(value, key);
    if (!m || !json_is_integer(*m)) return std::nullopt;
    if (m->is_number_unsigned() && m->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return m->get<std::int64_t>();
}

std::vector<std::string> record_trimmed_strings(const Json& array) {
    std::vector<std::string> out;
    if (!array.is_array()) return out;
    for (const auto& item : array) {
        if (!item.is_string()) continue;
        auto t = text::trim(item.get_ref<const std::string&>());
        if (!t.empty()) out.emplace_back(t);
    }
    return out;
}

Result<std::optional<std::string>> record_opt_text(const JsonFields& r, std::string_view key) {
    return r.opt_string(key);
}

Result<std::string> record_text_or_empty(const JsonFields& r, std::string_view key) {
    auto v = PM_TRY(r.opt_string(key));
    if (v) return *v;
    // Present and null is a fault for a text; only an absent key takes the default.
    if (PM_TRY(r.presence(key)) == JsonPresence::null) return error(json_type_error(r.path_of(key), JsonType::string, nullptr));
    return std::string();
}

Result<std::vector<std::string>> record_string_list_or(const JsonFields& r, std::string_view key,
                                                       std::vector<std::string> fallback) {
    if (PM_TRY(r.presence(key)) == JsonPresence::absent) return fallback;
    return r.string_list(key);
}

Result<SpaceGoalSubscriptionSummary> subscription_from_file_json(const Json& value, const std::string& path) {
    JsonFields r(value, path);
    PM_TRY_VOID(r.check_object());
    SpaceGoalSubscriptionSummary s;
    s.id = PM_TRY(r.string("id"));
    s.space_id = PM_TRY(r.string("spaceId"));
    s.actor_type = PM_TRY(r.string("actorType"));
    s.actor_id = PM_TRY(r.string("actorId"));
    s.goal_id = PM_TRY(r.string("goalId"));
    if (PM_TRY(r.presence("includeSubtree")) != JsonPresence::absent) s.include_subtree = PM_TRY(r.boolean("includeSubtree"));
    s.state_filter = PM_TRY(record_string_list_or(r, "stateFilter", default_agent_state_filter()));
    s.goal_path_label = PM_TRY(r.opt_string("goalPathLabel"));
    s.created_at = PM_TRY(record_text_or_empty(r, "createdAt"));
    return s;
}

OrderedJson ordered_sorted_copy(const Json& value) { return ordered_from_json(value); }

} // namespace

std::string_view run_mode_text(SpaceIssueSubscriptionRunMode mode) {
    return mode == SpaceIssueSubscriptionRunMode::new_session ? "new_session" : "single_session";
}

std::optional<SpaceIssueSubscriptionRunMode> run_mode_from_text(std::string_view value) {
    if (value == "single_session") return SpaceIssueSubscriptionRunMode::single_session;
    if (value == "new_session") return SpaceIssueSubscriptionRunMode::new_session;
    return std::nullopt;
}

std::vector<std::string> default_agent_state_filter() { return {"todo"}; }

std::vector<std::string> normalize_agent_state_filter(const std::optional<std::vector<std::string>>& filter) {
    if (!filter) return default_agent_state_filter();
    std::vector<std::string> out;
    for (const auto& item : *filter) {
        std::string t(text::trim(item));
        if (t.empty()) continue;
        if (std::find(out.begin(), out.end(), t) != out.end()) continue;
        out.push_back(std::move(t));
    }
    if (out.empty()) return default_agent_state_filter();
    return out;
}

std::optional<SpaceGoalSubscriptionSummary> subscription_summary_from_value(const Json& value) {
    SpaceGoalSubscriptionSummary s;
    auto id = record_trimmed(value, "id");
    auto space_id = record_trimmed(value, "spaceId");
    auto actor_type = record_trimmed(value, "actorType");
    auto actor_id = record_trimmed(value, "actorId");
    auto goal_id = record_trimmed(value, "goalId");
    if (!id || !space_id || !actor_type || !actor_id || !goal_id) return std::nullopt;
    s.id = *id;
    s.space_id = *space_id;
    s.actor_type = *actor_type;
    s.actor_id = *actor_id;
    s.goal_id = *goal_id;
    const Json* subtree = record_member(value, "includeSubtree");
    s.include_subtree = subtree && subtree->is_boolean() ? subtree->get<bool>() : true;
    const Json* filter = record_member(value, "stateFilter");
    s.state_filter = filter ? record_trimmed_strings(*filter) : std::vector<std::string>{};
    if (s.state_filter.empty()) s.state_filter = default_agent_state_filter();
    s.goal_path_label = record_trimmed(value, "goalPathLabel");
    s.created_at = record_trimmed(value, "createdAt").value_or("");
    return s;
}

OrderedJson subscription_summary_to_json(const SpaceGoalSubscriptionSummary& s) {
    OrderedJson out = OrderedJson::object();
    out["id"] = s.id;
    out["spaceId"] = s.space_id;
    out["actorType"] = s.actor_type;
    out["actorId"] = s.actor_id;
    out["goalId"] = s.goal_id;
    out["includeSubtree"] = s.include_subtree;
    out["stateFilter"] = s.state_filter;
    out["goalPathLabel"] = record_text_or_null(s.goal_path_label);
    out["createdAt"] = s.created_at;
    return out;
}

std::optional<SpaceIssueSubscriptionRunMode> value_issue_subscription_run_mode(const Json& value, std::string_view key) {
    const Json* m = record_member(value, key);
    if (!m || !m->is_string()) return std::nullopt;
    return run_mode_from_text(m->get_ref<const std::string&>());
}

OrderedJson agent_to_file_json(const LocalRegisteredAgent& a) {
    OrderedJson out = OrderedJson::object();
    out["id"] = a.id;
    out["baseUrl"] = a.base_url;
    out["spaceId"] = a.space_id;
    out["ownerUserId"] = record_text_or_null(a.owner_user_id);
    out["deviceId"] = record_text_or_null(a.device_id);
    out["clientId"] = record_text_or_null(a.client_id);
    out["deviceName"] = record_text_or_null(a.device_name);
    out["devicePlatform"] = record_text_or_null(a.device_platform);
    out["deviceOsVersion"] = record_text_or_null(a.device_os_version);
    out["deviceAppVersion"] = record_text_or_null(a.device_app_version);
    out["deviceLastSeenAt"] = record_text_or_null(a.device_last_seen_at);
    out["localWorkspaceId"] = record_text_or_null(a.local_workspace_id);
    out["localAgentId"] = record_text_or_null(a.local_agent_id);
    out["workspaceId"] = record_text_or_null(a.workspace_id);
    out["displayName"] = a.display_name;
    out["instruction"] = record_text_or_null(a.instruction);
    out["instructionRevision"] = a.instruction_revision;
    out["workspacePath"] = a.workspace_path;
    out["workspaceLabel"] = record_text_or_null(a.workspace_label);
    out["avatarUrl"] = record_text_or_null(a.avatar_url);
    out["avatarSource"] = record_text_or_null(a.avatar_source);
    out["avatarPresetId"] = record_text_or_null(a.avatar_preset_id);
    out["avatarUrls"] = a.avatar_urls ? ordered_sorted_copy(*a.avatar_urls) : OrderedJson(nullptr);
    OrderedJson subs = OrderedJson::array();
    for (const auto& s : a.subscriptions) subs.push_back(subscription_summary_to_json(s));
    out["subscriptions"] = std::move(subs);
    out["goalId"] = record_text_or_null(a.goal_id);
    out["goalPathLabel"] = record_text_or_null(a.goal_path_label);
    out["stateFilter"] = a.state_filter;
    out["goalMd"] = record_text_or_null(a.goal_md);
    out["deliverySessionId"] = record_text_or_null(a.delivery_session_id);
    out["issueSubscriptionRunMode"] = std::string(run_mode_text(a.issue_subscription_run_mode));
    OrderedJson sessions = OrderedJson::object();
    for (const auto& [issue, session] : a.issue_session_ids) sessions[issue] = session;  // std::map: byte order
    out["issueSessionIds"] = std::move(sessions);
    out["token"] = a.token;
    out["status"] = a.status;
    out["createdAt"] = a.created_at;
    out["updatedAt"] = a.updated_at;
    return out;
}

Result<LocalRegisteredAgent> agent_from_file_json(const Json& value, const std::string& path) {
    JsonFields r(value, path);
    PM_TRY_VOID(r.check_object());
    LocalRegisteredAgent a;
    a.id = PM_TRY(r.string("id"));
    a.base_url = PM_TRY(record_text_or_empty(r, "baseUrl"));
    a.space_id = PM_TRY(r.string("spaceId"));
    a.owner_user_id = PM_TRY(record_opt_text(r, "ownerUserId"));
    a.device_id = PM_TRY(record_opt_text(r, "deviceId"));
    a.client_id = PM_TRY(record_opt_text(r, "clientId"));
    a.device_name = PM_TRY(record_opt_text(r, "deviceName"));
    a.device_platform = PM_TRY(record_opt_text(r, "devicePlatform"));
    a.device_os_version = PM_TRY(record_opt_text(r, "deviceOsVersion"));
    a.device_app_version = PM_TRY(record_opt_text(r, "deviceAppVersion"));
    a.device_last_seen_at = PM_TRY(record_opt_text(r, "deviceLastSeenAt"));
    a.local_workspace_id = PM_TRY(record_opt_text(r, "localWorkspaceId"));
    a.local_agent_id = PM_TRY(record_opt_text(r, "localAgentId"));
    a.workspace_id = PM_TRY(record_opt_text(r, "workspaceId"));
    a.display_name = PM_TRY(r.string("displayName"));
    a.instruction = PM_TRY(record_opt_text(r, "instruction"));
    if (PM_TRY(r.presence("instructionRevision")) != JsonPresence::absent)
        a.instruction_revision = PM_TRY(r.int64("instructionRevision"));
    a.workspace_path = PM_TRY(r.string("workspacePath"));
    a.workspace_label = PM_TRY(record_opt_text(r, "workspaceLabel"));
    a.avatar_url = PM_TRY(record_opt_text(r, "avatarUrl"));
    a.avatar_source = PM_TRY(record_opt_text(r, "avatarSource"));
    a.avatar_preset_id = PM_TRY(record_opt_text(r, "avatarPresetId"));
    if (const Json* urls = record_member(value, "avatarUrls"); urls && !urls->is_null()) a.avatar_urls = *urls;
    if (PM_TRY(r.presence("subscriptions")) != JsonPresence::absent) {
        const Json* subs = PM_TRY(r.array("subscriptions"));
        for (std::size_t i = 0; i < subs->size(); ++i)
            a.subscriptions.push_back(PM_TRY(subscription_from_file_json((*subs)[i], r.path_of("subscriptions", i))));
    }
    a.goal_id = PM_TRY(record_opt_text(r, "goalId"));
    a.goal_path_label = PM_TRY(record_opt_text(r, "goalPathLabel"));
    a.state_filter = PM_TRY(record_string_list_or(r, "stateFilter", default_agent_state_filter()));
    a.goal_md = PM_TRY(record_opt_text(r, "goalMd"));
    a.delivery_session_id = PM_TRY(record_opt_text(r, "deliverySessionId"));
    if (PM_TRY(r.presence("issueSubscriptionRunMode")) != JsonPresence::absent) {
        auto mode_text = PM_TRY(r.string("issueSubscriptionRunMode"));
        auto mode = run_mode_from_text(mode_text);
        if (!mode) return error(r.path_of("issueSubscriptionRunMode") + ": unknown variant `" + mode_text + "`");
        a.issue_subscription_run_mode = *mode;
    }
    if (PM_TRY(r.presence("issueSessionIds")) != JsonPresence::absent) {
        const Json* sessions = PM_TRY(r.object("issueSessionIds"));
        for (const auto& [issue, session] : sessions->items()) {
            if (!session.is_string())
                return error(json_type_error(json_path(r.path_of("issueSessionIds"), issue), JsonType::string, session));
            a.issue_session_ids[issue] = session.get<std::string>();
        }
    }
    a.token = PM_TRY(r.string("token"));
    a.status = PM_TRY(r.string("status"));
    a.created_at = PM_TRY(r.string("createdAt"));
    a.updated_at = PM_TRY(r.string("updatedAt"));
    return a;
}

Result<std::string> agents_file_text(const std::vector<LocalRegisteredAgent>& agents) {
    OrderedJson file = OrderedJson::object();
    OrderedJson items = OrderedJson::array();
    for (const auto& agent : agents) items.push_back(agent_to_file_json(agent));
    file["items"] = std::move(items);
    try {
        return file.dump(2);
    } catch (const std::exception& e) {
        return error(std::string("Failed to serialize JSON: ") + e.what());
    }
}

Result<std::vector<LocalRegisteredAgent>> agents_from_file_text(std::string_view file_text) {
    auto invalid = [](const std::string& why) { return error("Invalid local Space agents file: " + why); };
    auto parsed = parse_json_strict(file_text);
    if (!parsed) return invalid(parsed.error());
    JsonFields r(*parsed, "");
    if (auto object = r.check_object(); !object) return invalid(object.error());
    auto items = r.array("items");
    if (!items) return invalid(items.error());
    std::vector<LocalRegisteredAgent> agents;
    agents.reserve((*items)->size());
    for (std::size_t i = 0; i < (*items)->size(); ++i) {
        auto agent = agent_from_file_json((**items)[i], json_path("items", i));
        if (!agent) return invalid(agent.error());
        agents.push_back(std::move(*agent));
    }
    return agents;
}

OrderedJson local_registered_agent_public(const LocalRegisteredAgent& a) {
    OrderedJson out = OrderedJson::object();
    out["id"] = a.id;
    out["baseUrl"] = a.base_url;
    out["spaceId"] = a.space_id;
    out["ownerUserId"] = record_text_or_null(a.owner_user_id);
    out["deviceId"] = record_text_or_null(a.device_id);
    out["clientId"] = record_text_or_null(a.client_id);
    out["deviceName"] = record_text_or_null(a.device_name);
    if (auto device_id = trimmed_non_blank(a.device_id)) {
        SpaceUserDeviceSummary d;
        d.device_id = *device_id;
        d.device_name = a.device_name;
        d.platform = a.device_platform;
        d.os_version = a.device_os_version;
        d.app_version = a.device_app_version;
        d.last_seen_at = a.device_last_seen_at;
        out["device"] = device_summary_to_json(d);
    } else {
        out["device"] = nullptr;
    }
    out["isLocal"] = nullptr;
    out["localWorkspaceId"] = record_text_or_null(a.local_workspace_id);
    out["localAgentId"] = record_text_or_null(a.local_agent_id);
    out["workspaceId"] = record_text_or_null(a.workspace_id);
    out["displayName"] = a.display_name;
    out["instruction"] = record_text_or_null(a.instruction);
    out["instructionRevision"] = a.instruction_revision;
    out["workspacePath"] = a.workspace_path;
    out["workspaceLabel"] = record_text_or_null(a.workspace_label);
    out["avatarUrl"] = record_text_or_null(a.avatar_url);
    out["avatarSource"] = record_text_or_null(a.avatar_source);
    out["avatarPresetId"] = record_text_or_null(a.avatar_preset_id);
    out["avatarUrls"] = a.avatar_urls ? ordered_sorted_copy(*a.avatar_urls) : OrderedJson(nullptr);
    OrderedJson subs = OrderedJson::array();
    for (const auto& s : a.subscriptions) subs.push_back(subscription_summary_to_json(s));
    out["subscriptions"] = std::move(subs);
    out["goalId"] = record_text_or_null(a.goal_id);
    out["goalPathLabel"] = record_text_or_null(a.goal_path_label);
    out["stateFilter"] = a.state_filter;
    out["goalMd"] = record_text_or_null(a.goal_md);
    out["deliverySessionId"] = record_text_or_null(a.delivery_session_id);
    out["issueSubscriptionRunMode"] = std::string(run_mode_text(a.issue_subscription_run_mode));
    out["status"] = a.status;
    out["lastOnlineAt"] = nullptr;
    out["onlineUntil"] = nullptr;
    out["createdAt"] = a.created_at;
    out["updatedAt"] = a.updated_at;
    return out;
}

Result<OrderedJson> local_registered_agent_public_from_cloud(const SpaceSession& session, const Json& agent,
                                                             const std::optional<Json>& subscription) {
    const Json& sub = subscription ? *subscription : Json(nullptr);
    auto device = device_summary_from_cloud(ordered_from_json(agent), std::nullopt, std::nullopt);
    std::vector<std::string> state_filter;
    if (const Json* filter = record_member(sub, "stateFilter")) state_filter = record_trimmed_strings(*filter);
    if (state_filter.empty()) state_filter = default_agent_state_filter();
    auto id = record_exact(agent, "id");
    if (!id) return error("Space API response missing id");
    auto space_id = record_exact(agent, "spaceId");
    if (!space_id && session.space) space_id = record_exact(json_from_ordered(*session.space), "id");
    if (!space_id) return error("Space API response missing id");
    auto owner = record_trimmed(agent, "ownerUserId");
    if (!owner) owner = session_user_id(session);
    auto display_name = record_exact(agent, "displayName");
    if (!display_name) return error("Space API response missing displayName");
    auto status = record_exact(agent, "status");
    if (!status) return error("Space API response missing status");
    auto local_workspace_id = record_trimmed(agent, "localWorkspaceId");
    auto device_name = record_trimmed(agent, "deviceName");
    if (!device_name && device) device_name = device->device_name;

    OrderedJson out = OrderedJson::object();
    out["id"] = *id;
    out["baseUrl"] = session.base_url;
    out["spaceId"] = *space_id;
    out["ownerUserId"] = record_text_or_null(owner);
    out["deviceId"] = device ? OrderedJson(device->device_id) : OrderedJson(nullptr);
    out["clientId"] = record_text_or_null(record_trimmed(agent, "clientId"));
    out["deviceName"] = record_text_or_null(device_name);
    out["device"] = device ? device_summary_to_json(*device) : OrderedJson(nullptr);
    out["isLocal"] = nullptr;
    out["localWorkspaceId"] = record_text_or_null(local_workspace_id);
    out["localAgentId"] = record_text_or_null(record_trimmed(agent, "localAgentId"));
    out["workspaceId"] = record_text_or_null(local_workspace_id);
    out["displayName"] = *display_name;
    out["instruction"] = record_text_or_null(record_trimmed(agent, "instruction"));
    out["instructionRevision"] = record_int64(agent, "instructionRevision").value_or(0);
    out["workspacePath"] = record_trimmed(agent, "workspacePath").value_or("");
    out["workspaceLabel"] = record_text_or_null(record_exact(agent, "workspaceLabel"));
    out["avatarUrl"] = record_text_or_null(record_trimmed(agent, "avatarUrl"));
    out["avatarSource"] = record_text_or_null(record_trimmed(agent, "avatarSource"));
    out["avatarPresetId"] = record_text_or_null(record_trimmed(agent, "avatarPresetId"));
    const Json* urls = record_member(agent, "avatarUrls");
    out["avatarUrls"] = urls && urls->is_object() ? ordered_sorted_copy(*urls) : OrderedJson(nullptr);
    OrderedJson subs = OrderedJson::array();
    if (subscription)
        if (auto summary = subscription_summary_from_value(*subscription)) subs.push_back(subscription_summary_to_json(*summary));
    out["subscriptions"] = std::move(subs);
    out["goalId"] = record_text_or_null(record_trimmed(sub, "goalId"));
    out["goalPathLabel"] = record_text_or_null(record_trimmed(sub, "goalPathLabel"));
    out["stateFilter"] = state_filter;
    out["goalMd"] = record_text_or_null(record_trimmed(agent, "goalMd"));
    out["deliverySessionId"] = nullptr;
    out["issueSubscriptionRunMode"] = std::string(run_mode_text(
        value_issue_subscription_run_mode(agent, "issueSubscriptionRunMode").value_or(SpaceIssueSubscriptionRunMode::single_session)));
    out["status"] = *status;
    out["presence"] = record_trimmed(agent, "presence").value_or("offline");
    out["lastOnlineAt"] = record_text_or_null(record_trimmed(agent, "lastOnlineAt"));
    out["onlineUntil"] = record_text_or_null(record_trimmed(agent, "onlineUntil"));
    auto now = space_now_text();
    out["createdAt"] = record_exact(agent, "createdAt").value_or(now);
    out["updatedAt"] = record_exact(agent, "updatedAt").value_or(now);
    return out;
}

std::optional<Json> reply_subscription_value(const Json& data) {
    if (const Json* sub = record_member(data, "subscription")) return *sub;
    if (const Json* subs = record_member(data, "subscriptions"); subs && subs->is_array() && !subs->empty())
        return subs->front();
    return std::nullopt;
}

Result<std::string> normalize_registered_agent_instruction(std::string_view value) {
    auto t = text::trim(value);
    if (t.empty()) return error("instruction is required");
    if (text::char_count(t) > kInstructionMaxChars)
        return error("instruction must be at most " + std::to_string(kInstructionMaxChars) + " Unicode characters");
    return std::string(t);
}

void apply_registered_agent_contract(LocalRegisteredAgent& agent, const Json& cloud_agent) {
    if (record_member(cloud_agent, "instruction")) agent.instruction = record_trimmed(cloud_agent, "instruction");
    if (auto revision = record_int64(cloud_agent, "instructionRevision")) agent.instruction_revision = std::max<std::int64_t>(*revision, 0);
}

void apply_cloud_avatar_to_local_agent(LocalRegisteredAgent& agent, const Json& cloud_agent) {
    if (record_member(cloud_agent, "avatarUrl")) agent.avatar_url = record_trimmed(cloud_agent, "avatarUrl");
    if (record_member(cloud_agent, "avatarSource")) agent.avatar_source = record_trimmed(cloud_agent, "avatarSource");
    if (record_member(cloud_agent, "avatarPresetId")) agent.avatar_preset_id = record_trimmed(cloud_agent, "avatarPresetId");
    if (const Json* urls = record_member(cloud_agent, "avatarUrls")) {
        if (urls->is_object()) agent.avatar_urls = *urls;
        else agent.avatar_urls.reset();
    }
}

void apply_subscriptions_to_local_agent(LocalRegisteredAgent& agent, const Json& data) {
    const Json* list = record_member(data, "subscriptions");
    const Json* single = record_member(data, "subscription");
    if (!list && !single) return;
    std::vector<SpaceGoalSubscriptionSummary> subs;
    if (list && list->is_array()) {
        for (const auto& item : *list)
            if (auto s = subscription_summary_from_value(item)) subs.push_back(std::move(*s));
    } else if (single) {
        if (auto s = subscription_summary_from_value(*single)) subs.push_back(std::move(*s));
    }
    agent.subscriptions = std::move(subs);
    if (agent.subscriptions.empty()) {
        agent.goal_id.reset();
        agent.goal_path_label.reset();
        agent.state_filter = default_agent_state_filter();
    } else {
        const auto& first = agent.subscriptions.front();
        agent.goal_id = first.goal_id;
        agent.goal_path_label = first.goal_path_label;
        agent.state_filter = first.state_filter;
    }
}

std::string stable_local_agent_id(std::string_view workspace_id) { return "local-agent-" + safe_local_name(workspace_id); }

std::optional<std::string> trimmed_non_blank(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    auto t = text::trim(*value);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

bool is_blank(const std::optional<std::string>& value) { return !trimmed_non_blank(value); }

Json json_from_ordered(const OrderedJson& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::object: {
        Json out = Json::object();
        for (const auto& [k, v] : value.items()) out[k] = json_from_ordered(v);
        return out;
    }
    case nlohmann::json::value_t::array: {
        Json out = Json::array();
        for (const auto& v : value) out.push_back(json_from_ordered(v));
        return out;
    }
    case nlohmann::json::value_t::string: return value.get<std::string>();
    case nlohmann::json::value_t::boolean: return value.get<bool>();
    case nlohmann::json::value_t::number_integer: return value.get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned: return value.get<std::uint64_t>();
    case nlohmann::json::value_t::number_float: return value.get<double>();
    default: return nullptr;
    }
}

OrderedJson ordered_from_json(const Json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::object: {
        OrderedJson out = OrderedJson::object();
        for (const auto& [k, v] : value.items()) out[k] = ordered_from_json(v);
        return out;
    }
    case nlohmann::json::value_t::array: {
        OrderedJson out = OrderedJson::array();
        for (const auto& v : value) out.push_back(ordered_from_json(v));
        return out;
    }
    case nlohmann::json::value_t::string: return value.get<std::string>();
    case nlohmann::json::value_t::boolean: return value.get<bool>();
    case nlohmann::json::value_t::number_integer: return value.get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned: return value.get<std::uint64_t>();
    case nlohmann::json::value_t::number_float: return value.get<double>();
    default: return nullptr;
    }
}

} // namespace pm::space
