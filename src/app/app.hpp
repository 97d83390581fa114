// app/app.hpp: GUI mode. Installs the crash reporter, creates the shared state, chooses and sets
// up the window shell, builds the application context and runs the loop until the orderly exit.
#pragma once

namespace pm::app {

// Returns the process exit code.
int run();

} // namespace pm::app
