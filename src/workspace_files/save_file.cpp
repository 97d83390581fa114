/*
 * Replaces the content of an existing regular file inside a workspace; the checks run in a fixed
 * order, and the first to fail decides the error.
 */
#include "workspace_files/save_file.hpp"

#include "core/utils/unicode_text.hpp"
#include "workspace_files/path_safety.hpp"

#include <filesystem>
#include <sys/stat.h>

namespace pm::workspace_files {
namespace fs = std::filesystem;

Result<void> workspace_save_file(const std::string& workspace, const std::string& path, const std::string& content,
                                 const std::optional<std::string>& expected_content, const fs::path& home) {
    std::string_view trimmed = core::text::trim(path);
    if (trimmed.empty()) return pm::error("path is required");
    if (content.size() > kSaveSizeLimit) return pm::error("Content too large");
    fs::path root = PM_TRY(validate_workspace_root(workspace, home));
    fs::path target = PM_TRY(resolve_existing_inside_workspace(root, trimmed, home));
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link at the end of target would fail the
    // regular-file test below and not be written through.
    if (::lstat(target.c_str(), &st) != 0) return pm::error("File not found");
    if (!S_ISREG(st.st_mode)) return pm::error("Not a regular file");
    return atomic_write_file_inner(target, content, expected_content);
}

} // namespace pm::workspace_files
