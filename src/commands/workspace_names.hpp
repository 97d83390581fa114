// commands/workspace_names.hpp: folder names for workspaces and templates, and the directory copy
// and merge that workspace creation, the template library and the resource sync share. Plain
// blocking functions: no state of their own, no locks; the copies log what they leave out.
#pragma once
#include "pm/result.hpp"
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pm::workspace_files {
class ProtectedIdentities;
}

namespace pm::commands {

// Letters, digits, '-', '_' and characters from U+2E80 up stay; space, '/', '@' and '\' become
// '-'; the rest is dropped. Runs of '-' collapse, none at either end. May be empty.
std::string sanitize_workspace_name(std::string_view name);

// parent/name when free, else name-2 .. name-100, else name-<8 random hex digits> (unchecked).
std::filesystem::path find_available_workspace_path(const std::filesystem::path& parent, std::string_view name);

// "Invalid template ID" for an empty id or one holding '/', '\' or "..".
Result<void> validate_template_id(std::string_view id);

// The normalised path of an existing folder that passes the protected-path check.
Result<std::filesystem::path> validate_workspace_dest(std::string_view path, const std::filesystem::path& home);

// Copies a tree file by file: `.git`, `node_modules` and symbolic links are skipped at every
// depth, existing files are replaced, nothing is deleted. A link in the destination is written
// where it leads only when that place passes the protected-path check (whose text is then the
// error), and never followed by the write itself. A destination that is or lies inside
// the source is refused with "Cannot copy folder into itself" before anything is created. A file
// that cannot be copied fails with "<entry path>: <reason>" (a FIFO or socket: the text that it is
// neither a regular file nor a link to one); other errors are the first system error's text
// ("<description> (os error <n>)"). Every file is judged once opened by `kept` (for its home):
// one it refuses, and a folder that is a protected entry of the home, is left out and named in a
// Warn line ("[template] left out <path>: <refusal text>").
Result<void> copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& destination,
                                workspace_files::ProtectedIdentities& kept);
// The same routine, for destinations that may already hold files.
Result<void> merge_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& destination,
                                 workspace_files::ProtectedIdentities& kept);

// The files of a template relative to its root, depth first in listing order, with the same
// skips as the copy.
Result<std::vector<std::filesystem::path>> list_template_files_rel(const std::filesystem::path& root);

// "Template target rejected: <protected-path error>".
Result<void> validate_template_target_with_home(const std::filesystem::path& target, const std::filesystem::path& home);

// A merge that checks every target (links in the destination resolved) before writing it.
Result<void> merge_dir_recursive_validated_with_home(const std::filesystem::path& source,
                                                     const std::filesystem::path& destination,
                                                     workspace_files::ProtectedIdentities& kept);

// Shared helpers of the commands module.
// True when `path` is `prefix` or lies below it, component by component.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& prefix);
// "Path contains a NUL byte" for texts that would be cut short at the system call.
Result<void> refuse_nul(std::string_view path);

} // namespace pm::commands
