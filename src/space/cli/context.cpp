#include "space/cli/context.hpp"

#include "core/utils/unicode_text.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "space/account/account.hpp"
#include "space/account/capability.hpp"
#include "space/account/cloud_client.hpp"
#include "space/agents/record.hpp"
#include "space/agents/store.hpp"
#include "workspace_files/path_safety.hpp"

namespace pm::space {

namespace fs = std::filesystem;
using runtime::awaitable;

namespace {

std::string context_trim(std::string_view text) { return std::string(core::text::trim(text)); }

std::optional<std::string> context_opt_trim(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto trimmed = context_trim(*text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

bool context_same_root(const fs::path& a, const fs::path& b) {
    std::error_code ec_a, ec_b;
    auto ca = fs::canonical(a, ec_a);
    auto cb = fs::canonical(b, ec_b);
    return !ec_a && !ec_b && ca == cb;
}

constexpr const char* kOriginMismatch =
    "SPACE_AGENT_BINDING_INVALID: This Session origin no longer matches an active Registered Agent for the "
    "selected Space and workspace. Do not retry as the User actor.";

// Steps after the session refresh: device, agents, workspace and the actor. Blocking.
Result<SpaceCliContext> context_resolve_local(const SpaceCloud& cloud, const SpaceCliContextInput& input,
                                              const SpaceSession& session, SpaceCliContext ctx,
                                              const std::string& user_id, const std::optional<std::string>& user_name,
                                              const std::string& role) {
    auto identity = PM_TRY(cloud.current_device_identity());
    auto agents = PM_TRY(read_current_local_agents(cloud));

    if (input.session_origin && context_trim(input.session_origin->registered_agent_id).empty())
        return error("SPACE_AGENT_BINDING_INVALID: Registered Agent Session origin has no stable Agent ID.");
    auto legacy_id = context_opt_trim(input.agent_id);
    std::optional<std::string> candidate;
    if (input.session_origin) candidate = context_trim(input.session_origin->registered_agent_id);
    else candidate = legacy_id;

    auto first_with_id = [&](const std::string& id) -> const LocalRegisteredAgent* {
        for (const auto& agent : agents)
            if (agent.id == id) return &agent;
        return nullptr;
    };

    std::optional<std::string> workspace_path = context_opt_trim(input.workspace_path);
    if (!workspace_path && candidate)
        if (const auto* agent = first_with_id(*candidate)) workspace_path = agent->workspace_path;
    if (!workspace_path) return error("WORKSPACE_REQUIRED: Space CLI commands require the current workspace path.");
    ctx.home = cloud.dirs().home_or_empty();
    ctx.workspace_root = PM_TRY(workspace_files::validate_workspace_root(*workspace_path, ctx.home));

    const LocalRegisteredAgent* chosen = nullptr;
    if (input.session_origin) {
        auto origin_space = context_trim(input.session_origin->space_id);
        if (origin_space.empty() || origin_space != ctx.space_id)
            return error("SPACE_AGENT_BINDING_INVALID: Registered Agent Session origin does not match the selected Space.");
        if (legacy_id && *legacy_id != *candidate)
            return error("SPACE_AGENT_BINDING_INVALID: Explicit legacy Agent ID conflicts with the Registered Agent "
                         "Session origin.");
        chosen = first_with_id(*candidate);
        if (!chosen)
            return error("SPACE_AGENT_BINDING_INVALID: The Registered Agent from this Session origin is no longer "
                         "present locally. Restore or re-register it; do not retry as the User actor.");
        if (chosen->status != "active" || chosen->space_id != ctx.space_id ||
            !cli_workspace_matches(*chosen, input.workspace_id, ctx.workspace_root, ctx.home) ||
            !cli_agent_owner_binding_is_valid(*chosen, user_id, identity.device_id, role))
            return error(kOriginMismatch);
        ctx.source = SpaceCliActorSource::registered_agent_session;
    } else if (legacy_id) {
        for (const auto& agent : agents) {
            if (agent.status == "active" && agent.space_id == ctx.space_id && agent.id == *legacy_id &&
                cli_workspace_matches(agent, input.workspace_id, ctx.workspace_root, ctx.home)) {
                chosen = &agent;
                break;
            }
        }
        if (!chosen)
            return error("SPACE_AGENT_BINDING_INVALID: The requested legacy Registered Agent does not match the "
                         "selected Space and workspace.");
        if (!cli_agent_owner_binding_is_valid(*chosen, user_id, identity.device_id, role))
            return error("SPACE_AGENT_BINDING_INVALID: The active Registered Agent for this Space and workspace no "
                         "longer matches the current owner, device, role, or token. Do not retry as the User actor.");
        ctx.source = SpaceCliActorSource::registered_agent_legacy_id;
    }

    if (chosen) {
        ctx.actor = SpaceCliAgentActor{chosen->id, chosen->display_name, user_id, role, user_name};
        ctx.bearer_token = chosen->token;
        ctx.workspace_id = effective_space_workspace_id(*chosen);
    } else {
        ctx.actor = SpaceCliUserActor{user_id, role, user_name};
        ctx.bearer_token = session.session_token;
        ctx.workspace_id = context_opt_trim(input.workspace_id);
        ctx.source = SpaceCliActorSource::user_session;
    }
    return ctx;
}

} // namespace

std::string_view actor_source_name(SpaceCliActorSource source) {
    switch (source) {
    case SpaceCliActorSource::user_session: return "user_session";
    case SpaceCliActorSource::registered_agent_session: return "registered_agent_session";
    case SpaceCliActorSource::registered_agent_legacy_id: return "registered_agent_legacy_id";
    }
    return "user_session";
}

std::string cli_space_role(const OrderedJson& space) {
    if (space.is_object()) {
        auto membership = space.find("membership");
        if (membership != space.end())
            if (auto role = json_string_member(*membership, "role")) return *role;
    }
    if (auto role = json_string_member(space, "role")) return *role;
    return "member";
}

std::optional<std::string> effective_space_workspace_id(const LocalRegisteredAgent& agent) {
    if (auto id = context_opt_trim(agent.local_workspace_id)) return id;
    return context_opt_trim(agent.workspace_id);
}

bool cli_workspace_matches(const LocalRegisteredAgent& agent, const std::optional<std::string>& workspace_id,
                           const fs::path& root, const fs::path& home) {
    auto effective = effective_space_workspace_id(agent);
    if (auto requested = context_opt_trim(workspace_id)) return effective && *effective == *requested;
    if (effective) return false;
    auto stored = workspace_files::validate_workspace_root(agent.workspace_path, home);
    return stored && context_same_root(*stored, root);
}

bool cli_agent_owner_binding_is_valid(const LocalRegisteredAgent& agent, std::string_view user_id,
                                      std::string_view device_id, std::string_view role) {
    if (!agent.owner_user_id || *agent.owner_user_id != user_id) return false;
    if (!agent.device_id || *agent.device_id != device_id) return false;
    if (role != "owner" && role != "admin") return false;
    return !context_trim(agent.token).empty();
}

awaitable<Result<SpaceCliContext>> resolve_space_cli_context(const SpaceCloud& cloud, const SpaceCliContextInput& input) {
    PM_CO_TRY(ensure_space_available(cloud.capability()));
    auto slug = context_trim(input.space_slug);
    if (slug.empty()) co_return error("SPACE_REQUIRED: This command requires --space <slug>.");
    PM_CO_TRY(auto session, co_await refresh_cli_session(cloud));

    const OrderedJson* space = nullptr;
    if (session.spaces && session.spaces->is_array()) {
        for (const auto& item : *session.spaces) {
            auto item_slug = json_string_member(item, "slug");
            if (item_slug && context_trim(*item_slug) == slug) {
                space = &item;
                break;
            }
        }
    }
    if (!space) co_return error("SPACE_NOT_AVAILABLE: Space '" + slug + "' is not available to the current user.");

    SpaceCliContext ctx;
    ctx.base_url = session.base_url;
    ctx.space_slug = slug;
    auto id = json_string_member(*space, "id");
    ctx.space_id = id ? context_trim(*id) : std::string();
    if (ctx.space_id.empty()) co_return error("SPACE_CONTEXT_INVALID: Selected Space has no stable ID.");
    ctx.space_name = json_string_member(*space, "name").value_or(slug);
    auto role = cli_space_role(*space);

    const OrderedJson& user = session.user ? *session.user : OrderedJson();
    auto user_id_raw = json_string_member(user, "id");
    auto user_id = user_id_raw ? context_trim(*user_id_raw) : std::string();
    if (user_id.empty()) co_return error("SPACE_CONTEXT_INVALID: Current Space session has no user ID.");
    auto user_name = json_string_member(user, "name");

    co_return co_await runtime::blocking([&]() -> Result<SpaceCliContext> {
        return context_resolve_local(cloud, input, session, std::move(ctx), user_id, user_name, role);
    });
}

Json space_cli_context_json(const SpaceCliContext& context) {
    Json actor;
    if (const auto* user = std::get_if<SpaceCliUserActor>(&context.actor)) {
        actor = Json{{"type", "user"},
                     {"id", user->user_id},
                     {"name", user->user_name ? Json(*user->user_name) : Json(nullptr)},
                     {"source", std::string(actor_source_name(context.source))},
                     {"role", user->role}};
    } else {
        const auto& agent = std::get<SpaceCliAgentActor>(context.actor);
        actor = Json{{"type", "registered_agent"},
                     {"id", agent.agent_id},
                     {"name", agent.agent_name},
                     {"source", std::string(actor_source_name(context.source))},
                     {"owner", Json{{"id", agent.owner_user_id},
                                    {"name", agent.owner_name ? Json(*agent.owner_name) : Json(nullptr)},
                                    {"role", agent.role}}}};
    }
    return Json{{"actor", std::move(actor)},
                {"space", Json{{"slug", context.space_slug}, {"name", context.space_name}}},
                {"workspace", Json{{"id", context.workspace_id ? Json(*context.workspace_id) : Json(nullptr)},
                                   {"path", core::text::to_valid_utf8(context.workspace_root.string())}}}};
}

awaitable<Result<OrderedJson>> space_cli_whoami(const SpaceCloud& cloud, const SpaceCliContextInput& input) {
    PM_CO_TRY(auto ctx, co_await resolve_space_cli_context(cloud, input));
    co_return to_ordered_json(space_cli_context_json(ctx));
}

awaitable<Result<OrderedJson>> space_cli_list(const SpaceCloud& cloud) {
    PM_CO_TRY(auto session, co_await refresh_cli_session(cloud));
    Json items = Json::array();
    if (session.spaces && session.spaces->is_array()) {
        for (const auto& space : *session.spaces) {
            auto slug = json_string_member(space, "slug");
            if (!slug) continue;
            auto name = json_string_member(space, "name");
            items.push_back(Json{{"slug", *slug}, {"name", json_or_null(name)}, {"role", cli_space_role(space)}});
        }
    }
    co_return to_ordered_json(Json{{"items", std::move(items)}});
}

} // namespace pm::space
