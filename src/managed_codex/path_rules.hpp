// managed_codex/path_rules.hpp: the rules every archive path, allowlist entry and executable path
// passes, the check that a file on disk lies inside the runtime root, and the SHA-256 text rule.
// Failure texts carry no prefix.
#pragma once
#include "pm/result.hpp"
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pm::managed_codex {

// Normalized relative path: segments joined by "/".
Result<std::string> validate_relative_archive_path(std::string_view path);
// A path that passed the rules above is already its own allowlist key.
inline std::string archive_key_from_path(const std::string& normalized) { return normalized; }
Result<std::string> validate_executable_relative_path(std::string_view path);
Result<std::set<std::string>> validate_artifact_file_allowlist(const std::vector<std::string>& file_allowlist,
                                                               std::string_view executable_relative_path);
// A regular file (not a link) whose canonical path lies strictly inside the canonical runtime root.
bool is_regular_file_within_runtime_root(const std::optional<std::filesystem::path>& data_dir, const std::filesystem::path& path);
Result<std::string> normalize_sha256_hex(std::string_view text);

} // namespace pm::managed_codex
