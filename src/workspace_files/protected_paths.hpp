// workspace_files/protected_paths.hpp: the check that keeps every absolute path from outside away
// from system directories and the user's credential stores.
#pragma once
#include "pm/result.hpp"
#include <filesystem>
#include <string_view>

namespace pm::workspace_files {

// "Path contains a NUL byte" for a text that the system would cut short at a NUL.
Result<void> refuse_nul(std::string_view path);

// Component-wise prefix test (byte for byte): /etc is a prefix of /etc/hosts, not of /etcetera.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix);

// `home` below is the user's home, handed in by the caller; empty when none is known.

// Refuses paths inside the protected entries; home entries are skipped when `home` is empty.
Result<void> reject_blacklisted_path_with_home(const std::filesystem::path& path, const std::filesystem::path& home);
// The lexically normalised absolute path, after checking it and its real location.
Result<std::filesystem::path> validate_file_path_with_home(std::string_view path, const std::filesystem::path& home);

// Where a write to `path` lands when its last component is a symbolic link, dangling or not: the
// link followed hop by hop, a relative target read from the link's own folder. Stops after 40
// hops, as the system does, so the result may still be a link.
std::filesystem::path link_destination(const std::filesystem::path& path);

// The canonical form of a path that may not exist yet: links followed (a dangling one to where it
// would create its file), the nearest existing ancestor resolved, the missing components appended.
// Empty when nothing along it resolves.
std::filesystem::path real_location(const std::filesystem::path& path);

// The place a write, create or copy onto `path` lands (link_destination), checked as
// validate_file_path_with_home checks a path. Open it with O_NOFOLLOW: a link put there after the
// check is refused by the system, never followed.
Result<std::filesystem::path> validate_write_target_with_home(const std::filesystem::path& path,
                                                              const std::filesystem::path& home);

} // namespace pm::workspace_files
