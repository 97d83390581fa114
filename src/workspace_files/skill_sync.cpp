/*
 * Mirrors the skill folders and command files of the data folder into a workspace as symbolic
 * links. After checking home and workspace, sync_workspace_skills runs one phase for skills and
 * one for commands. A phase prepares its link folder, adds or removes a link per accepted source,
 * then clears links into the source folder that no longer have a source. Trouble inside a phase is
 * at most logged and does not reach the result. No lock is taken, so the steps allow for another
 * sync working on the same folder.
 */
#include "workspace_files/skill_sync.hpp"

#include "core/app_dirs.hpp"
#include "core/logger.hpp"
#include "core/utils/unicode_text.hpp"
#include "workspace_files/path_safety.hpp"
#include "workspace_files/protected_paths.hpp"
#include "workspace_files/skills_config.hpp"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <unistd.h>

namespace pm::workspace_files {
namespace fs = std::filesystem;
using core::LogLevel;
using core::unified_log;

namespace {

std::string text_of(const fs::path& p) { return core::text::to_valid_utf8(p.string()); }

// Two paths are equal when each is a prefix of the other, so this follows the comparison rules of
// path_starts_with.
bool same_path(const fs::path& a, const fs::path& b) { return path_starts_with(a, b) && path_starts_with(b, a); }

bool is_skill_source(const fs::directory_entry& entry, const std::string& name) {
    if (name.starts_with('.')) return false;
    // Both tests follow links, so a linked folder counts as a skill when it holds a SKILL.md file.
    std::error_code ec;
    return fs::is_directory(entry.path(), ec) && fs::is_regular_file(entry.path() / "SKILL.md", ec);
}

bool is_command_source(const fs::directory_entry& entry, const std::string& name) {
    if (name.size() <= 2 || name.starts_with('.') || !name.ends_with(".md")) return false;
    std::error_code ec;
    return fs::is_regular_file(entry.path(), ec);
}

// The log words of one phase: "symlink" for skills, "command symlink" for command files.
void create_link(const fs::path& link, const fs::path& source, std::string_view what) {
    std::error_code ec;
    fs::create_symlink(source, link, ec);
    if (!ec) return;
    const std::string head = "[skill-sync] " + std::string(what) + " " + text_of(link) + " \u2192 " + text_of(source);
    // Reached when something took the name after ensure_link looked at it. The entry is left as it
    // is, and the message stays at debug level because concurrent runs are normal.
    if (ec == std::errc::file_exists) {
        unified_log(LogLevel::Debug, head + " already exists (concurrent sync) \u2014 ignoring");
        return;
    }
    unified_log(LogLevel::Warn, head + " failed: " + os_error_text(ec));
}

// Makes `link` a correct link to `source`, unless a real file or folder holds the name.
void ensure_link(const fs::path& link, const fs::path& source, std::string_view what) {
    std::error_code ec;
    auto status = fs::symlink_status(link, ec);
    // This test has to come before the one on ec: a missing path can set ec as well, and would
    // then be taken for a failure and never linked.
    if (status.type() == fs::file_type::not_found) {
        create_link(link, source, what);
        return;
    }
    if (ec || status.type() != fs::file_type::symlink) return;
    auto target = fs::read_symlink(link, ec);
    // A link that already names the source is left alone, so repeating a sync changes nothing. An
    // unreadable or different target leads to a new link.
    if (!ec && same_path(target, source)) return;
    (void)remove_symlink_or_dir(link);
    create_link(link, source, what);
}

// Removes a link; a real entry put there meanwhile stays (unlink never removes a folder).
void remove_link_only(const fs::path& link) {
    std::error_code ec;
    if (fs::symlink_status(link, ec).type() != fs::file_type::symlink) return;
    (void)::unlink(link.c_str());
}

// `relative` below the workspace; a `.claude` that links out of it is refused, not written through.
bool make_link_folder(const fs::path& workspace, std::string_view relative, const fs::path& home) {
    const fs::path folder = workspace / relative;
    // The check must precede create_directories, which would follow a link in the middle of the
    // path and create folders at its far end.
    auto checked = resolve_folder_for_change(workspace, relative, home);
    if (!checked) {
        unified_log(LogLevel::Warn, "[skill-sync] mkdir " + text_of(folder) + " failed: " + checked.error());
        return false;
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!ec) return true;
    unified_log(LogLevel::Warn, "[skill-sync] mkdir " + text_of(folder) + " failed: " + os_error_text(ec));
    return false;
}

// Links every entry of `sources` that `is_source` accepts into `links` (a switched-off one loses
// its link instead), then drops the links into `sources` whose source is gone.
void link_sources(const fs::path& sources, const fs::path& links, std::string_view what,
                  bool (*is_source)(const fs::directory_entry&, const std::string&),
                  const std::function<bool(const std::string&)>& switched_off) {
    std::set<std::string> keep;
    std::error_code ec;
    fs::directory_iterator it(sources, ec);
    // Returning here also skips the cleanup, which with an empty keep would remove all links into
    // sources.
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!is_source(*it, name)) continue;
        // Being in keep means that the source exists, so a switched-off entry is recorded too; its
        // link is removed directly below and not by the cleanup.
        keep.insert(name);
        const fs::path link = links / name;
        // An empty function means that nothing can be switched off; sync_commands passes one.
        if (switched_off && switched_off(name)) {
            remove_link_only(link);
            continue;
        }
        ensure_link(link, sources / name, what);
    }
    cleanup_dangling_symlinks(links, sources, keep);
}

