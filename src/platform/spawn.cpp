#include "platform/spawn.hpp"

#include "pm/child_descriptors.hpp"
#include "pm/strings.hpp"
#include "runtime/blocking_check.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pm::platform {

std::optional<std::string> EnvironmentChanges::get(std::string_view name) const {
    auto it = changes_.find(name);
    if (it == changes_.end()) return std::nullopt;
    return it->second;
}

std::string SpawnFailure::text() const { return std::strerror(code); }

std::string SpawnFailure::text_with_code() const { return text() + " (os error " + std::to_string(code) + ")"; }

std::vector<std::string> child_environment(const EnvironmentChanges& changes,
                                           const std::optional<std::vector<std::string>>& inherit_only) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto name = entry.substr(0, entry.find('='));
        if (changes.changes(name)) continue;
        if (inherit_only) {
            if (std::find(inherit_only->begin(), inherit_only->end(), name) == inherit_only->end()) continue;
            if (!is_valid_utf8(entry)) continue;
        }
        out.emplace_back(entry);
    }
    for (const auto& [name, value] : changes.entries())
        if (value) out.push_back(name + "=" + *value);
    return out;
}

namespace {

struct SpawnPipes {
    int ends[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    ~SpawnPipes() {
        for (auto& pair : ends)
            for (int fd : pair)
                if (fd >= 0) ::close(fd);
    }
    int take(int stream, int side) { return std::exchange(ends[stream][side], -1); }
};

std::vector<char*> spawn_pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

// Owns the two posix_spawn objects for one call.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

} // namespace

Result<SpawnedChild, SpawnFailure> spawn_child(const SpawnRequest& request) {
    using Failed = tl::unexpected<SpawnFailure>;
    if (request.argv.empty()) return Failed(SpawnFailure{EINVAL});
    if (request.permit && !request.permit->held()) return Failed(SpawnFailure{ECANCELED});

    SpawnPipes pipes;
    const Stream streams[3] = {request.in, request.out, request.err};
    for (int fd = 0; fd < 3; ++fd) {
        if (streams[fd] != Stream::Pipe) continue;
        if (::pipe2(pipes.ends[fd], O_CLOEXEC) != 0) return Failed(SpawnFailure{errno});
    }

    SpawnSetup setup;
    for (int fd = 0; fd < 3; ++fd) {
        if (streams[fd] == Stream::Pipe) {
            // The child reads standard input from the pipe's read end and writes the others.
            posix_spawn_file_actions_adddup2(&setup.actions, pipes.ends[fd][fd == STDIN_FILENO ? 0 : 1], fd);
        } else if (streams[fd] == Stream::Null) {
            posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
        }
    }
    if (request.working_dir) posix_spawn_file_actions_addchdir_np(&setup.actions, request.working_dir->c_str());

    short flags = 0;
    if (request.group == ProcessGroup::Own) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&setup.attr, 0);
    }
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if (!request.stands_in) {
        pm::close_inherited_descriptors(&setup.actions);
        // What we block or handle is ours: a child that inherited a blocked SIGTERM could only be
        // killed.
        flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        posix_spawnattr_setsigmask(&setup.attr, &none);
        posix_spawnattr_setsigdefault(&setup.attr, &all);
    }
    posix_spawnattr_setflags(&setup.attr, flags);

    std::vector<std::string> argv_text = request.argv;
    auto argv = spawn_pointers(argv_text);
    std::vector<std::string> env_text;
    std::vector<char*> envp;
    char** env = environ;
    if (!request.env.empty() || request.inherit_only) {
        env_text = child_environment(request.env, request.inherit_only);
        envp = spawn_pointers(env_text);
        env = envp.data();
    }

    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), env);
    if (rc != 0) return Failed(SpawnFailure{rc});
    SpawnedChild child;
    child.pid = pid;
    if (streams[0] == Stream::Pipe) child.in = pipes.take(0, 1);
    if (streams[1] == Stream::Pipe) child.out = pipes.take(1, 0);
    if (streams[2] == Stream::Pipe) child.err = pipes.take(2, 0);
    return child;
}

Result<int, int> wait_for_child(pid_t pid) {
    runtime::assert_blocking_allowed("platform::wait_for_child");
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return tl::unexpected(errno);
    }
    return status;
}

} // namespace pm::platform
