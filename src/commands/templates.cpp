/*
 * Creates, fills, saves and deletes workspace and template folders under the data folder. A source
 * is either a template id, looked up in the program's resources and then among the projects, or a
 * path that must resolve inside the template library. The public functions check names, paths and
 * home first, then hand the file work to the shared copy and merge helpers; failures come back as
 * error text through PM_TRY. Functions that copy take their home from `kept`, the others are given
 * it directly. Deletion compares resolved paths, so links and ".." cannot lead it out of its root.
 */
#include "commands/templates.hpp"

#include "commands/workspace_names.hpp"
#include "core/app_dirs.hpp"
#include "core/logger.hpp"
#include "core/utils/file_io.hpp"
#include "core/utils/unicode_text.hpp"
#include "sidecar/spawn.hpp"
#include "workspace_files/protected_paths.hpp"

#include <algorithm>

namespace pm::commands {

namespace fs = std::filesystem;
using core::LogLevel;
using core::unified_log;
using core::utils::os_error_text;
using sidecar::debug_path;

namespace {

// Names both the folder in the resources and the one under projects, so the installed workspace
// can later stand in as a local template.
constexpr const char* kDefaultWorkspace = "dorv";

// The home handed in is empty when none is known.
Result<void> require_home(const fs::path& home) {
    // With an empty home, templates_dir and projects_dir would give relative paths, which the
    // system resolves against the current directory.
    if (home.empty()) return error(std::string("Failed to get home dir"));
    return ok();
}

// The resource folder arrives as a result that may already hold an error. It is opened only where
// it is needed, so initialize_bundled_workspace can return an existing workspace even when the
// resources cannot be found.
Result<fs::path> template_resources_or_error(const ResourceFolder& dir) {
    if (!dir) return error("Failed to get resource dir: " + dir.error());
    return *dir;
}

// Follows symbolic links, so a dangling link counts as missing, and so does a path whose state
// cannot be read.
bool exists_followed(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// A template (or workspace copy) is usable when it holds CLAUDE.md.
bool is_complete_template(const fs::path& folder) {
    std::error_code ec;
    return fs::is_directory(folder, ec) && exists_followed(folder / "CLAUDE.md");
}

// Gives the real location with links and ".." resolved, which the containment checks compare. It
// fails on a path that does not exist, so callers that want their own message for a missing path
// test for it first.
Result<fs::path> canonical_or(const fs::path& p, std::string_view what) {
    std::error_code ec;
    auto real = fs::canonical(p, ec);
    if (ec) return error(std::string(what) + os_error_text(ec));
    return real;
}

// Each caller's words for the three ways a removal fails.
struct RemovalTexts {
    std::string_view resolve_failed;
    std::string_view outside;
    std::string_view remove_failed;
};

// Removes the tree at `path` when, resolved, it lies inside `real_root` and is not the root
// itself; the resolved path it removed.
Result<fs::path> remove_strictly_inside(const fs::path& real_root, const std::string& path, const RemovalTexts& texts) {
    auto real_path = PM_TRY(canonical_or(path, texts.resolve_failed));
    // The equality test protects the root itself: with the projects folder as root,
    // "projects/bot1" may go, but "projects" or "projects/bot1/.." is refused, as both resolve to
    // the root.
    if (!is_within(real_path, real_root) || real_path == real_root) return error(std::string(texts.outside));
    std::error_code ec;
    fs::remove_all(real_path, ec);
    if (ec) return error(std::string(texts.remove_failed) + os_error_text(ec));
    return real_path;
}

// Steps shared by the library-path form of the template source.
Result<fs::path> resolve_library_source(const std::string& source_path, const fs::path& home) {
    // System calls read a path only up to its first NUL, so the text checked and the path used
    // could otherwise differ.
    PM_TRY_VOID(refuse_nul(source_path));
    if (!exists_followed(source_path)) return error("Template source not found: " + source_path);
    PM_TRY_VOID(require_home(home));
    auto library = templates_dir(home);
    if (!exists_followed(library)) return error(std::string("Templates directory does not exist"));
    auto real_library = PM_TRY(canonical_or(library, "Failed to resolve templates dir: "));
    auto real_source = PM_TRY(canonical_or(source_path, "Failed to resolve source path: "));
    // Both sides are resolved by now, so a link inside the library that points elsewhere is
    // refused.
    if (!is_within(real_source, real_library))
        return error(std::string("Source path must be inside ~/.pelloMarix/templates/"));
    return real_source;
}

// Both create commands refuse protected destinations and never write over anything.
Result<fs::path> prepare_new_destination(const std::string& dest_path, const fs::path& home) {
    auto dest = PM_TRY(workspace_files::validate_file_path_with_home(dest_path, home));
    std::error_code ec;
    // symlink_status looks at the entry itself, so even a dangling link counts as an occupied
    // destination; exists_followed would report it as free.
    if (fs::exists(fs::symlink_status(dest, ec))) return error("Destination already exists: " + dest_path);
    if (dest.has_parent_path()) {
        // Only the parents are made here, the last folder is left to the copy. The error code is
        // tested rather than the return value, which is also false when the folders already exist.
        fs::create_directories(dest.parent_path(), ec);
        if (ec) return error("Failed to create parent dir: " + os_error_text(ec));
    }
    return dest;
}

// For clean-up on the way to an error or before a second copy, where a failure here has no use to
// the caller. A path that does not exist is no error for remove_all.
void remove_tree_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

std::string path_text(const fs::path& p) { return core::text::to_valid_utf8(p.string()); }

} // namespace

fs::path templates_dir(const fs::path& home) { return home / core::kDataFolderName / "templates"; }
fs::path projects_dir(const fs::path& home) { return home / core::kDataFolderName / "projects"; }

Result<fs::path> resolve_template_source(const ResourceFolder& resources_dir, const std::optional<std::string>& template_id,
                                         const std::optional<std::string>& source_path, const fs::path& home) {
    // The id wins when both are given; source_path is then ignored.
    if (template_id) {
        const auto& id = *template_id;
        // Checked before the id is joined to a folder, because operator/ drops its left side when
        // the right one is absolute: resources / "/etc" is just "/etc".
        PM_TRY_VOID(validate_template_id(id));
        auto resources = PM_TRY(template_resources_or_error(resources_dir));
        if (is_complete_template(resources / id))
            return canonical_or(resources / id, "Failed to resolve bundled template path: ");
        // Home is asked for only now, so a complete bundled template resolves even when no home is
        // known.
        PM_TRY_VOID(require_home(home));
        // The fallback is a workspace of that name under projects, not an entry of the template
        // library.
        auto local = projects_dir(home) / id;
        if (is_complete_template(local)) return canonical_or(local, "Failed to resolve local template path: ");
        return error("Bundled template '" + id + "' not found");
    }
    if (source_path) return resolve_library_source(*source_path, home);
    return error(std::string("Either template_id or source_path is required"));
}

Result<void> create_workspace_from_template(const std::string& source_path, const std::string& dest_path, workspace_files::ProtectedIdentities& kept) {
    const fs::path& home = kept.home();
    // Comes before the destination step, which already creates parent folders: a bad source leaves
    // the disk unchanged.
    PM_TRY_VOID(resolve_library_source(source_path, home));
    auto dest = PM_TRY(prepare_new_destination(dest_path, home));
    unified_log(LogLevel::Info, "[template] Copying template from " + debug_path(source_path) + " to " +
                                    debug_path(dest_path));
    if (auto copied = copy_dir_recursive(source_path, dest, kept); !copied)
        return error("Failed to copy template: " + copied.error());
    return ok();
}

Result<void> create_workspace_from_bundled_template(const ResourceFolder& resources_dir, const std::string& template_id,
                                                    const std::string& dest_path, workspace_files::ProtectedIdentities& kept) {
    const fs::path& home = kept.home();
    PM_TRY_VOID(validate_template_id(template_id));
    // An occupied destination is reported before the template is looked for, whether or not the id
    // exists.
    auto dest = PM_TRY(prepare_new_destination(dest_path, home));
    auto resources = PM_TRY(template_resources_or_error(resources_dir));
    auto bundled = resources / template_id;
    if (is_complete_template(bundled)) {
        unified_log(LogLevel::Info, "[template] Copying bundled template '" + template_id + "' from " +
                                        debug_path(bundled) + " to " + debug_path(dest_path));
        if (auto copied = copy_dir_recursive(bundled, dest, kept); !copied)
            return error("Failed to copy bundled template: " + copied.error());
        return ok();
    }
    // The local fallback is tried only when the bundled folder is missing or lacks CLAUDE.md. A
    // bundled copy that fails midway returns its error above and does not get here.
    PM_TRY_VOID(require_home(home));
    auto local = projects_dir(home) / template_id;
    if (is_complete_template(local)) {
        unified_log(LogLevel::Warn, "[template] Bundled template '" + template_id +
                                        "' incomplete, falling back to local " + debug_path(local));
        if (auto copied = copy_dir_recursive(local, dest, kept); !copied)
            return error("Failed to copy from local template: " + copied.error());
        return ok();
    }
    return error("Template '" + template_id + "' not found in bundled resources or local copies");
}

Result<std::string> copy_folder_to_templates(const std::string& source_path, const std::string& template_name, workspace_files::ProtectedIdentities& kept) {
    const fs::path& home = kept.home();
    // Saving ~/.ssh as a template would put credentials into the library.
    auto source = PM_TRY(workspace_files::validate_file_path_with_home(source_path, home));
    std::error_code ec;
    if (!fs::is_directory(source, ec)) return error("Source folder not found: " + source_path);
    PM_TRY_VOID(require_home(home));
    auto library = templates_dir(home);
    // The library has to exist before canonical_or can resolve it below, so the first template
    // saved also creates it.
    if (auto made = core::utils::create_private_folders(library); !made)
        return error("Failed to create templates dir: " + made.error().text());
    auto name = sanitize_workspace_name(template_name);
    if (name.empty()) return error(std::string("Template name is empty after sanitization"));
    // The final folder comes from the sanitised name and the search for a free path, so callers
    // must use the returned path and not rebuild one from template_name.
    auto destination = find_available_workspace_path(library, name);
    auto real_source = PM_TRY(canonical_or(source, "Failed to resolve source: "));
    auto real_library = PM_TRY(canonical_or(library, "Failed to resolve templates dir: "));
    // Compared in resolved form, so a link that leads into the library is caught as well.
    if (is_within(real_source, real_library))
        return error(std::string("Source folder is already inside the templates directory"));
    unified_log(LogLevel::Info, "[template] Copying folder " + debug_path(source_path) + " to template library " +
                                    debug_path(destination));
    if (auto copied = copy_dir_recursive(source, destination, kept); !copied)
        return error("Failed to copy to template library: " + copied.error());
    return path_text(destination);
}

Result<void> remove_template_folder(const std::string& template_path, const fs::path& home) {
    PM_TRY_VOID(refuse_nul(template_path));
    PM_TRY_VOID(require_home(home));
    auto library = templates_dir(home);
    if (!exists_followed(library)) return error(std::string("Templates directory does not exist"));
    // Removing a template that is already gone succeeds, so a repeated call does no harm. The test
    // must precede the resolving step, which would turn a missing path into an error.
    if (!exists_followed(template_path)) {
        unified_log(LogLevel::Info, "[template] Template folder already removed: " + debug_path(template_path));
        return ok();
    }
    auto real_library = PM_TRY(canonical_or(library, "Failed to resolve templates dir: "));
    auto real_path = PM_TRY(remove_strictly_inside(real_library, template_path,
                                                   {"Failed to resolve template path: ",
                                                    "Refusing to delete: path is not inside ~/.pelloMarix/templates/",
                                                    "Failed to remove template directory: "}));
    unified_log(LogLevel::Info, "[template] Removed template folder: " + debug_path(real_path));
    return ok();
}

// Writes nothing. It resolves workspace and source with the same calls as
// apply_template_to_workspace, then sorts each template file by whether its target exists. With
// CLAUDE.md in the workspace and CLAUDE.md and docs/a.md in the template, overwrite holds
// "CLAUDE.md" and add holds "docs/a.md".
Result<TemplateApplyPreview> template_apply_preview(const ResourceFolder& resources_dir,
                                                    const std::optional<std::string>& template_id,
                                                    const std::optional<std::string>& source_path,
                                                    const std::string& dest_path, const fs::path& home) {
    auto workspace = PM_TRY(validate_workspace_dest(dest_path, home));
    auto source = PM_TRY(resolve_template_source(resources_dir, template_id, source_path, home));
    auto files = list_template_files_rel(source);
    if (!files) return error("Failed to walk template: " + files.error());
    TemplateApplyPreview preview;
    for (const auto& rel : *files) {
        auto target = workspace / rel;
        PM_TRY_VOID(require_home(home));
        // One refused target fails the whole preview; no partial list is returned.
        PM_TRY_VOID(validate_template_target_with_home(target, home));
        auto text = core::text::to_valid_utf8(rel.string());
        std::replace(text.begin(), text.end(), '\\', '/');
        (exists_followed(target) ? preview.overwrite : preview.add).push_back(std::move(text));
    }
    // Gives a stable order whatever the walk returned. The comparison is by byte, so "B.md" comes
    // before "a.md".
    std::sort(preview.overwrite.begin(), preview.overwrite.end());
    std::sort(preview.add.begin(), preview.add.end());
    return preview;
}

Result<void> apply_template_to_workspace(const ResourceFolder& resources_dir, const std::optional<std::string>& template_id,
                                         const std::optional<std::string>& source_path, const std::string& dest_path, workspace_files::ProtectedIdentities& kept) {
    const fs::path& home = kept.home();
    auto workspace = PM_TRY(validate_workspace_dest(dest_path, home));
    // Yields the resolved folder, and the merge reads from that rather than from the path as
    // given.
    auto source = PM_TRY(resolve_template_source(resources_dir, template_id, source_path, home));
    unified_log(LogLevel::Info, "[template] Merging template from " + debug_path(source) +
                                    " into existing workspace " + debug_path(workspace));
    // Still needed here, because a bundled template resolves without a home.
    PM_TRY_VOID(require_home(home));
    return merge_dir_recursive_validated_with_home(source, workspace, kept);
}

Result<WorkspaceInitResult> initialize_bundled_workspace(const ResourceFolder& resources_dir, workspace_files::ProtectedIdentities& kept) {
    const fs::path& home = kept.home();
    PM_TRY_VOID(require_home(home));
    auto workspace = projects_dir(home) / kDefaultWorkspace;
    // An existing workspace is returned untouched, so the user's changes survive later calls. The
    // second field tells the cases apart: false for found, true for newly created.
    if (exists_followed(workspace)) return WorkspaceInitResult{path_text(workspace), false};
    auto resources = PM_TRY(template_resources_or_error(resources_dir));
    auto bundled = resources / kDefaultWorkspace;
    if (!is_complete_template(bundled))
        return error("Bundled dorv not found or incomplete in resources: " + debug_path(bundled));
    unified_log(LogLevel::Info, "[workspace] Initializing bundled workspace from " + debug_path(bundled));
    if (auto copied = copy_dir_recursive(bundled, workspace, kept); !copied)
        return error("Failed to copy dorv workspace: " + copied.error());
    // The copy is checked afterwards and removed if CLAUDE.md did not arrive. Left in place, it
    // would pass the existence test above on the next call and be returned as the workspace.
    if (!exists_followed(workspace / "CLAUDE.md")) {
        remove_tree_quietly(workspace);
        return error(std::string("Bundled dorv copy produced incomplete workspace"));
    }
    return WorkspaceInitResult{path_text(workspace), true};
}

Result<WorkspaceInitResult> create_bot_workspace(const ResourceFolder& resources_dir, const std::string& workspace_name, workspace_files::ProtectedIdentities& kept) {
    const fs::path& home = kept.home();
    PM_TRY_VOID(require_home(home));
    auto name = sanitize_workspace_name(workspace_name);
    if (name.empty()) return error(std::string("Workspace name is empty after sanitization"));
    // A new folder is chosen on each call, which is why the result's second field is true on
    // success.
    auto destination = find_available_workspace_path(projects_dir(home), name);
    auto resources = PM_TRY(template_resources_or_error(resources_dir));
    auto bundled = resources / kDefaultWorkspace;
    if (is_complete_template(bundled)) {
        unified_log(LogLevel::Info, "[workspace] Copying bundled dorv from " + debug_path(bundled) + " to " +
                                        debug_path(destination));
        if (auto copied = copy_dir_recursive(bundled, destination, kept); !copied)
            return error("Failed to copy workspace template: " + copied.error());
    }
    // One test covers two cases: the bundled template was incomplete and nothing was copied, or
    // the copy ended without CLAUDE.md. Both lead to the local workspace as the source.
    if (!exists_followed(destination / "CLAUDE.md")) {
        auto local = projects_dir(home) / kDefaultWorkspace;
        if (!is_complete_template(local)) {
            remove_tree_quietly(destination);
            return error(std::string("Dorv template not found: bundled resources incomplete and no local copy available"));
        }
        unified_log(LogLevel::Warn, "[workspace] Bundled dorv incomplete, falling back to local " + debug_path(local));
        // Clears what the first copy may have left, so files from the two sources do not mix.
        remove_tree_quietly(destination);
        if (auto copied = copy_dir_recursive(local, destination, kept); !copied)
            return error("Failed to copy from local dorv: " + copied.error());
    }
    unified_log(LogLevel::Info, "[workspace] Bot workspace created: " + debug_path(destination));
    return WorkspaceInitResult{path_text(destination), true};
}

Result<void> remove_bot_workspace(const std::string& workspace_path, const fs::path& home) {
    PM_TRY_VOID(refuse_nul(workspace_path));
    PM_TRY_VOID(require_home(home));
    // The projects folder must exist to be resolved; if it does not, the call fails here.
    auto real_projects = PM_TRY(canonical_or(projects_dir(home), "Failed to resolve projects dir: "));
    // Unlike remove_template_folder, a workspace that is already gone is an error, because
    // resolving its path fails.
    PM_TRY_VOID(remove_strictly_inside(real_projects, workspace_path,
                                       {"Failed to resolve workspace path: ",
                                        "Refusing to delete: path is not inside ~/.pelloMarix/projects/",
                                        "Failed to remove workspace directory: "}));
    return ok();
}

} // namespace pm::commands
