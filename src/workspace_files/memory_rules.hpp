// workspace_files/memory_rules.hpp: the memory rule files under .claude/rules and the workspace's
// UPDATE_MEMORY.md, created with their seeds when missing and never overwritten.
#pragma once
#include "pm/result.hpp"
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pm::workspace_files {

class ProtectedIdentities;

struct RuleFileSpec {
    std::string_view file_name;
    std::string_view older_name;
    std::string_view seed;
};
struct MemoryRuleFileState {
    std::string filename;
    std::string relative_path;
    bool created = false;
};
struct MemoryRuleSubstrateResult {
    MemoryRuleFileState soul;
    MemoryRuleFileState user;
    MemoryRuleFileState memory;
};
struct UpdateMemoryFileResult {
    std::string content;
    bool created = false;
};

extern const std::string_view kUpdateMemorySeed;

Result<void> ensure_plain_dir(const std::filesystem::path& dir, std::string_view label);
Result<std::optional<MemoryRuleFileState>> existing_rule_state(const std::filesystem::path& rules_dir, std::string_view name);
Result<MemoryRuleFileState> ensure_rule_file(const std::filesystem::path& rules_dir, const RuleFileSpec& spec);
// `root` as validate_workspace_root returns it.
Result<MemoryRuleSubstrateResult> ensure_memory_rule_substrate(const std::filesystem::path& root, const std::filesystem::path& home);
// The workspace's paths are judged against the home of `kept`, the process's one check of an
// opened file: an existing file that is another name of a protected one is not read.
Result<UpdateMemoryFileResult> ensure_update_memory_file_for_workspace(const std::string& workspace, ProtectedIdentities& kept);
Result<UpdateMemoryFileResult> ensure_update_memory_file_at(const std::filesystem::path& path, ProtectedIdentities& kept);

} // namespace pm::workspace_files
