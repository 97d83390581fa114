/*
 * Changes which session a peer is bound to: after its runtime identity has drifted, on a reset,
 * and when a replacement id is handed in. The coroutines share an order: copy the peer's session
 * id, take the lifecycle guard for it, stop if a persisted owner holds the session, and only then
 * alter the supervisor's or the peer's record. Peers live in the router and are looked up again by
 * key after work that may have changed them. In reset and upgrade, a failure returns before the
 * new id is written to the peer.
 */
#include "im/router/session_identity.hpp"

#include "core/logger.hpp"
#include "im/router/sidecar_ensure.hpp"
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

std::string short8(const std::string& id) { return id.substr(0, std::min<std::size_t>(8, id.size())); }

// The runtimes for which the source is part of the identity; any other name is treated as builtin.
bool external(std::string_view runtime) { return runtime == "codex" || runtime == "gemini" || runtime == "claude-code"; }

// Points the peer at another session and starts its count and activity time afresh. With born true
// the session counts as indexed already; with false its metadata is still to be created, so the
// two flags come out opposite. The port is left alone, and a caller that gives up the sidecar
// clears it itself.
void rebind(PeerSession& peer, std::string id, bool born) {
    peer.session_id = std::move(id);
    peer.message_count = 0;
    peer.metadata_birth_pending = !born;
    peer.metadata_indexed = born;
    peer.last_active = runtime::now();
}

} // namespace

// Any source but managed-provider, a missing one included, counts as system-cli: codex without a
// source gives "codex/system-cli". For builtin the source is ignored.
std::string runtime_identity_label(std::string_view runtime, const std::optional<std::string>& source) {
    if (!external(runtime)) return "builtin";
    return std::string(runtime) + "/" + (source == std::optional<std::string>("managed-provider") ? "managed-provider" : "system-cli");
}

bool persisted_session_runtime_identity_differs(const std::optional<std::string>& persisted_runtime,
                                                const std::optional<std::string>& persisted_source,
                                                std::string_view runtime, const std::optional<std::string>& source) {
    // With no recorded runtime there is nothing to compare, so that isn't a mismatch. A stored
    // codex without a source equals codex/system-cli but differs from codex/managed-provider.
    if (!persisted_runtime) return false;
    return runtime_identity_label(*persisted_runtime, persisted_source) != runtime_identity_label(runtime, source);
}

// Does the blocking work of the coroutine below, which calls it with the session's lifecycle guard
// held. `seen` is filled only when both identities were checked and the session stays, handing the
// caller the entry already read from disk.
std::optional<SessionIdChange> check_and_reset_on_runtime_identity_drift_with_resolver(
    SessionRouter& router, const std::string& key, const std::string& runtime, const std::optional<std::string>& source,
    sidecar::SidecarRegistry& supervisor, SessionEntrySeen* seen) {
    auto* peer = router.get_peer_session_mut(key);
    if (!peer) return std::nullopt;
    const std::string old_id = peer->session_id;
    auto drift = supervisor.kill_sidecar_if_runtime_identity_differs(old_id, runtime, source);
    if (!drift) return std::nullopt;
    const sidecar::RuntimeDriftResult live = *drift;
    const auto persisted = sidecar::resolve_session_runtime_identity_full(supervisor.neighbours().data_dir, old_id);
    // Either sign is enough: a live sidecar that drifted, or a stored identity that differs. A
    // missing stored entry alone doesn't cause a reset.
    const bool reset = live != sidecar::RuntimeDriftResult::NoDrift ||
                       (persisted && persisted_session_runtime_identity_differs(persisted->runtime, persisted->runtime_source,
                                                                                runtime, source));
    if (!reset) {
        if (seen) *seen = SessionEntrySeen{old_id, persisted};
        return std::nullopt;
    }
    // Unless the sidecar was killed and removed, this peer's ownership of the old session is given
    // up here, while the old id is still at hand. A failed release is only logged, and the reset
    // goes on.
    if (live != sidecar::RuntimeDriftResult::KilledAndRemoved) {
        auto released = sidecar::release_session_sidecar(supervisor, old_id, sidecar::SidecarOwner::agent(key));
        if (!released)
            unified_log(LogLevel::Warn, "[im-router] Failed to release old Agent owner during runtime drift (session_key=" + key +
                                            " session=" + old_id + "): " + released.error());
    }
    peer = router.get_peer_session_mut(key);
    const std::string new_id = uuid_v4();
    rebind(*peer, new_id, false);
    // Port 0 marks the peer as having no sidecar; reset_session takes its idle path on it.
    peer->sidecar_port = 0;
    unified_log(LogLevel::Info, "[im-router] Runtime drift: peer=" + key + " old=" + short8(old_id) + " → new=" + short8(new_id) +
                                    " desired=" + runtime_identity_label(runtime, source) + " persisted=" +
                                    (persisted ? runtime_identity_label(persisted->runtime, persisted->runtime_source) : "unknown") +
                                    " live_result=" + std::string(sidecar::drift_result_text(live)));
    return SessionIdChange{old_id, new_id};
}

