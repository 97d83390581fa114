// Loopback ports shared by every test process on the machine (other build folders' included).
#pragma once

#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pm::test {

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
