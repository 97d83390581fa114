// sidecar/runtime_identity.cpp: normalising identities and reading them from sessions.json,
// config.json and projects.json (read anew on every call, no lock, a byte-order mark skipped).
#include "sidecar/runtime_identity.hpp"

#include "core/config_io.hpp"
#include "core/logger.hpp"
#include "core/utils/bom.hpp"
#include "core/utils/file_io.hpp"
#include "core/workspace_path.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "sidecar/neighbours.hpp"

#include <filesystem>

namespace pm::sidecar {

namespace fs = std::filesystem;

// Settles which engine a session's sidecar should run and checks that a live one still matches.
// Values read from JSON pass through make, which brings runtime and source into one normal form;
// the agent reader builds the managed and builtin records directly. The agent lookup goes from
// workspace to project, then to the agent id, then to that agent's entry in the configuration,
// while the session lookup needs only the session list. Comparisons use the effective_ functions,
// so an absent, empty or "builtin" runtime counts as the same engine. A file that cannot be read
// or parsed gives an empty result, not an error.
RuntimeIdentity RuntimeIdentity::make(std::optional<std::string> runtime, std::optional<std::string> source) {
    // The managed source is tested first and overrides the runtime: ("builtin",
    // "managed-provider") becomes codex. A caller that wants builtin must therefore clear the
    // source before calling.
    if (source && *source == kManagedProviderSource) {
        return {"codex", std::string(kManagedProviderSource)};
    }
    RuntimeIdentity out;
    out.runtime = runtime && !runtime->empty() ? std::move(*runtime) : std::string(kBuiltinRuntime);
    if (out.runtime == kBuiltinRuntime) {
        out.runtime_source.reset();
    } else {
        // Any other source text is replaced, so an unknown word from a file does not get into the
        // record.
        out.runtime_source = std::string(kSystemCliSource);
    }
    return out;
}

std::string effective_runtime(const std::optional<std::string>& runtime) {
    return runtime && !runtime->empty() ? *runtime : std::string(kBuiltinRuntime);
}

// Builtin wins over the source here, the reverse of make: ("builtin", "managed-provider") gives
// "builtin".
std::string effective_runtime_source(const std::optional<std::string>& runtime,
                                     const std::optional<std::string>& source) {
    if (effective_runtime(runtime) == kBuiltinRuntime) return std::string(kBuiltinRuntime);
    if (source && *source == kManagedProviderSource) return std::string(kManagedProviderSource);
    return std::string(kSystemCliSource);
}

// An outside runtime with no source equals the same runtime with "system-cli", since both have one
// effective form. Codex with "system-cli" and codex with "managed-provider" differ.
bool runtime_identities_equal(const std::optional<std::string>& runtime_a, const std::optional<std::string>& source_a,
                              const std::optional<std::string>& runtime_b, const std::optional<std::string>& source_b) {
    return effective_runtime(runtime_a) == effective_runtime(runtime_b) &&
           effective_runtime_source(runtime_a, source_a) == effective_runtime_source(runtime_b, source_b);
}

std::string runtime_source_label(const std::optional<std::string>& runtime, const std::optional<std::string>& source) {
    return effective_runtime_source(runtime, source);
}

std::optional<std::string> runtime_source_from_runtime_config(const nlohmann::json* runtime_config) {
    if (!runtime_config || !runtime_config->is_object()) return std::nullopt;
    auto it = runtime_config->find("source");
    // The type is tested before get<std::string>, which throws when the value is not a string.
    if (it == runtime_config->end() || !it->is_string()) return std::nullopt;
    auto text = it->get<std::string>();
    if (text == kSystemCliSource || text == kManagedProviderSource) return text;
    return std::nullopt;
}

namespace {

// Callers cannot tell an unreadable file from one with broken JSON; both come back empty.
std::optional<nlohmann::json> read_json_file(const fs::path& path) {
    const auto text = core::utils::read_whole_file(path);
    if (!text) return std::nullopt;
    auto parsed = parse_json(core::utils::strip_bom(*text));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::optional<nlohmann::json> read_data_file(const std::optional<fs::path>& dir, std::string_view name) {
    if (!dir) return std::nullopt;
    return read_json_file(*dir / name);
}

std::optional<nlohmann::json> read_settings(const std::optional<fs::path>& dir) {
    auto path = core::config_json_path(dir);
    if (!path) return std::nullopt;
    auto config = core::read_config_file(*path);
    if (!config) return std::nullopt;
    return std::move(*config);
}

// Strict on type: a missing key, the string "true" or the number 1 all count as false.
bool bool_member(const nlohmann::json& obj, std::string_view key) {
    if (!obj.is_object()) return false;
    auto it = obj.find(std::string(key));
    return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// Every condition must hold, and missing data fails its test. The caller then falls back to the
// agent's own runtime field.
bool managed_provider_usable(const nlohmann::json& config, const nlohmann::json& agent) {
    if (json_string_member(agent, "providerId") != "codex-sub") return false;
    if (!bool_member(config, "managedCodexProviderDevGate")) return false;
    const auto* auth = json_member(config, "managedCodexAuth");
    if (!auth || auth->is_null()) return false;
    const auto* install = json_member(config, "managedCodexRuntimeInstall");
    if (!install || !bool_member(*install, "usable")) return false;
    // A list that is absent or not an array disables nothing, and entries that are not strings are
    // passed over.
    if (const auto* disabled = json_member(config, "disabledProviderIds"); disabled && disabled->is_array()) {
        for (const auto& id : *disabled) {
            if (id.is_string() && id.get<std::string>() == "codex-sub") return false;
        }
    }
    if (json_string_member(*auth, "status") != "valid") return false;
    auto method = json_string_member(*auth, "authMethod");
    return method == "chatgpt" || method == "access-token";
}

} // namespace

std::optional<RuntimeIdentity> resolve_session_runtime_identity_full(const std::optional<fs::path>& data_dir,
                                                                    std::string_view session_id) {
    auto sessions = read_data_file(data_dir, "sessions.json");
    if (!sessions || !sessions->is_array()) return std::nullopt;
    for (const auto& entry : *sessions) {
        // The wanted id is wrapped in an optional, so an entry without an id does not match even
        // an empty session_id. The first match decides; later duplicates are not looked at.
        if (json_string_member(entry, "id") == std::optional<std::string>(std::string(session_id))) {
            return RuntimeIdentity::make(json_string_member(entry, "runtime"), json_string_member(entry, "runtimeSource"));
        }
    }
    return std::nullopt;
}

std::optional<RuntimeIdentity> resolve_agent_runtime_identity_by_id_from_value(const nlohmann::json& config,
                                                                              std::string_view agent_id) {
    const auto* agents = json_member(config, "agents");
    if (!agents || !agents->is_array()) return std::nullopt;
    for (const auto& agent : *agents) {
        if (json_string_member(agent, "id") != std::optional<std::string>(std::string(agent_id))) continue;
        // The managed provider comes before the agent's runtime field and does not depend on
        // multiAgentRuntime.
        if (managed_provider_usable(config, agent)) return RuntimeIdentity{"codex", std::string(kManagedProviderSource)};
        auto runtime = json_string_member(agent, "runtime");
        // With multiAgentRuntime off, an agent that names an outside runtime still resolves to the
        // builtin record returned below.
        if (bool_member(config, "multiAgentRuntime") && runtime && *runtime != kBuiltinRuntime) {
            std::optional<std::string> source;
            if (const auto* rc = json_member(agent, "runtimeConfig"); rc && rc->is_object()) source = json_string_member(*rc, "source");
            return RuntimeIdentity::make(runtime, source);
        }
        // A builtin record means the agent was found; an empty result means that no entry has this
        // id.
        return RuntimeIdentity{};
    }
    return std::nullopt;
}

std::optional<RuntimeIdentity> resolve_agent_runtime_identity_by_id_from_config(const std::optional<fs::path>& data_dir,
                                                                                std::string_view agent_id) {
    auto config = read_settings(data_dir);
    if (!config) return std::nullopt;
    return resolve_agent_runtime_identity_by_id_from_value(*config, agent_id);
}

std::optional<RuntimeIdentity> resolve_agent_runtime_identity_from_config(const std::optional<fs::path>& data_dir,
                                                                         std::string_view workspace_path) {
    auto config = read_settings(data_dir);
    if (!config) return std::nullopt;
    auto projects = read_data_file(data_dir, "projects.json");
    if (!projects || !projects->is_array()) return std::nullopt;
    // Both sides go through the same normalisation, so raw path text is never compared.
    const auto wanted = core::workspace_path::normalize_workspace_path_identity(workspace_path);
    const nlohmann::json* selected = nullptr;
    for (const auto& project : *projects) {
        auto path = json_string_member(project, "path");
        if (!path || core::workspace_path::normalize_workspace_path_identity(*path) != wanted) continue;
        // Two projects for one workspace are ambiguous, so nothing is chosen instead of letting
        // file order decide.
        if (selected) return std::nullopt;
        selected = &project;
    }
    if (!selected) return std::nullopt;
    auto agent_id = json_string_member(*selected, "agentId");
    if (!agent_id) return std::nullopt;
    std::size_t bound = 0;
    // Counts the agent over all projects, whatever their path. The selected project gives 1; a
    // second workspace bound to the same agent makes it 2, and the lookup gives nothing.
    for (const auto& project : *projects) {
        if (json_string_member(project, "agentId") == agent_id) ++bound;
    }
    if (bound != 1) return std::nullopt;
    auto identity = resolve_agent_runtime_identity_by_id_from_value(*config, *agent_id);
    if (!identity || identity->runtime == kBuiltinRuntime) return std::nullopt;
    return identity;
}

std::optional<std::string> resolve_agent_runtime_from_config(const std::optional<fs::path>& data_dir,
                                                             std::string_view workspace_path) {
    auto identity = resolve_agent_runtime_identity_from_config(data_dir, workspace_path);
    if (!identity) return std::nullopt;
    return identity->runtime;
}

Result<void> validate_sidecar_runtime_invariant(std::string_view session_id, const RuntimeIdentity& expected,
                                                const std::optional<std::string>& live_runtime,
                                                const std::optional<std::string>& live_source,
                                                std::string_view site) {
    const std::optional<std::string> expected_runtime = expected.runtime;
    // Compared in effective form, so a sidecar recorded without a runtime matches an expected
    // "builtin".
    if (runtime_identities_equal(live_runtime, live_source, expected_runtime, expected.runtime_source)) return {};
    std::string text = "session=" + std::string(session_id) + " site=" + std::string(site) +
                       " sidecar_runtime=" + effective_runtime(live_runtime) +
                       " sidecar_runtime_source=" + effective_runtime_source(live_runtime, live_source) +
                       " expected_runtime=" + effective_runtime(expected_runtime) +
                       " expected_runtime_source=" + effective_runtime_source(expected_runtime, expected.runtime_source);
    core::unified_log(core::LogLevel::Error, "[sidecar][runtime-drift-on-reuse] " + text + " — rejecting reuse");
    return error(std::move(text));
}

bool cmd_can_restore_session(const SidecarNeighbours& neighbours, std::string_view session_id,
                             std::string_view agent_dir) {
    // The folder is checked before the session list is read, so a refused folder gives false
    // whatever the list holds.
    if (!neighbours.validate_workspace_root(std::string(agent_dir))) return false;
    auto sessions = read_data_file(neighbours.data_dir, "sessions.json");
    if (!sessions || !sessions->is_array()) return false;
    const std::optional<std::string> id(std::in_place, session_id);
    const std::optional<std::string> dir(std::in_place, agent_dir);
    for (const auto& entry : *sessions) {
        // Id and folder must match in the same entry. The folder is compared as exact text,
        // without the normalisation used for projects.
        if (json_string_member(entry, "id") == id && json_string_member(entry, "agentDir") == dir) return true;
    }
    return false;
}

} // namespace pm::sidecar
