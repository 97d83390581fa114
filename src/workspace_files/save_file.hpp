// workspace_files/save_file.hpp: replacing an existing workspace text file atomically.
#pragma once
#include "pm/result.hpp"
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace pm::workspace_files {

inline constexpr std::size_t kSaveSizeLimit = 2 * 1024 * 1024;

// Never creates a file; with `expected_content`, refuses with "File changed externally" when the
// file on disk differs.
Result<void> workspace_save_file(const std::string& workspace, const std::string& path, const std::string& content,
                                 const std::optional<std::string>& expected_content, const std::filesystem::path& home);

} // namespace pm::workspace_files
