// workspace_files/skills_config.hpp: which user skills are switched off (skills-config.json),
// which system skills never can be, and the settings gate of the optional tool-creator skill.
// Read only; every reader falls back to "nothing set" on any failure.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::workspace_files {

// The whole file as text when it reads and is valid UTF-8 (a directory does not read).
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

bool is_required_system_skill(std::string_view folder_name);
// `disabled` of <data>/skills-config.json in file order, without the required system skills.
std::vector<std::string> read_disabled_list(const std::filesystem::path& data_dir);
// `cliToolRegistryEnabled` of <data>/config.json; false when missing or unreadable.
bool read_cli_tool_registry_enabled(const std::filesystem::path& data_dir);
// The user skills neither linked into workspaces nor offered in the menu: the disabled list,
// plus "tool-creator" while its setting is off.
std::vector<std::string> switched_off_user_skills(const std::filesystem::path& data_dir);

} // namespace pm::workspace_files
