// app/app.hpp: GUI mode. Installs the crash reporter, creates the shared state, chooses and sets
// up the window shell, builds the application context and runs the loop until the orderly exit.
#pragma once
#include "app/environment.hpp"
#include "shell/select.hpp"

namespace pm::app {

// The desktop shell's start, which only the GTK program passes; without it the run is headless.
using DesktopShellStart = decltype(shell::ShellSettings::start_desktop);

// Ends the process with its exit code (once the pools run, no exit handler may run beneath them).
int run(const Environment& environment, DesktopShellStart start_desktop = {});

} // namespace pm::app
