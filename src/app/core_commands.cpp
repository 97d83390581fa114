/*
 * Binds the core commands from the folders alone, passing no host names.
 */
#include "app/core_commands.hpp"

#include "core/app_dirs.hpp"
#include "core/commands.hpp"

namespace pm::app {

void bind_core_commands(ipc::Registry& r, const core::AppDirs& dirs) { core::register_core_commands(r, dirs); }

} // namespace pm::app
