// workspace_files/protected_paths.hpp: the check that keeps every absolute path from outside away
// from system directories and the user's credential stores.
#pragma once
#include "pm/result.hpp"
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <sys/stat.h>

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

// The home entries alone (the absolute ones are not compared), for a path and its real location:
// what still holds inside the temporary folder, where the system entries may lie (/var).
Result<void> reject_home_entries(const std::filesystem::path& path, const std::filesystem::path& home);

// A folder whose removal or move would take a protected entry with it: `path` (a normalised
// absolute path) or its real location is a proper prefix of the home joined with an entry, which
// need not exist. The text of the first such entry in table order; nothing else is refused here.
Result<void> reject_folder_holding_protected(const std::filesystem::path& path, const std::filesystem::path& home);

// The protected files under other names: a hard link to one of them passes every check by path.
// An opened file with more than one link is compared, by device and inode, with every file the
// home entries hold (a protected folder is walked, at most kMaxProtectedEntries entries; past that
// a linked file counts as protected rather than as checked). The set is gathered at the first
// linked file and kept: one per operation, however many files it opens (a copied tree of hard
// links gathers it once). Thread-safe.
inline constexpr std::size_t kMaxProtectedEntries = 50'000;
class ProtectedIdentities {
public:
    enum class Reuse {
        OneOperation,    // gathered once, for the life of the object
        WhileUnchanged,  // kept across operations while nothing it was gathered from changed
    };
    explicit ProtectedIdentities(std::filesystem::path home, Reuse reuse = Reuse::OneOperation);
    ~ProtectedIdentities();
    ProtectedIdentities(const ProtectedIdentities&) = delete;
    ProtectedIdentities& operator=(const ProtectedIdentities&) = delete;

    // "Access denied: protected credential path" for an opened file (its fstat) that is one of
    // them; a file with a single link, or anything but a regular file, passes at once.
    Result<void> check(const struct stat& opened);
    // The same for an open descriptor.
    Result<void> check_descriptor(int fd);

private:
    struct Snapshot;
    const Snapshot& current();

    std::filesystem::path home_;
    Reuse reuse_;
    std::mutex mutex_;
    std::unique_ptr<Snapshot> snapshot_;
};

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
