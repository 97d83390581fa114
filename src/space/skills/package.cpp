/*
 * Turns a local folder, Markdown file or ready archive into a checked skill package and uploads it
 * to the Space. The source's type picks the builder, and each builder runs
 * validate_skill_zip_bytes on the final bytes, so a packed folder meets the same limits as an
 * archive supplied by the user. The upload command then needs a session, builds the package, sends
 * it as a multipart form and, once the request has succeeded, passes the source path to the export
 * clean-up.
 */
#include "core/utils/unicode_text.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/strings.hpp"
#include "space/account/capability.hpp"
#include "space/account/cloud_client.hpp"
#include "space/account/envelope.hpp"
#include "space/account/session.hpp"
#include "space/attachments/names.hpp"
#include "space/attachments/prepare.hpp"
#include "space/skills/frontmatter.hpp"
#include "space/skills/skill_zip.hpp"
#include "space/skills/skills.hpp"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace pm::space {

namespace fs = std::filesystem;

namespace {


std::string package_extension(const fs::path& path) {
    auto name = path.filename().string();
    auto dot = name.rfind('.');
    // A leading dot is part of the name, not the start of an extension: ".zip" gives an empty
    // result, while "demo.v2.ZIP" gives "zip".
    if (dot == std::string::npos || dot == 0) return {};
    auto ext = name.substr(dot + 1);
    if (!core::text::is_valid_utf8(ext)) return {};
    return lower_ascii(ext);
}

std::string package_utf8(const fs::path& path) { return core::text::to_valid_utf8(path.string()); }

Result<std::optional<SpaceSkillSourceMetaInput>> package_source(const JsonFields& r) {
    const Json* source = PM_TRY(r.opt_object("source"));
    // Without a source object the upload carries no origin fields. Once the object is there, its
    // type and url are required and the rest stay optional.
    if (!source) return std::optional<SpaceSkillSourceMetaInput>{};
    JsonFields s(*source, r.path_of("source"));
    SpaceSkillSourceMetaInput out;
    out.type = PM_TRY(s.string("type"));
    out.url = PM_TRY(s.string("url"));
    out.resolved_url = PM_TRY(s.opt_string("resolvedUrl"));
    out.owner = PM_TRY(s.opt_string("owner"));
    out.repo = PM_TRY(s.opt_string("repo"));
    out.ref = PM_TRY(s.opt_string("ref"));
    out.effective_ref = PM_TRY(s.opt_string("effectiveRef"));
    out.root_path = PM_TRY(s.opt_string("rootPath"));
    out.skill_name = PM_TRY(s.opt_string("skillName"));
    return std::optional<SpaceSkillSourceMetaInput>(std::move(out));
}

void add_skill_source_form_fields(std::vector<net::MultipartPart>& form,
                                  const std::optional<SpaceSkillSourceMetaInput>& source) {
    if (!source) return;
    add_optional_form_text(form, "sourceType", source->type);
    add_optional_form_text(form, "sourceUrl", source->url);
    add_optional_form_text(form, "sourceResolvedUrl", source->resolved_url);
    add_optional_form_text(form, "sourceOwner", source->owner);
    add_optional_form_text(form, "sourceRepo", source->repo);
    add_optional_form_text(form, "sourceRef", source->ref);
    add_optional_form_text(form, "sourceEffectiveRef", source->effective_ref);
    add_optional_form_text(form, "sourceRootPath", source->root_path);
    add_optional_form_text(form, "sourceSkillName", source->skill_name);
}

} // namespace

// Gives the archive a name ending in ".zip" by replacing a known source suffix: "notes.md" and
// "notes.skill" both become "notes.zip", and "notes.zip" stays as it is. The suffix tests are
// case-sensitive, and any other ending is kept, so "v1.2" becomes "v1.2.zip".
std::string safe_skill_archive_name(std::string_view name) {
    auto safe = safe_local_filename(name);
    if (safe.empty()) return "skill.zip";
    if (safe.ends_with(".zip")) return safe;
    if (safe.ends_with(".skill")) safe.resize(safe.size() - 6);
    else if (safe.ends_with(".md")) safe.resize(safe.size() - 3);
    return safe + ".zip";
}

