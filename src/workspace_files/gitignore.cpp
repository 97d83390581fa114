#include "workspace_files/gitignore.hpp"

#include "core/utils/file_io.hpp"
#include "core/utils/file_lock.hpp"
#include "core/utils/unicode_text.hpp"
#include "workspace_files/path_safety.hpp"
#include "workspace_files/protected_paths.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pm::workspace_files {
namespace fs = std::filesystem;

namespace {

bool has_line(std::string_view text, std::string_view pattern) {
    const std::string_view wanted = core::text::trim(pattern);
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (core::text::trim(line) == wanted) return true;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return false;
}

// Both ends refuse what is no regular file at once: a .gitignore that is a FIFO never holds a
// thread. Nor is a hard link to a protected file written (the pattern could be a key line for
// authorized_keys); a new file is emptied only once that is known.
Result<void> write_file(const fs::path& path, int flags, const std::string& bytes, ProtectedIdentities& protect) {
    auto fd = open_regular_file(path, flags | O_WRONLY | O_NOFOLLOW);
    if (!fd) return pm::error(fd.error().text());
    PM_TRY_VOID(protect.check_descriptor(fd->get()));
    if (!(flags & O_APPEND) && ::ftruncate(fd->get(), 0) != 0) return pm::error(core::utils::os_error_text(errno));
    return write_all(fd->get(), bytes);
}

} // namespace

Result<GitignoreResult> apply_gitignore_pattern(const fs::path& gitignore, std::string_view pattern,
                                                ProtectedIdentities& protect) {
    struct stat st {};
    if (::stat(gitignore.c_str(), &st) != 0) {
        PM_TRY_VOID(write_file(gitignore, O_CREAT, std::string(pattern) + "\n", protect));
        return GitignoreResult{true, true, "created new .gitignore"};
    }
    std::string text;
    {
        auto fd = open_regular_file(gitignore, O_RDONLY | O_NOFOLLOW);
        if (!fd) return pm::error(fd.error().text());
        text = PM_TRY(read_up_to(fd->get()));
    }
    if (!core::text::is_valid_utf8(text)) return pm::error("stream did not contain valid UTF-8");
    if (has_line(text, pattern)) return GitignoreResult{true, false, "pattern already exists"};
    std::string line = text.empty() || text.back() != '\n' ? "\n" : "";
    line += pattern;
    line += '\n';
    PM_TRY_VOID(write_file(gitignore, O_APPEND, line, protect));
    return GitignoreResult{true, true, "appended"};
}

Result<GitignoreResult> add_gitignore_pattern_locked(const fs::path& root, const std::string& pattern,
                                                     ProtectedIdentities& kept) {
    const fs::path gitignore = root / ".gitignore";
    GitignoreResult result;
    const core::utils::FileLockOptions options{std::chrono::milliseconds(5000), std::chrono::milliseconds(30000),
                                               std::chrono::milliseconds(50)};
    auto locked = core::utils::with_file_lock_blocking(root / ".gitignore.lock", options, [&]() -> Result<void> {
        // A .gitignore that is a link is changed where it leads, never outside the workspace nor in
        // a protected place: a cloned repository could otherwise have the pattern put in any file.
        const fs::path destination = PM_TRY(resolve_write_target_inside(root, gitignore, kept.home()));
        result = PM_TRY(apply_gitignore_pattern(destination, pattern, kept));
        return pm::ok();
    });
    if (!locked) return pm::error("Failed to lock .gitignore: " + locked.error().text());
    return result;
}

} // namespace pm::workspace_files
