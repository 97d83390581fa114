// workspace_files/slash.hpp: the slash-command menu of a chat: command files and skills of the
// workspace ("project") and of the data directory ("user"), then the built-in commands.
#pragma once
#include "pm/result.hpp"
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::workspace_files {

struct SlashCommand {
    std::string name;
    std::string description;
    std::string source;                      // "custom", "skill" or "builtin"
    std::optional<std::string> scope;        // "project" or "user"
    std::optional<std::string> path;         // the command file, or the skill's SKILL.md
    std::optional<std::string> folder_name;  // skills
    std::optional<std::string> file_name;    // command files: the name without its last ".md"
};
struct SlashCommandsResponse {
    bool success = true;
    std::vector<SlashCommand> commands;
    std::vector<std::string> global_skill_folder_names;
};

struct FrontMatter {
    std::optional<std::string> name;
    std::optional<std::string> description;
};
// `name` and `description` of a leading "---" YAML block, when they are YAML strings.
FrontMatter parse_yaml_block(std::string_view text);
// The first "# " heading below the front matter.
std::optional<std::string> first_heading(std::string_view text);

void scan_commands_dir(const std::filesystem::path& dir, std::string_view scope, std::vector<SlashCommand>& out);
// `disabled` applies to the user scope only.
void scan_skills_dir(const std::filesystem::path& dir, std::string_view scope, const std::vector<std::string>& disabled,
                     std::vector<SlashCommand>& out);

// `workspace` may be empty: user entries and built-ins only.
Result<SlashCommandsResponse> list_slash_commands(const std::string& workspace, const std::filesystem::path& home);

} // namespace pm::workspace_files
