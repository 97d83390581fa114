// im/model/projection.hpp: flattening an agent channel (agent defaults, the channel, its
// overrides) into the ImConfig a bot runs from, with the provider-managed Codex runtime projected
// and the permission mode brought into the vocabulary of the runtime that will run the sessions.
#pragma once
#include "im/model/types.hpp"
#include <optional>
#include <string>
#include <utility>

namespace pm::im {

// "claude-code", "codex" or "gemini" when exactly that text, else "builtin".
std::string normalize_runtime_type(const std::optional<std::string>& runtime);

std::pair<std::optional<std::string>, std::optional<JsonValue>> project_runtime_for_provider(
    const std::optional<std::string>& provider_id, const std::optional<std::string>& model,
    std::optional<std::string> runtime, std::optional<JsonValue> runtime_config);
std::string project_permission_for_provider(const std::optional<std::string>& provider_id, std::string mode);
std::string managed_permission_for_display(std::string_view mode);

ImConfig to_im_config(const ChannelConfig& channel, const AgentConfig& agent);

struct ImRuntimeIdentity {
    std::string runtime_type;
    std::optional<std::string> runtime_source;  // "managed-provider" or "system-cli"; none for builtin
    static ImRuntimeIdentity from_runtime_config(const std::optional<std::string>& runtime,
                                                 const std::optional<JsonValue>& runtime_config);
    bool operator==(const ImRuntimeIdentity&) const = default;
};

struct HostInteractionCapability {
    std::string ask_user_question;  // "native-card" or "none"
};
Json host_interaction_to_json(const HostInteractionCapability& capability);

} // namespace pm::im
