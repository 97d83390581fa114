/*
 * Runs a helper process that mounts a tmpfs in its own user and mount namespaces, and learns over
 * a pipe whether that worked. Only then does helper_ hold a process id; reach() and launcher()
 * build on that id, so they mean something only while ready() is true. Killing the helper in the
 * destructor ends the namespace, and the mount with it.
 */
#include "support/small_file_system.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pm::test {

namespace fs = std::filesystem;

SmallFileSystem::SmallFileSystem(fs::path mount_point, std::uint64_t bytes) : mount_point_(std::move(mount_point)) {
    std::error_code ec;
    fs::create_directories(mount_point_, ec);
    int ready_pipe[2];
    if (::pipe2(ready_pipe, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    // The helper mounts, says so, and then only waits: the namespace lasts while it lives.
    const std::string script = "mount -t tmpfs -o size=" + std::to_string(bytes) + ",mode=0755 tmpfs \"$1\" && echo mounted && exec sleep 100000";
    // The second "sh" becomes $0 and the mount point $1, so a path with spaces needs no quoting
    // inside the script. Each program executes the next in its own place, so the spawned pid stays
    // the one to kill.
    std::vector<std::string> argv{"unshare", "--user", "--map-current-user", "--mount", "--propagation", "private",
                                  "sh", "-c", script, "sh", mount_point_.string()};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both pipe ends close on exec; the copy at descriptor 1 does not, so the helper holds the
    // write end as its standard output only.
    posix_spawn_file_actions_adddup2(&actions, ready_pipe[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready_pipe[1]);
    std::string said;
    if (spawned == 0) {
        // End of file, when the helper dies early, or ten silent seconds also end the loop, and
        // `said` then falls short of "mounted".
        pollfd wait{ready_pipe[0], POLLIN, 0};
        char c = 0;
        while (::poll(&wait, 1, 10000) > 0 && ::read(ready_pipe[0], &c, 1) == 1 && c != '\n') said.push_back(c);
    }
    ::close(ready_pipe[0]);
    if (spawned != 0 || said != "mounted") {
        error_ = spawned != 0 ? std::string("cannot run unshare: ") + std::strerror(spawned)
                              : "no tmpfs could be mounted in a namespace of our own (are user namespaces allowed?)";
        if (spawned == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        return;
    }
    helper_ = pid;
}

SmallFileSystem::~SmallFileSystem() {
    if (helper_ <= 0) return;
    ::kill(helper_, SIGKILL);
    ::waitpid(helper_, nullptr, 0);
}

// relative_path() drops the leading slash, because joining an absolute path would replace the
// /proc prefix: with helper 42, "/tmp/m/a" becomes "/proc/42/root/tmp/m/a".
fs::path SmallFileSystem::reach(const fs::path& inside) const {
    return fs::path("/proc/" + std::to_string(helper_) + "/root") / inside.relative_path();
}

// Each refused write halves the size, 65536 down to 1 and then 0. Any error but ENOSPC or EINTR
// leaves the size above 0, which gives false.
bool SmallFileSystem::fill() const {
    const auto filler = reach(mount_point_ / ".filler");
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    static const std::string block(1 << 16, '\0');
    std::size_t size = block.size();
    // Smaller and smaller writes, down to one byte: the last page is taken too.
    while (size > 0) {
        ssize_t n = ::write(fd, block.data(), size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != ENOSPC) break;
        if (n <= 0) size /= 2;
    }
    ::close(fd);
    return size == 0;
}

std::vector<std::string> SmallFileSystem::launcher() const {
    return {"nsenter", "--target", std::to_string(helper_), "--user", "--mount", "--preserve-credentials", "--"};
}

} // namespace pm::test
