// core/commands.hpp: the IPC commands of the core services.
#pragma once

namespace pm::ipc {
class Registry;
}

namespace pm::core {

struct AppDirs;

// Binds cmd_fsync_path, cmd_get_device_id, cmd_get_device_identity, cmd_list_session_metadata and
// cmd_record_renderer_boot_event.
void register_core_commands(ipc::Registry& registry, const AppDirs& dirs);

} // namespace pm::core
