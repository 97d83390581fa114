// commands/commands.hpp: the IPC commands of workspace commands, templates and resource sync
// (the sidecar control commands of the same table rows live in sidecar/control_commands).
#pragma once
#include "commands/network_probe.hpp"
#include "commands/resource_sync.hpp"
#include "commands/wecom.hpp"
#include "core/app_dirs.hpp"
#include "commands/runtime_detection.hpp"
#include "sidecar/spawn.hpp"

#include <memory>

namespace pm::ipc {
class Registry;
}
namespace pm::net {
class HttpClient;
}
namespace pm::platform {
class Opener;
}
namespace pm::workspace_files {
class ProtectedIdentities;
}

namespace pm::commands {

// What lives as long as the program and is shared by the calls: one per process.
struct CommandState {
    // The Resources folder the templates and the resource syncs copy from.
    Result<std::filesystem::path> resources = sidecar::resource_dir();
    ResourceSyncLocks sync_locks;
    RuntimeDetectionState detection;
    // The home and data folder: the templates' folders and the proxy of outbound requests.
    core::AppDirs dirs;
    // The one check of every file the copies and reads open, kept for the run (one for the
    // process, shared with every other door); registering makes one for `dirs`' home when none is given.
    std::shared_ptr<workspace_files::ProtectedIdentities> protected_files = {};
    // The WeCom onboarding origin and the proxy probe's check address: the built-in ones unless
    // the program was started with others.
    std::string wecom_origin = commands::wecom_origin(std::nullopt);
    std::string connectivity_check_url = commands::connectivity_check_url(std::nullopt);
};

// The facilities the commands use; they must outlive the registry's calls.
struct CommandServices {
    net::HttpClient& http;
    platform::Opener& opener;
    CommandState& state;
};

void register_workspace_commands(ipc::Registry& r, CommandServices& services);

} // namespace pm::commands
