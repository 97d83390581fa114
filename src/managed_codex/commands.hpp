// managed_codex/commands.hpp: the seven managed Codex IPC commands.
#pragma once
#include <memory>

namespace pm::ipc {
class Registry;
}

namespace pm::managed_codex {

class ManagedCodexService;

void register_managed_codex_commands(ipc::Registry& registry, std::shared_ptr<ManagedCodexService> service);

} // namespace pm::managed_codex
