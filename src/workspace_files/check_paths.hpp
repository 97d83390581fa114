// workspace_files/check_paths.hpp: which of a batch of paths exist, and as file or folder.
#pragma once
#include "pm/result.hpp"
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pm::workspace_files {

inline constexpr std::size_t kMaxCheckedPaths = 200;

struct PathInfo {
    bool exists = false;
    std::string type = "file";  // "dir" or "file"
};
struct PathCheckResponse {
    std::map<std::string, PathInfo> results;  // keyed by the path as sent
};

PathInfo check_one(const std::filesystem::path& root, const std::string& path, const std::filesystem::path& home);
PathInfo check_one_local(const std::string& path, const std::optional<std::string>& workspace,
                         const std::filesystem::path& home, const std::filesystem::path& temp_dir);

Result<PathCheckResponse> workspace_check_paths(const std::string& workspace, const std::vector<std::string>& paths, const std::filesystem::path& home);
Result<PathCheckResponse> check_local_paths(const std::vector<std::string>& paths,
                                            const std::optional<std::string>& workspace,
                                            const std::filesystem::path& home, const std::filesystem::path& temp_dir);

} // namespace pm::workspace_files
