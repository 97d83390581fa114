// sidecar/legacy.hpp: the single-sidecar model of older front ends: one sidecar for one agent
// folder at a time, kept as the tab sidecar "__legacy__". Blocking: run on the blocking pool.
#pragma once
#include "pm/result.hpp"
#include "sidecar/registry.hpp"
#include <cstdint>
#include <filesystem>

namespace pm::sidecar::legacy {

// Always starts fresh, even for the folder it already serves.
Result<std::uint16_t> start_sidecar(SidecarRegistry& registry, const std::filesystem::path& agent_dir);
// Restarts with the folder of the current record; "No previous agent_dir to restart with" without one.
Result<std::uint16_t> restart_sidecar(SidecarRegistry& registry);
Result<bool> check_process_alive(SidecarRegistry& registry);
// The running sidecar's port, else restart_sidecar.
Result<std::uint16_t> ensure_sidecar_running(SidecarRegistry& registry);

} // namespace pm::sidecar::legacy
