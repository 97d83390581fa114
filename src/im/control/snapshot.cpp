/*
 * Gathers a channel's settings into an OwnedSessionSnapshot and turns that into JSON. The
 * coroutine at the end awaits the live cells and hands their values to build_snapshot_from_values,
 * which does no waiting and decides which provider fields apply. The small parsers it calls answer
 * malformed or missing input with nullopt, and to_json leaves out absent members, so bad
 * configuration gives a smaller snapshot instead of an error.
 */
#include "im/control/snapshot.hpp"

#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"

namespace pm::im {

Json OwnedSessionSnapshot::to_json() const {
    Json out = Json::object();
    out["runtime"] = runtime;
    if (runtime_source) out["runtimeSource"] = *runtime_source;
    if (model) out["model"] = *model;
    if (permission_mode) out["permissionMode"] = *permission_mode;
    // An empty list is written as [] while an absent one drops the key, which keeps "no server
    // enabled" apart from "not known".
    if (mcp_enabled_servers) out["mcpEnabledServers"] = *mcp_enabled_servers;
    if (provider_id) out["providerId"] = *provider_id;
    // Both members can be set at once, for a builtin runtime with a provider environment. The JSON
    // then carries the route alone, while operator== still compares the environment.
    if (provider_route) out["providerRoute"] = provider_route->get();
    else if (provider_env_json) out["providerEnvJson"] = *provider_env_json;
    if (provider_execution_identity) out["providerExecutionIdentity"] = provider_execution_identity->get();
    return out;
}

std::optional<std::string> runtime_source_from_config(const std::optional<JsonValue>& runtime_config) {
    if (!runtime_config || !runtime_config->get().is_object()) return std::nullopt;
    const Json& config = runtime_config->get();
    auto it = config.find("source");
    if (it == config.end() || !it->is_string()) return std::nullopt;
    const auto& source = it->get_ref<const std::string&>();
    // The match is exact; any other string counts as no source, so the snapshot is not treated as
    // managed.
    if (source == "system-cli" || source == "managed-provider") return source;
    return std::nullopt;
}

std::optional<JsonValue> provider_route_json(const std::optional<std::string>& provider_id,
                                             const std::optional<std::string>& model) {
    if (!provider_id || provider_id->empty() || !model || model->empty()) return std::nullopt;
    // "anthropic-sub" with model "m1" gives kind "subscription"; provider "p1" with the same model
    // gives kind "provider".
    Json route{{"kind", *provider_id == "anthropic-sub" ? "subscription" : "provider"},
               {"providerId", *provider_id},
               {"model", *model}};
    return JsonValue(route);
}

std::optional<JsonValue> managed_codex_identity_json(const std::optional<std::string>& model) {
    if (!model || model->empty()) return std::nullopt;
    Json identity{{"kind", "runtime-backed-provider"},
                  {"providerId", "codex-sub"},
                  {"runtime", "codex"},
                  {"runtimeSource", "managed-provider"},
                  {"model", *model}};
    return JsonValue(identity);
}

std::optional<std::vector<std::string>> enabled_mcp_ids_from_servers_json(const std::optional<std::string>& servers_json) {
    if (!servers_json) return std::nullopt;
    auto parsed = parse_json(*servers_json);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    std::vector<std::string> ids;
    for (const auto& server : *parsed) {
        if (!server.is_object()) continue;
        auto id = server.find("id");
        if (id == server.end() || !id->is_string()) continue;
        auto enabled = server.find("enabled");
        // Only an explicit boolean false disables a server. [{"id":"a"},
        // {"id":"b","enabled":false}, {"id":"c","enabled":"false"}] yields a and c.
        if (enabled != server.end() && enabled->is_boolean() && !enabled->get<bool>()) continue;
        ids.push_back(id->get<std::string>());
    }
    return ids;
}

OwnedSessionSnapshot build_snapshot_from_values(std::optional<std::string> caller_provider_id, std::string runtime_type,
                                                const std::optional<JsonValue>& runtime_config,
                                                std::optional<std::string> model,
                                                const std::optional<std::string>& mcp_servers_json,
                                                const std::optional<JsonValue>& provider_env, std::string permission_mode) {
    const bool builtin = runtime_type == "builtin";
    std::optional<std::string> env_provider_id;
    if (provider_env && provider_env->get().is_object()) {
        auto it = provider_env->get().find("providerId");
        if (it != provider_env->get().end() && it->is_string()) env_provider_id = it->get<std::string>();
    }

    OwnedSessionSnapshot snapshot;
    snapshot.runtime_source = runtime_source_from_config(runtime_config);
    const bool managed = snapshot.runtime_source == std::optional<std::string>("managed-provider");
    // The first match wins. A managed source sets "codex-sub" whatever the runtime type, and other
    // non-builtin runtimes get no provider. For builtin, the environment's providerId beats the
    // caller's, and the subscription default applies only with a model and no environment at all.
    // An environment without providerId and no caller id therefore leaves provider_id empty, and
    // with it the route.
    if (managed)
        snapshot.provider_id = "codex-sub";
    else if (!builtin)
        snapshot.provider_id = std::nullopt;
    else if (env_provider_id)
        snapshot.provider_id = env_provider_id;
    else if (caller_provider_id)
        snapshot.provider_id = std::move(caller_provider_id);
    else if (!provider_env && model)
        snapshot.provider_id = "anthropic-sub";

    // Needs the provider_id resolved above, so it cannot move ahead of that chain.
    if (builtin) snapshot.provider_route = provider_route_json(snapshot.provider_id, model);
    if (managed) snapshot.provider_execution_identity = managed_codex_identity_json(model);
    snapshot.permission_mode = std::move(permission_mode);
    snapshot.mcp_enabled_servers = enabled_mcp_ids_from_servers_json(mcp_servers_json);
    if (builtin && provider_env) snapshot.provider_env_json = dump_compact(provider_env->get());
    snapshot.runtime = std::move(runtime_type);
    // Moved last because the provider chain, the route and the managed identity all read `model`;
    // a moved-from string could be empty and would make both builders return nothing.
    snapshot.model = std::move(model);
    return snapshot;
}

runtime::awaitable<OwnedSessionSnapshot> build_snapshot_from_channel_state(std::optional<std::string> caller_provider_id,
                                                                           const ChannelLiveCells& cells) {
    // Each value is copied out by its own await, so the six belong together only if no cell is
    // written between the reads.
    std::string runtime_type = co_await cells.runtime_type->get();
    std::optional<JsonValue> runtime_config = co_await cells.runtime_config->get();
    std::optional<std::string> model = co_await cells.model->get();
    std::optional<std::string> mcp = co_await cells.mcp_servers_json->get();
    std::optional<JsonValue> provider_env = co_await cells.provider_env->get();
    std::string permission_mode = co_await cells.permission_mode->get();
    co_return build_snapshot_from_values(std::move(caller_provider_id), std::move(runtime_type), runtime_config,
                                         std::move(model), mcp, provider_env, std::move(permission_mode));
}

} // namespace pm::im
