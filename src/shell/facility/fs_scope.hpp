// shell/facility/fs_scope.hpp: the file-system scope check every operation that names a path
// goes through (the file system's own, and any other facility that reads a file for a page).
#pragma once
#include "pm/result.hpp"
#include "shell/facility/facility.hpp"

#include <filesystem>

namespace pm::shell::facility {

// The path argument `key`, links resolved and canonical when it exists, or "forbidden path:
// <path>" when the scope does not allow it.
Result<std::filesystem::path> scoped_path(const Request& r, const char* key = "path");

} // namespace pm::shell::facility
