// im/plugin_bridge/catalogue.hpp: the installed plugins as the front end lists them, and the two
// scans of a plugin's channel source (the account fields it needs, QR-code login).
#pragma once
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pm::im::plugin_bridge {

// One `InstalledPluginRecord` per directory of `root` (see plugins_root) whose package.json names
// a dependency.
runtime::awaitable<Result<Json>> list_openclaw_plugins(std::filesystem::path root);

// Blocking forms (the installation calls them from its own blocking step).
std::vector<std::string> extract_required_fields_blocking(const std::filesystem::path& package_dir);
bool detect_qr_login_support_blocking(const std::filesystem::path& package_dir);
Result<Json> list_openclaw_plugins_blocking(const std::filesystem::path& root);

runtime::awaitable<std::vector<std::string>> extract_required_fields(std::filesystem::path package_dir);
runtime::awaitable<bool> detect_qr_login_support(std::filesystem::path package_dir);

// The file parsed as JSON; none when it is missing, unreadable or not JSON.
std::optional<Json> read_json_file(const std::filesystem::path& path);
// Path text with invalid UTF-8 replaced.
std::string lossy_path_text(const std::filesystem::path& path);

} // namespace pm::im::plugin_bridge
