// sidecar/commands.hpp: binds the front end's session-sidecar commands to the registry.
#pragma once
#include "sidecar/registry.hpp"

namespace pm::ipc {
class Registry;
}

namespace pm::sidecar {

void register_sidecar_commands(ipc::Registry& r, SharedSidecarState state);

} // namespace pm::sidecar
