// desktop/commands.hpp: the desktop integration's IPC commands (language, notifications, badge,
// wake lock, summon shortcut, updates).
#pragma once
#include <memory>

namespace pm::ipc {
class Registry;
}

namespace pm::desktop {

class DesktopState;

void register_desktop_commands(ipc::Registry& registry, std::shared_ptr<DesktopState> state);

} // namespace pm::desktop
