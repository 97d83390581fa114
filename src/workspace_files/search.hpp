// workspace_files/search.hpp: fuzzy search of file and folder names in a workspace.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::workspace_files {

enum class FileSearchType { File, Dir };

struct FileSearchResult {
    std::string path;  // root-relative, '/' separators
    std::string name;
    FileSearchType type = FileSearchType::File;
};

inline constexpr std::size_t kMaxSearchHits = 20;
inline constexpr std::size_t kMaxSearchVisits = 50000;

// The score of `query` as an in-order subsequence of `name` (smart case), or nothing.
std::optional<std::int64_t> fuzzy_score(std::string_view name, std::string_view query);

// Blocking. Best first, at most 20.
std::vector<FileSearchResult> walk_and_match(const std::filesystem::path& root, std::string_view query);

} // namespace pm::workspace_files
