// im/router/sidecar_ensure.hpp: making a chat's binding point at a live session sidecar (identity
// check, health check, start or join under the Agent owner, commit), in three phases so the slow
// start can run without the router's lock, and pushing the channel's AI settings into a sidecar.
#pragma once
#include "im/router/session_router.hpp"
#include "pm/json_fwd.hpp"
#include "sidecar/registry.hpp"
#include "sidecar/runtime_identity.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace pm::im {

// What sessions.json held for one session when a step of a turn read it: the steps after it
// take that instead of reading the file again.
struct SessionEntrySeen {
    std::string session_id;
    std::optional<sidecar::RuntimeIdentity> identity;   // none: the session is not listed
};

struct EnsureSidecarInfo {
    std::string session_key;
    std::string session_id;
    std::filesystem::path workspace;
    std::optional<std::string> runtime;
    std::optional<std::string> runtime_source;
    std::uint32_t message_count = 0;
    bool metadata_birth_pending = true;
    bool metadata_indexed = false;

    EnsureSidecarInfo with_runtime_identity(std::optional<std::string> runtime,
                                            std::optional<std::string> runtime_source) const;
};

struct EnsureReady {
    std::uint16_t port = 0;
};
using PrepareEnsureResult = std::variant<EnsureReady, EnsureSidecarInfo>;

struct EnsuredSidecar {
    std::uint16_t port = 0;
    bool is_new = false;
    std::uint64_t generation = 0;
};

// Phase 1 (router lock held): never fails.
awaitable<PrepareEnsureResult> prepare_ensure_sidecar(SessionRouter& router, const std::string& session_key,
                                                      const sidecar::SharedSidecarState& supervisor,
                                                      const SessionEntrySeen* seen = nullptr);
// Phase 2 (no router lock): "Failed to ensure Sidecar: <e>".
awaitable<Result<EnsuredSidecar>> create_sidecar_blocking(EnsureSidecarInfo info,
                                                          sidecar::SharedSidecarState supervisor);
// Phase 3 (router lock held). A replaced binding of another session gives its Agent owner back.
void commit_ensure_sidecar(SessionRouter& router, const std::string& session_key, const EnsureSidecarInfo& info,
                           std::uint16_t port, sidecar::SidecarRegistry* supervisor = nullptr);
awaitable<Result<EnsuredSidecar>> ensure_sidecar_with_runtime_identity(SessionRouter& router,
                                                                       const std::string& session_key,
                                                                       std::optional<std::string> runtime,
                                                                       std::optional<std::string> runtime_source,
                                                                       const sidecar::SharedSidecarState& supervisor,
                                                                       const SessionEntrySeen* seen = nullptr);
awaitable<bool> check_sidecar_health(const SessionRouter& router, std::uint16_t port);
// How long a sidecar's last answer to a chat stands in for a health check of it.
inline constexpr std::chrono::seconds kAnsweredRecently{2};
void reconcile_peer_session_metadata_before_use(SessionRouter& router, const std::string& session_key,
                                                sidecar::SidecarRegistry& supervisor,
                                                const SessionEntrySeen* seen = nullptr);

awaitable<void> sync_ai_config(const SessionRouter& router, std::uint16_t port, std::string runtime_type,
                               std::optional<Json> runtime_config, std::optional<Json> provider_env,
                               std::optional<std::string> model, std::optional<std::string> mcp_servers_json);
awaitable<void> sync_permission_mode(const SessionRouter& router, std::uint16_t port, std::string mode);

} // namespace pm::im
