#include "commands/file_commands.hpp"

#include "commands/workspace_names.hpp"
#include "core/utils/file_io.hpp"
#include "pm/base64.hpp"
#include "pm/strings.hpp"
#include "platform/opener.hpp"
#include "workspace_files/path_safety.hpp"
#include "workspace_files/protected_paths.hpp"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace pm::commands {

namespace fs = std::filesystem;
using core::utils::os_error_text;

namespace {

Result<fs::path> checked(const std::string& path, const fs::path& home) {
    return workspace_files::validate_file_path_with_home(path, home);
}

std::string read_failure(const std::string& path, const std::string& why) { return "Failed to read " + path + ": " + why; }

struct OpenedFile {
    core::utils::UniqueFd fd;
    struct stat st {};
};

// The file opened for reading with its fstat, or none when there is none. What was opened is
// judged, with the protected-path texts: the name checked may lead elsewhere by now, and a hard
// link gives a protected file another name.
Result<std::optional<OpenedFile>> open_to_read(const fs::path& target, const std::string& path,
                                               workspace_files::ProtectedIdentities& kept) {
    auto fd = core::utils::open_regular_file(target, O_RDONLY);
    if (!fd && fd.error().code == ENOENT) return std::optional<OpenedFile>();
    if (!fd) return error(read_failure(path, fd.error().text()));
    PM_TRY_VOID(kept.check_descriptor(fd->get()));
    OpenedFile opened{std::move(*fd)};
    if (::fstat(opened.fd.get(), &opened.st) != 0) return error(read_failure(path, os_error_text(errno)));
    return std::optional<OpenedFile>(std::move(opened));
}

} // namespace

Result<std::optional<std::string>> read_workspace_file(const std::string& path, workspace_files::ProtectedIdentities& kept) {
    auto target = PM_TRY(checked(path, kept.home()));
    auto opened = PM_TRY(open_to_read(target, path, kept));
    if (!opened) return std::optional<std::string>();
    auto bytes = core::utils::read_to_end(opened->fd.get(), opened->st);
    if (!bytes) return error(read_failure(path, bytes.error()));
    if (!is_valid_utf8(*bytes)) return error(read_failure(path, "stream did not contain valid UTF-8"));
    return std::optional<std::string>(std::move(*bytes));
}

Result<void> write_workspace_file(const std::string& path, const std::string& content,
                                  workspace_files::ProtectedIdentities& kept) {
    const fs::path& home = kept.home();
    auto target = PM_TRY(checked(path, home));
    std::error_code ec;
    if (target.has_parent_path()) {
        fs::create_directories(target.parent_path(), ec);
        if (ec) return error("Failed to create directory: " + os_error_text(ec));
    }
    // A link at the path is written at the place it leads to, once that place passes the check too.
    auto destination = PM_TRY(workspace_files::validate_write_target_with_home(target, home));
    // A FIFO there is refused at once instead of holding the thread until something reads it.
    auto fd = core::utils::open_regular_file(destination, O_WRONLY | O_CREAT | O_NOFOLLOW, 0644);
    if (!fd) return error("Failed to write " + path + ": " + fd.error().text());
    // Emptied only once it is known to be no other name of a protected file (a hard link).
    PM_TRY_VOID(kept.check_descriptor(fd->get()));
    if (::ftruncate(fd->get(), 0) != 0) return error("Failed to write " + path + ": " + os_error_text(errno));
    auto written = core::utils::write_all(fd->get(), content);
    if (!written) return error("Failed to write " + path + ": " + written.error());
    return ok();
}

Result<bool> delete_workspace_file(const std::string& path, const fs::path& home) {
    auto target = PM_TRY(checked(path, home));
    auto held = PM_TRY(workspace_files::hold_item_for_removal(target, home));
    if (!held) return false;
    if (::unlinkat(held->folder.get(), held->name.c_str(), 0) == 0) return true;
    if (errno == ENOENT) return false;
    return error("Failed to delete " + path + ": " + os_error_text(errno));
}

Result<std::string> read_file_base64(const std::string& path, workspace_files::ProtectedIdentities& kept) {
    auto target = PM_TRY(checked(path, kept.home()));
    auto opened = PM_TRY(open_to_read(target, path, kept));
    if (!opened) return error(read_failure(path, os_error_text(ENOENT)));
    auto bytes = core::utils::read_to_end(opened->fd.get(), opened->st);
    if (!bytes) return error(read_failure(path, bytes.error()));
    return base64_encode(*bytes);
}

Result<void> open_file(platform::Opener& opener, const std::string& path) {
    PM_TRY_VOID(refuse_nul(path));
    std::error_code ec;
    auto real = fs::canonical(path, ec);
    if (ec) return error("Invalid path '" + path + "': " + os_error_text(ec));
    if (!fs::is_regular_file(real, ec)) return error("Not a file: " + real.string());
    if (auto opened = opener.open_path(real); !opened) return error("Failed to open " + real.string() + ": " + opened.error());
    return ok();
}

} // namespace pm::commands
