// support/small_file_system.hpp: a small file system of a test's own that the test can fill, so
// that writes fail with the real "No space left on device" of a full disk: a tmpfs mounted in a
// mount namespace of its own (and a user namespace, so no privilege is needed), which a helper
// process holds for the fixture's life. The test reaches its files through the helper's root
// (/proc/<pid>/root), and starts a program inside it with launcher().
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace pm::test {

class SmallFileSystem {
public:
    // Mounted at `mount_point` (made when missing; outside the namespace it stays an empty folder).
    explicit SmallFileSystem(std::filesystem::path mount_point, std::uint64_t bytes = 16u << 20);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool ready() const { return helper_ > 0; }
    const std::string& error() const { return error_; }
    const std::filesystem::path& mount_point() const { return mount_point_; }
    // A path of the small file system (the mount point or below, as a program inside sees it) as
    // this process reaches it.
    std::filesystem::path reach(const std::filesystem::path& inside) const;
    // Takes all the room that is left: from now on every write of a byte fails with ENOSPC.
    // False when the file system could not be filled.
    bool fill() const;
    // The start of a command line that runs the rest of it inside the namespaces, the small file
    // system mounted, as the same user: nsenter, which executes the program in its own place
    // (the process id a test holds is the program's).
    std::vector<std::string> launcher() const;

private:
    std::filesystem::path mount_point_;
    pid_t helper_ = -1;
    std::string error_;
};

} // namespace pm::test
