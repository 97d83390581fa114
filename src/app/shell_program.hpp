// app/shell_program.hpp: which program runs the chosen window shell. `pellomarix` carries no GTK
// (a headless run maps no GTK, WebKit or their libraries); a run that chooses the GTK shell becomes
// `pellomarix-gtk`, installed beside it, before anything starts: same process, same arguments.
#pragma once
#include "app/environment.hpp"
#include "pm/result.hpp"
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pm::app {

inline constexpr std::string_view kDesktopProgramName = "pellomarix-gtk";

// The program this run becomes: the desktop program beside `executable` when the GTK shell is
// chosen (`forced` is PELLOMARIX_SHELL, `display` whether DISPLAY or WAYLAND_DISPLAY is set); none
// to stay headless. Forcing gtk where no executable desktop program is installed is an error.
Result<std::optional<std::filesystem::path>> desktop_program_for(const std::optional<std::string>& forced,
                                                                 bool display,
                                                                 const std::filesystem::path& executable);

// When the environment chooses the GTK shell, replaces this process by the desktop program with
// the same arguments. Returns to run headless (a chosen, not forced, desktop program
// that cannot be started gives way with a line on standard error); ends the process with code 1
// when the choice is an error or a forced desktop program cannot be started.
void become_desktop_program_if_chosen(char** argv, const Environment& environment);

} // namespace pm::app
