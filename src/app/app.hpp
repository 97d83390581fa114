// app/app.hpp: GUI mode. Installs the crash reporter, creates the shared state, chooses and sets
// up the window shell, builds the application context and runs the loop until the orderly exit.
#pragma once

namespace pm::app {

// Ends the process with its exit code (once the pools run, no exit handler may run beneath them).
int run();

} // namespace pm::app
