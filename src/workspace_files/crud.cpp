/*
 * Creates, renames and moves items of a workspace. Each operation first resolves the workspace
 * root and the paths under it, then checks for an occupied name to give a clear message, and
 * finally makes a system call that itself refuses to replace anything. That last call is what
 * holds when another process takes the name after the check. Creating and renaming stop at the
 * first problem, while a move collects problems per source and carries on.
 */
#include "workspace_files/crud.hpp"

#include "core/utils/unicode_text.hpp"
#include "workspace_files/path_safety.hpp"
#include "workspace_files/protected_paths.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pm::workspace_files {
namespace fs = std::filesystem;

namespace {

// Shared by the file and folder commands. The trimmed name is both the one validated and the one
// joined to the parent, so the two cannot differ.
Result<CreatedItem> create_item(const std::string& workspace, const std::string& parent_dir, const std::string& name,
                                bool folder, const fs::path& home) {
    const std::string trimmed(core::text::trim(name));
    PM_TRY_VOID(validate_item_name(trimmed));
    fs::path root = PM_TRY(validate_workspace_root(workspace, home));
    fs::path parent = PM_TRY(resolve_folder_for_change(root, core::text::trim(parent_dir), home));
    std::error_code ec;
    // The parent is not created on demand. A parent that is a regular file, or that cannot be
    // examined, gets the same message as a missing one.
    if (!fs::is_directory(parent, ec)) return pm::error("Parent directory does not exist");
    fs::path item = parent / trimmed;
    // The text follows what was asked for, not what is there: asking for a file "a" where a folder
    // "a" exists answers "File already exists".
    const char* occupied = folder ? "Folder already exists" : "File already exists";
    if (exists_no_follow(item)) return pm::error(occupied);
    if (folder) {
        // Exclusive creation: an item that appears after the check is reported like one before it.
        if (::mkdir(item.c_str(), 0777) != 0) {
            if (errno == EEXIST) return pm::error(occupied);
            return pm::error("Failed to create folder: " + os_error_text(errno));
        }
    } else {
        // O_CREAT with O_EXCL fails with EEXIST on any existing entry, even a dangling link, so
        // the call never truncates a file or creates one through a link. The umask reduces 0666;
        // with 022 the file gets 0644.
        int fd = ::open(item.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) return pm::error(occupied);
            return pm::error("Failed to create file: " + os_error_text(errno));
        }
        ::close(fd);
    }
    auto relative = strip_root(root, item);
    if (!relative) return pm::error("Path escaped workspace");
    return CreatedItem{true, relativize(root, item)};
}

} // namespace

Result<CreatedItem> workspace_new_file(const std::string& workspace, const std::string& parent_dir, const std::string& name, const fs::path& home) {
    return create_item(workspace, parent_dir, name, false, home);
}

Result<CreatedItem> workspace_new_folder(const std::string& workspace, const std::string& parent_dir,
                                         const std::string& name, const fs::path& home) {
    return create_item(workspace, parent_dir, name, true, home);
}

// Changes only the last component: the new path is the old parent plus the trimmed name, so the
// item stays in its folder. Giving an item the name it already has ends in "Target name already
// exists", because the item itself occupies it.
Result<RenamedItem> workspace_rename(const std::string& workspace, const std::string& old_path, const std::string& new_name, const fs::path& home) {
    const std::string trimmed(core::text::trim(new_name));
    PM_TRY_VOID(validate_item_name(trimmed));
    fs::path root = PM_TRY(validate_workspace_root(workspace, home));
    fs::path old_item = PM_TRY(resolve_item_for_change(root, core::text::trim(old_path), home));
    // A folder that holds a protected entry would take it along to a name no check knows.
    PM_TRY_VOID(reject_folder_holding_protected(old_item, home));
    if (!exists_no_follow(old_item)) return pm::error("File or folder not found");
    // An empty relative path is the root itself and a missing one is a path outside it; value_or
    // folds both into the same refusal.
    if (!strip_root(root, old_item).value_or("").size()) return pm::error("Path escaped workspace");
    fs::path new_item = old_item.parent_path() / trimmed;
    if (exists_no_follow(new_item)) return pm::error("Target name already exists");
    // No-replace rename: a target that appears after the check is not overwritten.
    if (::renameat2(AT_FDCWD, old_item.c_str(), AT_FDCWD, new_item.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) return pm::error("Target name already exists");
        return pm::error("Rename failed: " + os_error_text(errno));
    }
    return RenamedItem{true, relativize(root, new_item)};
}

// With stem "a" and extension ".txt" the candidates are "a (1).txt", "a (2).txt" and so on. The
// name found is only free at this moment, so the caller still has to move with RENAME_NOREPLACE.
std::optional<std::string> free_move_name(const fs::path& dir, const std::string& name) {
    const auto [stem, ext] = split_extension(name);
    for (int i = 1; i <= 9999; ++i) {
        std::string candidate = stem + " (" + std::to_string(i) + ")" + ext;
        if (!exists_no_follow(dir / candidate)) return candidate;
    }
    return std::nullopt;
}

// Sources are handled in order and each result stands on its own: a later failure does not undo
// earlier moves.
Result<MoveResult> workspace_move(const std::string& workspace, const std::vector<std::string>& source_paths,
                                  const std::string& target_dir, const fs::path& home) {
    auto [root, target] = PM_TRY(resolve_batch_target(workspace, source_paths, target_dir, resolve_folder_for_change, home));
    MoveResult result;
    for (const auto& entry : source_paths) {
        const std::string source_text(core::text::trim(entry));
        auto source = resolve_item_for_change(root, source_text, home);
        if (source) {
            // A refusal by this second check is folded into `source`, so both checks are reported
            // by the one "Invalid source" branch below.
            if (auto held = reject_folder_holding_protected(*source, home); !held) source = pm::error(held.error());
        }
        if (!source) {
            result.errors.push_back("Invalid source " + source_text + ": " + source.error());
            continue;
        }
        if (!exists_no_follow(*source)) {
            result.errors.push_back("Not found: " + source_text);
            continue;
        }
        // Moving "/w/a" into "/w/a/b" would put a folder beneath itself.
        if (path_starts_with(target, *source)) {
            result.errors.push_back("Cannot move folder into itself: " + source_text);
            continue;
        }
        if (!source->has_filename()) {
            result.errors.push_back("Cannot determine filename for " + source_text);
            continue;
        }
        const std::string name = source->filename().string();
        // A source that already lies directly in the target is passed over without an entry in
        // either list. Otherwise its own name would count as taken and it would be renamed to
        // "name (1)".
        if (strip_root(target, source->parent_path()) == std::optional<std::string>("")) continue;
        fs::path destination = target / name;
        // Moving "a/x.txt" and "b/x.txt" into an empty "c" gives "c/x.txt" and then "c/x (1).txt",
        // since the first move is already on disk when the second is checked.
        if (exists_no_follow(destination)) {
            auto free = free_move_name(target, name);
            if (!free) {
                result.errors.push_back("Too many name collisions in target for " + source_text);
                continue;
            }
            destination = target / *free;
        }
        // A name taken since the check above makes the call fail, and the source is reported
        // rather than retried under another number. A target on another filesystem fails here too,
        // as a rename cannot cross filesystems.
        if (::renameat2(AT_FDCWD, source->c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
            result.errors.push_back("Move " + source_text + " failed: " + os_error_text(errno));
            continue;
        }
        result.moved_files.push_back({relativize(root, *source), relativize(root, destination)});
    }
    return result;
}

} // namespace pm::workspace_files
