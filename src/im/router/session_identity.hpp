// im/router/session_identity.hpp: the three ways a bound chat changes its session id: a new
// conversation (/new), a change of the agent's runtime, and the runtime reporting the id a turn
// really ran under. None of them touches a session a persisted task or goal owns.
#pragma once
#include "im/router/session_router.hpp"
#include "im/router/sidecar_ensure.hpp"
#include "pm/json_fwd.hpp"
#include "sidecar/registry.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace pm::im {

std::string runtime_identity_label(std::string_view runtime, const std::optional<std::string>& source);
bool persisted_session_runtime_identity_differs(const std::optional<std::string>& persisted_runtime,
                                                const std::optional<std::string>& persisted_source,
                                                std::string_view runtime, const std::optional<std::string>& source);

using SessionIdChange = std::pair<std::string, std::string>;  // old, new

// `seen`, when given, takes the sessions.json entry read for a session that keeps its id.
std::optional<SessionIdChange> check_and_reset_on_runtime_identity_drift_with_resolver(
    SessionRouter& router, const std::string& key, const std::string& runtime, const std::optional<std::string>& source,
    sidecar::SidecarRegistry& supervisor, SessionEntrySeen* seen = nullptr);
awaitable<Result<std::optional<SessionIdChange>>> check_and_reset_on_runtime_identity_drift(
    SessionRouter& router, const std::string& key, std::string runtime, std::optional<std::string> source,
    const sidecar::SharedSidecarState& supervisor, SessionEntrySeen* seen = nullptr);

// Freezes an idle session's sessions.json entry with the channel's settings: true when frozen,
// false when the session is not there; an error text otherwise. Channel control provides it.
using SessionFreeze = std::function<awaitable<Result<bool>>(std::string session_id)>;

awaitable<Result<std::string>> reset_session(SessionRouter& router, const std::string& key,
                                             const sidecar::SharedSidecarState& supervisor,
                                             std::optional<SessionFreeze> freeze = std::nullopt);
awaitable<Result<bool>> upgrade_peer_session_id(SessionRouter& router, const std::string& key, std::string new_id,
                                                const sidecar::SharedSidecarState& supervisor);

} // namespace pm::im
