// im/control/runtime_change.hpp: when a running channel's runtime identity changes, every chat's
// session is frozen with the settings it ran with, the chat moves to a new session and is told
// so once. Sessions a task or goal keeps are left alone.
#pragma once
#include "im/control/snapshot.hpp"
#include "im/model/running.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/registry.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace pm::net {
class LoopbackClient;
}

namespace pm::im {

// "Agent 工作区 Runtime 从「<old>」更新为「<new>」，开始新会话（<new8>）".
std::string runtime_change_notice(const std::string& old_label, const std::string& new_label, const std::string& new_session_id);

// POST /api/session/freeze at `port` (5 s): "freeze HTTP send failed: <e>" or
// "freeze returned <status> <reason>: <body>".
runtime::awaitable<Result<void>> freeze_via_sidecar(const net::LoopbackClient& client, std::uint16_t port,
                                                    const std::string& session_id, const Json& snapshot);

// Logs every outcome; never fails. Chats without a sidecar are frozen in the session list of the
// data folder `data_dir` (none: no home is known).
runtime::awaitable<void> freeze_and_rotate_for_runtime_change(OwnedSessionSnapshot snapshot, std::string agent_id,
                                                              std::string channel_id, ChannelViewPtr channel,
                                                              std::string old_label, std::string new_label,
                                                              sidecar::SharedSidecarState sidecars,
                                                              std::optional<std::filesystem::path> data_dir);

} // namespace pm::im
