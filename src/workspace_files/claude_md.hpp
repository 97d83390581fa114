// workspace_files/claude_md.hpp: reading and writing the workspace's CLAUDE.md (1 MiB at most).
#pragma once
#include "pm/result.hpp"
#include <cstddef>
#include <filesystem>
#include <string>

namespace pm::workspace_files {

inline constexpr std::size_t kClaudeMdLimit = 1024 * 1024;

struct ClaudeMdReadResult {
    bool exists = false;
    std::string path;
    std::string content;
};

class ProtectedIdentities;

// A missing file is `exists` false, not an error. The opened file is judged by `kept`.
Result<ClaudeMdReadResult> workspace_read_claude_md(const std::string& workspace, ProtectedIdentities& kept);
// Atomic replace; an existing link that leads out of the workspace is never written through.
Result<void> workspace_write_claude_md(const std::string& workspace, const std::string& content, const std::filesystem::path& home);

} // namespace pm::workspace_files
