// shell/exit_signals.hpp: the signals that ask the program to exit in order, which each shell turns
// into an exit request: SIGHUP (the terminal it was started from was closed), SIGINT (Ctrl+C) and
// SIGTERM (a kill, the desktop's log-out).
#pragma once
#include <array>
#include <csignal>

namespace pm::shell {

inline constexpr std::array<int, 3> kExitSignals{SIGHUP, SIGINT, SIGTERM};

} // namespace pm::shell