void sync_skills(const fs::path& workspace, const fs::path& data, const fs::path& home) {
    const fs::path links = workspace / ".claude" / "skills";
    if (!make_link_folder(workspace, ".claude/skills", home)) return;
    // Read anew on each sync, so a changed setting takes effect the next time: the link
    // disappears, or comes back through ensure_link.
    const auto switched_off = switched_off_user_skills(data);
    link_sources(data / "skills", links, "symlink", is_skill_source, [&](const std::string& name) {
        return std::find(switched_off.begin(), switched_off.end(), name) != switched_off.end();
    });
}

void sync_commands(const fs::path& workspace, const fs::path& data, const fs::path& home) {
    const fs::path links = workspace / ".claude" / "commands";
    if (!make_link_folder(workspace, ".claude/commands", home)) return;
    link_sources(data / "commands", links, "command symlink", is_command_source, {});
}

} // namespace

Result<void> sync_workspace_skills(const fs::path& workspace, const fs::path& home) {
    if (home.empty()) return pm::error("home dir unavailable");
    std::error_code ec;
    if (!fs::is_directory(workspace, ec)) return pm::error("workspace " + text_of(workspace) + " is not a directory");
    const fs::path data = home / core::kDataFolderName;
    // Without a source folder the whole phase is skipped, cleanup included, and the workspace gets
    // no link folder for it.
    if (fs::is_directory(data / "skills", ec)) sync_skills(workspace, data, home);
    if (fs::is_directory(data / "commands", ec)) sync_commands(workspace, data, home);
    return pm::ok();
}

void cleanup_dangling_symlinks(const fs::path& link_folder, const fs::path& source_folder,
                               const std::set<std::string>& keep) {
    std::error_code ec;
    fs::directory_iterator it(link_folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // keep alone decides whether a source still exists; nothing in this loop looks at the
        // target on disk.
        if (keep.contains(it->path().filename().string())) continue;
        std::error_code entry_ec;
        if (fs::symlink_status(it->path(), entry_ec).type() != fs::file_type::symlink) continue;
        auto target = fs::read_symlink(it->path(), entry_ec);
        if (entry_ec) continue;
        // A relative target counts from the folder that holds the link, not from the working
        // directory, so it is joined before the comparison.
        if (target.is_relative()) target = link_folder / target;
        // Links that lead anywhere else were not made from this source folder and stay, even when
        // they dangle.
        if (path_starts_with(target, source_folder)) remove_link_only(it->path());
    }
}

Result<void> remove_symlink_or_dir(const fs::path& path) {
    std::error_code ec;
    // The link itself is examined, so a link to a folder takes the unlink branch and the folder's
    // content survives. A missing path ends as an error, either here or from unlink.
    auto status = fs::symlink_status(path, ec);
    if (ec) return pm::error(os_error_text(ec));
    if (status.type() == fs::file_type::directory) {
        fs::remove_all(path, ec);
    } else if (::unlink(path.c_str()) != 0) {
        return pm::error(os_error_text(errno));
    }
    // Only remove_all can have set ec by this point.
    if (ec) return pm::error(os_error_text(ec));
    return pm::ok();
}

} // namespace pm::workspace_files
