/*
 * Finds the skills installed on this computer and turns them into one sorted JSON array. The
 * request is parsed into a list of projects; then the global root is scanned, followed by the
 * projects in the order given. The scans append to one shared vector, which is sorted again after
 * each root. A folder without a regular SKILL.md is passed over, but a root that exists and cannot
 * be opened fails the whole listing.
 */
#include "core/app_dirs.hpp"
#include "core/utils/unicode_text.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "space/account/capability.hpp"
#include "space/attachments/prepare.hpp"
#include "space/skills/frontmatter.hpp"
#include "space/skills/skill_zip.hpp"
#include "space/skills/skills.hpp"
#include "workspace_files/path_safety.hpp"

#include <algorithm>
#include <sys/stat.h>

namespace pm::space {

namespace fs = std::filesystem;

namespace {

std::string listing_text(const fs::path& path) { return core::text::to_valid_utf8(path.string()); }

bool listing_before(const SpaceLocalSkillSummary& a, const SpaceLocalSkillSummary& b) {
    // Scopes compare as text, so "global" comes before "project". Within a scope, skills without a
    // workspace label precede labelled ones, and labels compare case-sensitively. Names are
    // lowercased first, so "alpha" sorts before "Beta"; the path settles names that differ only in
    // case.
    if (a.scope != b.scope) return a.scope < b.scope;
    if (a.workspace_label.has_value() != b.workspace_label.has_value()) return !a.workspace_label.has_value();
    if (a.workspace_label && *a.workspace_label != *b.workspace_label) return *a.workspace_label < *b.workspace_label;
    auto la = core::text::to_lower_full(a.name);
    auto lb = core::text::to_lower_full(b.name);
    if (la != lb) return la < lb;
    return a.path < b.path;
}

} // namespace

Result<SpaceListLocalSkillsInput> space_list_local_skills_input(const Json& value) {
    JsonFields r(value, "");
    PM_TRY_VOID(r.check_object());
    SpaceListLocalSkillsInput out;
    // An absent key means no projects, which still leaves the global skills to list. A key that is
    // present has to pass the array read below.
    if (PM_TRY(r.presence("projects")) == JsonPresence::absent) return out;
    const Json* projects = PM_TRY(r.array("projects"));
    for (std::size_t i = 0; i < projects->size(); ++i) {
        JsonFields p((*projects)[i], r.path_of("projects", i));
        PM_TRY_VOID(p.check_object());
        SpaceLocalSkillProjectInput project;
        project.workspace_path = PM_TRY(p.string("workspacePath"));
        project.workspace_label = PM_TRY(p.opt_string("workspaceLabel"));
        out.projects.push_back(std::move(project));
    }
    return out;
}

OrderedJson local_skill_summary_json(const SpaceLocalSkillSummary& s) {
    OrderedJson out = OrderedJson::object();
    out["id"] = s.id;
    out["name"] = s.name;
    out["description"] = json_or_null<OrderedJson>(s.description);
    out["folderName"] = s.folder_name;
    out["path"] = s.path;
    out["skillMdPath"] = s.skill_md_path;
    out["scope"] = s.scope;
    out["workspacePath"] = json_or_null<OrderedJson>(s.workspace_path);
    out["workspaceLabel"] = json_or_null<OrderedJson>(s.workspace_label);
    return out;
}

Result<void> scan_local_skill_dir(const fs::path& root, std::string_view scope,
                                  const std::optional<std::string>& workspace_path,
                                  const std::optional<std::string>& workspace_label,
                                  std::vector<SpaceLocalSkillSummary>& out) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) {
        // Most homes and projects have no skills folder, so only this error counts as an empty
        // root.
        if (ec == std::errc::no_such_file_or_directory) return ok();
        return error("Failed to read local Skills: " + ec.message());
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path folder = it->path();
        auto folder_name = core::text::to_valid_utf8(folder.filename().string());
        if (folder_name.starts_with('.')) continue;
        struct stat st {};
        // lstat does not follow links, so a symlink to a skill folder fails the directory test and
        // is not listed. The same holds for a linked SKILL.md below.
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        const fs::path skill_md = folder / "SKILL.md";
        struct stat md {};
        if (::lstat(skill_md.c_str(), &md) != 0 || !S_ISREG(md.st_mode) ||
            static_cast<std::uint64_t>(md.st_size) > kSkillFileLimit)
            continue;
        // A SKILL.md that cannot be read or is not valid UTF-8 does not drop the skill: it goes on
        // with empty content, so the folder name is there as the last fallback for its name.
        auto bytes = read_local_file_no_follow(skill_md, kSkillFileLimit, "Skill markdown");
        std::string content = bytes && core::text::is_valid_utf8(*bytes) ? std::move(*bytes) : std::string();
        auto front = parse_skill_frontmatter(content);
        SpaceLocalSkillSummary skill;
        skill.name = front.name ? *front.name : heading_title(content).value_or(folder_name);
        skill.description = front.description;
        skill.folder_name = folder_name;
        skill.path = listing_text(folder);
        // The scope is part of the id, so one folder reached through both kinds of root gets two
        // ids, such as "global:/x/demo" and "project:/x/demo".
        skill.id = std::string(scope) + ":" + skill.path;
        skill.skill_md_path = listing_text(skill_md);
        skill.scope = std::string(scope);
        skill.workspace_path = workspace_path;
        skill.workspace_label = workspace_label;
        out.push_back(std::move(skill));
    }
    // This sorts everything gathered so far, not just this root's skills, so the list is in order
    // whichever scan turns out to be the last.
    std::stable_sort(out.begin(), out.end(), listing_before);
    return ok();
}

Result<OrderedJson> list_local_skills(const core::AppDirs& dirs, const SpaceListLocalSkillsInput& input) {
    std::vector<SpaceLocalSkillSummary> skills;
    if (auto data = dirs.home_data())
        PM_TRY_VOID(scan_local_skill_dir(*data / "skills", "global", std::nullopt, std::nullopt, skills));
    for (const auto& project : input.projects) {
        auto root = workspace_files::validate_workspace_root(core::text::trim(project.workspace_path), dirs.home_or_empty());
        // A project whose root does not validate is left out and the others are still listed. Past
        // this point an error in resolving or scanning its skills folder ends the whole call.
        if (!root) continue;
        auto folder = PM_TRY(workspace_files::resolve_inside_workspace(*root, ".claude/skills", dirs.home_or_empty()));
        PM_TRY_VOID(scan_local_skill_dir(folder, "project", listing_text(*root), project.workspace_label, skills));
    }
    OrderedJson out = OrderedJson::array();
    for (const auto& skill : skills) out.push_back(local_skill_summary_json(skill));
    return out;
}

} // namespace pm::space
