// core/system_binary.hpp: finds executables (node, npm, agent tools) on the inherited PATH
// augmented with our own Node.js folders, the usual system and package-manager folders, user
// tool folders and the login shell's PATH (asked once per process).
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::core::system_binary {

// The first executable file `name` on the augmented path. Empty and relative elements are
// skipped, so a `node` planted in the current folder is never picked. Blocking on first use.
std::optional<std::filesystem::path> find(std::string_view name);

// The augmented search path, elements joined with ':'. Rebuilt on every call.
std::string augmented_path();

// Appends unless empty or already present byte for byte.
void push_path_part(std::vector<std::string>& parts, const std::filesystem::path& path);
void push_path_string(std::vector<std::string>& parts, std::string_view text);

// The login shell's PATH, probed once per process (3 s limit) and cached, failure included.
std::optional<std::string> detect_shell_path();

// One uncached probe: `shell` -i -l -c 'echo "<marker>${PATH}<marker>"', killed after `timeout`.
std::optional<std::string> probe_login_shell_path(const std::string& shell, std::chrono::milliseconds timeout);

} // namespace pm::core::system_binary
