// workspace_files/protected_paths.hpp: the one table of protected entries and the two checks on
// it: a path from outside is judged by its name (and its real location), and a file a door has
// opened is judged as what was opened (ProtectedIdentities::check_descriptor), since a name judged
// before the open proves nothing once a folder on the way can be swapped for a link.
#pragma once
#include "pm/result.hpp"
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace pm::workspace_files {

// "Path contains a NUL byte" for a text that the system would cut short at a NUL.
Result<void> refuse_nul(std::string_view path);

// Component-wise prefix test (byte for byte): /etc is a prefix of /etc/hosts, not of /etcetera.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix);

// The two texts a protected path is refused with.
inline constexpr std::string_view kProtectedSystemText = "Access denied: protected system directory";
inline constexpr std::string_view kProtectedCredentialText = "Access denied: protected credential path";

// Which door asks. The program's own settings (config.json with the files its door keeps beside
// it, and sessions.json) carry the IM bots' tokens and permissions and are closed to every door
// but the pages' file system, where the front end's own settings code reads them.
enum class Door {
    Any,
    PageFileSystem,
};

// One entry of the table, relative to the home.
struct ProtectedEntry {
    std::filesystem::path relative;
    std::string_view text;     // what a path at or under it is refused with
    bool settings = false;     // open to the pages' file system
    bool name_prefix = false;  // the last component begins every name it covers
};
// The table, in the order it is checked (the first match decides the text): the credential stores
// of other programs, the data folder's secrets and the Space session and agent-token files, the
// program's settings, then the system's private folders.
const std::vector<ProtectedEntry>& protected_home_entries();

// The glob patterns ("**" spans components) a page scope denies under `home` for `door`: each
// entry as itself and with everything beneath it, files too, so that nothing is made below a
// protected name either.
std::vector<std::string> protected_path_patterns(const std::filesystem::path& home, Door door);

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

// What bounds the kept set, and the clock its checks are paced by.
struct ProtectedLimits {
    // Past either, a file that needs its identity judged is refused (fail closed).
    std::size_t identities = 1'000'000;  // about 16 MB
    std::size_t folders = 100'000;
    // Program time, which paces the looks; none: runtime::now.
    std::function<std::chrono::steady_clock::time_point()> clock;
    // The time of day the folders' times are compared with; none: runtime::wall_now.
    std::function<std::chrono::system_clock::time_point()> wall_clock;
};

// The protected files of one home and the one check of an opened file. One for the process (the
// application's state hands it to every door), so a set gathered once serves every door.
//
// The identities (device, inode) of every file the home's entries hold are gathered at the first
// file that needs them, on the calling thread (a thread of the blocking pool), and kept. They are
// looked at again at most once a second: an entry is gathered again when any folder it walked,
// or the entry itself, changed its time or identity, or when a folder it walked had changed within
// two seconds of the gathering, as the folder's clock may not show a second change in its tick.
// Thread-safe.
class ProtectedIdentities {
public:
    explicit ProtectedIdentities(std::filesystem::path home, ProtectedLimits limits = {});
    ~ProtectedIdentities();
    ProtectedIdentities(const ProtectedIdentities&) = delete;
    ProtectedIdentities& operator=(const ProtectedIdentities&) = delete;

    const std::filesystem::path& home() const { return home_; }
    // What bounds the set: a door that walks protected folders of its own keeps to the same bounds.
    const ProtectedLimits& limits() const { return limits_; }

    // The check of an opened file, after its open: its real location (/proc/self/fd) against the
    // table, with the entry's text; and, when it has more than one link or its location no longer
    // names it (deleted, or another file there now), its identity against the kept set, with the
    // credential text. Anything but a regular file, and anything without a home, passes.
    Result<void> check_descriptor(int fd, Door door = Door::Any);

    // How many entries have been walked so far (every gathering counts each entry it walks).
    std::uint64_t gatherings() const;

private:
    struct Kept;
    // The home as given and its real form, which an opened file's real place names: resolved as
    // soon as the home exists.
    std::vector<std::filesystem::path> both_home_forms();

    std::filesystem::path home_;
    std::mutex forms_mutex_;
    bool forms_resolved_ = false;
    std::vector<std::filesystem::path> home_forms_;
    ProtectedLimits limits_;
    mutable std::mutex mutex_;
    std::unique_ptr<Kept> kept_;
};

// Where an open descriptor's file lies now (/proc/self/fd): none when no name leads to it any more.
std::optional<std::filesystem::path> descriptor_location(int fd);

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
