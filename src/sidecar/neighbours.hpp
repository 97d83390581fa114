// sidecar/neighbours.hpp: what the supervisor asks of subsystems that are not part of it (proxy
// settings, desktop notifications, workspace checks, tasks, the scheduler, goals, IM bindings,
// the management port). The application hands its set to the sidecar registry at start
// (create_sidecar_state); a function it leaves out has the least behaviour: no proxy, nothing
// protects a session, no notification, port unknown, and a plain directory check for workspace roots.
#pragma once
#include "core/app_handle.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace pm::sidecar {

struct SidecarCommand;

struct SidecarNeighbours {
    // The front end, for the supervisor's events and the log lines it shows; empty: nothing goes.
    core::SharedAppHandle app;
    // Sets or removes the proxy variables of a child about to start.
    std::function<void(SidecarCommand&)> apply_proxy_to_subprocess;
    // Decides about and shows the desktop notification of a finished turn (its completion record).
    std::function<void(const nlohmann::json& completion_terminal)> submit_session_completion;
    // Success when the folder may be used as a workspace root.
    std::function<Result<void>(const std::string& path)> validate_workspace_root;
    // The goal manager: true when a goal still needs the session; "store_corrupt: <e>" on a bad store.
    std::function<runtime::awaitable<Result<bool>>(std::string session_id)> goal_keeps_session;
    // The scheduler: an active task execution is bound to the session.
    std::function<runtime::awaitable<bool>(std::string session_id)> task_running_in_session;
    // The task store: a stored task protects the session (false while there is no store).
    std::function<runtime::awaitable<bool>(std::string session_id)> task_protects_session;
    // IM: the stored channel/agent configuration binds the session (a disk read: off the worker).
    std::function<runtime::awaitable<bool>(std::string session_id)> configured_session_binding_exists;
    // IM: a running channel currently routes a chat to the session.
    std::function<runtime::awaitable<bool>(std::string session_id)> channel_routes_session;
    // The management API's loopback port once it is bound (0 or nothing: unknown).
    std::function<std::optional<std::uint16_t>()> management_port;
    // The data folder (none: no home is known): the session list, settings and projects the
    // engines are read from, and the global sidecar's port file.
    std::optional<std::filesystem::path> data_dir;
};

// The least-behaviour set described above.
SidecarNeighbours default_sidecar_neighbours();
// `neighbours` with every missing function taken from the defaults.
SidecarNeighbours with_defaults(SidecarNeighbours neighbours);

} // namespace pm::sidecar