awaitable<Result<std::optional<SessionIdChange>>> check_and_reset_on_runtime_identity_drift(
    SessionRouter& router, const std::string& key, std::string runtime, std::optional<std::string> source,
    const sidecar::SharedSidecarState& supervisor, SessionEntrySeen* seen) {
    const auto* peer = router.get_peer_session(key);
    if (!peer) co_return std::optional<SessionIdChange>();
    // Copied because the peer's record may change while the guard is awaited.
    const std::string id = peer->session_id;
    auto guard = co_await sidecar::acquire_session_lifecycle(supervisor, {id});
    PM_CO_TRY(auto owned, co_await sidecar::has_persisted_session_owner(supervisor->neighbours(), id));
    // A session with a persisted owner keeps its id even when the runtime differs.
    if (owned) co_return std::optional<SessionIdChange>();
    // The session's stored runtime identity is read from disk.
    co_return co_await runtime::blocking([&] {
        return check_and_reset_on_runtime_identity_drift_with_resolver(router, key, runtime, source, *supervisor, seen);
    });
}

awaitable<Result<std::string>> reset_session(SessionRouter& router, const std::string& key,
                                             const sidecar::SharedSidecarState& supervisor, std::optional<SessionFreeze> freeze) {
    // Declared outside the if so that the lock lasts to the end of the reset, not just through the
    // owner check.
    core::KeyedLifecycleGuard guard;
    if (const auto* peer = router.get_peer_session(key)) {
        const std::string id = peer->session_id;
        guard = co_await sidecar::acquire_session_lifecycle(supervisor, {id});
        PM_CO_TRY(auto owned, co_await sidecar::has_persisted_session_owner(supervisor->neighbours(), id));
        if (owned) co_return Unexpected(std::string("Cannot reset a Session with a persistent Goal or task"));
    }
    // Comes before the peer's port and metadata flags are read, since they choose between the
    // paths below and go into the request.
    co_await runtime::blocking([&] { reconcile_peer_session_metadata_before_use(router, key, *supervisor); });
    auto* peer = router.get_peer_session_mut(key);
    // Without a peer there is nothing to rebind; the caller gets a fresh id that the router
    // doesn't record.
    if (!peer) co_return uuid_v4();
    const std::string old_id = peer->session_id;
    if (peer->sidecar_port == 0) {
        if (freeze && *freeze) {
            auto frozen = co_await (*freeze)(old_id);
            // Other work may have changed the router during the await, so the earlier pointer
            // isn't reused.
            peer = router.get_peer_session_mut(key);
            // The freeze has three outcomes: done, nothing to freeze, or error. Nothing to freeze
            // is acceptable for a session that is birth-pending or unindexed, but an indexed one
            // should have been found, so there it becomes an error.
            if (frozen && !*frozen && peer && peer->metadata_indexed && !peer->metadata_birth_pending)
                frozen = Unexpected("session " + old_id + " not found in sessions.json");
            if (!frozen) {
                unified_log(LogLevel::Warn, "[im-router] failed to freeze idle session " + short8(old_id) +
                                                " before /new binding reset: " + frozen.error());
                // Returning here keeps the old binding, so a session that couldn't be frozen isn't
                // left behind.
                co_return Unexpected("Failed to freeze old session before /new reset: " + frozen.error());
            }
            if (*frozen)
                unified_log(LogLevel::Info, "[im-router] froze idle session " + short8(old_id) + " before /new binding reset");
            else if (peer && peer->metadata_birth_pending)
                unified_log(LogLevel::Info, "[im-router] skipped freeze for birth-pending idle session " + short8(old_id) +
                                                " before /new binding reset");
            else
                unified_log(LogLevel::Info, "[im-router] skipped freeze for unindexed idle peer session " + short8(old_id) +
                                                " before /new binding reset");
        }
        peer = router.get_peer_session_mut(key);
        if (!peer) co_return uuid_v4();
        const std::string new_id = uuid_v4();
        rebind(*peer, new_id, false);
        co_return new_id;
    }
    const Json body{{"metadataBirthPending", peer->metadata_birth_pending}, {"metadataIndexed", peer->metadata_indexed}};
    auto reply = co_await router.client().post(peer->sidecar_port, "/api/im/session/new", "application/json", dump_compact(body),
                                               SessionRouter::kSidecarRequestTimeout);
    if (!reply) co_return Unexpected("Reset session error: " + reply.error());
    // A refused reset is reported as one: the chat keeps its session, and says so.
    if (reply->status < 200 || reply->status > 299)
        co_return Unexpected("Reset session error: HTTP " + std::to_string(reply->status));
    // A body that doesn't parse becomes a null value and fails the object test, so one error
    // covers both cases.
    const Json parsed = parse_json(reply->body).value_or(Json());
    if (!parsed.is_object() || !parsed.contains("sessionId") || !parsed["sessionId"].is_string())
        co_return Unexpected(std::string("Reset session error: reply without sessionId"));
    const std::string new_id = parsed["sessionId"].get<std::string>();
    {
        // The supervisor must accept the new id before the peer takes it; an error and a plain
        // false both end the reset.
        auto upgraded = supervisor->upgrade_session_id(old_id, new_id);
        if (!upgraded) co_return Unexpected(std::move(upgraded).error());
        if (!*upgraded) co_return Unexpected("Sidecar refused Session identity reset: " + old_id + " -> " + new_id);
    }
    peer = router.get_peer_session_mut(key);
    // The port is kept, because the same sidecar goes on serving the peer under the new id.
    if (peer) rebind(*peer, new_id, true);
    co_return new_id;
}

