/*
 * Copies the program's bundled skills, admin agent and command-line tool into the data folder
 * under the user's home. Each sync first compares a version marker file with the built-in version
 * and returns early when nothing is due. Otherwise it copies from the resources folder and writes
 * the marker last, so a copy that fails under an old marker is tried again on the next call. The
 * agent and tool syncs take their own lock from ResourceSyncLocks; the blocking skills sync takes
 * none and relies on its caller, as sync_system_skills_for_startup does. That function also checks
 * the installed result before reporting success.
 */
#include "commands/resource_sync.hpp"

#include "commands/workspace_names.hpp"
#include "core/app_dirs.hpp"
#include "core/logger.hpp"
#include "core/utils/file_io.hpp"
#include "core/utils/unicode_text.hpp"
#include "sidecar/spawn.hpp"
#include "workspace_files/protected_paths.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace pm::commands {

namespace fs = std::filesystem;
using core::LogLevel;
using core::unified_log;
using core::utils::os_error_text;
using sidecar::debug_path;
using sidecar::debug_quoted;

namespace {

constexpr std::string_view kEmDash = "\xE2\x80\x94";

// The home handed in is empty when none is known.
Result<fs::path> data_dir_or_error(const fs::path& home) {
    // Without this check the joined path would be relative, and the syncs would write into the
    // current working directory.
    if (home.empty()) return error(std::string("Home dir not found"));
    return home / core::kDataFolderName;
}

// The folder travels as a Result and is opened up only when a copy is due, so an unknown resources
// folder does not fail a sync whose marker is current.
Result<fs::path> resources_or_error(const Result<fs::path>& dir) {
    if (!dir) return error("Resource dir: " + dir.error());
    return *dir;
}

// Follows links, so a link whose target is gone counts as unreadable, just like a missing path.
bool metadata_readable(const fs::path& p) {
    std::error_code ec;
    (void)fs::status(p, ec);
    return !ec;
}

// A missing or unreadable marker is not current.
bool marker_is(const fs::path& marker, std::string_view expected) {
    std::error_code ec;
    if (!fs::exists(marker, ec)) return false;
    auto text = core::utils::read_whole_file(marker).value_or(std::string());
    // Trimmed so that a marker ending in a newline still matches.
    return core::text::trim(text) == expected;
}

Result<void> write_text(const fs::path& path, std::string_view text) {
    if (auto written = core::utils::replace_file(path, text, {.mode = 0600}); !written) return error(written.error().text());
    return ok();
}

// Removes a file or link as an entry, anything else with its content.
Result<void> remove_entry(const fs::path& p, fs::file_status status) {
    std::error_code ec;
    // `status` must come from symlink_status. With it, a link to a folder is removed as a link and
    // the folder it points to keeps its content.
    if (fs::is_regular_file(status) || fs::is_symlink(status)) fs::remove(p, ec);
    else fs::remove_all(p, ec);
    if (ec) return error(os_error_text(ec));
    return ok();
}

// Formats names for the log: a and b give ["a", "b"], and an empty list gives [].
std::string name_list(const std::vector<std::string_view>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += "\"" + std::string(names[i]) + "\"";
    }
    return out + "]";
}

} // namespace

bool skill_dir_is_complete(const fs::path& folder) {
    std::error_code ec;
    // The error code is ignored on purpose of the result: a folder that cannot be read counts as
    // incomplete, the same as one without the file.
    return fs::is_regular_file(folder / "SKILL.md", ec);
}

bool all_installed_system_skills_complete(const fs::path& skills_dir) {
    for (auto skill : kSystemSkills)
        if (!skill_dir_is_complete(skills_dir / skill)) return false;
    return true;
}

Result<SkillSyncOutcome> sync_one_system_skill(const fs::path& source, const fs::path& installed,
                                               workspace_files::ProtectedIdentities& kept) {
    // Both source checks run before the installed copy is touched. A missing or incomplete bundled
    // skill therefore leaves the user's existing copy in place.
    if (!metadata_readable(source)) return SkillSyncOutcome::Missing;
    std::error_code ec;
    if (!fs::is_regular_file(source / "SKILL.md", ec)) return SkillSyncOutcome::Incomplete;
    auto status = fs::symlink_status(installed, ec);
    if (!ec && fs::exists(status)) {
        // Clearing the old copy first drops files that the new version no longer has. If it cannot
        // be cleared, the sync goes on and merges over it, so such leftovers may remain.
        if (auto removed = remove_entry(installed, status); !removed)
            unified_log(LogLevel::Warn, "[system-skills] failed to clear " + installed.string() + ": " + removed.error() +
                                            " " + std::string(kEmDash) + " falling back to merge");
    } else if (ec && ec != std::errc::no_such_file_or_directory) {
        unified_log(LogLevel::Warn, "[system-skills] symlink_metadata(" + installed.string() + ") failed: " +
                                        os_error_text(ec) + " " + std::string(kEmDash) + " falling back to merge");
    }
    // The program's own resources, judged as every copy's files are.
    PM_TRY_VOID(merge_dir_recursive(source, installed, kept));
    return SkillSyncOutcome::Ok;
}

