/*
 * Reads and replaces the CLAUDE.md at the root of a workspace, with the same byte limit both ways.
 * Both directions validate the root first and then resolve the name inside it, and both tell a
 * missing file from a refused one by the error text "File not found", so that text must match the
 * resolver's.
 */
#include "workspace_files/claude_md.hpp"

#include "core/utils/unicode_text.hpp"
#include "workspace_files/path_safety.hpp"
#include "workspace_files/protected_paths.hpp"
#include "workspace_files/read_preview.hpp"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace pm::workspace_files {
namespace fs = std::filesystem;

Result<ClaudeMdReadResult> workspace_read_claude_md(const std::string& workspace, ProtectedIdentities& kept) {
    const fs::path& home = kept.home();
    fs::path root = PM_TRY(validate_workspace_root(workspace, home));
    ClaudeMdReadResult result;
    // Set before the lookup, so the answer for a missing file still carries the path.
    result.path = core::text::to_valid_utf8((root / "CLAUDE.md").string());
    auto resolved = resolve_existing_inside_workspace(root, "CLAUDE.md", home);
    if (!resolved) {
        if (resolved.error() == "File not found") return result;
        return pm::error(resolved.error());
    }
    // Never waits on a FIFO put there in the file's place; what was opened is what is judged.
    auto fd = open_regular_file(*resolved, O_RDONLY);
    // A file that disappears after it was resolved is an error here, not `exists` false.
    if (!fd && fd.error().code == ENOENT) return pm::error("File not found");
    if (!fd) return pm::error("Open failed: " + fd.error().text());
    PM_TRY_VOID(kept.check_descriptor(fd->get()));
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return pm::error("Open failed: " + os_error_text(errno));
    const std::string too_large = "CLAUDE.md too large to read";
    // Exactly 1048576 bytes pass, 1048577 do not. A negative size would turn huge in the cast and
    // be refused too.
    if (static_cast<std::uint64_t>(st.st_size) > kClaudeMdLimit) return pm::error(too_large);
    auto read = read_up_to(fd->get(), kClaudeMdLimit, static_cast<std::size_t>(st.st_size));
    if (!read) return pm::error("Read failed: " + read.error());
    std::string bytes = std::move(*read);
    // Checked again on the bytes read, because the file can grow after fstat.
    if (bytes.size() > kClaudeMdLimit) return pm::error(too_large);
    if (auto detail = utf8_error_detail(bytes)) return pm::error("CLAUDE.md is not valid UTF-8: " + *detail);
    result.exists = true;
    result.content = std::move(bytes);
    return result;
}

Result<void> workspace_write_claude_md(const std::string& workspace, const std::string& content, const fs::path& home) {
    if (content.size() > kClaudeMdLimit) return pm::error("Content too large");
    fs::path root = PM_TRY(validate_workspace_root(workspace, home));
    // A missing file is fine, since the write creates it; other resolution errors stop here,
    // before anything is written.
    if (auto existing = resolve_existing_inside_workspace(root, "CLAUDE.md", home); !existing && existing.error() != "File not found")
        return pm::error(existing.error());
    fs::path target = PM_TRY(resolve_item_for_change(root, "CLAUDE.md", home));
    return atomic_write_file_inner(target, content);
}

} // namespace pm::workspace_files
