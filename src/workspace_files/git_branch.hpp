// workspace_files/git_branch.hpp: the git branch a workspace is on, from the real `git`.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace pm::workspace_files {

// `git rev-parse --abbrev-ref HEAD` in `root`: the trimmed output, or nothing when git is missing,
// fails (not a working tree) or prints nothing. "HEAD" for a detached head. Blocking.
std::optional<std::string> run_git_branch(const std::filesystem::path& root);

} // namespace pm::workspace_files
