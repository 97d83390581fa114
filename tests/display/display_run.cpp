// pm_display_run <program> [args...]: runs a test program inside a private desktop session (a
// virtual X server and session bus of its own), so display tests run anywhere, CI included.
#include "support/display_session.hpp"

#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: pm_display_run <program> [args...]\n");
        return 2;
    }
    pm::test::DisplaySession session;
    if (!session.ready()) {
        std::fprintf(stderr, "pm_display_run: %s\n", session.error().c_str());
        return 1;
    }
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto name = entry.substr(0, entry.find('='));
        if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "DBUS_SESSION_BUS_ADDRESS" ||
            name == "XDG_RUNTIME_DIR" || name == "GDK_BACKEND")
            continue;
        env.push_back(std::move(entry));
    }
    for (auto& e : session.environment()) env.push_back(e);
    // The desktop libraries keep their type systems and caches until exit.
    if (!std::getenv("LSAN_OPTIONS")) env.push_back("LSAN_OPTIONS=suppressions=" PM_LSAN_SUPPRESSIONS ":print_suppressions=0");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t child = -1;
    if (posix_spawnp(&child, argv[1], nullptr, nullptr, argv + 1, envp.data()) != 0) {
        std::perror("pm_display_run: cannot start the program");
        return 1;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
