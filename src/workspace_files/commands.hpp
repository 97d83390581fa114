// workspace_files/commands.hpp: the IPC commands of the workspace file service.
#pragma once
#include "runtime/poison.hpp"
#include <filesystem>
#include <memory>

namespace pm::ipc {
class Registry;
}
namespace pm::platform {
class Opener;
class Trash;
}
namespace pm::core {
class AppHandle;
}
namespace pm::sidecar {
class SidecarRegistry;
}

namespace pm::workspace_files {

struct WorkspaceWatchers;
class ProtectedIdentities;

// The desktop facilities and shared state the commands use; they must outlive the registry's calls.
struct WorkspaceFileServices {
    platform::Opener& opener;
    platform::Trash& trash;
    // The session sidecars whose tool attachments can be fetched; none: no sidecar is running.
    std::shared_ptr<sidecar::SidecarRegistry> sidecars = {};
    // The shared watcher state; registering creates one when none is given.
    std::shared_ptr<WorkspaceWatchers> watchers = {};
    // Where the watcher events go; none: nowhere.
    std::shared_ptr<core::AppHandle> app = {};
    // The user's home, empty when none is known: its protected paths are refused, and its data
    // folder holds the skills and commands linked into workspaces and the user's attachments.
    std::filesystem::path home = {};
    // The per-user temporary directory (platform::temporary_directory), where a local file may be
    // opened or previewed as in the home; the one of a program started without TMPDIR by default.
    std::filesystem::path temp_dir = "/tmp";
    // The one check of every file the commands open, kept for the run (one for the process, shared
    // with every other door); registering makes one for `home` when none is given.
    std::shared_ptr<ProtectedIdentities> protected_files = {};
};

void register_workspace_file_commands(ipc::Registry& r, WorkspaceFileServices& services);

} // namespace pm::workspace_files
