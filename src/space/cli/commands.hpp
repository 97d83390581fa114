// space/cli/commands.hpp: the front end's commands of the CLI bridge: Issues with attachments,
// attachment downloads, and the local and cloud skills.
#pragma once
#include "sidecar/registry.hpp"

#include <memory>

namespace pm::ipc {
class Registry;
}

namespace pm::space {

class SpaceCloud;

void register_space_cli_commands(ipc::Registry& registry, std::shared_ptr<const SpaceCloud> cloud,
                                 sidecar::SharedSidecarState sidecars);

} // namespace pm::space
