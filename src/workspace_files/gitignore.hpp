// workspace_files/gitignore.hpp: adding one pattern to a workspace's .gitignore under the
// cross-process lock .gitignore.lock, unless a line already holds it.
#pragma once
#include "pm/result.hpp"
#include <filesystem>
#include <string>
#include <string_view>

namespace pm::workspace_files {

class ProtectedIdentities;

struct GitignoreResult {
    bool success = true;
    bool added = false;
    std::string reason;  // "created new .gitignore", "appended" or "pattern already exists"
};

// The read-check-append on `gitignore`, opened without following a link (the caller passes the
// place a link leads to), never written when it is another name of a protected file; the error is
// the I/O error's text. Blocking.
Result<GitignoreResult> apply_gitignore_pattern(const std::filesystem::path& gitignore, std::string_view pattern,
                                                ProtectedIdentities& protect);
// Takes <root>/.gitignore.lock and applies the pattern under it; the error is the whole
// "Failed to lock .gitignore: ..." text. `root` as validate_workspace_root returns it; the file
// written is judged by `kept`, and where a link leads by its home. Blocking.
Result<GitignoreResult> add_gitignore_pattern_locked(const std::filesystem::path& root, const std::string& pattern,
                                                     ProtectedIdentities& kept);

} // namespace pm::workspace_files
