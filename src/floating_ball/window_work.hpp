// floating_ball/window_work.hpp: what the floating ball's window work (panels.cpp, companion.cpp,
// main_thread.cpp) shares: move and resize requests, and the pieces of its log lines.
#pragma once
#include "shell/desktop_facility.hpp"
#include "shell/shell.hpp"

#include <string>

namespace pm::floating_ball {

// An "[fb] …" line at Info level in the unified log.
void fb_info(std::string message);
const char* fb_bool(bool v);
// The window's debug description (window_debug_frame) by its label.
std::string fb_frame(const shell::Windows& windows, const std::string& label);
std::string fb_active(shell::DesktopFacility& desktop);
bool fb_panel(shell::Panels& panels, const char* label);

// Moves and resizes are requests: asked on the main thread at once, else queued there in order.
void fb_request_move(shell::Shell& shell, const std::string& label, double x, double y);
void fb_request_size(shell::Shell& shell, const std::string& label, double w, double h);

} // namespace pm::floating_ball
