// sidecar/runtime_identity.hpp: the engine a session sidecar runs (the built-in agent or an
// outside agent tool), how it is normalised and compared, and the readers that find it in
// sessions.json and in the agent configuration. Every reader reads its files anew.
#pragma once
#include "pm/result.hpp"
#include <nlohmann/json_fwd.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pm::sidecar {

struct SidecarNeighbours;

inline constexpr std::string_view kBuiltinRuntime = "builtin";
inline constexpr std::string_view kSystemCliSource = "system-cli";
inline constexpr std::string_view kManagedProviderSource = "managed-provider";

struct RuntimeIdentity {
    std::string runtime = std::string(kBuiltinRuntime);
    std::optional<std::string> runtime_source;

    // The normalised record: "managed-provider" always means codex; empty runtime is builtin;
    // builtin has no source; every other runtime gets "system-cli" unless managed.
    static RuntimeIdentity make(std::optional<std::string> runtime, std::optional<std::string> source);

    bool operator==(const RuntimeIdentity&) const = default;
};

// Effective forms used wherever identities are compared or shown.
std::string effective_runtime(const std::optional<std::string>& runtime);
std::string effective_runtime_source(const std::optional<std::string>& runtime,
                                     const std::optional<std::string>& source);
bool runtime_identities_equal(const std::optional<std::string>& runtime_a, const std::optional<std::string>& source_a,
                              const std::optional<std::string>& runtime_b, const std::optional<std::string>& source_b);
// "builtin", "managed-provider" or "system-cli": the label used in performance traces.
std::string runtime_source_label(const std::optional<std::string>& runtime, const std::optional<std::string>& source);

// The `source` of a runtimeConfig object when it is one of the two known sources.
std::optional<std::string> runtime_source_from_runtime_config(const nlohmann::json* runtime_config);

// The readers below read the files of the data folder `data_dir`; without one (no home is known)
// they find nothing.
// The identity recorded for the session in sessions.json, or nothing.
std::optional<RuntimeIdentity> resolve_session_runtime_identity_full(const std::optional<std::filesystem::path>& data_dir,
                                                                    std::string_view session_id);
// The identity of the agent with this id in a parsed config.json, or nothing.
std::optional<RuntimeIdentity> resolve_agent_runtime_identity_by_id_from_value(const nlohmann::json& config,
                                                                              std::string_view agent_id);
std::optional<RuntimeIdentity> resolve_agent_runtime_identity_by_id_from_config(
    const std::optional<std::filesystem::path>& data_dir, std::string_view agent_id);
// The outside engine of the one agent bound to this workspace only (builtin gives nothing).
std::optional<RuntimeIdentity> resolve_agent_runtime_identity_from_config(
    const std::optional<std::filesystem::path>& data_dir, std::string_view workspace_path);
std::optional<std::string> resolve_agent_runtime_from_config(const std::optional<std::filesystem::path>& data_dir,
                                                             std::string_view workspace_path);

// Success when the live sidecar's engine is the expected one; otherwise logs the drift and
// returns "session=<id> site=<site> sidecar_runtime=... expected_runtime_source=...".
Result<void> validate_sidecar_runtime_invariant(std::string_view session_id, const RuntimeIdentity& expected,
                                                const std::optional<std::string>& live_runtime,
                                                const std::optional<std::string>& live_source,
                                                std::string_view site);

// Whether the front end may restore this stored session into `agent_dir` (the workspace-root
// check and the data folder are the neighbours'). Never fails.
bool cmd_can_restore_session(const SidecarNeighbours& neighbours, std::string_view session_id,
                             std::string_view agent_dir);

} // namespace pm::sidecar