// Walks the folder tree depth first and appends what it finds to `out`, which all levels of the
// recursion share. The caller puts the top SKILL.md in `out` beforehand, so that file counts
// towards the limits too. On an error `out` keeps what was gathered up to then. The entry count is
// tested on entering a folder; the finished archive is counted again by validate_skill_zip_bytes.
Result<void> collect_skill_dir_files(const fs::path& root, const fs::path& folder, std::vector<SkillDirFile>& out) {
    if (out.size() > kSkillEntryLimit)
        return error("Skill folder has too many entries (max " + std::to_string(kSkillEntryLimit) + ")");
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return error("Failed to read Skill folder: " + ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return error("Failed to read Skill folder entry: " + ec.message());
        const fs::path entry = it->path();
        auto name = core::text::to_valid_utf8(entry.filename().string());
        // This test comes before any inspection, so a hidden entry such as ".git" is left out even
        // when it is a symlink, which would otherwise fail the whole package.
        if (name.starts_with('.') || name == "__MACOSX") continue;
        struct stat st {};
        if (::lstat(entry.c_str(), &st) != 0)
            return error("Failed to inspect Skill folder entry: " + std::string(std::strerror(errno)));
        if (S_ISDIR(st.st_mode)) {
            PM_TRY_VOID(collect_skill_dir_files(root, entry, out));
            continue;
        }
        // Because lstat reports the link itself, a link to a directory ends here instead of being
        // entered, so the recursion cannot follow a link out of the folder or round in a loop.
        if (S_ISLNK(st.st_mode)) return error("Skill contains a symlink and cannot be published: " + package_utf8(entry));
        // Sockets, pipes and devices are left out without an error.
        if (!S_ISREG(st.st_mode)) continue;
        // The folder's own SKILL.md goes first in the archive; it is packed apart.
        if (folder == root && name == "SKILL.md") continue;
        if (static_cast<std::uint64_t>(st.st_size) > kSkillFileLimit)
            return error("Skill file exceeds " + std::to_string(kSkillFileLimit) + " bytes: " + package_utf8(entry));
        auto relative = entry.lexically_relative(root);
        if (relative.empty() || *relative.begin() == "..") return error("Skill file path escaped source folder");
        // Called only for its check; the path stored below is the unchanged relative one. A name
        // the zip reader would refuse thus fails before its bytes are read.
        PM_TRY(safe_zip_relative_path(core::text::to_valid_utf8(relative.generic_string())));
        auto bytes = PM_TRY(read_local_file_no_follow(entry, kSkillFileLimit, "Skill file"));
        out.push_back({relative, std::move(bytes)});
        // The sum runs over all of `out`, including SKILL.md and files from other folders, so the
        // limit applies to the package as a whole and stops the walk at the file that crosses it.
        std::uint64_t total = 0;
        for (const auto& f : out) {
            if (total > UINT64_MAX - f.bytes.size()) return error("Skill package size overflow");
            total += f.bytes.size();
        }
        if (total > kSkillPackageLimit)
            return error("Skill package exceeds " + std::to_string(kSkillPackageLimit) + " bytes");
    }
    return ok();
}

// Packs a folder with its own SKILL.md as the first entry. The order matters because
// find_skill_root_prefix takes the first match: if "examples/SKILL.md" came earlier, the root
// would become "examples/" and files outside it would no longer count as part of the skill.
Result<SkillPackage> build_skill_package_from_dir(const fs::path& folder) {
    const fs::path skill_md = folder / "SKILL.md";
    struct stat st {};
    if (::lstat(skill_md.c_str(), &st) != 0) return error("Skill folder must contain SKILL.md");
    if (S_ISLNK(st.st_mode)) return error("Skill folder SKILL.md must not be a symlink");
    if (!S_ISREG(st.st_mode)) return error("Skill folder must contain a file named SKILL.md");
    if (static_cast<std::uint64_t>(st.st_size) > kSkillFileLimit)
        return error("Skill file exceeds " + std::to_string(kSkillFileLimit) + " bytes: " + package_utf8(skill_md));
    std::vector<SkillDirFile> files;
    files.push_back({"SKILL.md", PM_TRY(read_local_file_no_follow(skill_md, kSkillFileLimit, "Skill file"))});
    PM_TRY_VOID(collect_skill_dir_files(folder, folder, files));
    std::vector<SkillZipFile> entries;
    entries.reserve(files.size());
    for (auto& f : files) entries.push_back({core::text::to_valid_utf8(f.relative.generic_string()), std::move(f.bytes)});
    auto bytes = PM_TRY(write_skill_zip(entries));
    PM_TRY_VOID(validate_skill_zip_bytes(bytes));
    // A path with a trailing slash has an empty last component, so "/a/demo/" takes its name from
    // the parent path, again "demo". For "/" both are empty and the name falls back to "skill".
    auto own = folder.filename().empty() ? folder.parent_path().filename() : folder.filename();
    auto own_name = own.string();
    if (own_name.empty() || !core::text::is_valid_utf8(own_name)) own_name = "skill";
    return SkillPackage{std::move(bytes), safe_skill_archive_name(own_name)};
}

