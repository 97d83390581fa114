// space/account/commands.hpp: the eleven account commands of Dazo Zerer.
#pragma once
#include <memory>

namespace pm::ipc {
class Registry;
}

namespace pm::space {

class SpaceCloud;

void register_space_account_commands(ipc::Registry& registry, std::shared_ptr<const SpaceCloud> cloud);

} // namespace pm::space
