#include "workspace_files/delete.hpp"

#include "platform/trash.hpp"
#include "workspace_files/path_safety.hpp"
#include "workspace_files/protected_paths.hpp"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace pm::workspace_files {
namespace fs = std::filesystem;

Result<DeleteResult> workspace_delete(platform::Trash& trash, const std::string& workspace, const std::string& path,
                                      std::optional<bool> permanent, const fs::path& home) {
    fs::path root = PM_TRY(validate_workspace_root(workspace, home));
    fs::path item = PM_TRY(resolve_item_for_change(root, path, home));
    if (strip_root(root, item) == std::optional<std::string>("")) return pm::error("Refusing to delete workspace root");
    PM_TRY_VOID(reject_folder_holding_protected(item, home));
    // Removed through its folder held open and judged again: a folder on the way swapped for a
    // link after the checks above would otherwise carry the removal to wherever the link leads.
    auto held = PM_TRY(hold_item_for_removal(item, home, root));
    if (!held) return DeleteResult{true, false};
    const fs::path& at = held->through;
    struct stat st {};
    if (::fstatat(held->folder.get(), held->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return DeleteResult{true, false};
        return pm::error("stat failed: " + os_error_text(errno));
    }
    const bool remove_for_good = permanent.value_or(false);
    auto removal_failed = [&](const std::string& error) { return pm::error("Failed to delete " + path + ": " + error); };
    if (S_ISLNK(st.st_mode)) {
        if (::unlinkat(held->folder.get(), held->name.c_str(), 0) != 0) return removal_failed(os_error_text(errno));
        return DeleteResult{true, true};
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return pm::error("Unsupported file type");
    if (!remove_for_good) {
        if (auto moved = trash.move_to_trash(item); !moved)
            return pm::error("Failed to move " + path + " to trash: " + moved.error());
        return DeleteResult{true, true};
    }
    std::error_code ec;
    if (S_ISDIR(st.st_mode)) {
        // remove_all removes links inside as links; it never descends through them.
        fs::remove_all(at, ec);
    } else {
        fs::remove(at, ec);
    }
    if (ec) return removal_failed(os_error_text(ec));
    return DeleteResult{true, true};
}

} // namespace pm::workspace_files
