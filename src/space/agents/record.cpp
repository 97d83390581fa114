/*
 * Turns a Registered Agent between four shapes: the record in memory, its entry in the agents
 * file, the public JSON built from that record, and the same public JSON built straight from a
 * cloud reply. File reading is strict, so a missing or mistyped required member comes back as an
 * error carrying its JSON path, while cloud reading mostly falls back to defaults. Cloud replies
 * also patch existing records through the apply functions, which change nothing for members the
 * reply leaves out. The goal and state filter held directly on a record are reset there from its
 * first subscription, so the two must change together.
 */
#include "space/agents/record.hpp"

#include "core/utils/unicode_text.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "space/agents/delivery.hpp"
#include "space/account/device.hpp"
#include "space/account/session.hpp"
#include "space/attachments/names.hpp"

namespace pm::space {

namespace {

namespace text = core::text;

// Strict counterpart of subscription_summary_from_value: an absent id is an error rather than a
// skipped entry, and agent_from_file_json passes that error on, so one bad subscription fails the
// whole file.
Result<SpaceGoalSubscriptionSummary> subscription_from_file_json(const Json& value, const std::string& path) {
    JsonFields r(value, path);
    PM_TRY_VOID(r.check_object());
    SpaceGoalSubscriptionSummary s;
    s.id = PM_TRY(r.string("id"));
    s.space_id = PM_TRY(r.string("spaceId"));
    s.actor_type = PM_TRY(r.string("actorType"));
    s.actor_id = PM_TRY(r.string("actorId"));
    s.goal_id = PM_TRY(r.string("goalId"));
    PM_TRY_VOID(r.def("includeSubtree", s.include_subtree));
    // Set before the read so the default stands when the file has no stateFilter. Nothing in this
    // function replaces an empty list, unlike the cloud reader below.
    s.state_filter = default_agent_state_filter();
    PM_TRY_VOID(r.def("stateFilter", s.state_filter));
    s.goal_path_label = PM_TRY(r.opt_string("goalPathLabel"));
    PM_TRY_VOID(r.def("createdAt", s.created_at));
    return s;
}

} // namespace

// Every value other than new_session is written as single_session. The two strings are stored in
// the agents file, so they must stay in step with run_mode_from_text.
std::string_view run_mode_text(SpaceIssueSubscriptionRunMode mode) {
    return mode == SpaceIssueSubscriptionRunMode::new_session ? "new_session" : "single_session";
}

// The match is exact, with no trimming or case folding: "New_Session" gives nullopt. Callers
// decide what that means; the file reader reports an error, the cloud builder takes
// single_session.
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

// Lenient reader for cloud values. It gives nullopt instead of an error, so callers can skip an
// unusable entry and keep the rest of the reply.
std::optional<SpaceGoalSubscriptionSummary> subscription_summary_from_value(const Json& value) {
    SpaceGoalSubscriptionSummary s;
    auto id = optional_value_string(value, "id");
    auto space_id = optional_value_string(value, "spaceId");
    auto actor_type = optional_value_string(value, "actorType");
    auto actor_id = optional_value_string(value, "actorId");
    auto goal_id = optional_value_string(value, "goalId");
    // All five ids are needed to tell whose subscription this is and to which goal; without one of
    // them the entry is dropped whole. The members read after this point have fallbacks.
    if (!id || !space_id || !actor_type || !actor_id || !goal_id) return std::nullopt;
    s.id = *id;
    s.space_id = *space_id;
    s.actor_type = *actor_type;
    s.actor_id = *actor_id;
    s.goal_id = *goal_id;
    // Only a real JSON boolean is taken. An absent member, or one such as the string "false",
    // counts as true.
    const Json* subtree = json_member(value, "includeSubtree");
    s.include_subtree = subtree && subtree->is_boolean() ? subtree->get<bool>() : true;
    s.state_filter = value_string_array(value, "stateFilter").value_or(std::vector<std::string>{});
    // A list that is absent, unreadable or empty ends up as the default, so a summary from this
    // function always has at least one state. apply_subscriptions_to_local_agent copies that
    // filter onto the agent.
    if (s.state_filter.empty()) s.state_filter = default_agent_state_filter();
    s.goal_path_label = optional_value_string(value, "goalPathLabel");
    s.created_at = optional_value_string(value, "createdAt").value_or("");
    return s;
}

// Used for the agents file and for both public records, so a renamed member here also has to be
// renamed in subscription_from_file_json or saved files stop loading.
OrderedJson subscription_summary_to_json(const SpaceGoalSubscriptionSummary& s) {
    OrderedJson out = OrderedJson::object();
    out["id"] = s.id;
    out["spaceId"] = s.space_id;
    out["actorType"] = s.actor_type;
    out["actorId"] = s.actor_id;
    out["goalId"] = s.goal_id;
    out["includeSubtree"] = s.include_subtree;
    out["stateFilter"] = s.state_filter;
    out["goalPathLabel"] = json_or_null<OrderedJson>(s.goal_path_label);
    out["createdAt"] = s.created_at;
    return out;
}

// An absent member, a non-string and an unknown mode all give nullopt, so a caller cannot tell
// them apart and needs only one fallback.
std::optional<SpaceIssueSubscriptionRunMode> value_issue_subscription_run_mode(const Json& value, std::string_view key) {
    const Json* m = json_member(value, key);
    if (!m || !m->is_string()) return std::nullopt;
    return run_mode_from_text(m->get_ref<const std::string&>());
}

namespace {

// The members the agents file and the public record share, in the order both write them: who and
// where the agent is, then its workspace, look and goal.
void put_agent_identity(OrderedJson& out, const LocalRegisteredAgent& a) {
    out["id"] = a.id;
    out["baseUrl"] = a.base_url;
    out["spaceId"] = a.space_id;
    out["ownerUserId"] = json_or_null<OrderedJson>(a.owner_user_id);
    out["deviceId"] = json_or_null<OrderedJson>(a.device_id);
    out["clientId"] = json_or_null<OrderedJson>(a.client_id);
    out["deviceName"] = json_or_null<OrderedJson>(a.device_name);
}

// Kept apart from put_agent_identity because the two writers put different device members between
// the halves: the file has flat device fields, the public record a nested device object.
void put_agent_workspace_and_goal(OrderedJson& out, const LocalRegisteredAgent& a) {
    out["localWorkspaceId"] = json_or_null<OrderedJson>(a.local_workspace_id);
    out["localAgentId"] = json_or_null<OrderedJson>(a.local_agent_id);
    out["workspaceId"] = json_or_null<OrderedJson>(a.workspace_id);
    out["displayName"] = a.display_name;
    out["instruction"] = json_or_null<OrderedJson>(a.instruction);
    out["instructionRevision"] = a.instruction_revision;
    out["workspacePath"] = a.workspace_path;
    out["workspaceLabel"] = json_or_null<OrderedJson>(a.workspace_label);
    out["avatarUrl"] = json_or_null<OrderedJson>(a.avatar_url);
    out["avatarSource"] = json_or_null<OrderedJson>(a.avatar_source);
    out["avatarPresetId"] = json_or_null<OrderedJson>(a.avatar_preset_id);
    // Null stands for no avatar set, and agent_from_file_json turns that null back into an empty
    // optional, so the value survives a save and load.
    out["avatarUrls"] = a.avatar_urls ? to_ordered_json(*a.avatar_urls) : OrderedJson(nullptr);
    OrderedJson subs = OrderedJson::array();
    for (const auto& s : a.subscriptions) subs.push_back(subscription_summary_to_json(s));
    out["subscriptions"] = std::move(subs);
    out["goalId"] = json_or_null<OrderedJson>(a.goal_id);
    out["goalPathLabel"] = json_or_null<OrderedJson>(a.goal_path_label);
    out["stateFilter"] = a.state_filter;
    out["goalMd"] = json_or_null<OrderedJson>(a.goal_md);
    out["deliverySessionId"] = json_or_null<OrderedJson>(a.delivery_session_id);
    out["issueSubscriptionRunMode"] = std::string(run_mode_text(a.issue_subscription_run_mode));
}

} // namespace

// Writes the full record, including the token and the issue-to-session map, neither of which
// local_registered_agent_public puts out. A member added here needs a matching read in
// agent_from_file_json, or it is lost on the next load.
OrderedJson agent_to_file_json(const LocalRegisteredAgent& a) {
    OrderedJson out = OrderedJson::object();
    put_agent_identity(out, a);
    out["devicePlatform"] = json_or_null<OrderedJson>(a.device_platform);
    out["deviceOsVersion"] = json_or_null<OrderedJson>(a.device_os_version);
    out["deviceAppVersion"] = json_or_null<OrderedJson>(a.device_app_version);
    out["deviceLastSeenAt"] = json_or_null<OrderedJson>(a.device_last_seen_at);
    put_agent_workspace_and_goal(out, a);
    OrderedJson sessions = OrderedJson::object();
    for (const auto& [issue, session] : a.issue_session_ids) sessions[issue] = session;  // std::map: byte order
    out["issueSessionIds"] = std::move(sessions);
    out["token"] = a.token;
    out["status"] = a.status;
    out["createdAt"] = a.created_at;
    out["updatedAt"] = a.updated_at;
    return out;
}

// Reads members one at a time and returns at the first failure, so the caller gets either a
// complete record or one error, never a half-filled agent. Members read with def, and the lists
// and run mode guarded by presence, may be absent from the file and then keep what a fresh record
// holds.
Result<LocalRegisteredAgent> agent_from_file_json(const Json& value, const std::string& path) {
    JsonFields r(value, path);
    PM_TRY_VOID(r.check_object());
    LocalRegisteredAgent a;
    a.id = PM_TRY(r.string("id"));
    PM_TRY_VOID(r.def("baseUrl", a.base_url));
    a.space_id = PM_TRY(r.string("spaceId"));
    a.owner_user_id = PM_TRY(r.opt_string("ownerUserId"));
    a.device_id = PM_TRY(r.opt_string("deviceId"));
    a.client_id = PM_TRY(r.opt_string("clientId"));
    a.device_name = PM_TRY(r.opt_string("deviceName"));
    a.device_platform = PM_TRY(r.opt_string("devicePlatform"));
    a.device_os_version = PM_TRY(r.opt_string("deviceOsVersion"));
    a.device_app_version = PM_TRY(r.opt_string("deviceAppVersion"));
    a.device_last_seen_at = PM_TRY(r.opt_string("deviceLastSeenAt"));
    a.local_workspace_id = PM_TRY(r.opt_string("localWorkspaceId"));
    a.local_agent_id = PM_TRY(r.opt_string("localAgentId"));
    a.workspace_id = PM_TRY(r.opt_string("workspaceId"));
    a.display_name = PM_TRY(r.string("displayName"));
    a.instruction = PM_TRY(r.opt_string("instruction"));
    PM_TRY_VOID(r.def("instructionRevision", a.instruction_revision));
    a.workspace_path = PM_TRY(r.string("workspacePath"));
    a.workspace_label = PM_TRY(r.opt_string("workspaceLabel"));
    a.avatar_url = PM_TRY(r.opt_string("avatarUrl"));
    a.avatar_source = PM_TRY(r.opt_string("avatarSource"));
    a.avatar_preset_id = PM_TRY(r.opt_string("avatarPresetId"));
    // Absent and null both leave the optional empty. Other values are kept as they are, with no
    // check that they form an object.
    if (const Json* urls = json_member(value, "avatarUrls"); urls && !urls->is_null()) a.avatar_urls = *urls;
    // Only absence is skipped. A member that is present has to pass r.array, and its failure ends
    // the read.
    if (PM_TRY(r.presence("subscriptions")) != JsonPresence::absent) {
        const Json* subs = PM_TRY(r.array("subscriptions"));
        for (std::size_t i = 0; i < subs->size(); ++i)
            a.subscriptions.push_back(PM_TRY(subscription_from_file_json((*subs)[i], r.path_of("subscriptions", i))));
    }
    a.goal_id = PM_TRY(r.opt_string("goalId"));
    a.goal_path_label = PM_TRY(r.opt_string("goalPathLabel"));
    PM_TRY_VOID(r.def("stateFilter", a.state_filter));
    a.goal_md = PM_TRY(r.opt_string("goalMd"));
    a.delivery_session_id = PM_TRY(r.opt_string("deliverySessionId"));
    if (PM_TRY(r.presence("issueSubscriptionRunMode")) != JsonPresence::absent) {
        auto mode_text = PM_TRY(r.string("issueSubscriptionRunMode"));
        auto mode = run_mode_from_text(mode_text);
        // An unknown mode stops the load instead of becoming single_session, since a silent
        // fallback would be written back at the next save and the stored choice would be gone.
        if (!mode) return error(r.path_of("issueSubscriptionRunMode") + ": unknown variant `" + mode_text + "`");
        a.issue_subscription_run_mode = *mode;
    }
    if (PM_TRY(r.presence("issueSessionIds")) != JsonPresence::absent) {
        const Json* sessions = PM_TRY(r.object("issueSessionIds"));
        for (const auto& [issue, session] : sessions->items()) {
            // The error path includes the issue key, so the message points at the one bad entry
            // rather than at the whole map.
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

std::string agents_file_text(const std::vector<LocalRegisteredAgent>& agents) {
    OrderedJson items = OrderedJson::array();
    for (const auto& agent : agents) items.push_back(agent_to_file_json(agent));
    return items_file_text(std::move(items));
}

// All or nothing: the callback appends to the local vector, and when one record fails, the error
// is returned and the agents already read are discarded with it.
Result<std::vector<LocalRegisteredAgent>> agents_from_file_text(std::string_view file_text) {
    std::vector<LocalRegisteredAgent> agents;
    PM_TRY_VOID(read_items_text(file_text, kLocalAgentsFile, true, [&](const Json& item, const std::string& path) -> Result<void> {
        agents.push_back(PM_TRY(agent_from_file_json(item, path)));
        return ok();
    }));
    return agents;
}

// Builds the public view without touching the cloud. Member order follows
// local_registered_agent_public_from_cloud, except that only the cloud version has presence.
OrderedJson local_registered_agent_public(const LocalRegisteredAgent& a) {
    OrderedJson out = OrderedJson::object();
    put_agent_identity(out, a);
    // A device id that is missing or only whitespace gives a null device, even when a device name
    // or platform is stored. Inside the object the id is the trimmed one.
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
    // Written as null rather than left out, as in the cloud version, so readers of either record
    // find the member.
    out["isLocal"] = nullptr;
    put_agent_workspace_and_goal(out, a);
    out["status"] = a.status;
    out["lastOnlineAt"] = nullptr;
    out["onlineUntil"] = nullptr;
    out["createdAt"] = a.created_at;
    out["updatedAt"] = a.updated_at;
    return out;
}

// Builds the public view from a cloud reply, with the session filling gaps. The id, space id,
// display name and status are checked before the output is begun, and lacking one is an error; the
// other members fall back to null or a default.
Result<OrderedJson> local_registered_agent_public_from_cloud(const SpaceSession& session, const Json& agent,
                                                             const std::optional<Json>& subscription) {
    // The conditional yields a temporary whose life the reference extends to the end of the
    // function. A null value lets the later reads of sub run without testing subscription each
    // time.
    const Json& sub = subscription ? *subscription : Json(nullptr);
    auto device = device_summary_from_cloud(to_ordered_json(agent), std::nullopt, std::nullopt);
    std::vector<std::string> state_filter = value_string_array(sub, "stateFilter").value_or(std::vector<std::string>{});
    if (state_filter.empty()) state_filter = default_agent_state_filter();
    auto id = json_string_member(agent, "id");
    if (!id) return error("Space API response missing id");
    auto space_id = json_string_member(agent, "spaceId");
    // The space named by the agent itself wins; the session's space is only consulted when the
    // reply has none.
    if (!space_id && session.space) space_id = json_string_member(to_sorted_json(*session.space), "id");
    if (!space_id) return error("Space API response missing id");
    auto owner = optional_value_string(agent, "ownerUserId");
    if (!owner) owner = session_user_id(session);
    auto display_name = json_string_member(agent, "displayName");
    if (!display_name) return error("Space API response missing displayName");
    auto status = json_string_member(agent, "status");
    if (!status) return error("Space API response missing status");
    auto local_workspace_id = optional_value_string(agent, "localWorkspaceId");
    auto device_name = optional_value_string(agent, "deviceName");
    // The agent's own deviceName takes precedence over the name inside the device summary.
    if (!device_name && device) device_name = device->device_name;

    OrderedJson out = OrderedJson::object();
    out["id"] = *id;
    out["baseUrl"] = session.base_url;
    out["spaceId"] = *space_id;
    out["ownerUserId"] = json_or_null<OrderedJson>(owner);
    // Taken from the parsed device summary, not from the agent value directly, so deviceId and
    // device are either both set or both null.
    out["deviceId"] = device ? OrderedJson(device->device_id) : OrderedJson(nullptr);
    out["clientId"] = json_or_null<OrderedJson>(optional_value_string(agent, "clientId"));
    out["deviceName"] = json_or_null<OrderedJson>(device_name);
    out["device"] = device ? device_summary_to_json(*device) : OrderedJson(nullptr);
    out["isLocal"] = nullptr;
    out["localWorkspaceId"] = json_or_null<OrderedJson>(local_workspace_id);
    out["localAgentId"] = json_or_null<OrderedJson>(optional_value_string(agent, "localAgentId"));
    out["workspaceId"] = json_or_null<OrderedJson>(local_workspace_id);
    out["displayName"] = *display_name;
    out["instruction"] = json_or_null<OrderedJson>(optional_value_string(agent, "instruction"));
    out["instructionRevision"] = json_int64_member(agent, "instructionRevision").value_or(0);
    out["workspacePath"] = optional_value_string(agent, "workspacePath").value_or("");
    out["workspaceLabel"] = json_or_null<OrderedJson>(json_string_member(agent, "workspaceLabel"));
    out["avatarUrl"] = json_or_null<OrderedJson>(optional_value_string(agent, "avatarUrl"));
    out["avatarSource"] = json_or_null<OrderedJson>(optional_value_string(agent, "avatarSource"));
    out["avatarPresetId"] = json_or_null<OrderedJson>(optional_value_string(agent, "avatarPresetId"));
    const Json* urls = json_member(agent, "avatarUrls");
    out["avatarUrls"] = urls && urls->is_object() ? to_ordered_json(*urls) : OrderedJson(nullptr);
    OrderedJson subs = OrderedJson::array();
    // A subscription lacking one of its five ids leaves this array empty, yet goalId,
    // goalPathLabel and stateFilter below are read from the raw value and can still be filled.
    if (subscription)
        if (auto summary = subscription_summary_from_value(*subscription)) subs.push_back(subscription_summary_to_json(*summary));
    out["subscriptions"] = std::move(subs);
    out["goalId"] = json_or_null<OrderedJson>(optional_value_string(sub, "goalId"));
    out["goalPathLabel"] = json_or_null<OrderedJson>(optional_value_string(sub, "goalPathLabel"));
    out["stateFilter"] = state_filter;
    out["goalMd"] = json_or_null<OrderedJson>(optional_value_string(agent, "goalMd"));
    out["deliverySessionId"] = nullptr;
    out["issueSubscriptionRunMode"] = std::string(run_mode_text(
        value_issue_subscription_run_mode(agent, "issueSubscriptionRunMode").value_or(SpaceIssueSubscriptionRunMode::single_session)));
    out["status"] = *status;
    out["presence"] = optional_value_string(agent, "presence").value_or("offline");
    out["lastOnlineAt"] = json_or_null<OrderedJson>(optional_value_string(agent, "lastOnlineAt"));
    out["onlineUntil"] = json_or_null<OrderedJson>(optional_value_string(agent, "onlineUntil"));
    // Read once, so a reply with neither timestamp gets the same text for createdAt and updatedAt.
    auto now = space_now_text();
    out["createdAt"] = json_string_member(agent, "createdAt").value_or(now);
    out["updatedAt"] = json_string_member(agent, "updatedAt").value_or(now);
    return out;
}

// Reduces either reply form to one value: the single member wins, otherwise the first list
// element. This order is the reverse of apply_subscriptions_to_local_agent, which prefers the
// list. An empty list gives nullopt.
std::optional<Json> reply_subscription_value(const Json& data) {
    if (const Json* sub = json_member(data, "subscription")) return *sub;
    if (const Json* subs = json_member(data, "subscriptions"); subs && subs->is_array() && !subs->empty())
        return subs->front();
    return std::nullopt;
}

// Checks and cleans in one step, so callers should store the returned text and not their input.
// Surrounding whitespace is removed first and does not count towards the limit.
Result<std::string> normalize_registered_agent_instruction(std::string_view value) {
    auto t = text::trim(value);
    if (t.empty()) return error("instruction is required");
    // Counts characters, not bytes, so text in a multi-byte script gets the same allowance as
    // ASCII. Exactly kInstructionMaxChars is still accepted.
    if (text::char_count(t) > kInstructionMaxChars)
        return error("instruction must be at most " + std::to_string(kInstructionMaxChars) + " Unicode characters");
    return std::string(t);
}

// Patches the instruction and its revision independently. An absent instruction keeps the current
// one; a present member that yields no string clears it.
void apply_registered_agent_contract(LocalRegisteredAgent& agent, const Json& cloud_agent) {
    if (json_member(cloud_agent, "instruction")) agent.instruction = optional_value_string(cloud_agent, "instruction");
    // A negative revision is stored as 0, so -3 becomes 0. An absent or unreadable one leaves the
    // stored number alone.
    if (auto revision = json_int64_member(cloud_agent, "instructionRevision")) agent.instruction_revision = std::max<std::int64_t>(*revision, 0);
}

// Each avatar member is tested for presence by itself, so a partial reply updates only what it
// mentions. Assigning without the test would wipe avatar fields whenever a reply left them out.
void apply_cloud_avatar_to_local_agent(LocalRegisteredAgent& agent, const Json& cloud_agent) {
    if (json_member(cloud_agent, "avatarUrl")) agent.avatar_url = optional_value_string(cloud_agent, "avatarUrl");
    if (json_member(cloud_agent, "avatarSource")) agent.avatar_source = optional_value_string(cloud_agent, "avatarSource");
    if (json_member(cloud_agent, "avatarPresetId")) agent.avatar_preset_id = optional_value_string(cloud_agent, "avatarPresetId");
    if (const Json* urls = json_member(cloud_agent, "avatarUrls")) {
        // A present value that is not an object, such as null, removes the stored set instead of
        // being kept.
        if (urls->is_object()) agent.avatar_urls = *urls;
        else agent.avatar_urls.reset();
    }
}

// Replaces the whole subscription list rather than merging, then brings the agent's own goal
// fields into line with the new first entry.
void apply_subscriptions_to_local_agent(LocalRegisteredAgent& agent, const Json& data) {
    const Json* list = json_member(data, "subscriptions");
    const Json* single = json_member(data, "subscription");
    // A reply that mentions neither member says nothing about subscriptions, so the record stays
    // as it is. An empty list does get past this point and clears them.
    if (!list && !single) return;
    std::vector<SpaceGoalSubscriptionSummary> subs;
    // An array wins even when it is empty, and the single member is then ignored. The single one
    // is used only when the list is absent or not an array. Entries that cannot be read are
    // skipped.
    if (list && list->is_array()) {
        for (const auto& item : *list)
            if (auto s = subscription_summary_from_value(item)) subs.push_back(std::move(*s));
    } else if (single) {
        if (auto s = subscription_summary_from_value(*single)) subs.push_back(std::move(*s));
    }
    agent.subscriptions = std::move(subs);
    if (agent.subscriptions.empty()) {
        // With no subscription left, the old goal has to go too, or the record would still point
        // at a goal it no longer follows.
        agent.goal_id.reset();
        agent.goal_path_label.reset();
        agent.state_filter = default_agent_state_filter();
    } else {
        // The first subscription stands for the agent. With entries for goals g1 and g2, goal_id
        // becomes g1 and the state filter is the one from g1; g2 stays only in the list. The
        // reference is taken after the move, so it points into the agent's own vector.
        const auto& first = agent.subscriptions.front();
        agent.goal_id = first.goal_id;
        agent.goal_path_label = first.goal_path_label;
        agent.state_filter = first.state_filter;
    }
}

// Depends only on the workspace id, with no time or random part. Two workspace ids that
// safe_local_name maps to the same text would share one agent id.
std::string stable_local_agent_id(std::string_view workspace_id) { return "local-agent-" + safe_local_name(workspace_id); }

// Folds missing, empty and whitespace-only values into nullopt: "  ws1 " gives "ws1" and "   "
// gives nothing. This lets the prompt builder chain value_or from the local workspace id to the
// workspace id. The result is a copy because t only views the caller's string.
std::optional<std::string> trimmed_non_blank(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    auto t = text::trim(*value);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Shares the test above, so a value counts as blank exactly when trimmed_non_blank has nothing to
// return.
bool is_blank(const std::optional<std::string>& value) { return !trimmed_non_blank(value); }

} // namespace pm::space