awaitable<Result<bool>> upgrade_peer_session_id(SessionRouter& router, const std::string& key, std::string new_id,
                                                const sidecar::SharedSidecarState& supervisor) {
    const auto* peer = router.get_peer_session(key);
    // A repeated call with the id already in place is a no-op and returns false.
    if (!peer || peer->session_id == new_id) co_return false;
    const std::string old_id = peer->session_id;
    // Both ids are locked in one call, since the change touches the old session and the new one; a
    // persisted owner on either stops it below.
    auto guard = co_await sidecar::acquire_session_lifecycle(supervisor, {old_id, new_id});
    for (const auto& id : {old_id, new_id}) {
        PM_CO_TRY(auto owned, co_await sidecar::has_persisted_session_owner(supervisor->neighbours(), id));
        if (owned) co_return false;
    }
    {
        auto upgraded = supervisor->upgrade_session_id(old_id, new_id);
        if (!upgraded) co_return Unexpected(std::move(upgraded).error());
        if (!*upgraded) co_return false;
    }
    auto* now = router.get_peer_session_mut(key);
    // The peer may have been rebound during the awaits, and a newer id must not be overwritten.
    if (!now || now->session_id != old_id) co_return false;
    // Unlike rebind, this leaves the message count and activity time alone: the conversation
    // continues under another id.
    now->session_id = new_id;
    now->metadata_birth_pending = false;
    now->metadata_indexed = true;
    unified_log(LogLevel::Info, "[im-router] Upgraded peer session_id: " + old_id + " -> " + new_id + " (session_key=" + key + ")");
    co_return true;
}

} // namespace pm::im