// Packs a single Markdown file as an archive with one entry, stored as SKILL.md whatever the file
// is called. The frontmatter must supply a name, which also names the archive; unlike the listing,
// a heading or file name does not stand in for it.
Result<SkillPackage> build_skill_package_from_md_file(const fs::path& file) {
    auto bytes = PM_TRY(read_local_file_no_follow(file, kSkillFileLimit, "Skill markdown"));
    if (!core::text::is_valid_utf8(bytes)) return error("Skill markdown must be valid UTF-8");
    auto front = parse_skill_frontmatter(bytes);
    if (!front.name) return error("不是有效 Skill");
    auto archive = PM_TRY(write_skill_zip({{"SKILL.md", bytes}}));
    PM_TRY_VOID(validate_skill_zip_bytes(archive));
    return SkillPackage{std::move(archive), safe_skill_archive_name(*front.name)};
}

// Chooses the builder from what lstat says the path is, and from its extension if it is a regular
// file. A ready .zip or .skill is validated and passed on byte for byte; only its file name may
// change, for example "demo.skill" to "demo.zip".
Result<SkillPackage> build_skill_upload_package(const fs::path& path) {
    if (!path.is_absolute()) return error("Skill source path must be absolute");
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return error("Failed to inspect skill source: " + std::string(std::strerror(errno)));
    if (S_ISDIR(st.st_mode)) return build_skill_package_from_dir(path);
    if (S_ISLNK(st.st_mode)) return error("Skill source path must not be a symlink");
    if (!S_ISREG(st.st_mode)) return error("Skill source path must be a file or directory");
    auto ext = package_extension(path);
    if (ext == "md") return build_skill_package_from_md_file(path);
    if (ext != "zip" && ext != "skill") return error("Skill upload requires a .zip, .skill, .md file, or a Skill folder");
    if (static_cast<std::uint64_t>(st.st_size) > kSkillPackageLimit)
        return error("Skill zip exceeds " + std::to_string(kSkillPackageLimit) + " bytes");
    auto bytes = PM_TRY(read_local_file_no_follow(path, kSkillPackageLimit, "Skill package"));
    PM_TRY_VOID(validate_skill_zip_bytes(bytes));
    auto name = path.filename().string();
    auto file_name = name.empty() || !core::text::is_valid_utf8(name) ? std::string("skill.zip") : safe_skill_archive_name(name);
    return SkillPackage{std::move(bytes), std::move(file_name)};
}

Result<SpaceUploadSkillInput> space_upload_skill_input(const Json& value) {
    JsonFields r(value, "");
    PM_TRY_VOID(r.check_object());
    SpaceUploadSkillInput out;
    out.file_path = PM_TRY(r.string("filePath"));
    out.name = PM_TRY(r.opt_string("name"));
    out.description = PM_TRY(r.opt_string("description"));
    out.skill_id = PM_TRY(r.opt_string("skillId"));
    out.source = PM_TRY(package_source(r));
    return out;
}

awaitable<Result<OrderedJson>> cmd_space_upload_skill(std::shared_ptr<const SpaceCloud> cloud, SpaceUploadSkillInput input) {
    // File and session work runs through runtime::blocking to keep it off the coroutine's own
    // thread. The lambdas capture locals by reference, which holds because the coroutine is
    // suspended, with its frame alive, until they finish.
    PM_CO_TRY(auto session, co_await runtime::blocking([&] { return require_session(cloud->capability(), cloud->dirs()); }));
    auto trimmed = std::string(core::text::trim(input.file_path));
    PM_CO_TRY(auto package, co_await runtime::blocking([&] { return build_skill_upload_package(trimmed); }));
    std::vector<net::MultipartPart> form;
    net::MultipartPart file;
    file.name = "file";
    file.data = std::move(package.bytes);
    file.filename = package.file_name;
    file.content_type = "application/zip";
    form.push_back(std::move(file));
    add_optional_form_text(form, "name", input.name);
    add_optional_form_text(form, "description", input.description);
    add_skill_source_form_fields(form, input.source);
    std::string path;
    // A blank id counts as none. With an id of " 42 " the package becomes a new revision at
    // "/api/skills/42/revisions"; without one it becomes a new skill in the session's space.
    auto skill_id = input.skill_id ? std::string(core::text::trim(*input.skill_id)) : std::string();
    if (!skill_id.empty()) path = "/api/skills/" + url_component(skill_id) + "/revisions";
    else path = "/api/spaces/" + session_space_segment(session) + "/skills";
    PM_CO_TRY(auto data, co_await authorized_multipart_data_request(*cloud, session, std::move(path), std::move(form)));
    // This runs only after the upload succeeded, since a failed request has already returned
    // above; the source file is then still in place for another try. It uses the same trimmed path
    // the package was built from.
    PM_CO_TRY_VOID(co_await runtime::blocking([&] { return cleanup_skill_export_path(cloud->dirs(), trimmed); }));
    co_return data;
}

} // namespace pm::space
