// workspace_files/commands.hpp: the IPC commands of the workspace file service.
#pragma once

namespace pm::ipc {
class Registry;
}
namespace pm::platform {
class Opener;
class Trash;
}

namespace pm::workspace_files {

// The desktop facilities the commands use; they must outlive the registry's calls.
struct WorkspaceFileServices {
    platform::Opener& opener;
    platform::Trash& trash;
};

void register_workspace_file_commands(ipc::Registry& r, WorkspaceFileServices& services);

} // namespace pm::workspace_files