// Returns true only after a sync in which every skill was copied. False has two meanings: nothing
// was due, or the bundle lacked a skill or its SKILL.md. Callers that need to know whether the
// installation is usable must call ensure_system_skills_installation_current.
Result<bool> sync_system_skills_blocking(const Result<fs::path>& resources_dir, workspace_files::ProtectedIdentities& kept) {
    auto data = PM_TRY(data_dir_or_error(kept.home()));
    auto skills_dir = data / "skills";
    auto marker = data / ".system-skills-version";
    // The marker alone is not enough: if an installed SKILL.md has since been deleted, the version
    // still matches but the skills are copied again.
    if (marker_is(marker, kSystemSkillsVersion) && all_installed_system_skills_complete(skills_dir)) return false;
    auto resources = PM_TRY(resources_or_error(resources_dir));
    auto bundled = resources / "bundled-skills";
    if (!metadata_readable(bundled)) return error("bundled-skills not found: " + debug_path(bundled));
    if (auto made = core::utils::create_private_folders(skills_dir); !made)
        return error("Failed to create skills dir: " + made.error().text());

    std::vector<std::string_view> ok_list, missing, incomplete;
    for (auto skill : kSystemSkills) {
        auto outcome = sync_one_system_skill(bundled / skill, skills_dir / skill, kept);
        // A failed copy ends the whole sync, while a missing or incomplete bundled skill is only
        // noted and the loop goes on to the next one.
        if (!outcome) return error("sync " + std::string(skill) + ": " + outcome.error());
        switch (*outcome) {
        case SkillSyncOutcome::Ok: ok_list.push_back(skill); break;
        case SkillSyncOutcome::Missing:
            unified_log(LogLevel::Warn, "[system-skills] bundled skill missing: " + std::string(skill));
            missing.push_back(skill);
            break;
        case SkillSyncOutcome::Incomplete:
            unified_log(LogLevel::Warn,
                        "[system-skills] bundled skill incomplete (no SKILL.md), preserved existing copy: " + std::string(skill));
            incomplete.push_back(skill);
            break;
        }
    }
    bool complete = missing.empty() && incomplete.empty();
    // With two skills synced and a third missing, the marker is left as it was, so an older
    // version there makes the next call try again.
    if (complete) {
        if (auto written = write_text(marker, kSystemSkillsVersion); !written)
            return error("version write failed: " + written.error());
    }
    unified_log(LogLevel::Info, "[system-skills] Synced v" + std::string(kSystemSkillsVersion) +
                                    " (complete=" + (complete ? "true" : "false") + ") " + std::string(kEmDash) +
                                    " ok: " + name_list(ok_list) + ", missing: " + name_list(missing) +
                                    ", incomplete: " + name_list(incomplete) + ", platform-skipped: []");
    return complete;
}

// Only checks and repairs nothing: the marker must hold the expected version and each system skill
// must have its SKILL.md.
Result<void> ensure_system_skills_installation_current(const fs::path& home) {
    auto data = PM_TRY(data_dir_or_error(home));
    auto marker = data / ".system-skills-version";
    auto text = core::utils::read_file_if_present(marker);
    // An absent marker arrives as a success without a value; it is turned into an error here so
    // that one message covers both absent and unreadable.
    if (text && !*text) text = error(os_error_text(ENOENT));
    if (!text) return error("system skills are not ready: failed to read " + marker.string() + ": " + text.error());
    auto version = core::text::trim(**text);
    if (version != kSystemSkillsVersion)
        return error("system skills are not ready: installed version " + debug_quoted(version) + ", expected " +
                     std::string(kSystemSkillsVersion));
    if (!all_installed_system_skills_complete(data / "skills"))
        return error("system skills are not ready: one or more required SKILL.md files are missing under " +
                     (data / "skills").string());
    return ok();
}

runtime::awaitable<Result<bool>> sync_system_skills_for_startup(ResourceSyncLocks& locks, Result<fs::path> resources,
                                                                std::shared_ptr<workspace_files::ProtectedIdentities> kept) {
    // Held until the coroutine ends, so the copy and the check after it see no other sync that
    // takes this lock.
    auto guard = co_await locks.system_skills.lock();
    try {
        // Capturing by reference works because `resources` and `kept` are parameters held in the
        // coroutine's frame, which outlives the awaited call.
        co_return co_await runtime::blocking([&resources, &kept]() -> Result<bool> {
            auto complete = PM_TRY(sync_system_skills_blocking(resources, *kept));
            // Turns an incomplete sync into a failure: if a bundled skill was missing and the
            // marker is old, the sync returns false without an error, and this check then reports
            // the outdated version.
            PM_TRY_VOID(ensure_system_skills_installation_current(kept->home()));
            return complete;
        });
    } catch (const std::exception& e) {
        co_return error(std::string("system-skills sync task failed: ") + e.what());
    } catch (...) {
        co_return error(std::string("system-skills sync task failed: unknown error"));
    }
}

