// im/control/handover.hpp: carrying a desktop session on from a chat of a running channel (the
// chat's previous session frozen, stale bindings of the session dropped, the chat told), and
// moving a chat onto a new session when the user starts one from the tab that shows it.
#pragma once
#include "im/model/auto_start.hpp"
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace pm::net {
class LoopbackClient;
}

namespace pm::im {

struct HandoverResult {
    bool ok = true;
    std::string session_key;
    bool notified = false;
    bool state_persisted = true;
    std::optional<std::string> warning;
};
OrderedJson handover_result_json(const HandoverResult& result);

// POST /api/session/freeze-current at `port`, waiting 30 s of real time as every request to a
// runtime does (the runtime answers once the session's turn has settled): "freeze-current HTTP
// send failed: <e>" or "freeze-current returned <status> <reason>: <body>".
runtime::awaitable<Result<void>> freeze_current_via_sidecar(const net::LoopbackClient& client, std::uint16_t port,
                                                            bool metadata_birth_pending, bool metadata_indexed);

runtime::awaitable<Result<HandoverResult>> handover_session_to_channel(const ImBackground& ctx, std::string session_id,
                                                                       std::string agent_id, std::string channel_id,
                                                                       std::string workspace_path,
                                                                       std::optional<std::string> session_key);

// The new session id of the chat `session_key` (agent form only).
runtime::awaitable<Result<std::string>> session_new_with_surface_migration(const ImBackground& ctx,
                                                                           std::string old_session_id,
                                                                           std::string session_key);

} // namespace pm::im
