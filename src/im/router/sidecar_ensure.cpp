/*
 * Gets a chat a sidecar port that answers, and pushes channel settings to such a port over
 * loopback HTTP. The work runs as prepare, create and commit: prepare either returns a port ready
 * for use or a snapshot of what to start, create works from that snapshot without touching the
 * router, and commit writes the result back as the chat's binding. The router's bindings are the
 * shared state, so they are looked up again after a suspension instead of being held across it.
 * The two sync functions stand apart from this path and report failures in the log alone.
 */
#include "im/router/sidecar_ensure.hpp"

#include "core/logger.hpp"
#include "pm/ids.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "sidecar/runtime_identity.hpp"
#include "sidecar/session_lifecycle.hpp"

namespace pm::im {
namespace {

using core::LogLevel;
using core::unified_log;

// An id shorter than eight characters comes back whole, since the length is capped at the string's
// size.
std::string first8_id(const std::string& id) { return id.substr(0, std::min<std::size_t>(8, id.size())); }

// The body is serialised before the request starts, and the request gets the router's 300-second
// limit, far longer than the health probes use.
awaitable<Result<net::LoopbackResponse>> post_json(const SessionRouter& router, std::uint16_t port, std::string path,
                                                   const Json& body) {
    co_return co_await router.client().post(port, std::move(path), "application/json", dump_compact(body),
                                            SessionRouter::kSidecarRequestTimeout);
}

} // namespace

// Works on a copy, so the prepared info stays unchanged and can be given a different identity
// again.
EnsureSidecarInfo EnsureSidecarInfo::with_runtime_identity(std::optional<std::string> r,
                                                           std::optional<std::string> source) const {
    EnsureSidecarInfo out = *this;
    out.runtime = std::move(r);
    out.runtime_source = std::move(source);
    return out;
}

// Makes up to two attempts, the second with a longer limit, so one slow answer does not condemn a
// sidecar. Any 2xx status counts as healthy; a transport error or another status moves on to the
// next attempt. With both timing out, the caller waits about 1.5 + 3 = 4.5 seconds.
awaitable<bool> check_sidecar_health(const SessionRouter& router, std::uint16_t port) {
    for (auto timeout : {std::chrono::milliseconds(1500), std::chrono::milliseconds(3000)}) {
        auto r = co_await router.client().get(port, "/health", timeout);
        if (r && r->status >= 200 && r->status <= 299) co_return true;
    }
    co_return false;
}

// Decides whether the bound session id may still be used, and swaps in a new one if the session
// was expected in the stored list but is not there. May read from disk, so prepare_ensure_sidecar
// runs it through runtime::blocking.
void reconcile_peer_session_metadata_before_use(SessionRouter& router, const std::string& key,
                                                sidecar::SidecarRegistry& supervisor, const SessionEntrySeen* seen) {
    auto* peer = router.get_peer_session_mut(key);
    if (!peer) return;
    // What the turn already read counts only if it is about the session bound now; after a
    // rotation it would describe the old id, so the list is read again.
    const bool listed = seen && seen->session_id == peer->session_id
                            ? seen->identity.has_value()
                            : sidecar::resolve_session_runtime_identity_full(supervisor.neighbours().data_dir,
                                                                             peer->session_id)
                                  .has_value();
    if (listed) {
        peer->metadata_birth_pending = false;
        peer->metadata_indexed = true;
        return;
    }
    // A session still waiting for its first metadata is rightly absent from the list and keeps its
    // id. Pending true with indexed false returns here; indexed true, or pending false, goes on to
    // rotation.
    if (peer->metadata_birth_pending && !peer->metadata_indexed) return;
    const std::string old_id = peer->session_id;
    const std::string new_id = uuid_v4();
    // The old id has to be released before it is overwritten below, as the owner is registered
    // under it. A failed release is logged and the rotation still goes ahead.
    auto released = sidecar::release_session_sidecar(supervisor, old_id, sidecar::SidecarOwner::agent(key));
    if (!released)
        unified_log(LogLevel::Warn, "[im-router] Failed to release stale unindexed peer session " + first8_id(old_id) +
                                        " for " + key + ": " + released.error());
    // The new id starts as an unborn session: port 0 makes the caller start a sidecar for it, and
    // the pending flag keeps the next reconciliation from rotating it again before it is listed.
    peer->session_id = new_id;
    peer->sidecar_port = 0;
    peer->message_count = 0;
    peer->metadata_birth_pending = true;
    peer->metadata_indexed = false;
    peer->last_active = runtime::now();
    unified_log(LogLevel::Info, "[im-router] Rotated stale unindexed peer session before use: " + first8_id(old_id) +
                                    " -> " + first8_id(new_id) + " (session_key=" + key + ")");
}

awaitable<PrepareEnsureResult> prepare_ensure_sidecar(SessionRouter& router, const std::string& key,
                                                      const sidecar::SharedSidecarState& supervisor,
                                                      const SessionEntrySeen* seen) {
    if (const auto* peer = router.get_peer_session(key)) {
        // Copied because the reconciliation below may replace the id inside the binding while the
        // guard and the messages still refer to this one.
        const std::string session_id = peer->session_id;
        auto guard = co_await sidecar::acquire_session_lifecycle(supervisor, {session_id});
        // A session with a persisted owner keeps its id even when unlisted. If ownership can't be
        // determined, reconciliation is skipped too, so an error does not cost the chat its
        // session.
        auto owned = co_await sidecar::has_persisted_session_owner(supervisor->neighbours(), session_id);
        if (!owned)
            unified_log(LogLevel::Warn, "[im-router] Skipping Session identity reconciliation for " + session_id + ": " + owned.error());
        else if (!*owned)   // the session's stored runtime identity is read from disk
            co_await runtime::blocking([&] { reconcile_peer_session_metadata_before_use(router, key, *supervisor, seen); });
        // Given back before the health check, which may wait for seconds.
        guard.release();
    }
    // Looked up afresh: a rotation above leaves port 0, which skips this block and leads straight
    // to a start.
    if (auto* peer = router.get_peer_session_mut(key); peer && peer->sidecar_port != 0) {
        const auto port = peer->sidecar_port;
        // A sidecar that answered this chat a moment ago and whose process still runs, healthy
        // on the same port, is not asked again: a chat's next message follows its reply closely.
        if (peer->sidecar_answered_at && runtime::now() - *peer->sidecar_answered_at < kAnsweredRecently &&
            supervisor->get_session_port(peer->session_id).value_or(std::nullopt) == port)
            co_return EnsureReady{port};
        // The binding may have changed during the wait, so the answer is recorded only if it still
        // names the port that was probed.
        if (co_await check_sidecar_health(router, port)) {
            if (auto* checked = router.get_peer_session_mut(key); checked && checked->sidecar_port == port)
                checked->sidecar_answered_at = runtime::now();
            co_return EnsureReady{port};
        }
        unified_log(LogLevel::Warn, "[im-router] Sidecar on port " + std::to_string(port) + " unhealthy for " + key);
        // Only the port is cleared. The session id, workspace and message count stay, so the
        // replacement sidecar is started for the same session.
        if (auto* again = router.get_peer_session_mut(key)) again->sidecar_port = 0;
    }
    // A snapshot by value, so the start can proceed without reading the router. For a chat with no
    // binding, the new id lives only here until commit_ensure_sidecar inserts it.
    EnsureSidecarInfo info;
    info.session_key = key;
    if (const auto* peer = router.get_peer_session(key)) {
        info.session_id = peer->session_id;
        info.workspace = peer->workspace;
        info.message_count = peer->message_count;
        info.metadata_birth_pending = peer->metadata_birth_pending;
        info.metadata_indexed = peer->metadata_indexed;
    } else {
        info.session_id = uuid_v4();
        info.workspace = router.default_workspace();
    }
    co_return info;
}

// Both parameters are taken by value, which keeps them alive in the coroutine across its
// suspension.
awaitable<Result<EnsuredSidecar>> create_sidecar_blocking(EnsureSidecarInfo info, sidecar::SharedSidecarState supervisor) {
    auto r = co_await sidecar::ensure_session_sidecar_with_runtime_identity_override_lifecycle(
        supervisor, info.session_id, info.workspace.string(), sidecar::SidecarOwner::agent(info.session_key), info.runtime,
        info.runtime_source);
    if (!r) co_return Unexpected("Failed to ensure Sidecar: " + r.error());
    unified_log(LogLevel::Info, "[im-router] Sidecar ready for " + info.session_key + " on port " + std::to_string(r->port) +
                                    " (workspace=" + info.workspace.string() + ", is_new=" + (r->is_new ? "true" : "false") + ")");
    co_return EnsuredSidecar{r->port, r->is_new, r->generation};
}

void commit_ensure_sidecar(SessionRouter& router, const std::string& key, const EnsureSidecarInfo& info,
                           std::uint16_t port, sidecar::SidecarRegistry* supervisor) {
    // Two overlapping ensures of one chat: the binding committed last wins, and the other
    // session's Agent owner is given back so its sidecar is not kept alive for nobody.
    if (const auto* old = router.get_peer_session(key); supervisor && old && old->session_id != info.session_id)
        (void)sidecar::release_session_sidecar(*supervisor, old->session_id, sidecar::SidecarOwner::agent(key));
    auto [kind, chat] = parse_session_key(key);
    // Built from scratch and replacing the whole binding, so fields not set here fall back to
    // their defaults. With sidecar_answered_at empty, the next message probes the port unless an
    // answer is recorded first.
    PeerSession peer;
    peer.session_key = key;
    peer.session_id = info.session_id;
    peer.workspace = info.workspace;
    peer.message_count = info.message_count;
    peer.metadata_birth_pending = info.metadata_birth_pending;
    peer.metadata_indexed = info.metadata_indexed;
    peer.source_id = std::move(chat);
    peer.source_type = kind;
    peer.last_active = runtime::now();
    peer.sidecar_port = port;
    router.insert_peer_session(std::move(peer));
}

// Runs all three phases in one call, using the router throughout. The runtime override matters
// only when a sidecar has to be started; a ready one is returned as it is.
awaitable<Result<EnsuredSidecar>> ensure_sidecar_with_runtime_identity(SessionRouter& router, const std::string& key,
                                                                       std::optional<std::string> runtime,
                                                                       std::optional<std::string> runtime_source,
                                                                       const sidecar::SharedSidecarState& supervisor,
                                                                       const SessionEntrySeen* seen) {
    auto prepared = co_await prepare_ensure_sidecar(router, key, supervisor, seen);
    if (auto* ready = std::get_if<EnsureReady>(&prepared)) {
        // Stays 0 when the lookup fails or yields no generation.
        std::uint64_t generation = 0;
        if (const auto* peer = router.get_peer_session(key))
            generation = supervisor->generation_for(peer->session_id).value_or(std::nullopt).value_or(0);
        co_return EnsuredSidecar{ready->port, false, generation};
    }
    auto info = std::get<EnsureSidecarInfo>(prepared).with_runtime_identity(std::move(runtime), std::move(runtime_source));
    // The commit is reached only with a created sidecar, so a failed start leaves the binding as
    // the prepare phase left it.
    PM_CO_TRY(auto created, co_await create_sidecar_blocking(info, supervisor));
    commit_ensure_sidecar(router, key, info, created.port, supervisor.get());
    co_return created;
}

// Sends provider, then model, then MCP servers, each only when given. A failed step is logged and
// the following ones are still tried.
awaitable<void> sync_ai_config(const SessionRouter& router, std::uint16_t port, std::string runtime_type,
                               std::optional<Json> runtime_config, std::optional<Json> provider_env,
                               std::optional<std::string> model, std::optional<std::string> mcp_servers_json) {
    const std::string p = std::to_string(port);
    if (runtime_type == "codex" || runtime_type == "gemini" || runtime_type == "claude-code") {
        // Used for the log line alone: a missing, empty or non-string model is shown as
        // "(default)".
        std::string shown = "(default)";
        if (runtime_config && runtime_config->is_object())
            if (auto m = runtime_config->find("model"); m != runtime_config->end() && m->is_string() && !m->get_ref<const std::string&>().empty())
                shown = m->get<std::string>();
        unified_log(LogLevel::Info, "[im-router] Runtime " + runtime_type + " owns provider/model/MCP, skipped Builtin config sync to port " +
                                        p + " (runtimeModel=" + shown + ")");
        co_return;
    }
    if (provider_env) {
        auto r = co_await post_json(router, port, "/api/provider/set", Json{{"providerEnv", *provider_env}});
        if (r) unified_log(LogLevel::Info, "[im-router] Synced provider env to port " + p);
        else unified_log(LogLevel::Warn, "[im-router] Failed to sync provider env to port " + p + ": " + r.error());
    }
    if (model) {
        auto r = co_await post_json(router, port, "/api/model/set", Json{{"model", *model}, {"imConfigSync", true}});
        if (r) unified_log(LogLevel::Info, "[im-router] Synced model " + *model + " to port " + p);
        else unified_log(LogLevel::Warn, "[im-router] Failed to sync model to port " + p + ": " + r.error());
    }
    if (mcp_servers_json) {
        // Unparsable text becomes a null value and, like any other non-array, is dropped without a
        // request. An empty array "[]" is sent, with a count of 0 in the log.
        const Json servers = parse_json(*mcp_servers_json).value_or(Json());
        if (servers.is_array()) {
            auto r = co_await post_json(router, port, "/api/mcp/set", Json{{"servers", servers}});
            if (r) unified_log(LogLevel::Info, "[im-router] Synced " + std::to_string(servers.size()) + " MCP server(s) to port " + p);
            else unified_log(LogLevel::Warn, "[im-router] Failed to sync MCP to port " + p + ": " + r.error());
        }
    }
}

// Unlike sync_ai_config it does not look at the runtime, and the mode text is passed on unchecked.
awaitable<void> sync_permission_mode(const SessionRouter& router, std::uint16_t port, std::string mode) {
    auto r = co_await post_json(router, port, "/api/session/permission-mode", Json{{"permissionMode", mode}});
    if (r) unified_log(LogLevel::Info, "[im-router] Synced permission mode '" + mode + "' to port " + std::to_string(port));
    else unified_log(LogLevel::Warn, "[im-router] Failed to sync permission mode to port " + std::to_string(port) + ": " + r.error());
}

} // namespace pm::im
