/*
 * Carries out the Registered Agent commands: decodes the input, loads the session, calls the
 * service and merges the answer into this device's stored record. Commands that change an existing
 * agent hold the connector's lifecycle guard for its id from before the local read until they
 * finish. An agent without a local record can still be changed on the service; the answer then
 * comes from the reply and nothing is saved. Polling and marking deliveries or dispatches use the
 * agent's own token instead of the user's session. The table at the end ties command names to
 * decoders and handlers.
 */
#include "space/agents/commands.hpp"

#include "core/logger.hpp"
#include "core/utils/unicode_text.hpp"
#include "ipc/registry.hpp"
#include "pm/ids.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "space/account/avatar.hpp"
#include "space/account/capability.hpp"
#include "space/account/cloud_client.hpp"
#include "space/account/device.hpp"
#include "space/account/envelope.hpp"
#include "space/account/session.hpp"
#include "space/agents/connector.hpp"
#include "space/agents/delivery.hpp"
#include "space/agents/store.hpp"
#include "workspace_files/path_safety.hpp"
#include "workspace_files/protected_paths.hpp"

namespace pm::space {

namespace fs = std::filesystem;
using runtime::awaitable;

namespace {

using ConnectorRef = std::shared_ptr<SpaceConnector>;

std::string agents_cmd_trim(std::string_view value) { return std::string(core::text::trim(value)); }

// An absent mode stays none and leaves the decision to the command: registration falls back to
// single_session, an update keeps the current mode. Unknown text is refused together with the
// field's path.
Result<std::optional<SpaceIssueSubscriptionRunMode>> agents_cmd_run_mode(const JsonFields& r) {
    auto text = PM_TRY(r.opt_string("issueSubscriptionRunMode"));
    if (!text) return std::optional<SpaceIssueSubscriptionRunMode>{};
    auto mode = run_mode_from_text(*text);
    if (!mode) return error(r.path_of("issueSubscriptionRunMode") + ": unknown variant `" + *text +
                            "`, expected `single_session` or `new_session`");
    return std::optional<SpaceIssueSubscriptionRunMode>(*mode);
}

// The canonical workspace folder as text, checked by the workspace gate.
awaitable<Result<std::string>> agents_cmd_workspace_root(std::string path, std::filesystem::path home) {
    co_return co_await runtime::blocking([path, home]() -> Result<std::string> {
        auto root = PM_TRY(workspace_files::validate_workspace_root(path, home));
        // File names on POSIX are plain bytes and need not be UTF-8, while the path travels on as
        // a JSON string, so it is made valid first.
        return core::text::to_valid_utf8(root.string());
    });
}

// Returns a copy. A member that is present but null comes back as a JSON null, not as none, which
// is why callers still test the type.
std::optional<Json> agents_cmd_member(const Json& value, std::string_view key) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find(key);
    if (it == value.end()) return std::nullopt;
    return *it;
}

std::optional<std::int64_t> agents_cmd_int64(const Json& value, std::string_view key) {
    auto m = agents_cmd_member(value, key);
    if (!m || !json_is_integer(*m)) return std::nullopt;
    // An unsigned value above the signed maximum would not survive the conversion:
    // 9223372036854775808 gives none instead of a negative number.
    if (m->is_number_unsigned() && m->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return m->get<std::int64_t>();
}

struct AgentsCmdContext {
    SpaceSession session;
    std::vector<LocalRegisteredAgent> agents;
};

// Availability, the session and this device's stored agents, read off the workers.
awaitable<Result<SpaceSession>> agents_cmd_session(const SpaceCloud& cloud) {
    // Both steps run on the blocking pool, and availability is checked first so that an
    // unavailable Space is reported before any session problem.
    co_return co_await runtime::blocking([&cloud]() -> Result<SpaceSession> {
        PM_TRY(ensure_space_available(cloud.capability()));
        return require_session(cloud.capability(), cloud.dirs());
    });
}

awaitable<Result<std::vector<LocalRegisteredAgent>>> agents_cmd_local_agents(const SpaceCloud& cloud) {
    co_return co_await runtime::blocking([&cloud] { return read_current_local_agents(cloud); });
}

// Gives a copy, so a command can edit the record freely. Nothing reaches the file until
// agents_cmd_save is called.
std::optional<LocalRegisteredAgent> agents_cmd_pick(std::vector<LocalRegisteredAgent>& agents, const std::string& id) {
    for (auto& a : agents)
        if (a.id == id) return a;
    return std::nullopt;
}

// Callers carry on with the record this returns, not the one they passed in, so that their answer
// reflects the merged result.
awaitable<Result<LocalRegisteredAgent>> agents_cmd_save(const SpaceCloud& cloud, LocalRegisteredAgent record) {
    co_return co_await runtime::blocking([&cloud, record = std::move(record)]() -> Result<LocalRegisteredAgent> {
        auto path = PM_TRY(registered_agents_path(cloud.capability(), cloud.dirs()));
        return merge_managed_agent_snapshot_at_path(record, path);
    });
}

} // namespace

// ---- Inputs ----

Result<SpaceRegisterAgentInput> space_register_agent_input(const Json& value) {
    JsonFields r(value, "");
    PM_TRY_VOID(r.check_object());
    SpaceRegisterAgentInput in;
    // Only presence and type are checked at this point. Blank names and goals pass the decoder and
    // are refused by the command once it has trimmed them.
    in.display_name = PM_TRY(r.string("displayName"));
    in.instruction = PM_TRY(r.string("instruction"));
    in.workspace_id = PM_TRY(r.string("workspaceId"));
    in.workspace_path = PM_TRY(r.string("workspacePath"));
    in.workspace_label = PM_TRY(r.opt_string("workspaceLabel"));
    in.goal_id = PM_TRY(r.string("goalId"));
    in.state_filter = PM_TRY(r.opt_string_list("stateFilter"));
    in.goal_md = PM_TRY(r.opt_string("goalMd"));
    in.issue_subscription_run_mode = PM_TRY(agents_cmd_run_mode(r));
    return in;
}

Result<SpaceUpdateRegisteredAgentInput> space_update_registered_agent_input(const Json& value) {
    JsonFields r(value, "");
    PM_TRY_VOID(r.check_object());
    SpaceUpdateRegisteredAgentInput in;
    // The id is the only required field. For the others, absence means "leave as it is", which the
    // command keeps apart from a value that is given but blank.
    in.id = PM_TRY(r.string("id"));
    in.display_name = PM_TRY(r.opt_string("displayName"));
    in.instruction = PM_TRY(r.opt_string("instruction"));
    in.expected_instruction_revision = PM_TRY(r.opt_int64("expectedInstructionRevision"));
    in.workspace_id = PM_TRY(r.opt_string("workspaceId"));
    in.workspace_path = PM_TRY(r.opt_string("workspacePath"));
    in.workspace_label = PM_TRY(r.opt_string("workspaceLabel"));
    in.goal_id = PM_TRY(r.opt_string("goalId"));
    in.state_filter = PM_TRY(r.opt_string_list("stateFilter"));
    in.goal_md = PM_TRY(r.opt_string("goalMd"));
    in.status = PM_TRY(r.opt_string("status"));
    in.issue_subscription_run_mode = PM_TRY(agents_cmd_run_mode(r));
    return in;
}

Result<SpaceUpdateRegisteredAgentAvatarInput> space_update_registered_agent_avatar_input(const Json& value) {
    JsonFields r(value, "");
    PM_TRY_VOID(r.check_object());
    // Both avatar fields are optional in the decoder; the rule that exactly one must be given is
    // enforced in registered_agent_avatar_form.
    SpaceUpdateRegisteredAgentAvatarInput in;
    in.id = PM_TRY(r.string("id"));
    in.avatar_file_path = PM_TRY(r.opt_string("avatarFilePath"));
    in.avatar_preset_id = PM_TRY(r.opt_string("avatarPresetId"));
    return in;
}

Result<std::vector<net::MultipartPart>> registered_agent_avatar_form(const SpaceUpdateRegisteredAgentAvatarInput& input,
                                                                    workspace_files::ProtectedIdentities& kept) {
    // Blank text counts as not given, so a preset of spaces together with a real file path is a
    // file upload and not a conflict.
    auto preset = trimmed_non_blank(input.avatar_preset_id);
    auto file = trimmed_non_blank(input.avatar_file_path);
    if (preset && file) return error("Choose either an avatar file or an avatar preset");
    if (preset) {
        net::MultipartPart part;
        part.name = "avatarPresetId";
        part.data = *preset;
        return std::vector<net::MultipartPart>{std::move(part)};
    }
    if (file) {
        // Preparing the upload part works on a file, so the caller runs this function on the
        // blocking pool.
        auto part = PM_TRY(normalized_avatar_upload_part(*file, kept));
        return std::vector<net::MultipartPart>{std::move(part)};
    }
    return error("Avatar file or preset is required");
}

// ---- Registration ----

awaitable<Result<OrderedJson>> cmd_space_register_agent(ConnectorRef connector, SpaceRegisterAgentInput input) {
    const SpaceCloud& cloud = connector->cloud();
    PM_CO_TRY(ensure_space_available(cloud.capability()));
    // The folder is validated before the session is read or the service contacted, so a refused
    // workspace leaves nothing behind.
    PM_CO_TRY(auto workspace_path, co_await agents_cmd_workspace_root(input.workspace_path, cloud.dirs().home_or_empty()));
    PM_CO_TRY(auto session, co_await runtime::blocking([&cloud] { return require_session(cloud.capability(), cloud.dirs()); }));
    // Asked for again because the capability value itself is needed below, for the client id.
    auto capability = PM_CO_TRY(ensure_space_available(cloud.capability()));
    PM_CO_TRY(auto identity, co_await runtime::blocking([&cloud] { return cloud.current_device_identity(); }));
    // Awaited, but no result is examined: failing to record the device does not stop the
    // registration.
    co_await try_upsert_space_user_device(cloud, session, identity);

    std::string display_name = agents_cmd_trim(input.display_name);
    // This and the checks that follow run before the request, so bad input does not create an
    // agent on the service.
    if (display_name.empty()) co_return error("displayName is required");
    auto instruction = PM_CO_TRY(normalize_registered_agent_instruction(input.instruction));
    std::string goal_id = agents_cmd_trim(input.goal_id);
    if (goal_id.empty()) co_return error("goalId is required");
    auto state_filter = normalize_agent_state_filter(input.state_filter);
    std::string client_id = capability.public_client_id.value_or("brantovo-desktop");
    // Derived from the workspace id. The update command derives it the same way when the workspace
    // changes, so the two must stay in step.
    std::string local_agent_id = stable_local_agent_id(input.workspace_id);
    auto run_mode = input.issue_subscription_run_mode.value_or(SpaceIssueSubscriptionRunMode::single_session);

    Json body = Json::object();
    body["clientId"] = client_id;
    body["deviceId"] = identity.device_id;
    // Unset optional values are sent as explicit null here. The update command leaves them out
    // instead, since there absence means no change.
    body["deviceName"] = json_or_null(identity.device_name);
    body["platform"] = identity.platform;
    body["osVersion"] = json_or_null(identity.os_version);
    body["appVersion"] = identity.app_version;
    body["localWorkspaceId"] = input.workspace_id;
    body["localAgentId"] = local_agent_id;
    body["displayName"] = display_name;
    body["instruction"] = instruction;
    body["workspacePath"] = workspace_path;
    body["workspaceLabel"] = json_or_null(input.workspace_label);
    body["goalId"] = goal_id;
    body["stateFilter"] = state_filter;
    body["goalMd"] = json_or_null(input.goal_md);
    body["issueSubscriptionRunMode"] = std::string(run_mode_text(run_mode));

    // The agent is created in the Space chosen in the session. session_space_segment supplies the
    // path segment, with "official" when nothing usable is stored.
    PM_CO_TRY(auto reply, co_await authorized_json_data_request(cloud, session, "POST",
                                                                "/api/spaces/" + session_space_segment(session) +
                                                                    "/registered-agents",
                                                                std::move(body)));
    Json data = to_sorted_json(reply);
    auto agent_json = agents_cmd_member(data, "registeredAgent");
    if (!agent_json) co_return error("Space API response missing registeredAgent");
    // A reply without a subscription is treated as null, so the lookups below work on one kind of
    // value and fall back to what was requested.
    Json subscription = agents_cmd_member(data, "subscription").value_or(Json(nullptr));
    auto device = device_summary_from_cloud(to_ordered_json(*agent_json), std::nullopt, identity);
    // The token is what later polling and marking calls authenticate with, so a reply without one
    // cannot become a usable local record.
    auto token = agents_cmd_member(data, "token");
    if (!token || !token->is_string()) co_return error("Space API response missing Registered Agent token");

    LocalRegisteredAgent a;
    // Fields read with required_value_string end the command when they are missing. The optional
    // ones further down take a local value instead.
    a.id = PM_CO_TRY(required_value_string(*agent_json, "id"));
    a.space_id = PM_CO_TRY(required_value_string(*agent_json, "spaceId"));
    a.display_name = PM_CO_TRY(required_value_string(*agent_json, "displayName"));
    a.status = PM_CO_TRY(required_value_string(*agent_json, "status"));
    a.created_at = PM_CO_TRY(required_value_string(*agent_json, "createdAt"));
    a.updated_at = PM_CO_TRY(required_value_string(*agent_json, "updatedAt"));
    a.base_url = session.base_url;
    a.owner_user_id = optional_value_string(*agent_json, "ownerUserId");
    // Without an owner in the reply, the signed-in user is recorded, if the session has a usable
    // user id.
    if (!a.owner_user_id) a.owner_user_id = session_user_id(session);
    // Each device field prefers the service's summary and falls back to this device's own
    // identity, one field at a time.
    a.device_id = device ? device->device_id : identity.device_id;
    a.client_id = optional_value_string(*agent_json, "clientId").value_or(client_id);
    a.device_name = device && device->device_name ? device->device_name : identity.device_name;
    a.device_platform = device && device->platform ? device->platform : std::optional<std::string>(identity.platform);
    a.device_os_version = device && device->os_version ? device->os_version : identity.os_version;
    a.device_app_version = device && device->app_version ? device->app_version : std::optional<std::string>(identity.app_version);
    // The time last seen is taken from the service alone; there is no local value to put in its
    // place.
    if (device) a.device_last_seen_at = device->last_seen_at;
    a.local_workspace_id = optional_value_string(*agent_json, "localWorkspaceId").value_or(input.workspace_id);
    a.local_agent_id = optional_value_string(*agent_json, "localAgentId").value_or(local_agent_id);
    // Keeps the id the front end supplied, whereas local_workspace_id above takes the service's
    // answer when it gives one.
    a.workspace_id = input.workspace_id;
    a.instruction = instruction;
    // Without an integer in the reply the count starts at 1. An update has to name the revision it
    // expects, so this number matters to later edits.
    a.instruction_revision = agents_cmd_int64(*agent_json, "instructionRevision").value_or(1);
    a.workspace_path = workspace_path;
    if (auto label = agents_cmd_member(*agent_json, "workspaceLabel"); label && label->is_string())
        a.workspace_label = label->get<std::string>();
    a.avatar_url = optional_value_string(*agent_json, "avatarUrl");
    a.avatar_source = optional_value_string(*agent_json, "avatarSource");
    a.avatar_preset_id = optional_value_string(*agent_json, "avatarPresetId");
    if (auto urls = agents_cmd_member(*agent_json, "avatarUrls"); urls && urls->is_object()) a.avatar_urls = *urls;
    if (auto summary = subscription_summary_from_value(subscription)) a.subscriptions.push_back(std::move(*summary));
    a.goal_id = optional_value_string(subscription, "goalId").value_or(goal_id);
    a.goal_path_label = optional_value_string(subscription, "goalPathLabel");
    auto returned_filter = value_string_array(subscription, "stateFilter");
    // An absent or empty filter in the reply is stored as the default filter, so the stored filter
    // does not depend on an empty list.
    a.state_filter = returned_filter && !returned_filter->empty() ? *returned_filter : default_agent_state_filter();
    a.goal_md = input.goal_md;
    // Each registration gets a fresh random id, so registering the same workspace again does not
    // reuse the earlier value.
    a.delivery_session_id = uuid_v4();
    a.issue_subscription_run_mode = run_mode;
    a.token = token->get<std::string>();

    // The record is captured by copy because it is still needed for the wake-up and the answer.
    auto stored = co_await runtime::blocking([&cloud, a] { return upsert_local_agent(cloud.capability(), cloud.dirs(), a); });
    if (!stored) co_return error(stored.error());
    // Comes after the store succeeded, so the connector is not woken for an agent that was not
    // saved.
    connector->wake_space_connector_for_agent(a.id);
    co_return local_registered_agent_public(a);
}

// ---- Update ----

awaitable<Result<OrderedJson>> cmd_space_update_registered_agent(ConnectorRef connector,
                                                                 SpaceUpdateRegisteredAgentInput input) {
    const SpaceCloud& cloud = connector->cloud();
    PM_CO_TRY(auto session, co_await agents_cmd_session(cloud));
    PM_CO_TRY(auto identity, co_await runtime::blocking([&cloud] { return cloud.current_device_identity(); }));
    co_await try_upsert_space_user_device(cloud, session, identity);
    // Taken before the local records are read and held to the end of the coroutine. Otherwise a
    // second command on the same agent could save between this read and this save, and one of the
    // changes would be lost.
    auto guard = co_await connector->acquire_space_agent_lifecycle(session.base_url, input.id);
    PM_CO_TRY(auto agents, co_await agents_cmd_local_agents(cloud));
    auto record = agents_cmd_pick(agents, input.id);
    // Three cases follow from this: a record made by this device and user, a record that does not
    // match them, and no record. Only the first may change the workspace binding.
    const bool on_this_device = record && local_agent_matches_current_identity(*record, session, identity.device_id);

    Json body = Json::object();
    // Device facts go along only from the registered device. They also make the body non-empty, so
    // an update without any change still reaches the service and refreshes them.
    if (on_this_device) {
        body["deviceId"] = identity.device_id;
        if (identity.device_name) body["deviceName"] = *identity.device_name;
        body["platform"] = identity.platform;
        if (identity.os_version) body["osVersion"] = *identity.os_version;
        body["appVersion"] = identity.app_version;
    }
    const char* kBinding = "workspace binding can only be changed from the registered device";
    if (input.display_name) {
        auto name = agents_cmd_trim(*input.display_name);
        if (name.empty()) co_return error("displayName is required");
        body["displayName"] = name;
        // Edits to the record are provisional. A later check that fails returns before the save,
        // and the stored file stays as it was.
        if (record) record->display_name = name;
    }
    if (input.instruction) {
        auto instruction = PM_CO_TRY(normalize_registered_agent_instruction(*input.instruction));
        // The instruction is guarded by its revision: the caller states which one it edited, say
        // 3, and the service receives both. Text without a revision, or a revision without text,
        // is refused.
        if (!input.expected_instruction_revision)
            co_return error("expectedInstructionRevision is required when updating instruction");
        if (*input.expected_instruction_revision < 0) co_return error("expectedInstructionRevision must be non-negative");
        body["instruction"] = instruction;
        body["expectedInstructionRevision"] = *input.expected_instruction_revision;
        if (record) record->instruction = instruction;
    } else if (input.expected_instruction_revision) {
        co_return error("instruction is required when expectedInstructionRevision is provided");
    }
    if (input.workspace_id) {
        // This check also protects the code below it: on_this_device is true only when a record
        // exists, so the record is used without a further test.
        if (!on_this_device) co_return error(kBinding);
        auto id = agents_cmd_trim(*input.workspace_id);
        if (id.empty()) co_return error("workspaceId is required");
        // The agent id depends on the workspace id, so both change together, in the request as
        // well as in the record.
        auto local_agent_id = stable_local_agent_id(id);
        body["localWorkspaceId"] = id;
        body["localAgentId"] = local_agent_id;
        record->local_workspace_id = id;
        record->workspace_id = id;
        record->local_agent_id = local_agent_id;
    }
    if (input.workspace_path) {
        if (!on_this_device) co_return error(kBinding);
        // The new folder passes the same gate as at registration, and the canonical path is what
        // gets sent and stored.
        PM_CO_TRY(auto path, co_await agents_cmd_workspace_root(*input.workspace_path, cloud.dirs().home_or_empty()));
        body["workspacePath"] = path;
        record->workspace_path = path;
    }
    if (input.workspace_label) {
        if (!on_this_device) co_return error(kBinding);
        auto label = agents_cmd_trim(*input.workspace_label);
        // A blank label means "remove it". It has to be sent as null, because leaving the key out
        // would mean no change.
        if (label.empty()) {
            body["workspaceLabel"] = nullptr;
            record->workspace_label.reset();
        } else {
            body["workspaceLabel"] = label;
            record->workspace_label = label;
        }
    }
    if (input.goal_id) {
        auto goal = agents_cmd_trim(*input.goal_id);
        if (goal.empty()) co_return error("goalId is required");
        body["goalId"] = goal;
        if (record) {
            record->goal_id = goal;
            // The label described the previous goal, so it is dropped and stays empty unless the
            // service's reply supplies a new one.
            record->goal_path_label.reset();
        }
    }
    if (input.state_filter) {
        auto filter = normalize_agent_state_filter(input.state_filter);
        body["stateFilter"] = filter;
        if (record) record->state_filter = filter;
    }
    if (input.goal_md) {
        auto md = agents_cmd_trim(*input.goal_md);
        // Unlike the workspace label, this text cannot be cleared by sending a blank value.
        if (md.empty()) co_return error("goalMd is required");
        body["goalMd"] = md;
        if (record) record->goal_md = md;
    }
    if (input.status) {
        auto status = agents_cmd_trim(*input.status);
        // Revoking is not possible through this field; it has a command of its own.
        if (status != "active" && status != "disabled") co_return error("Registered Agent status must be active or disabled");
        body["status"] = status;
        if (record) record->status = status;
    }
    if (input.issue_subscription_run_mode) {
        body["issueSubscriptionRunMode"] = std::string(run_mode_text(*input.issue_subscription_run_mode));
        if (record) {
            record->issue_subscription_run_mode = *input.issue_subscription_run_mode;
            record->updated_at = space_now_text();
        }
    }

    // The body is empty only when no field was given and the agent is not matched to this device.
    // With a record, that record is simply saved and returned; without one there is nothing to act
    // on.
    if (body.empty()) {
        if (!record) co_return error("No Registered Agent changes provided");
    } else {
        PM_CO_TRY(auto reply, co_await authorized_json_data_request(cloud, session, "PATCH",
                                                                    "/api/registered-agents/" + url_component(input.id),
                                                                    std::move(body)));
        Json data = to_sorted_json(reply);
        auto agent_json = agents_cmd_member(data, "registeredAgent");
        // With no local record the service's answer is the whole result: nothing is saved and the
        // connector is not woken.
        if (!record) {
            if (!agent_json) co_return error("Space API response missing registeredAgent");
            co_return local_registered_agent_public_from_cloud(session, *agent_json, reply_subscription_value(data));
        }
        // Without an agent in the reply the edits made above stand, and the local clock supplies
        // the time of change.
        if (!agent_json) {
            record->updated_at = space_now_text();
        } else {
            const Json& ag = *agent_json;
            // From here on the service's values replace the provisional edits, so anything it
            // normalised is what ends up in the record.
            record->display_name = PM_CO_TRY(required_value_string(ag, "displayName"));
            apply_registered_agent_contract(*record, ag);
            // The reply's owner wins, then the stored one, and the session's user fills in only
            // when neither exists.
            if (auto owner = optional_value_string(ag, "ownerUserId")) record->owner_user_id = owner;
            else if (!record->owner_user_id) record->owner_user_id = session_user_id(session);
            // The stored device fields are offered as the local side of the summary. This device's
            // identity is passed only when the agent belongs to it, so another device's details
            // are not mixed with ours.
            LocalDeviceFields local{record->device_id,          record->device_name,        record->device_platform,
                                    record->device_os_version,  record->device_app_version, record->device_last_seen_at};
            auto device = device_summary_from_cloud(to_ordered_json(ag), local,
                                                    on_this_device ? std::optional(identity) : std::nullopt);
            if (device) {
                record->device_id = device->device_id;
                record->device_name = device->device_name;
                record->device_platform = device->platform;
                record->device_os_version = device->os_version;
                record->device_app_version = device->app_version;
                record->device_last_seen_at = device->last_seen_at;
            }
            auto label = agents_cmd_member(ag, "workspaceLabel");
            // The label follows the reply strictly: if it is missing or null there, the stored
            // label is cleared. The optional fields below keep their stored value when the reply
            // omits them.
            record->workspace_label = label && label->is_string() ? std::optional(label->get<std::string>()) : std::nullopt;
            if (auto v = optional_value_string(ag, "clientId")) record->client_id = v;
            if (auto v = optional_value_string(ag, "localWorkspaceId")) record->local_workspace_id = v;
            if (auto v = optional_value_string(ag, "localAgentId")) record->local_agent_id = v;
            // Keeps the two workspace ids equal after the reply may have changed the first.
            if (record->local_workspace_id) record->workspace_id = record->local_workspace_id;
            if (auto v = optional_value_string(ag, "workspacePath")) record->workspace_path = *v;
            if (auto mode = value_issue_subscription_run_mode(ag, "issueSubscriptionRunMode"))
                record->issue_subscription_run_mode = *mode;
            apply_cloud_avatar_to_local_agent(*record, ag);
            record->status = PM_CO_TRY(required_value_string(ag, "status"));
            record->updated_at = PM_CO_TRY(required_value_string(ag, "updatedAt"));
        }
        // Works on the whole reply, since subscriptions sit beside the agent and not inside it,
        // and runs even when the agent itself was missing.
        apply_subscriptions_to_local_agent(*record, data);
    }
    PM_CO_TRY(auto saved, co_await agents_cmd_save(cloud, *record));
    // Woken after the save, and with the saved id, so the connector does not start from the
    // earlier record.
    connector->wake_space_connector_for_agent(saved.id);
    co_return local_registered_agent_public(saved);
}

// ---- Revoke, avatar, listing ----

awaitable<Result<OrderedJson>> cmd_space_revoke_registered_agent(ConnectorRef connector, std::string id) {
    const SpaceCloud& cloud = connector->cloud();
    PM_CO_TRY(auto session, co_await agents_cmd_session(cloud));
    // The same guard as for an update, so revoking cannot interleave with an edit of the same
    // agent and have its status overwritten by an older copy.
    auto guard = co_await connector->acquire_space_agent_lifecycle(session.base_url, id);
    PM_CO_TRY(auto agents, co_await agents_cmd_local_agents(cloud));
    auto record = agents_cmd_pick(agents, id);
    // The service is asked first. If it refuses or cannot be reached, the command returns here and
    // the local record keeps its status.
    PM_CO_TRY(auto reply, co_await authorized_json_data_request(
                              cloud, session, "POST", "/api/registered-agents/" + url_component(id) + "/revoke", std::nullopt));
    Json data = to_sorted_json(reply);
    auto agent_json = agents_cmd_member(data, "registeredAgent");
    if (!record) {
        if (!agent_json) co_return error("Space API response missing registeredAgent");
        co_return local_registered_agent_public_from_cloud(session, *agent_json, reply_subscription_value(data));
    }
    if (agent_json) {
        // An agent in the reply must carry both status and time. If the reply has no agent at all,
        // the successful call is taken as proof and the record is marked "revoked" with the local
        // time.
        auto status = PM_CO_TRY(required_value_string(*agent_json, "status"));
        auto updated = PM_CO_TRY(required_value_string(*agent_json, "updatedAt"));
        record->status = status;
        record->updated_at = updated;
    } else {
        record->status = "revoked";
        record->updated_at = space_now_text();
    }
    PM_CO_TRY(auto saved, co_await agents_cmd_save(cloud, *record));
    co_return local_registered_agent_public(saved);
}

awaitable<Result<OrderedJson>> cmd_space_update_registered_agent_avatar(ConnectorRef connector,
                                                                        SpaceUpdateRegisteredAgentAvatarInput input) {
    const SpaceCloud& cloud = connector->cloud();
    PM_CO_TRY(auto session, co_await agents_cmd_session(cloud));
    auto guard = co_await connector->acquire_space_agent_lifecycle(session.base_url, input.id);
    PM_CO_TRY(auto agents, co_await agents_cmd_local_agents(cloud));
    auto record = agents_cmd_pick(agents, input.id);
    // Building the form may involve reading an image, so it runs on the pool. The input is copied
    // because its id is needed again for the request path.
    PM_CO_TRY(auto form, co_await runtime::blocking(
                             [input, &cloud] { return registered_agent_avatar_form(input, cloud.protected_files()); }));
    PM_CO_TRY(auto reply, co_await authorized_multipart_method_data_request(
                              cloud, session, "POST", "/api/registered-agents/" + url_component(input.id) + "/avatar",
                              std::move(form)));
    Json data = to_sorted_json(reply);
    auto agent_json = agents_cmd_member(data, "registeredAgent");
    // Required here even with a local record, because the new avatar fields can only come from the
    // reply.
    if (!agent_json) co_return error("Space API response missing registeredAgent");
    if (!record) co_return local_registered_agent_public_from_cloud(session, *agent_json, reply_subscription_value(data));
    apply_cloud_avatar_to_local_agent(*record, *agent_json);
    auto updated = agents_cmd_member(*agent_json, "updatedAt");
    // The service's time is preferred; the local clock is used when the reply has none or holds
    // another type.
    record->updated_at = updated && updated->is_string() ? updated->get<std::string>() : space_now_text();
    PM_CO_TRY(auto saved, co_await agents_cmd_save(cloud, *record));
    connector->wake_space_connector_for_agent(saved.id);
    co_return local_registered_agent_public(saved);
}

awaitable<Result<OrderedJson>> cmd_space_list_local_agents(ConnectorRef connector) {
    const SpaceCloud& cloud = connector->cloud();
    PM_CO_TRY(ensure_space_available(cloud.capability()));
    PM_CO_TRY(auto agents, co_await agents_cmd_local_agents(cloud));
    // Starts as an array, so a device without agents answers with an empty list and not with null.
    OrderedJson out = OrderedJson::array();
    for (const auto& a : agents) out.push_back(local_registered_agent_public(a));
    co_return out;
}

// ---- Binding ----

namespace {

struct SpaceIdInput {
    std::string id;
};
Result<SpaceIdInput> agents_cmd_id_input(const Json& value) {
    JsonFields r(value, "");
    PM_TRY_VOID(r.check_object());
    return SpaceIdInput{PM_TRY(r.string("id"))};
}

struct SpacePollDeliveriesInput {
    std::string registered_agent_id;
    std::uint32_t empty_streak = 0;
};
Result<SpacePollDeliveriesInput> agents_cmd_poll_input(const Json& value) {
    JsonFields r(value, "");
    PM_TRY_VOID(r.check_object());
    SpacePollDeliveriesInput in;
    in.registered_agent_id = PM_TRY(r.string("registeredAgentId"));
    auto streak = PM_TRY(r.opt_uint64("emptyStreak"));
    // Checked before the cast, which would otherwise wrap: 4294967296 would turn into 0 and look
    // like a fresh streak. An absent value counts as 0.
    if (streak && *streak > UINT32_MAX) return error(r.path_of("emptyStreak") + ": out of range for u32");
    in.empty_streak = static_cast<std::uint32_t>(streak.value_or(0));
    return in;
}

struct SpaceMarkDeliveryDeliveredInput {
    std::string registered_agent_id;
    std::string delivery_id;
    // Optional: when absent, the handler sends an explicit null to the service.
    std::optional<std::string> session_id;
};
Result<SpaceMarkDeliveryDeliveredInput> agents_cmd_mark_delivery_input(const Json& value) {
    JsonFields r(value, "");
    PM_TRY_VOID(r.check_object());
    SpaceMarkDeliveryDeliveredInput in;
    in.registered_agent_id = PM_TRY(r.string("registeredAgentId"));
    in.delivery_id = PM_TRY(r.string("deliveryId"));
    in.session_id = PM_TRY(r.opt_string("sessionId"));
    return in;
}

struct SpaceMarkDispatchDeliveredInput {
    std::string registered_agent_id;
    std::string dispatch_id;
    std::optional<std::string> local_task_id;
    std::optional<std::string> local_run_id;
};
Result<SpaceMarkDispatchDeliveredInput> agents_cmd_mark_dispatch_input(const Json& value) {
    JsonFields r(value, "");
    PM_TRY_VOID(r.check_object());
    SpaceMarkDispatchDeliveredInput in;
    in.registered_agent_id = PM_TRY(r.string("registeredAgentId"));
    in.dispatch_id = PM_TRY(r.string("dispatchId"));
    in.local_task_id = PM_TRY(r.opt_string("localTaskId"));
    in.local_run_id = PM_TRY(r.opt_string("localRunId"));
    return in;
}

// Pairs a decoder with the argument name "input", so the commands built with it find their fields
// inside that one object.
template <class T>
ipc::RecordArg<T> agents_cmd_input_arg(Result<T> (*decode)(const Json&)) {
    return ipc::RecordArg<T>{"input", decode};
}

// The agent as `require_local_agent` finds it and the configured base URL.
awaitable<Result<std::pair<LocalRegisteredAgent, std::string>>> agents_cmd_acting_agent(const SpaceCloud& cloud,
                                                                                       std::string id) {
    PM_CO_TRY(auto agent, co_await runtime::blocking([&cloud, id] { return require_local_agent(cloud, id); }));
    // The base URL comes from the current configuration and not from the agent's record.
    auto base = PM_CO_TRY(space_base_url(cloud.capability()));
    // The handlers read this by position: first is the agent, whose token signs the request,
    // second is the base URL.
    co_return std::pair{std::move(agent), std::move(base)};
}

// Both commands that process work once end up here, so deliveries and dispatches go through the
// same pass.
awaitable<Result<OrderedJson>> agents_cmd_process_once(ConnectorRef connector) {
    PM_CO_TRY(auto result, co_await connector->process_due_deliveries(true));
    co_return process_result_to_json(result);
}

} // namespace

// Each handler captures the shared pointer by value, so the connector stays alive as long as the
// handlers do, whatever the caller does with its own reference.
void register_space_agent_commands(ipc::Registry& r, ConnectorRef connector) {
    r.async("cmd_space_register_agent", ipc::args(agents_cmd_input_arg<SpaceRegisterAgentInput>(&space_register_agent_input)),
            [connector](SpaceRegisterAgentInput input) { return cmd_space_register_agent(connector, std::move(input)); });
    r.async("cmd_space_update_registered_agent",
            ipc::args(agents_cmd_input_arg<SpaceUpdateRegisteredAgentInput>(&space_update_registered_agent_input)),
            [connector](SpaceUpdateRegisteredAgentInput input) {
                return cmd_space_update_registered_agent(connector, std::move(input));
            });
    r.async("cmd_space_revoke_registered_agent", ipc::args(agents_cmd_input_arg<SpaceIdInput>(&agents_cmd_id_input)),
            [connector](SpaceIdInput input) { return cmd_space_revoke_registered_agent(connector, std::move(input.id)); });
    r.async("cmd_space_update_registered_agent_avatar",
            ipc::args(agents_cmd_input_arg<SpaceUpdateRegisteredAgentAvatarInput>(&space_update_registered_agent_avatar_input)),
            [connector](SpaceUpdateRegisteredAgentAvatarInput input) {
                return cmd_space_update_registered_agent_avatar(connector, std::move(input));
            });
    r.async("cmd_space_list_local_agents", ipc::args(), [connector]() { return cmd_space_list_local_agents(connector); });
    // This lambda is itself a coroutine and reaches the connector through its closure, so the
    // registered handler must stay in place until a running call has finished. The polling and
    // marking handlers below depend on the same rule.
    r.async("cmd_space_wake_connector", ipc::args(), [connector]() -> awaitable<Result<void>> {
        PM_CO_TRY(ensure_space_available(connector->cloud().capability()));
        connector->wake();
        co_return ok();
    });
    r.async("cmd_space_process_deliveries_once", ipc::args(), [connector]() { return agents_cmd_process_once(connector); });
    r.async("cmd_space_process_dispatches_once", ipc::args(), [connector]() { return agents_cmd_process_once(connector); });
    // Asks for pending deliveries, at most 20 at a time, and passes the caller's count of empty
    // polls along: a streak of 3 ends the query with emptyStreak=3. The reply goes back as
    // received.
    r.async("cmd_space_poll_deliveries", ipc::args(agents_cmd_input_arg<SpacePollDeliveriesInput>(&agents_cmd_poll_input)),
            [connector](SpacePollDeliveriesInput input) -> awaitable<Result<OrderedJson>> {
                const SpaceCloud& cloud = connector->cloud();
                PM_CO_TRY(auto acting, co_await agents_cmd_acting_agent(cloud, input.registered_agent_id));
                co_return co_await authorized_json_request(
                    cloud, acting.second, acting.first.token, "GET",
                    "/api/registered-agents/me/deliveries?status=pending&limit=20&emptyStreak=" +
                        std::to_string(input.empty_streak),
                    std::nullopt);
            });
    // Shares the decoder with the delivery poll, so emptyStreak is accepted and range-checked, but
    // it is not part of this request.
    r.async("cmd_space_poll_dispatches", ipc::args(agents_cmd_input_arg<SpacePollDeliveriesInput>(&agents_cmd_poll_input)),
            [connector](SpacePollDeliveriesInput input) -> awaitable<Result<OrderedJson>> {
                const SpaceCloud& cloud = connector->cloud();
                PM_CO_TRY(auto acting, co_await agents_cmd_acting_agent(cloud, input.registered_agent_id));
                co_return co_await authorized_json_request(cloud, acting.second, acting.first.token, "GET",
                                                           "/api/registered-agents/me/dispatches?status=pending",
                                                           std::nullopt);
            });
    r.async("cmd_space_mark_delivery_delivered",
            ipc::args(agents_cmd_input_arg<SpaceMarkDeliveryDeliveredInput>(&agents_cmd_mark_delivery_input)),
            [connector](SpaceMarkDeliveryDeliveredInput input) -> awaitable<Result<OrderedJson>> {
                const SpaceCloud& cloud = connector->cloud();
                PM_CO_TRY(auto acting, co_await agents_cmd_acting_agent(cloud, input.registered_agent_id));
                Json body = Json::object();
                body["sessionId"] = input.session_id ? Json(*input.session_id) : Json(nullptr);
                // The id becomes part of the path and goes through url_component first, so that
                // its characters are read as data and not as path syntax.
                co_return co_await authorized_json_request(
                    cloud, acting.second, acting.first.token, "POST",
                    "/api/deliveries/" + url_component(input.delivery_id) + "/delivered", std::move(body));
            });
    r.async("cmd_space_mark_dispatch_delivered",
            ipc::args(agents_cmd_input_arg<SpaceMarkDispatchDeliveredInput>(&agents_cmd_mark_dispatch_input)),
            [connector](SpaceMarkDispatchDeliveredInput input) -> awaitable<Result<OrderedJson>> {
                const SpaceCloud& cloud = connector->cloud();
                PM_CO_TRY(auto acting, co_await agents_cmd_acting_agent(cloud, input.registered_agent_id));
                Json body = Json::object();
                // Both local ids are sent even when unknown, as null, so the body has the same two
                // keys in every case.
                body["localTaskId"] = input.local_task_id ? Json(*input.local_task_id) : Json(nullptr);
                body["localRunId"] = input.local_run_id ? Json(*input.local_run_id) : Json(nullptr);
                co_return co_await authorized_json_request(
                    cloud, acting.second, acting.first.token, "POST",
                    "/api/dispatches/" + url_component(input.dispatch_id) + "/delivered", std::move(body));
            });
}

} // namespace pm::space
