// ipc/shell_commands.hpp: the two commands that belong to the application shell itself.
#pragma once
#include <string_view>

namespace pm::ipc {

class Registry;

// This build's operating system and processor joined by a hyphen ("linux-x86_64",
// "darwin-aarch64"), from the compiler's target, for cmd_get_platform and the boot line.
std::string_view build_platform();

// Binds check_pending_update (always null: updates are checked by their own commands) and
// cmd_get_platform.
void register_shell_commands(Registry& registry);

} // namespace pm::ipc
