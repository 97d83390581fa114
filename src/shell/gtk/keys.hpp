// shell/gtk/keys.hpp: shortcuts and menu accelerators in GTK's accelerator text ("<Control>w").
// Command and Control both become Control (what CmdOrCtrl means on Linux), Option becomes Alt.
#pragma once
#include "pm/result.hpp"
#include "shell/plugins.hpp"
#include <optional>
#include <string>
#include <string_view>

namespace pm::shell::gtk {

// The GDK key name of a W3C UI Events `code` ("KeyW" -> "w", "ArrowUp" -> "Up"); none if unknown.
std::optional<std::string> key_name(std::string_view code);

// "<Control><Alt><Shift>w"; an error for a key without a GDK name.
Result<std::string> accelerator_text(const Shortcut& shortcut);

} // namespace pm::shell::gtk
