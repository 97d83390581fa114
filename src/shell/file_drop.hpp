// shell/file_drop.hpp: files and folders a person drops onto a window. They join the file-system
// and asset scopes (a folder with everything beneath it), and the window's pages hear
// "window:drag-drop" {"paths": [...], "position": {"x", "y"}} (logical, in the window's content).
#pragma once
#include "shell/shell.hpp"
#include <filesystem>
#include <string>
#include <vector>

namespace pm::shell {

inline constexpr std::string_view kDragDropEvent = "window:drag-drop";

// Paths that are not absolute or hold a NUL are skipped; nothing is sent when none is left.
void accept_dropped_paths(Shell& shell, const std::string& window_label, const std::vector<std::string>& paths,
                          Position position);

} // namespace pm::shell
