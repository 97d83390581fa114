// core/commands.hpp: the IPC commands of the core services.
#pragma once

namespace pm::ipc {
class Registry;
}

#include "core/device_identity.hpp"

namespace pm::core {

// Binds cmd_fsync_path, cmd_get_device_id, cmd_get_device_identity, cmd_list_session_metadata and
// cmd_record_renderer_boot_event.
// The identity names the device by `host_names` when the system gives it no host name.
void register_core_commands(ipc::Registry& registry, const AppDirs& dirs,
                            const device_identity::HostNameFallbacks& host_names);

} // namespace pm::core
