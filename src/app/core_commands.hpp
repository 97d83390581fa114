// app/core_commands.hpp: the core commands the application binds until core registers its own.
#pragma once

namespace pm::ipc {
class Registry;
}
namespace pm::core {
struct AppDirs;
}

namespace pm::app {

void bind_core_commands(ipc::Registry& registry, const core::AppDirs& dirs);

} // namespace pm::app