Result<bool> sync_admin_agent_blocking(ResourceSyncLocks& locks, const Result<fs::path>& resources_dir,
                                       workspace_files::ProtectedIdentities& kept) {
    // Taken before the marker is read, so a second caller waits, then finds the marker current and
    // returns false instead of copying again. It blocks the thread while waiting.
    std::lock_guard serialised(locks.admin_agent);
    auto data = PM_TRY(data_dir_or_error(kept.home()));
    if (marker_is(data / ".admin-agent-version", kAdminAgentVersion)) return false;
    auto resources = PM_TRY(resources_or_error(resources_dir));
    auto source = resources / "bundled-agents" / "brantovo_helper";
    if (!metadata_readable(source)) return error("Admin agent not found: " + debug_path(source));

    const std::string retired_text = ".claude/skills/self-config";
    auto retired = data / retired_text;
    std::error_code ec;
    // Looks at the entry itself, so a dangling link at the retired path is still found and
    // removed. This cleanup runs only when the version has changed, and a failure is logged
    // without stopping the sync.
    auto status = fs::symlink_status(retired, ec);
    if (!ec && fs::exists(status)) {
        if (auto removed = remove_entry(retired, status); removed)
            unified_log(LogLevel::Info, "[admin-agent] retired " + retired_text);
        else
            unified_log(LogLevel::Warn, "[admin-agent] failed to clear retired path " + retired_text + ": " +
                                            removed.error() + " " + std::string(kEmDash) + " continuing");
    } else if (ec && ec != std::errc::no_such_file_or_directory) {
        unified_log(LogLevel::Warn, "[admin-agent] symlink_metadata(" + retired_text + ") failed: " + os_error_text(ec) +
                                        " " + std::string(kEmDash) + " continuing");
    }
    // The agent is merged into the data folder itself, beside the user's other files, so the
    // target is not cleared first as a skill's folder is.
    if (auto merged = merge_dir_recursive(source, data, kept); !merged) return error("Merge failed: " + merged.error());
    if (auto written = write_text(data / ".admin-agent-version", kAdminAgentVersion); !written)
        return error("Version write failed: " + written.error());
    unified_log(LogLevel::Info, "[admin-agent] Synced v" + std::string(kAdminAgentVersion));
    return true;
}

Result<bool> sync_cli(ResourceSyncLocks& locks, const Result<fs::path>& resources_dir, const fs::path& home) {
    std::lock_guard serialised(locks.cli);
    auto data = PM_TRY(data_dir_or_error(home));
    // Only the marker decides here; the files in bin are not looked at.
    if (marker_is(data / ".cli-version", kCliVersion)) return false;
    auto resources = PM_TRY(resources_or_error(resources_dir));
    auto cli = resources / "cli";
    if (!metadata_readable(cli)) return error("CLI source not found: " + debug_path(cli));
    auto bin = data / "bin";
    if (auto made = core::utils::create_private_folders(bin); !made) return error("Failed to create bin dir: " + made.error().text());
    auto script = cli / "brantovo.js";
    if (!metadata_readable(script))
        return error("CLI script not found: " + debug_path(script) + " (run `npm run build:cli`?)");

    // Each file is written beside its target and renamed over it, so a running tool keeps the
    // file it opened; the tool is a program, so it stays executable.
    auto install = [&](const fs::path& from, const fs::path& target, std::string_view copy_text,
                       std::string_view install_text) -> Result<void> {
        // The source is read whole before the target is replaced, and an absent source is reported
        // as ENOENT under the copy text.
        auto bytes = core::utils::read_file_if_present(from);
        if (!bytes || !*bytes) return error(std::string(copy_text) + (bytes ? os_error_text(ENOENT) : bytes.error()));
        if (auto written = core::utils::replace_file(target, **bytes, {.mode = 0755}); !written)
            return error(written.error().told(copy_text, install_text));
        return ok();
    };
    // The order matters: the alias is copied from the tool just installed in bin, not from the
    // resources.
    PM_TRY_VOID(install(script, bin / "brantovo", "Failed to copy CLI script tmp: ", "Failed to install CLI script: "));
    PM_TRY_VOID(install(bin / "brantovo", bin / "pellomarix", "Failed to copy pellomarix CLI alias tmp: ",
                        "Failed to install pellomarix CLI alias: "));

    auto cmd = cli / "brantovo.cmd";
    // The cmd scripts are optional: when the source has none, both copies are skipped and the sync
    // still completes and writes its marker.
    if (metadata_readable(cmd)) {
        PM_TRY_VOID(install(cmd, bin / "brantovo.cmd", "Failed to copy CLI cmd script: ", "Failed to copy CLI cmd script: "));
        PM_TRY_VOID(install(cmd, bin / "pellomarix.cmd", "Failed to copy pellomarix CLI cmd alias: ",
                            "Failed to copy pellomarix CLI cmd alias: "));
    }
    // Reached only after every install above succeeded, so a failed one leaves the old marker and
    // the next call starts over.
    if (auto written = write_text(data / ".cli-version", kCliVersion); !written)
        return error("CLI version write failed: " + written.error());
    unified_log(LogLevel::Info, "[cli] Synced CLI v" + std::string(kCliVersion));
    return true;
}

} // namespace pm::commands
