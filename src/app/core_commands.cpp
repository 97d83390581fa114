#include "app/core_commands.hpp"

#include "core/commands.hpp"

namespace pm::app {

void bind_core_commands(ipc::Registry& r) { core::register_core_commands(r); }

} // namespace pm::app
