#include "core/commands.hpp"

#include "core/config_io.hpp"
#include "core/device_identity.hpp"
#include "core/logger.hpp"
#include "core/session_metadata.hpp"
#include "ipc/registry.hpp"
#include "pm/json.hpp"

namespace pm::core {

void register_core_commands(ipc::Registry& r, const AppDirs& dirs, const device_identity::HostNameFallbacks& host_names) {
    r.async("cmd_fsync_path", ipc::args(ipc::str("path"), ipc::boolean("directory")),
            [](std::string path, bool directory) { return cmd_fsync_path(std::move(path), directory); });
    r.sync("cmd_get_device_id", ipc::args(), [dirs] { return device_identity::cmd_get_device_id(dirs); });
    r.sync("cmd_get_device_identity", ipc::args(), [dirs, host_names]() -> Result<nlohmann::ordered_json> {
        auto identity = PM_TRY(device_identity::cmd_get_device_identity(dirs, host_names));
        return identity.to_json();
    });
    r.async("cmd_list_session_metadata", ipc::args(ipc::opt_str("agentDir")),
            [dirs](std::optional<std::string> agent_dir) {
                return session_metadata::cmd_list_session_metadata(dirs, std::move(agent_dir));
            });
    r.sync("cmd_record_renderer_boot_event",
           ipc::args(ipc::str("stage"), ipc::str("windowLabel"), ipc::opt_str("detail")),
           [](std::string stage, std::string label, std::optional<std::string> detail) {
               return cmd_record_renderer_boot_event(std::move(stage), std::move(label), std::move(detail));
           });
}

} // namespace pm::core
