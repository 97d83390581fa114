// workspace_files/system_open.hpp: handing workspace items and allowed absolute paths to the
// desktop (reveal in the file manager, open with the default application).
#pragma once
#include "pm/result.hpp"
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pm::platform {
class Opener;
}

namespace pm::workspace_files {

struct OpenResult {
    bool success = true;
};

// The real path of an existing absolute path inside the home folder, the temporary folder
// (`temp_dir`: platform::temporary_directory; none when empty) or the given workspace root, after the
// protected-path check.
Result<std::filesystem::path> validate_external_open_path(std::string_view path, const std::optional<std::string>& workspace,
                                                          const std::filesystem::path& home, const std::filesystem::path& temp_dir);
bool canonical_starts_with_canonical_blacklist(const std::filesystem::path& real_path);

Result<void> spawn_reveal(platform::Opener& opener, const std::filesystem::path& path);
Result<void> spawn_default_open(platform::Opener& opener, const std::filesystem::path& path);

Result<OpenResult> workspace_open_in_finder(platform::Opener& opener, const std::string& workspace, const std::string& path, const std::filesystem::path& home);
Result<OpenResult> workspace_open_with_default(platform::Opener& opener, const std::string& workspace,
                                               const std::string& path, const std::filesystem::path& home);
Result<OpenResult> open_path_external(platform::Opener& opener, const std::string& full_path,
                                      const std::optional<std::string>& workspace, const std::filesystem::path& home,
                                      const std::filesystem::path& temp_dir);
Result<OpenResult> open_path_with_default(platform::Opener& opener, const std::string& full_path,
                                          const std::optional<std::string>& workspace, const std::filesystem::path& home,
                                          const std::filesystem::path& temp_dir);

} // namespace pm::workspace_files
