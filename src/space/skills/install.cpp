/*
 * Downloads a skill package and installs it as a folder under the global or a project's skills
 * root. The command checks the session, settles the root, refuses a known conflict early,
 * downloads with a size cap and unpacks into a staging folder beside the target. Only then does it
 * take a file lock and move the staged folder into place by renaming, setting an existing install
 * aside first so it can be put back. Failures after unpacking starts remove the staging folder.
 */
#include "core/app_dirs.hpp"
#include "core/logger.hpp"
#include "core/utils/file_io.hpp"
#include "core/utils/file_lock.hpp"
#include "core/utils/unicode_text.hpp"
#include "pm/ids.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "space/account/capability.hpp"
#include "space/account/cloud_client.hpp"
#include "space/account/envelope.hpp"
#include "space/account/session.hpp"
#include "space/attachments/download.hpp"
#include "space/attachments/names.hpp"
#include "space/skills/skill_zip.hpp"
#include "space/skills/skills.hpp"
#include "workspace_files/path_safety.hpp"

#include <cerrno>
#include <cstring>
#include <set>
#include <sys/stat.h>

namespace pm::space {

namespace fs = std::filesystem;

namespace {

// An empty `rename` means the real file system call. Every rename of a commit goes through here,
// so a supplied function can stand in for each step, including the restore.
std::error_code install_rename(const SkillRename& rename, const fs::path& from, const fs::path& to) {
    if (rename) return rename(from, to);
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
}

std::string install_text(const fs::path& path) { return core::text::to_valid_utf8(path.string()); }

} // namespace

Result<SpaceInstallSkillInput> space_install_skill_input(const Json& value) {
    JsonFields r(value, "");
    PM_TRY_VOID(r.check_object());
    SpaceInstallSkillInput out;
    out.skill_id = PM_TRY(r.string("skillId"));
    out.skill_name = PM_TRY(r.string("skillName"));
    auto target = PM_TRY(r.string("target"));
    // A project target without a workspacePath passes here; the install command refuses it once it
    // works out the root.
    if (target == "global") out.target = SpaceSkillInstallTarget::global;
    else if (target == "project") out.target = SpaceSkillInstallTarget::project;
    else return error("target: unknown variant `" + target + "`, expected `global` or `project`");
    out.workspace_path = PM_TRY(r.opt_string("workspacePath"));
    out.overwrite = PM_TRY(r.opt_boolean("overwrite")).value_or(false);
    return out;
}

// Lstat sees the link and not what it points to, so a dangling symlink counts as existing and is
// treated as a conflict. ENOTDIR means a parent is no folder, so nothing can exist at the path.
Result<bool> skill_install_target_exists(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return error("Failed to inspect install target: " + std::string(std::strerror(errno)));
}

// Removes whatever is at the path, and an absent entry is a success, which lets callers use it for
// cleanup without checking first. A symlink is unlinked and its target stays, even if that is a
// folder.
Result<void> remove_skill_install_entry(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return ok();
        return error("Failed to inspect Skill path: " + std::string(std::strerror(errno)));
    }
    std::error_code ec;
    if (S_ISDIR(st.st_mode)) {
        fs::remove_all(path, ec);
        if (ec) return error("Failed to remove Skill directory: " + ec.message());
    } else if (S_ISLNK(st.st_mode)) {
        if (::unlink(path.c_str()) != 0) return error("Failed to remove Skill symlink: " + std::string(std::strerror(errno)));
    } else if (::unlink(path.c_str()) != 0) {
        return error("Failed to remove Skill path: " + std::string(std::strerror(errno)));
    }
    return ok();
}

