/*
 * Creates filesystem entries that are not regular files, and backdates entries.
 * make_nonregular_files walks kSpecialKinds and has make_special_file build each one under the
 * given folder; plant handles a second set of kinds and shares only the FIFO branch with it.
 * Missing parent folders are created first. A FIFO, socket or link needs a free path, since an
 * existing entry makes the system call fail and that surfaces as an exception, while a folder that
 * already exists is accepted.
 */
#include "support/nonregular_files.hpp"

#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace pm::test {

namespace fs = std::filesystem;

namespace {

// The socket file stays once its descriptor is closed; opening it fails (ENXIO) either way.
void make_socket(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The >= keeps one byte for the terminating zero: with the 108-byte sun_path of Linux, 107
    // characters is the longest path accepted. The zeroed struct supplies that byte, as the copy
    // below leaves it out.
    if (path.native().size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + path.string());
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    // bind is what creates the file. Its result is kept so that the descriptor is closed before a
    // failure throws.
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::close(fd);
    if (bound != 0) throw std::runtime_error("bind failed: " + path.string());
}

} // namespace

void make_special_file(std::string_view kind, const fs::path& path) {
    fs::create_directories(path.parent_path());
    if (kind == "fifo") {
        if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + path.string());
    } else if (kind == "socket") {
        make_socket(path);
    } else if (kind == "zero") {
        fs::create_symlink("/dev/zero", path);
    } else if (kind == "folder") {
        fs::create_directory(path);
    } else {
        throw std::invalid_argument("no such special file: " + std::string(kind));
    }
}

std::vector<SpecialFile> make_nonregular_files(const fs::path& folder) {
    std::vector<SpecialFile> out;
    for (auto kind : kSpecialKinds) {
        out.push_back({std::string(kind), folder / kind});
        make_special_file(kind, out.back().path);
    }
    return out;
}

void plant(std::string_view kind, const fs::path& path, const fs::path& outside) {
    fs::create_directories(path.parent_path());
    if (kind == "fifo") {
        make_special_file("fifo", path);
    } else if (kind == "link") {
        fs::create_symlink(outside, path);
    } else if (kind == "folder") {
        // Creates the folder and its child in one call; being non-empty, it can't be removed by a
        // plain rmdir or replaced by a rename.
        fs::create_directories(path / "inside");
    } else {
        throw std::invalid_argument("nothing to plant of kind: " + std::string(kind));
    }
}

void make_old(const fs::path& path) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 3600;
    // Index 0 is the access time and index 1 the modification time, so both end up equal.
    times[1] = times[0];
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::runtime_error("utimensat failed: " + path.string());
}

} // namespace pm::test
