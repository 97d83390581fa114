#include "platform/opener.hpp"

#include "platform/child_reaper.hpp"
#include "pm/child_descriptors.hpp"

#include <cerrno>
#include <cstring>
#include <spawn.h>
#include <vector>

extern char** environ;

namespace pm::platform {

Result<void> XdgOpener::launch(const std::string& argument) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> argv{const_cast<char*>(program_.c_str()), const_cast<char*>(argument.c_str()), nullptr};
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    pm::close_inherited_descriptors(&actions);
    int rc = posix_spawnp(&pid, program_.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return pm::error(std::string(std::strerror(rc)) + " (os error " + std::to_string(rc) + ")");
    // Nobody looks at the handler's outcome, but it must not stay a zombie.
    reap_in_background(pid);
    return pm::ok();
}

Result<void> XdgOpener::open_url(const std::string& url) { return launch(url); }

Result<void> XdgOpener::open_path(const std::filesystem::path& path) { return launch(path.string()); }

Result<void> XdgOpener::reveal(const std::filesystem::path& path) {
    auto parent = path.parent_path();
    return launch(parent.empty() ? path.string() : parent.string());
}

} // namespace pm::platform
