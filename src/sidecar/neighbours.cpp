// sidecar/neighbours.cpp: the least-behaviour neighbours.
#include "sidecar/neighbours.hpp"

#include "pm/json.hpp"

#include <filesystem>

namespace pm::sidecar {

namespace {

// Answers with a successful false, not an error, so an absent goal manager does not look like a
// corrupt store.
runtime::awaitable<Result<bool>> no_goal(std::string) { co_return false; }
runtime::awaitable<bool> answer_no(std::string) { co_return false; }

} // namespace

SidecarNeighbours default_sidecar_neighbours() {
    SidecarNeighbours n;
    // An empty slot rather than a null pointer, because the monitor dereferences app when it
    // settles a restart.
    n.app = std::make_shared<core::AppHandleSlot>();
    n.apply_proxy_to_subprocess = [](SidecarCommand&) {};
    n.submit_session_completion = [](const nlohmann::json&) {};
    n.validate_workspace_root = [](const std::string& path) -> Result<void> {
        std::error_code ec;
        // The error_code overload returns false on a failed lookup instead of throwing, so that
        // case gets the same error as a missing folder.
        if (path.empty() || !std::filesystem::is_directory(path, ec)) {
            return error("Workspace path is not a directory or does not exist: " + path);
        }
        return {};
    };
    n.goal_keeps_session = no_goal;
    n.task_running_in_session = answer_no;
    n.task_protects_session = answer_no;
    n.configured_session_binding_exists = answer_no;
    n.channel_routes_session = answer_no;
    n.management_port = []() -> std::optional<std::uint16_t> { return std::nullopt; };
    return n;
}

// A field takes its default only when it is empty, so what the application supplied is kept.
// data_dir has no default and passes through unchanged. A new function needs a line here and in
// default_sidecar_neighbours; left empty, it would throw std::bad_function_call when called.
SidecarNeighbours with_defaults(SidecarNeighbours neighbours) {
    auto defaults = default_sidecar_neighbours();
    auto keep = [](auto& field, auto& fallback) {
        if (!field) field = std::move(fallback);
    };
    keep(neighbours.app, defaults.app);
    keep(neighbours.apply_proxy_to_subprocess, defaults.apply_proxy_to_subprocess);
    keep(neighbours.submit_session_completion, defaults.submit_session_completion);
    keep(neighbours.validate_workspace_root, defaults.validate_workspace_root);
    keep(neighbours.goal_keeps_session, defaults.goal_keeps_session);
    keep(neighbours.task_running_in_session, defaults.task_running_in_session);
    keep(neighbours.task_protects_session, defaults.task_protects_session);
    keep(neighbours.configured_session_binding_exists, defaults.configured_session_binding_exists);
    keep(neighbours.channel_routes_session, defaults.channel_routes_session);
    keep(neighbours.management_port, defaults.management_port);
    return neighbours;
}

} // namespace pm::sidecar
