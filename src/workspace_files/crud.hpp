// workspace_files/crud.hpp: creating, renaming and moving items in a workspace.
#pragma once
#include "pm/result.hpp"
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pm::workspace_files {

struct CreatedItem {
    bool success = true;
    std::string path;  // root-relative, '/' separators
};
struct RenamedItem {
    bool success = true;
    // Relative to the root, like CreatedItem::path.
    std::string new_path;
};
// Both paths are relative to the root. The last component of new_path can differ from that of
// old_path when the name was taken in the target.
struct MovedFile {
    std::string old_path;
    std::string new_path;
};
// A source that was already in the target folder appears in neither list, so the two sizes need
// not add up to the number of sources. `success` stays true even when `errors` is filled.
struct MoveResult {
    bool success = true;
    std::vector<MovedFile> moved_files;
    std::vector<std::string> errors;
};

Result<CreatedItem> workspace_new_file(const std::string& workspace, const std::string& parent_dir, const std::string& name, const std::filesystem::path& home);
Result<CreatedItem> workspace_new_folder(const std::string& workspace, const std::string& parent_dir, const std::string& name, const std::filesystem::path& home);
// new_name is a bare name, not a path; moving to another folder is left to workspace_move.
Result<RenamedItem> workspace_rename(const std::string& workspace, const std::string& old_path, const std::string& new_name, const std::filesystem::path& home);
Result<MoveResult> workspace_move(const std::string& workspace, const std::vector<std::string>& source_paths,
                                  const std::string& target_dir, const std::filesystem::path& home);

// "<stem> (<i>)<ext>" for i = 1..9999: the first free name in `dir`, or nothing.
std::optional<std::string> free_move_name(const std::filesystem::path& dir, const std::string& name);

} // namespace pm::workspace_files
