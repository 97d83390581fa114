// commands/templates.hpp: workspaces created from templates (resource templates, the user's
// template library under <data>/templates), the library itself, and the default and bot
// workspaces under <data>/projects. Blocking functions: the commands run them inside the
// IPC dispatch.
#pragma once
#include "pm/result.hpp"
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::workspace_files {
class ProtectedIdentities;
}

namespace pm::commands {

// The copying commands take the one check of an opened file (`kept`, for the home their folders
// lie in): every file a copy takes is judged by it, and one it refuses is left out.

struct TemplateApplyPreview {
    std::vector<std::string> overwrite;  // template files whose target exists, '/'-separated, sorted
    std::vector<std::string> add;        // the others
};

struct WorkspaceInitResult {
    std::string path;
    bool is_new = false;
};

// <data>/templates and <data>/projects for a home folder.
std::filesystem::path templates_dir(const std::filesystem::path& home);
std::filesystem::path projects_dir(const std::filesystem::path& home);

// `resources` is the Resources folder of the run (its templates are the bundled ones), or why
// there is none.
using ResourceFolder = Result<std::filesystem::path>;

// The canonical folder of a checked template: a resource template (or its same-named complete
// copy in projects/) by id, else a folder inside the template library. The id wins.
Result<std::filesystem::path> resolve_template_source(const ResourceFolder& resources,
                                                      const std::optional<std::string>& template_id,
                                                      const std::optional<std::string>& source_path, const std::filesystem::path& home);

Result<void> create_workspace_from_template(const std::string& source_path, const std::string& dest_path, workspace_files::ProtectedIdentities& kept);
Result<void> create_workspace_from_bundled_template(const ResourceFolder& resources, const std::string& template_id,
                                                    const std::string& dest_path, workspace_files::ProtectedIdentities& kept);

// The new template folder's path.
Result<std::string> copy_folder_to_templates(const std::string& source_path, const std::string& template_name, workspace_files::ProtectedIdentities& kept);
Result<void> remove_template_folder(const std::string& template_path, const std::filesystem::path& home);
Result<TemplateApplyPreview> template_apply_preview(const ResourceFolder& resources,
                                                    const std::optional<std::string>& template_id,
                                                    const std::optional<std::string>& source_path,
                                                    const std::string& dest_path, const std::filesystem::path& home);
Result<void> apply_template_to_workspace(const ResourceFolder& resources, const std::optional<std::string>& template_id,
                                         const std::optional<std::string>& source_path, const std::string& dest_path, workspace_files::ProtectedIdentities& kept);

Result<WorkspaceInitResult> initialize_bundled_workspace(const ResourceFolder& resources, workspace_files::ProtectedIdentities& kept);
Result<WorkspaceInitResult> create_bot_workspace(const ResourceFolder& resources, const std::string& workspace_name, workspace_files::ProtectedIdentities& kept);
Result<void> remove_bot_workspace(const std::string& workspace_path, const std::filesystem::path& home);

} // namespace pm::commands
