// workspace_files/skill_sync.hpp: one symbolic link per user skill and per user command file in
// a workspace's .claude/skills and .claude/commands, kept in step with the data directory. Only
// links that point into the user's folders are ever created, replaced or removed.
#pragma once
#include "pm/result.hpp"
#include <filesystem>
#include <set>
#include <string>

namespace pm::workspace_files {

// The links of the data folder of `home`, the user's home ("home dir unavailable" when empty: no
// home is known).
Result<void> sync_workspace_skills(const std::filesystem::path& workspace, const std::filesystem::path& home);

// Removes the links in `link_folder` that are not named in `keep` and point below `source_folder`.
void cleanup_dangling_symlinks(const std::filesystem::path& link_folder, const std::filesystem::path& source_folder,
                               const std::set<std::string>& keep);
// A folder with its content, or the entry itself (a link's target is never touched).
Result<void> remove_symlink_or_dir(const std::filesystem::path& path);

} // namespace pm::workspace_files
