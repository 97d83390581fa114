// app/command_bindings.hpp: the handlers of the command table. Every subsystem binds its own rows
// into one registry, over the shared state and the window shell.
#pragma once

#include "commands/commands.hpp"
#include "ipc/registry.hpp"
#include "platform/opener.hpp"
#include "platform/trash.hpp"
#include "workspace_files/commands.hpp"

#include <memory>

namespace pm::shell {
class Shell;
}
namespace pm::space {
class SpaceConnector;
}
namespace pm::managed_codex {
class ManagedCodexService;
}

namespace pm::app {

struct SharedState;

// The registry with what its command bodies hold references to: declared before it, they outlive
// every call. Binding also hands the cloud client to the management API and the chat commands to
// the IM bots, as the registrations that make them do.
struct CommandBindings {
    CommandBindings(SharedState& state, shell::Shell& shell);
    CommandBindings(const CommandBindings&) = delete;
    CommandBindings& operator=(const CommandBindings&) = delete;

    platform::XdgOpener opener;
    platform::FreedesktopTrash trash;
    workspace_files::WorkspaceFileServices workspace_services;
    commands::CommandState command_state;
    commands::CommandServices command_services;
    std::shared_ptr<space::SpaceConnector> space_connector;
    std::shared_ptr<managed_codex::ManagedCodexService> managed_codex;
    ipc::Registry registry;
};

} // namespace pm::app
