// workspace_files/delete.hpp: removing a workspace item, to the trash by default.
#pragma once
#include "pm/result.hpp"
#include <filesystem>
#include <optional>
#include <string>

namespace pm::platform {
class Trash;
}

namespace pm::workspace_files {

struct DeleteResult {
    bool success = true;
    bool deleted = false;  // false when nothing existed at the path
};

// A symbolic link is removed as a link, never followed, and never goes to the trash.
Result<DeleteResult> workspace_delete(platform::Trash& trash, const std::string& workspace, const std::string& path,
                                      std::optional<bool> permanent, const std::filesystem::path& home);

} // namespace pm::workspace_files
