// space/cli/context.hpp: who acts, in which Space and workspace, for one `brantovo space` call:
// the Space chosen by slug from the freshly refreshed sign-in session, the user or the Registered
// Agent bound to the calling session, the bearer credential, the validated workspace. A call that
// claims a Registered Agent resolves to that agent or fails; it never falls back to the user.
#pragma once
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "space/cli/records.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace pm::space {

class SpaceCloud;
struct LocalRegisteredAgent;

struct SpaceCliUserActor {
    std::string user_id;
    std::string role;
    std::optional<std::string> user_name;
};
struct SpaceCliAgentActor {
    std::string agent_id;
    std::string agent_name;
    std::string owner_user_id;
    std::string role;
    std::optional<std::string> owner_name;
};
using SpaceCliActor = std::variant<SpaceCliUserActor, SpaceCliAgentActor>;

enum class SpaceCliActorSource { user_session, registered_agent_session, registered_agent_legacy_id };
std::string_view actor_source_name(SpaceCliActorSource source);

struct SpaceCliContext {
    std::string base_url;
    std::string space_id;
    std::string space_slug;
    std::string space_name;
    std::string bearer_token;  // never logged, never in a reply
    std::filesystem::path workspace_root;
    std::filesystem::path home;  // the user's home (empty when none is known): the path checks
    SpaceCliActor actor;
    std::optional<std::string> workspace_id;
    SpaceCliActorSource source = SpaceCliActorSource::user_session;
};

runtime::awaitable<Result<SpaceCliContext>> resolve_space_cli_context(const SpaceCloud& cloud,
                                                                      const SpaceCliContextInput& input);

// The membership's role, else the Space's own, else "member".
std::string cli_space_role(const OrderedJson& space);
std::optional<std::string> effective_space_workspace_id(const LocalRegisteredAgent& agent);
bool cli_workspace_matches(const LocalRegisteredAgent& agent, const std::optional<std::string>& workspace_id,
                           const std::filesystem::path& root, const std::filesystem::path& home);
bool cli_agent_owner_binding_is_valid(const LocalRegisteredAgent& agent, std::string_view user_id,
                                      std::string_view device_id, std::string_view role);

// whoami's data: actor, space, workspace; never the Space id, base URL or token.
Json space_cli_context_json(const SpaceCliContext& context);

// The two routes that need nothing but the context or the session.
runtime::awaitable<Result<OrderedJson>> space_cli_whoami(const SpaceCloud& cloud, const SpaceCliContextInput& input);
runtime::awaitable<Result<OrderedJson>> space_cli_list(const SpaceCloud& cloud);

} // namespace pm::space
