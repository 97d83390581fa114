// workspace_files/copy.hpp: copying items into a workspace folder, from outside or within it.
#pragma once
#include "pm/result.hpp"
#include "workspace_files/protected_paths.hpp"
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pm::workspace_files {

struct CopiedFile {
    std::string source_path;
    std::string target_path;  // root-relative, '/' separators
    bool renamed = false;
};
struct CopyResult {
    bool success = true;
    std::vector<CopiedFile> copied_files;
    std::vector<std::string> errors;  // "<source>: <reason>"
};

struct TargetName {
    std::string name;
    bool renamed = false;
};
// stem + "_" + n + extension for n = 1..9999 when `name` is taken (a dangling link counts).
Result<TargetName> unique_target_name(const std::filesystem::path& folder, const std::string& name, bool auto_rename);
// What a copy of a folder left out and what it took: each file refused by the protected-path
// checks as "<path>: <refusal text>", and the number of files copied.
struct FolderCopy {
    std::vector<std::string> refused;
    std::size_t copied = 0;
};
// Copies a folder tree file by file; symbolic links at any depth are skipped (and logged). A
// protected path inside it (by name) and a file the one check of an opened file refuses (`kept`)
// are left out and named in `done`, so a copy of a folder that holds them never hands them out.
// Any other entry that fails ends the copy with "copy: <entry>: <reason>".
Result<void> copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& destination,
                                const std::filesystem::path& home, ProtectedIdentities& kept, FolderCopy& done);

Result<CopiedFile> copy_one_path(const std::string& source, const std::filesystem::path& target_dir,
                                 const std::filesystem::path& root, bool auto_rename, ProtectedIdentities& kept,
                                 FolderCopy& done);
Result<CopiedFile> copy_internal_one(const std::string& source, const std::filesystem::path& root,
                                     const std::filesystem::path& target_dir, ProtectedIdentities& kept, FolderCopy& done);

// Blocking: callers run them on the blocking pool. Each file a copied folder leaves out is one
// entry of `errors`, "<source>: <path>: <refusal text>"; a source none of whose files was copied
// is not among `copied_files`.
Result<CopyResult> workspace_copy_paths(const std::string& workspace, const std::vector<std::string>& source_paths,
                                        const std::string& target_dir, std::optional<bool> auto_rename,
                                        ProtectedIdentities& kept);
Result<CopyResult> workspace_copy_internal(const std::string& workspace, const std::vector<std::string>& source_paths,
                                           const std::string& target_dir, ProtectedIdentities& kept);

} // namespace pm::workspace_files
