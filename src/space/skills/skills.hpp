// space/skills/skills.hpp: skills on this computer and in the Space. The listing of the global
// (<data>/skills) and project (<workspace>/.claude/skills) roots; packing a folder, a
// Markdown file or a ready package into a skill package and uploading it; downloading and
// installing a package through a hidden staging folder and one rename under the name's lock;
// the URL export through the global sidecar and the clean-up of its staged packages; and the
// inspection of a source before it is uploaded.
#pragma once
#include "pm/json.hpp"  // JSON values as members need the whole type
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/registry.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pm::space {

class SpaceCloud;
using runtime::awaitable;

// ---- Listing ----
struct SpaceLocalSkillProjectInput {
    std::string workspace_path;
    std::optional<std::string> workspace_label;
};
struct SpaceListLocalSkillsInput {
    std::vector<SpaceLocalSkillProjectInput> projects;
};
Result<SpaceListLocalSkillsInput> space_list_local_skills_input(const Json& value);

struct SpaceLocalSkillSummary {
    std::string id;
    std::string name;
    std::optional<std::string> description;
    std::string folder_name;
    std::string path;
    std::string skill_md_path;
    std::string scope;
    std::optional<std::string> workspace_path;
    std::optional<std::string> workspace_label;
};
OrderedJson local_skill_summary_json(const SpaceLocalSkillSummary& skill);
// Appends the skills of one root, then sorts the whole list. A missing root adds nothing.
Result<void> scan_local_skill_dir(const std::filesystem::path& root, std::string_view scope,
                                  const std::optional<std::string>& workspace_path,
                                  const std::optional<std::string>& workspace_label,
                                  std::vector<SpaceLocalSkillSummary>& out);
// Blocking.
// Global skills come from the data folder of `dirs` (none without a home).
Result<OrderedJson> list_local_skills(const core::AppDirs& dirs, const SpaceListLocalSkillsInput& input);

// ---- Packages and upload ----
struct SkillPackage {
    std::string bytes;
    std::string file_name;
};
struct SkillDirFile {
    std::filesystem::path relative;
    std::string bytes;
};
// Blocking.
Result<SkillPackage> build_skill_upload_package(const std::filesystem::path& path);
Result<SkillPackage> build_skill_package_from_dir(const std::filesystem::path& folder);
Result<SkillPackage> build_skill_package_from_md_file(const std::filesystem::path& file);
Result<void> collect_skill_dir_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                                     std::vector<SkillDirFile>& out);
std::string safe_skill_archive_name(std::string_view name);

struct SpaceSkillSourceMetaInput {
    std::string type;
    std::string url;
    std::optional<std::string> resolved_url, owner, repo, ref, effective_ref, root_path, skill_name;
};
struct SpaceUploadSkillInput {
    std::string file_path;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> skill_id;
    std::optional<SpaceSkillSourceMetaInput> source;
};
Result<SpaceUploadSkillInput> space_upload_skill_input(const Json& value);
awaitable<Result<OrderedJson>> cmd_space_upload_skill(std::shared_ptr<const SpaceCloud> cloud,
                                                      SpaceUploadSkillInput input);

// ---- Download and install ----
enum class SpaceSkillInstallTarget { global, project };
struct SpaceInstallSkillInput {
    std::string skill_id;
    std::string skill_name;
    SpaceSkillInstallTarget target = SpaceSkillInstallTarget::global;
    std::optional<std::string> workspace_path;
    bool overwrite = false;
};
Result<SpaceInstallSkillInput> space_install_skill_input(const Json& value);

awaitable<Result<std::string>> cmd_space_download_skill_zip(std::shared_ptr<const SpaceCloud> cloud,
                                                           SpaceInstallSkillInput input);
// `rename` stands in for the file system's rename in tests that make a swap fail.
using SkillRename = std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)>;
awaitable<Result<OrderedJson>> cmd_space_install_skill(std::shared_ptr<const SpaceCloud> cloud,
                                                       SpaceInstallSkillInput input, SkillRename rename = {});

Result<void> extract_skill_zip(std::string_view bytes, const std::filesystem::path& destination);
Result<void> commit_staged_skill_install(const std::filesystem::path& staging, const std::filesystem::path& install,
                                         bool overwrite, const SkillRename& rename = {});
Result<bool> skill_install_target_exists(const std::filesystem::path& path);
Result<void> remove_skill_install_entry(const std::filesystem::path& path);

// ---- Export from URL ----
struct SpaceExportSkillFromUrlInput {
    std::string url;
    std::optional<Json> confirmed_selection;
};
Result<SpaceExportSkillFromUrlInput> space_export_skill_from_url_input(const Json& value);
// The loopback base address of the global sidecar ("http://127.0.0.1:<port>"), started when needed.
using GlobalSidecarAddress = std::function<awaitable<Result<std::string>>()>;
GlobalSidecarAddress global_sidecar_address(sidecar::SharedSidecarState sidecars);
awaitable<Result<OrderedJson>> cmd_space_export_skill_from_url(GlobalSidecarAddress address,
                                                               SpaceExportSkillFromUrlInput input);
struct SpaceCleanupSkillExportPackagesInput {
    std::vector<std::string> file_paths;
};
Result<SpaceCleanupSkillExportPackagesInput> space_cleanup_skill_export_packages_input(const Json& value);
// Only regular files under <data>/tmp/skill-url-export; anything else is left alone.
Result<void> cleanup_skill_export_path(const core::AppDirs& dirs, std::string_view path);
Result<void> cleanup_skill_export_packages(const core::AppDirs& dirs, const SpaceCleanupSkillExportPackagesInput& input);

// ---- Inspection ----
Result<OrderedJson> inspect_skill_package(std::string_view bytes, std::string_view source_path);
// Blocking.
Result<OrderedJson> inspect_skill_source(std::string_view file_path);

} // namespace pm::space
