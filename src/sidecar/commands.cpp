// sidecar/commands.cpp: the front end's session-sidecar commands.
#include "sidecar/commands.hpp"

#include "ipc/registry.hpp"
#include "pm/json.hpp"
#include "sidecar/background.hpp"
#include "sidecar/manager.hpp"
#include "sidecar/runtime_identity.hpp"
#include "sidecar/session_lifecycle.hpp"

namespace pm::sidecar {

using runtime::awaitable;

void register_sidecar_commands(ipc::Registry& r, SharedSidecarState state) {
    r.async("cmd_ensure_session_sidecar",
            ipc::args(ipc::str("sessionId"), ipc::str("workspacePath"), ipc::str("ownerType"), ipc::str("ownerId")),
            [state](std::string session_id, std::string workspace, std::string owner_type,
                    std::string owner_id) -> awaitable<Result<EnsureSidecarResult>> {
                auto owner = PM_CO_TRY(owner_for_ensure(owner_type, std::move(owner_id)));
                co_return co_await ensure_session_sidecar_with_lifecycle(state, std::move(session_id),
                                                                         std::move(workspace), std::move(owner));
            });
    r.sync("cmd_has_session_sidecar", ipc::args(ipc::str("sessionId")),
           [state](std::string session_id) -> Result<bool> {
               auto guard = PM_TRY(manager_of(*state).lock());
               return guard->has_session_sidecar(session_id);
           });
    r.sync("cmd_get_session_port", ipc::args(ipc::str("sessionId")),
           [state](std::string session_id) -> Result<std::optional<std::uint16_t>> {
               return get_session_sidecar_port(*state, session_id);
           });
    r.sync("cmd_get_session_generation", ipc::args(ipc::str("sessionId")),
           [state](std::string session_id) -> Result<std::optional<std::uint64_t>> {
               auto guard = PM_TRY(manager_of(*state).lock());
               return guard->generation_for(session_id);
           });
    r.sync("cmd_release_session_sidecar", ipc::args(ipc::str("sessionId"), ipc::str("ownerType"), ipc::str("ownerId")),
           [state](std::string session_id, std::string owner_type, std::string owner_id) -> Result<bool> {
               auto owner = PM_TRY(owner_for_release(owner_type, std::move(owner_id)));
               return release_session_sidecar(*state, session_id, owner);
           });
    r.async("cmd_delete_session_if_unowned", ipc::args(ipc::str("sessionId"), ipc::str_list("releasableTabIds")),
            [state](std::string session_id,
                    std::vector<std::string> releasable) -> awaitable<Result<SessionDeleteCommandResult>> {
                return cmd_delete_session_if_unowned(state, std::move(session_id), std::move(releasable));
            });
    r.sync("cmd_reconcile_session_tab_activation", ipc::args(ipc::str("sessionId"), ipc::str("tabId")),
           [state](std::string session_id, std::string tab_id) -> Result<bool> {
               return cmd_reconcile_session_tab_activation(*state, session_id, tab_id);
           });
    r.async("cmd_upgrade_session_id",
            ipc::args(ipc::str("oldSessionId"), ipc::str("newSessionId"), ipc::str("tabId")),
            [state](std::string old_id, std::string new_id, std::string tab_id) -> awaitable<Result<bool>> {
                return cmd_upgrade_session_id(state, std::move(old_id), std::move(new_id), std::move(tab_id));
            });
    r.async("cmd_session_has_persistent_owners", ipc::args(ipc::str("sessionId")),
            [state](std::string session_id) -> awaitable<Result<bool>> {
                return cmd_session_has_persistent_owners(state, std::move(session_id));
            });
    r.async("cmd_release_tab_session", ipc::args(ipc::str("sessionId"), ipc::str("tabId")),
            [state](std::string session_id, std::string tab_id) -> awaitable<Result<bool>> {
                return cmd_release_tab_session(state, std::move(session_id), std::move(tab_id));
            });
    r.sync("cmd_can_restore_session", ipc::args(ipc::str("sessionId"), ipc::str("agentDir")),
           [state](std::string session_id, std::string agent_dir) -> bool {
               return cmd_can_restore_session(state->neighbours(), session_id, agent_dir);
           });
    r.sync("cmd_start_background_completion", ipc::args(ipc::str("sessionId")),
           [state](std::string session_id) -> Result<BackgroundCompletionResult> {
               return cmd_start_background_completion(state, session_id);
           });
    r.sync("cmd_cancel_background_completion", ipc::args(ipc::str("sessionId")),
           [state](std::string session_id) -> Result<bool> {
               return cmd_cancel_background_completion(*state, session_id);
           });
    r.sync("cmd_get_background_sessions", ipc::args(),
           [state]() -> Result<std::vector<std::string>> { return cmd_get_background_sessions(*state); });
}

} // namespace pm::sidecar
