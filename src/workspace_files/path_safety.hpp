// workspace_files/path_safety.hpp: the gate every workspace path passes, and the careful reads
// and writes below a workspace root that never let a symbolic link lead them outside it.
#pragma once
#include "core/utils/file_io.hpp"
#include "pm/result.hpp"
#include <cstddef>
#include <filesystem>
#include <vector>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pm::workspace_files {

class ProtectedIdentities;

using core::utils::open_regular_file;
using core::utils::open_regular_file_at;
using core::utils::os_error_text;
using core::utils::read_file_if_present;
using core::utils::read_up_to;
using core::utils::UniqueFd;
using core::utils::write_all;

// `home` below is the user's home, handed in by the caller (empty when none is known): its
// credential stores are protected, and its data folder's skills, commands and agents are the
// allowed symlink targets of a workspace.

// The canonical root of an existing workspace folder.
Result<std::filesystem::path> validate_workspace_root(std::string_view workspace, const std::filesystem::path& home);
// Lexical join of a workspace-relative path; refuses escapes and protected paths.
Result<std::filesystem::path> resolve_inside_workspace(const std::filesystem::path& root, std::string_view relative,
                                                       const std::filesystem::path& home);

// The canonical path of an existing item that stays inside the workspace (or in an allowed
// symlink target under the data folder).
Result<std::filesystem::path> resolve_existing_inside_workspace(const std::filesystem::path& root,
                                                                std::string_view relative,
                                                                const std::filesystem::path& home);

// The gate of every command that creates, writes, renames, moves or deletes. Both give the lexical
// join (as resolve_inside_workspace) after checking through links, as
// resolve_existing_inside_workspace does, that the change really happens inside the workspace;
// otherwise "Path escapes workspace root via symlink".
// A folder that things are made in: the folder itself or, when it is still to be made, its
// nearest existing ancestor.
Result<std::filesystem::path> resolve_folder_for_change(const std::filesystem::path& root, std::string_view relative,
                                                        const std::filesystem::path& home);
// An item that is renamed, moved, written or removed: the folder it lies in. The item itself is
// not followed, so a link is changed as a link.
Result<std::filesystem::path> resolve_item_for_change(const std::filesystem::path& root, std::string_view relative,
                                                      const std::filesystem::path& home);

// The folder an item to be removed lies in, held open, and the item's name through that descriptor
// (/proc/self/fd/N/<name>): a folder on the way swapped for a link after the checks cannot carry the
// removal elsewhere. The held folder's real location with the name is judged again as a path is,
// and kept inside `root` when one is given. None when the folder does not exist.
struct HeldItem {
    UniqueFd folder;
    std::filesystem::path name;
    std::filesystem::path through;
};
Result<std::optional<HeldItem>> hold_item_for_removal(const std::filesystem::path& item, const std::filesystem::path& home,
                                                      const std::filesystem::path& root = {});

// The place a write to `item` (a path below `root`) lands when the writer follows a link there
// (validate_write_target_with_home): refused with the protected-path texts, or with "Path escapes
// workspace root via symlink" when it is not really inside the workspace or an allowed target.
Result<std::filesystem::path> resolve_write_target_inside(const std::filesystem::path& root,
                                                          const std::filesystem::path& item,
                                                          const std::filesystem::path& home);

// Why one file was not copied: the text, and whether the one check of an opened file refused it
// (a copied folder leaves such a file out and names it, and goes on).
struct CopyFailure {
    std::string text;
    bool refused = false;
};
// Copies the regular file `from`, bytes and permission bits, onto `to` without ever following a
// link at either end: `replace` truncates an existing regular file at `to`, otherwise `to` must
// not exist. Errors are os_error_text: a link at `to` gives ELOOP's (or EEXIST's) text; a source
// or an existing `to` that is no regular file (a FIFO, a socket, a device) gives
// kNotRegularFileText, at once. The opened source, and an existing `to`, are judged by `kept`
// (ProtectedIdentities::check_descriptor): a refused source leaves nothing made at `to`.
Result<void, CopyFailure> copy_file_no_follow(const std::filesystem::path& from, const std::filesystem::path& to,
                                              bool replace, ProtectedIdentities& kept);

// The checks a move or copy of several items makes first: sources given, a valid workspace, and
// a target folder inside it that exists, resolved by `resolve_target`. Gives the workspace root
// and the target.
struct BatchTarget {
    std::filesystem::path root;
    std::filesystem::path target;
};
using TargetResolver = Result<std::filesystem::path> (*)(const std::filesystem::path& root, std::string_view relative,
                                                         const std::filesystem::path& home);
Result<BatchTarget> resolve_batch_target(std::string_view workspace, const std::vector<std::string>& source_paths,
                                         std::string_view target_dir, TargetResolver resolve_target,
                                         const std::filesystem::path& home);

Result<void> validate_item_name(std::string_view name);
bool is_windows_reserved_name(std::string_view name);
std::string sanitize_filename(std::string_view name);
Result<std::string> component_cstring(std::string_view component);

Result<std::filesystem::path> validate_external_read_path(std::string_view path, const std::filesystem::path& home);

Result<UniqueFd> open_regular_file_no_follow(const std::filesystem::path& path, std::string_view label);
Result<UniqueFd> open_relative_file_no_follow(const std::filesystem::path& root, const std::filesystem::path& relative);

struct WorkspaceFileBytes {
    std::filesystem::path path;  // canonical
    std::string bytes;
};
// A file inside the workspace at `root`, opened without following a link. Its path, absolute or
// relative to the root, is judged by name for `kept`'s home, and the opened file by `kept`.
Result<WorkspaceFileBytes> read_workspace_file_no_follow(const std::filesystem::path& root, std::string_view attachment_path,
                                                         std::size_t max_bytes, ProtectedIdentities& kept);

Result<void> verify_opened_workspace_parent(const std::filesystem::path& canonical_root,
                                            const std::filesystem::path& relative_parent, int dir_fd);
// Writes below `root` through no-follow directory handles, creating missing folders (0755); the
// file ends with mode 0600. Returns the written file's path.
Result<std::filesystem::path> write_workspace_file_no_follow(const std::filesystem::path& root, std::string_view relative,
                                                            std::string_view bytes, const std::filesystem::path& home);

// Replaces `target` through a temporary sibling and a rename; with `expected`, refuses with
// "File changed externally" when the current content differs.
Result<void> atomic_write_file_inner(const std::filesystem::path& target, std::string_view bytes,
                                     const std::optional<std::string>& expected = std::nullopt);

// Root-relative text with '/' separators, invalid UTF-8 replaced; the whole path as text when
// the root is not a prefix.
std::string relativize(const std::filesystem::path& root, const std::filesystem::path& path);
// The same, but "Resolved path escaped workspace" when the root is not a prefix.
Result<std::string> relativize_inside(const std::filesystem::path& root, const std::filesystem::path& path);
// Root-relative text, or nothing when the root is not a component-wise prefix.
std::optional<std::string> strip_root(const std::filesystem::path& root, const std::filesystem::path& path);

// Whether anything (a link included, unfollowed) stands at `path`.
bool exists_no_follow(const std::filesystem::path& path);
// A file name's stem and its extension with the dot ("a.tar.gz": "a.tar", ".gz"); a leading dot
// is no extension.
std::pair<std::string, std::string> split_extension(const std::string& name);

} // namespace pm::workspace_files
