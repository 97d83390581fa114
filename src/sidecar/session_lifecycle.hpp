// sidecar/session_lifecycle.hpp: ensuring a session sidecar for an owner (reuse, wait, replace or
// create), creating one, releasing owners, the owner checks that keep a session, and deleting a
// session nobody needs through the Global Sidecar. Lock order everywhere: the session's
// lifecycle lock, then the spawn permit, then the registry's mutex.
#pragma once
#include "core/keyed_lifecycle.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/registry.hpp"
#include "sidecar/runtime_identity.hpp"
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pm::sidecar {

inline constexpr unsigned kMaxEnsureAttempts = 8;
inline constexpr std::string_view kRecoveryAttemptStale = "RECOVERY_ATTEMPT_STALE";

// ---- Lifecycle locks ----
// Holds every given session's lifecycle lock of the registry (ascending, duplicates once). Not
// re-entrant. Without a registry there is no supervisor to exclude: nothing is held.
runtime::awaitable<core::KeyedLifecycleGuard> acquire_session_lifecycle(SharedSidecarState registry,
                                                                        std::vector<std::string> session_ids);

// ---- Owners from IPC words ----
// "tab", "companion", "task", "agent", "im_bot"; else "Invalid owner type: <word>".
Result<SidecarOwner> owner_for_ensure(std::string_view owner_type, std::string owner_id);
// "tab", "companion", "background_completion", "agent", "im_bot"; else the same error.
Result<SidecarOwner> owner_for_release(std::string_view owner_type, std::string owner_id);

// ---- Ensure ----
struct EnsureRequest {
    std::string session_id;
    std::string workspace_path;
    SidecarOwner owner;
    std::optional<std::string> runtime_override;
    std::optional<std::string> runtime_source_override;
    std::optional<std::uint64_t> recovery_epoch;   // recovery restarts only
};

// From the files of the data folder `data_dir` (none: no home is known).
RuntimeIdentity resolve_expected_runtime_identity(const std::optional<std::filesystem::path>& data_dir,
                                                  std::string_view session_id, std::string_view workspace_path,
                                                  const SidecarOwner& owner,
                                                  const std::optional<std::string>& runtime_override,
                                                  const std::optional<std::string>& runtime_source_override);

// Blocking: permit, attempts, recovery commit. Call from the blocking pool.
Result<EnsureSidecarResult> ensure_session_sidecar_with_runtime_identity_override(SidecarRegistry& registry,
                                                                                  const EnsureRequest& request);

// Asynchronous entry points: the blocking ensure on the blocking pool, then
// "session-sidecar:restarted" {sessionId, port} when a new process was started.
runtime::awaitable<Result<EnsureSidecarResult>> ensure_session_sidecar_with_lifecycle(SharedSidecarState state,
                                                                                    std::string session_id,
                                                                                    std::string workspace_path,
                                                                                    SidecarOwner owner);
runtime::awaitable<Result<EnsureSidecarResult>> ensure_session_sidecar_with_runtime_identity_override_lifecycle(
    SharedSidecarState state, std::string session_id, std::string workspace_path, SidecarOwner owner,
    std::optional<std::string> runtime_override, std::optional<std::string> runtime_source_override);
// For callers that already hold the session's lifecycle lock.
runtime::awaitable<Result<EnsureSidecarResult>> ensure_session_sidecar_with_runtime_identity_override_lifecycle_held(
    SharedSidecarState state, std::string session_id, std::string workspace_path, SidecarOwner owner,
    std::optional<std::string> runtime_override, std::optional<std::string> runtime_source_override,
    std::shared_ptr<core::KeyedLifecycleGuard> held);

// A port only for a live Healthy process.
Result<std::optional<std::uint16_t>> get_session_sidecar_port(SidecarRegistry& registry, std::string_view session_id);

// ---- Release ----
// True when this was the last owner and the process was stopped. Takes only the registry's mutex.
Result<bool> release_session_sidecar(SidecarRegistry& registry, std::string_view session_id,
                                     const SidecarOwner& owner);

// ---- Owners outside the registry ----
// Asked of the registry's neighbours, which must outlive the call.
// A goal, a running task or a protecting stored task needs the session.
runtime::awaitable<Result<bool>> has_persisted_session_owner(const SidecarNeighbours& neighbours,
                                                             std::string session_id);
// The above, or an IM binding, or an IM channel routing a chat to the session.
runtime::awaitable<Result<bool>> has_non_tab_session_owner(const SidecarNeighbours& neighbours,
                                                           std::string session_id);

// ---- Deletion ----
struct SessionDeleteCommandResult {
    bool deleted = false;
    std::optional<std::string> reason;
    bool operator==(const SessionDeleteCommandResult&) const = default;
};
// {"deleted": b} plus "reason" only when present.
void to_json(nlohmann::json& j, const SessionDeleteCommandResult& result);

// 1..99 bytes of ASCII letters, digits and '-'.
bool is_deletable_session_id(std::string_view session_id);

runtime::awaitable<Result<SessionDeleteCommandResult>> cmd_delete_session_if_unowned(
    SharedSidecarState state, std::string session_id, std::vector<std::string> releasable_tab_ids);

// ---- Tab sessions (front-end commands) ----
runtime::awaitable<Result<bool>> cmd_upgrade_session_id(SharedSidecarState state, std::string old_session_id,
                                                        std::string new_session_id, std::string tab_id);
runtime::awaitable<Result<bool>> cmd_session_has_persistent_owners(SharedSidecarState state, std::string session_id);
runtime::awaitable<Result<bool>> cmd_release_tab_session(SharedSidecarState state, std::string session_id,
                                                         std::string tab_id);
Result<bool> cmd_reconcile_session_tab_activation(SidecarRegistry& registry, std::string_view session_id,
                                                  std::string_view tab_id);

} // namespace pm::sidecar
