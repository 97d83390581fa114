// Loopback ports shared by every test process on the machine (other build folders' included).
#pragma once

#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pm::test {

// Test programs run side by side (ctest -j, and other build folders' runs), so each takes a block
// of 32 sidecar ports that no other living test process holds ("block-<n>"): the first half for
// its own sidecars, the second for a program it starts (sidecar_ports.hpp). The blocks lie below
// the program's own range (31415..31915) and the ephemeral ports (32768 up), so they meet neither
// a running program nor a connection's source port.
inline constexpr unsigned kFirstBlockPort = 10000;
inline constexpr unsigned kBlockSize = 32;
inline constexpr unsigned kBlocks = (31400 - kFirstBlockPort) / kBlockSize;

// Takes `name` (a port or a block of them) for the rest of this process's life: a lock on a file
// under /tmp that the kernel drops when the process ends, however it ends. False when another
// living process holds it. Without a lock folder the caller's own availability check decides.
inline bool claim_for_process(const std::string& name) {
    const std::string folder = "/tmp/pellomarix-test-ports";
    if (::mkdir(folder.c_str(), 0777) == 0) ::chmod(folder.c_str(), 01777);
    int fd = ::open((folder + "/" + name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true;   // the descriptor stays open, and the lock with it
}

} // namespace pm::test
