// workspace_files/protected_paths.hpp: the check that keeps every absolute path from outside away
// from system directories and the user's credential stores.
#pragma once
#include "pm/result.hpp"
#include <filesystem>
#include <string_view>

namespace pm::workspace_files {

// "Path contains a NUL byte" for a text that the system would cut short at a NUL.
Result<void> refuse_nul(std::string_view path);

// The user's home directory from HOME; empty when none is known.
std::filesystem::path home_dir();

// Component-wise prefix test (byte for byte): /etc is a prefix of /etc/hosts, not of /etcetera.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix);

// Refuses paths inside the protected entries; home entries are skipped when `home` is empty.
Result<void> reject_blacklisted_path_with_home(const std::filesystem::path& path, const std::filesystem::path& home);
// The lexically normalised absolute path, after checking it and its real location.
Result<std::filesystem::path> validate_file_path_with_home(std::string_view path, const std::filesystem::path& home);
Result<std::filesystem::path> validate_file_path(std::string_view path);

} // namespace pm::workspace_files
