// im/control/commands.hpp: the IM channel control commands of the front end.
#pragma once
#include "im/model/auto_start.hpp"

namespace pm::ipc {
class Registry;
}

namespace pm::im {

void register_im_control_commands(ipc::Registry& r, ImBackground ctx);

} // namespace pm::im
