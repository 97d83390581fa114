// shell/facility/path.hpp: the path facility's pure operations, with the semantics POSIX path
// texts have in Node's path module. Every input holding a NUL is refused.
#pragma once
#include "pm/result.hpp"
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::shell::facility {

// "." and ".." applied, repeated separators folded; a trailing separator kept.
std::string normalize_path_text(std::string_view path);

Result<std::string> path_normalize(std::string_view path);
Result<std::string> path_join(const std::vector<std::string>& parts);
// Right to left until an absolute one, against `cwd` when none is.
Result<std::string> path_resolve(const std::vector<std::string>& parts, const std::filesystem::path& cwd);
Result<std::string> path_dirname(std::string_view path);
Result<std::string> path_extname(std::string_view path);
// Without `suffix` when the last component ends with it (and is longer).
Result<std::string> path_basename(std::string_view path, std::optional<std::string_view> suffix);
Result<bool> path_is_absolute(std::string_view path);

} // namespace pm::shell::facility
