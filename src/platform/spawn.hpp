// platform/spawn.hpp: the one way the program starts a child process. Each call chooses the child's
// process group, its standard streams, its folder and its environment; the rest is the same for
// every child: it keeps none of our descriptors beyond its standard streams, starts with default
// signal handling, ends when this process dies (a crash, a kill), and is refused when the
// creation's spawn permit is no longer held. The command-line tool's child is the one exception to
// the first two: it stands in for this process and keeps both.
#pragma once
#include "pm/result.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace pm::platform {

// Whose process group the child is in.
enum class ProcessGroup {
    // It leads a new group (its pid is the group's id): one signal reaches all it starts.
    Own,
    // It stays in ours, and so in the foreground of the terminal we were started from.
    Ours,
};

// Where one of the child's standard streams goes.
enum class Stream { Inherit, Null, Pipe };

// Variables set (a value) or removed (none) on top of what the child inherits.
class EnvironmentChanges {
public:
    void set(std::string_view name, std::string_view value) { changes_[std::string(name)] = std::string(value); }
    void remove(std::string_view name) { changes_[std::string(name)] = std::nullopt; }
    // The value `name` is set to; none when it is removed or not changed.
    std::optional<std::string> get(std::string_view name) const;
    // Whether `name` is set or removed here.
    bool changes(std::string_view name) const { return changes_.find(name) != changes_.end(); }
    bool empty() const { return changes_.empty(); }
    const std::map<std::string, std::optional<std::string>, std::less<>>& entries() const { return changes_; }

private:
    std::map<std::string, std::optional<std::string>, std::less<>> changes_;
};

// What a creation holds while the update and the exit shutdowns must wait for it.
class SpawnPermit {
public:
    virtual bool held() const = 0;

protected:
    ~SpawnPermit() = default;
};

struct SpawnRequest {
    // argv[0] without a slash is looked up on our PATH.
    std::vector<std::string> argv;
    ProcessGroup group = ProcessGroup::Own;
    Stream in = Stream::Null;
    Stream out = Stream::Inherit;
    Stream err = Stream::Inherit;
    // None: ours.
    std::optional<std::filesystem::path> working_dir;
    EnvironmentChanges env;
    // None: the child inherits every variable of ours. Otherwise only these, each where its value
    // is UTF-8 text.
    std::optional<std::vector<std::string>> inherit_only;
    // The child takes this process's place (the command-line tool in front of the user's shell):
    // it keeps every descriptor and the signal mask and dispositions we were given.
    bool stands_in = false;
    // The permit of the creation under way, for the children the shutdowns wait for.
    const SpawnPermit* permit = nullptr;
    // The other side of a pseudo-terminal (a terminal's shell): the child leads a session of its own
    // with it as its controlling terminal and its three standard streams; `group`, `in`, `out` and
    // `err` are then not looked at. -1: none.
    int terminal = -1;
    // False only for a child that hands something to the desktop and may become what the user
    // opened (the opener's handler can be the browser itself): it must outlive us.
    bool ends_with_program = true;
};

struct SpawnedChild {
    pid_t pid = -1;
    // Our ends of the piped streams (the caller closes them); -1 for a stream not piped.
    int in = -1;
    int out = -1;
    int err = -1;
};

struct SpawnFailure {
    int code = 0;  // errno; ECANCELED for a permit that is no longer held
    // The child could not enter `working_dir` (rather than start the program).
    bool in_working_dir = false;
    // The system's text.
    std::string text() const;
    // "<the system's text> (os error <code>)".
    std::string text_with_code() const;
};

Result<SpawnedChild, SpawnFailure> spawn_child(const SpawnRequest& request);

// Our environment with `changes` on top, as "NAME=value" entries: what spawn_child hands a child,
// for one started another way (a terminal's shell, forked onto its pseudo-terminal).
std::vector<std::string> child_environment(const EnvironmentChanges& changes,
                                           const std::optional<std::vector<std::string>>& inherit_only = std::nullopt);

// Waits for the child to exit (blocking; retried on EINTR): its wait status, or errno.
Result<int, int> wait_for_child(pid_t pid);

} // namespace pm::platform
