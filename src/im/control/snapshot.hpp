// im/control/snapshot.hpp: the settings a channel's sessions ran with (runtime, provider, model,
// permission mode, MCP servers), taken from the channel's live cells when a session leaves the
// channel's control and written into that session's metadata.
#pragma once
#include "im/router/channel_control.hpp"
#include "im/model/types.hpp"
#include "pm/json_fwd.hpp"
#include "runtime/runtime.hpp"

#include <optional>
#include <string>
#include <vector>

namespace pm::im {

struct OwnedSessionSnapshot {
    std::string runtime;
    std::optional<std::string> runtime_source;
    std::optional<std::string> model;
    std::optional<std::string> permission_mode;
    std::optional<std::vector<std::string>> mcp_enabled_servers;
    std::optional<std::string> provider_id;
    std::optional<std::string> provider_env_json;
    std::optional<JsonValue> provider_route;
    std::optional<JsonValue> provider_execution_identity;

    // Present members only, keys sorted; "providerEnvJson" only when there is no route.
    Json to_json() const;
    bool operator==(const OwnedSessionSnapshot&) const = default;
};

// "system-cli" or "managed-provider" from the configuration's "source"; nothing otherwise.
std::optional<std::string> runtime_source_from_config(const std::optional<JsonValue>& runtime_config);
// {"kind", "providerId", "model"} when both are present and non-empty.
std::optional<JsonValue> provider_route_json(const std::optional<std::string>& provider_id,
                                             const std::optional<std::string>& model);
// The managed Codex identity with `model`, when it is present and non-empty.
std::optional<JsonValue> managed_codex_identity_json(const std::optional<std::string>& model);
// Ids of the enabled servers in list order; nothing when the text is absent or no JSON array.
std::optional<std::vector<std::string>> enabled_mcp_ids_from_servers_json(const std::optional<std::string>& servers_json);

// The same rules over plain values (the cells' contents).
OwnedSessionSnapshot build_snapshot_from_values(std::optional<std::string> caller_provider_id, std::string runtime_type,
                                                const std::optional<JsonValue>& runtime_config,
                                                std::optional<std::string> model,
                                                const std::optional<std::string>& mcp_servers_json,
                                                const std::optional<JsonValue>& provider_env, std::string permission_mode);

// Reads the cells one at a time (never two locks at once) and applies the rules above.
runtime::awaitable<OwnedSessionSnapshot> build_snapshot_from_channel_state(std::optional<std::string> caller_provider_id,
                                                                           const ChannelLiveCells& cells);

} // namespace pm::im