// Files already written stay behind when a later entry fails, so the caller has to remove
// `destination`.
Result<void> extract_skill_zip(std::string_view bytes, const fs::path& destination) {
    PM_TRY_VOID(walk_skill_zip(bytes, false, [&](const SkillZipReader& reader, const SkillZipEntry& entry,
                                                 const std::string& path) -> Result<void> {
        const fs::path file = destination / path;
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
        if (ec) return error("Failed to create skill subdir: " + ec.message());
        auto content = reader.read(entry);
        if (!content) return error("Failed to read skill zip entry: " + content.error());
        return workspace_files::atomic_write_file_inner(file, *content, std::nullopt);
    }));
    // Checks the result on disk: SKILL.md must lie directly in the destination and be a regular
    // file, not a link or a folder.
    struct stat st {};
    if (::lstat((destination / "SKILL.md").c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return error("Skill zip did not extract a SKILL.md");
    return ok();
}

// Call this with the install lock held, because the existence check and the renames are separate
// steps. Both paths must be on one file system for the renames to work. On failure the staging
// folder is left to the caller.
Result<void> commit_staged_skill_install(const fs::path& staging, const fs::path& install, bool overwrite,
                                         const SkillRename& rename) {
    bool exists = PM_TRY(skill_install_target_exists(install));
    if (!exists) {
        if (auto ec = install_rename(rename, staging, install))
            return error("Failed to commit skill install: " + ec.message());
        return ok();
    }
    // The command made the same check before the download, but the target may have appeared since
    // then. Both places use the same text, so callers see one kind of conflict.
    if (!overwrite) return error("SKILL_INSTALL_CONFLICT");
    // The backup sits in the same folder, so moving it out and back are plain renames. The UUID
    // keeps it apart from leftovers of earlier runs.
    auto backup = install.parent_path() / ("." + install.filename().string() + ".pelloMarix-replacing-" + uuid_v4());
    if (auto ec = install_rename(rename, install, backup)) return error("Failed to stage existing Skill: " + ec.message());
    // The old install is already out of the way here. If the new one cannot move in, the old one
    // is renamed back; if that fails as well, both reasons are reported and the old files remain
    // under the backup name.
    if (auto a = install_rename(rename, staging, install)) {
        if (auto b = install_rename(rename, backup, install))
            return error("Failed to commit skill install: " + a.message() + "; failed to restore previous Skill: " +
                         b.message());
        return error("Failed to commit skill install: " + a.message());
    }
    // Only a warning, since the new skill is already in place and an error would report a finished
    // install as failed.
    if (auto removed = remove_skill_install_entry(backup); !removed)
        core::unified_log(core::LogLevel::Warn, "[space] Skill installed but old staging directory could not be removed " +
                                                    install_text(backup) + ": " + removed.error());
    return ok();
}

awaitable<Result<std::string>> cmd_space_download_skill_zip(std::shared_ptr<const SpaceCloud> cloud,
                                                           SpaceInstallSkillInput input) {
    PM_CO_TRY(auto session, co_await runtime::blocking([&] { return require_session(cloud->capability(), cloud->dirs()); }));
    co_return co_await authorized_bytes_request(*cloud, session, "/api/skills/" + url_component(input.skill_id) + "/package.zip");
}

awaitable<Result<OrderedJson>> cmd_space_install_skill(std::shared_ptr<const SpaceCloud> cloud, SpaceInstallSkillInput input,
                                                       SkillRename rename) {
    PM_CO_TRY(auto session, co_await runtime::blocking([&] { return require_session(cloud->capability(), cloud->dirs()); }));
    // The skills root, made only once it is known to stay where it should.
    PM_CO_TRY(auto root, co_await runtime::blocking([&]() -> Result<fs::path> {
        std::error_code ec;
        if (input.target == SpaceSkillInstallTarget::project) {
            if (!input.workspace_path) return error("workspacePath is required for project install");
            const auto home = cloud->dirs().home_or_empty();
            auto workspace = PM_TRY(workspace_files::validate_workspace_root(*input.workspace_path, home));
            // A .claude or .claude/skills link must not lead the install out of the workspace.
            PM_TRY(workspace_files::resolve_folder_for_change(workspace, ".claude/skills", home));
            auto folder = PM_TRY(workspace_files::resolve_inside_workspace(workspace, ".claude/skills", home));
            // Created only after both resolve calls above have succeeded, so a refused workspace
            // gets no new folders.
            fs::create_directories(folder, ec);
            if (ec) return error("Failed to create project skills dir: " + ec.message());
            return folder;
        }
        auto data = cloud->dirs().home_data();
        if (!data) return error("Home dir not found");
        auto folder = *data / "skills";
        if (auto made = core::utils::create_private_folders(folder); !made)
            return error("Failed to create skills dir: " + made.error().reason());
        return folder;
    }));
    // This one name is used for the install folder, the staging folder, the lock file and the
    // reported installedName.
    const auto name = safe_local_name(input.skill_name);
    const auto install = root / name;
    // Saves a pointless download. It does not settle the matter, as no lock is held yet; the
    // commit checks again under the lock.
    PM_CO_TRY(auto exists, co_await runtime::blocking([&] { return skill_install_target_exists(install); }));
    if (exists && !input.overwrite) co_return error("SKILL_INSTALL_CONFLICT");

    CappedDownloadRequest fetch;
    fetch.base_url = session.base_url;
    fetch.token = session.session_token;
    fetch.path = "/api/skills/" + url_component(input.skill_id) + "/package.zip";
    fetch.limit = kSkillPackageLimit;
    fetch.too_large = "Skill package exceeds " + std::to_string(kSkillPackageLimit) + " bytes";
    fetch.stream_failed = "Space download failed: ";
    PM_CO_TRY(auto package, co_await fetch_capped_download(*cloud, std::move(fetch)));

    // For a skill named "notes", staging is ".notes.pelloMarix-installing-<uuid>" and the lock is
    // ".notes.pelloMarix-install.lock". Staging differs for each run, so unpacking needs no lock;
    // the lock name is fixed, so runs installing the same name take turns. Both lie beside the
    // target, which lets the commit rename the staged folder.
    const auto staging = root / ("." + name + ".pelloMarix-installing-" + uuid_v4());
    const auto lock = root / ("." + name + ".pelloMarix-install.lock");
    PM_CO_TRY_VOID(co_await runtime::blocking([&]() -> Result<void> {
        std::error_code ec;
        fs::create_directories(staging, ec);
        if (ec) return error("Failed to create skill staging dir: " + ec.message());
        if (auto extracted = extract_skill_zip(package.body, staging); !extracted) {
            (void)remove_skill_install_entry(staging);
            return extracted;
        }
        // The locked function returns ok even when the commit fails and passes the message out
        // through this variable. That keeps failures of the lock apart from failures of the
        // commit, and a text such as SKILL_INSTALL_CONFLICT arrives unchanged.
        std::optional<std::string> commit_error;
        auto locked = core::utils::with_file_lock_blocking(lock, core::utils::FileLockOptions{}, [&]() -> Result<void> {
            auto committed = commit_staged_skill_install(staging, install, input.overwrite, rename);
            if (!committed) commit_error = committed.error();
            return ok();
        });
        std::optional<std::string> failure;
        if (!locked) failure = locked.error().text();
        else if (commit_error) failure = commit_error;
        // Covers a failed lock as well as a failed commit. After a successful commit there is
        // nothing to remove, because the staging folder has become the install.
        if (failure) {
            (void)remove_skill_install_entry(staging);
            return error(*failure);
        }
        return ok();
    }));
    OrderedJson out = OrderedJson::object();
    out["installedName"] = name;
    // Goes through install_text because a path may hold bytes that are not valid UTF-8, which JSON
    // text cannot carry.
    out["installedPath"] = install_text(install);
    out["target"] = input.target == SpaceSkillInstallTarget::global ? "global" : "project";
    co_return out;
}

} // namespace pm::space
