// sidecar/control_commands.hpp: the front end's fifteen sidecar control commands (legacy single
// sidecar, tab sidecars, the Global Sidecar, stop-all and the update shutdown).
#pragma once
#include "sidecar/registry.hpp"
#include <cstdint>
#include <optional>

namespace pm::ipc {
class Registry;
}

namespace pm::sidecar {

void register_sidecar_control_commands(ipc::Registry& registry, SharedSidecarState state);

// The five ports from `first` (31415..31419 by default) in order, else a port the system assigns;
// nothing when even that fails.
std::optional<std::uint16_t> find_available_port(std::uint16_t first = kFirstSidecarPort);

} // namespace pm::sidecar
