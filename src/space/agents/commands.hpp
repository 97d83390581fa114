// space/agents/commands.hpp: the twelve Registered Agent and delivery commands of the front end:
// registration, update, revoke, avatar and listing of agents, and waking, running and inspecting
// the delivery connector. No reply ever carries an agent token.
#pragma once
#include "net/http_client.hpp"
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "space/agents/record.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pm::workspace_files {
// A forward declaration is enough here, because the header uses the type only by reference.
class ProtectedIdentities;
}
namespace pm::ipc {
class Registry;
}

namespace pm::space {

// Stays incomplete in this header; passing a shared_ptr to it in a declaration does not need the
// full type.
class SpaceConnector;

// Fields without optional must be filled before the command runs. In the optional ones absent and
// empty differ: an empty state_filter list is not the same value as no state_filter.
struct SpaceRegisterAgentInput {
    std::string display_name;
    std::string instruction;
    std::string workspace_id;
    std::string workspace_path;
    std::optional<std::string> workspace_label;
    std::string goal_id;
    std::optional<std::vector<std::string>> state_filter;
    std::optional<std::string> goal_md;
    std::optional<SpaceIssueSubscriptionRunMode> issue_subscription_run_mode;
};
// Turns untyped JSON into the typed input up front, so the command coroutine below never handles
// raw front-end JSON.
Result<SpaceRegisterAgentInput> space_register_agent_input(const Json& value);

// Only id is mandatory. The other fields are optional, so a field left out can be told apart from
// one sent as an empty string or list.
struct SpaceUpdateRegisteredAgentInput {
    std::string id;
    std::optional<std::string> display_name;
    std::optional<std::string> instruction;
    std::optional<std::int64_t> expected_instruction_revision;
    std::optional<std::string> workspace_id;
    std::optional<std::string> workspace_path;
    std::optional<std::string> workspace_label;
    std::optional<std::string> goal_id;
    std::optional<std::vector<std::string>> state_filter;
    std::optional<std::string> goal_md;
    std::optional<std::string> status;
    std::optional<SpaceIssueSubscriptionRunMode> issue_subscription_run_mode;
};
Result<SpaceUpdateRegisteredAgentInput> space_update_registered_agent_input(const Json& value);

// The type itself permits both avatar sources or neither, so code that reads it has to choose
// between them.
struct SpaceUpdateRegisteredAgentAvatarInput {
    std::string id;
    std::optional<std::string> avatar_file_path;
    std::optional<std::string> avatar_preset_id;
};
Result<SpaceUpdateRegisteredAgentAvatarInput> space_update_registered_agent_avatar_input(const Json& value);
// One part: the preset as a text field, or the converted image. Blocking (reads the file).
Result<std::vector<net::MultipartPart>> registered_agent_avatar_form(const SpaceUpdateRegisteredAgentAvatarInput& input,
                                                                    workspace_files::ProtectedIdentities& kept);

// The arguments are taken by value because a coroutine may resume after the caller's own variables
// are gone; the shared_ptr keeps the connector alive meanwhile.
runtime::awaitable<Result<OrderedJson>> cmd_space_register_agent(std::shared_ptr<SpaceConnector> connector,
                                                                 SpaceRegisterAgentInput input);
runtime::awaitable<Result<OrderedJson>> cmd_space_update_registered_agent(std::shared_ptr<SpaceConnector> connector,
                                                                          SpaceUpdateRegisteredAgentInput input);
// Needs nothing but the id, so there is no input struct or parser for it.
runtime::awaitable<Result<OrderedJson>> cmd_space_revoke_registered_agent(std::shared_ptr<SpaceConnector> connector,
                                                                          std::string id);
runtime::awaitable<Result<OrderedJson>> cmd_space_update_registered_agent_avatar(
    std::shared_ptr<SpaceConnector> connector, SpaceUpdateRegisteredAgentAvatarInput input);
runtime::awaitable<Result<OrderedJson>> cmd_space_list_local_agents(std::shared_ptr<SpaceConnector> connector);

// Takes shared ownership of the connector, which lets registered handlers hold on to it beyond
// this call.
void register_space_agent_commands(ipc::Registry& registry, std::shared_ptr<SpaceConnector> connector);

} // namespace pm::space
