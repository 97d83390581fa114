// commands/file_commands.hpp: the older single-file commands that name a file by absolute path.
// Blocking: the commands run them on the blocking pool. No size limit; files are read whole.
#pragma once
#include "pm/result.hpp"
#include <filesystem>
#include <optional>
#include <string>

namespace pm::platform {
class Opener;
}

namespace pm::workspace_files {
class ProtectedIdentities;
}

namespace pm::commands {

// The path is checked for `kept`'s home, and the file opened is judged by `kept`.
// The text, or none when the file does not exist.
Result<std::optional<std::string>> read_workspace_file(const std::string& path, workspace_files::ProtectedIdentities& kept);
Result<void> write_workspace_file(const std::string& path, const std::string& content,
                                  workspace_files::ProtectedIdentities& kept);
// True when a file was removed, false when there was none.
Result<bool> delete_workspace_file(const std::string& path, const std::filesystem::path& home);
Result<std::string> read_file_base64(const std::string& path, workspace_files::ProtectedIdentities& kept);
// Hands an existing regular file (links resolved) to the desktop; no protected-path check.
Result<void> open_file(platform::Opener& opener, const std::string& path);

} // namespace pm::commands
