/*
 * Starts the two servers of a private desktop session and keeps the address that each one
 * announces. Xvfb writes its display number to descriptor 3, dbus-daemon its address to standard
 * output. A failed start leaves display_ or bus_ empty and a text in error_, so ready() has to be
 * checked before the session is used. The destructor stops both children and removes the runtime
 * folder.
 */
#include "support/display_session.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pm::test {

namespace {

// Starts argv with its standard output (or the descriptor `fd_number`) on a pipe and reads the
// first line written there, waiting at most `limit_ms`.
pid_t spawn_reading_line(std::vector<std::string> argv, int fd_number, std::string& line, int limit_ms) {
    int fds[2];
    // Close-on-exec leaves the child only the copy that dup2 makes, so its exit ends the pipe.
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], fd_number);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // When the pipe is on descriptor 1 itself, opening /dev/null there would replace it.
    if (fd_number != 1) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    // The parent's write end has to go too: while it is open, a child that dies silently gives no
    // end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return -1;
    }
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (::poll(&p, 1, limit_ms) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(fds[0]);
    // A program that started but printed nothing also gets here, with line empty, so callers test
    // both. They own the child and have to reap it.
    return pid;
}

// The guard matters: kill with 0 or -1 would signal a whole group or every process it may reach.
// Resetting pid makes a second call do nothing.
void end(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
}

} // namespace

DisplaySession::DisplaySession() {
    std::string number;
    // No auto-repeat: on a loaded machine a synthetic key can stay down past the repeat delay, and
    // one Return typed by a test would send its message twice.
    xvfb_ = spawn_reading_line({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-r", "-screen", "0", "1280x800x24"}, 3,
                               number, 20000);
    if (xvfb_ <= 0 || number.empty()) {
        error_ = "Xvfb did not start (is the xvfb package installed?)";
        end(xvfb_);
        return;
    }
    display_ = ":" + number;
    bus_daemon_ = spawn_reading_line({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, 1, bus_, 10000);
    if (bus_daemon_ <= 0 || bus_.empty()) {
        error_ = "dbus-daemon did not start";
        bus_.clear();
        return;
    }
    char pattern[] = "/tmp/pm-display-XXXXXX";
    if (const char* dir = ::mkdtemp(pattern)) runtime_dir_ = dir;
}

DisplaySession::~DisplaySession() {
    end(bus_daemon_);
    end(xvfb_);
    if (!runtime_dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(runtime_dir_, ec);
    }
}

std::vector<std::string> DisplaySession::environment() const {
    return {"DISPLAY=" + display_,
            "DBUS_SESSION_BUS_ADDRESS=" + bus_,
            "XDG_RUNTIME_DIR=" + runtime_dir_,
            "GDK_BACKEND=x11",
            // No accessibility bus, no GPU: a virtual framebuffer has neither.
            "NO_AT_BRIDGE=1",
            "LIBGL_ALWAYS_SOFTWARE=1",
            "WEBKIT_DISABLE_DMABUF_RENDERER=1"};
}

std::string DisplaySession::output_of(const std::string& command) const {
    // The quotes keep the shell from splitting the bus address, where a semicolon may separate
    // entries.
    std::string line = "env DISPLAY=" + display_ + " 'DBUS_SESSION_BUS_ADDRESS=" + bus_ + "' " + command + " 2>/dev/null";
    std::string out;
    if (FILE* pipe = ::popen(line.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

} // namespace pm::test
