// core/workspace_path.hpp: the key under which two spellings of one workspace folder compare equal.
#pragma once
#include <string>
#include <string_view>

namespace pm::core::workspace_path {

// Drive and network paths get forward slashes and ASCII lower case; trailing slashes go, but a
// root ("/", "C:/", "//") keeps its own. Other paths keep their case and backslashes.
std::string normalize_workspace_path_identity(std::string_view path);

} // namespace pm::core::workspace_path
