#include "platform/screenshot.hpp"

#include "pm/child_descriptors.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace pm::platform {

std::vector<std::string> capture_command(const std::string& program, const std::optional<CaptureRegion>& region,
                                         const std::filesystem::path& png) {
    std::vector<std::string> argv{program.empty() ? "import" : program, "-silent", "-window", "root"};
    if (region) {
        auto offset = [](std::int64_t v) { return (v < 0 ? "-" : "+") + std::to_string(v < 0 ? -v : v); };
        argv.push_back("-crop");
        argv.push_back(std::to_string(region->width) + "x" + std::to_string(region->height) + offset(region->x) +
                       offset(region->y));
    }
    argv.push_back(png.string());
    return argv;
}

std::vector<std::string> resize_command(const std::string& program, const std::filesystem::path& png,
                                        const std::filesystem::path& jpg) {
    return {program.empty() ? "convert" : program, png.string(), "-resize", "1600x1600>", "-quality", "72", jpg.string()};
}

Result<int> run_program_and_wait(const std::vector<std::string>& argv) {
    if (argv.empty()) return error("no program");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    pm::close_inherited_descriptors(&actions);
    int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return error(std::string(std::strerror(rc)) + " (os error " + std::to_string(rc) + ")");
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return error(std::string(std::strerror(errno)));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
}

std::filesystem::path temporary_directory() {
    const char* dir = std::getenv("TMPDIR");
    if (dir && *dir) return dir;
    return "/tmp";
}

} // namespace pm::platform
