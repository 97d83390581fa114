// core/process_cmd.hpp: long-running children as leaders of their own process group, so one
// signal reaches the whole tree, and group termination that escalates from SIGTERM to SIGKILL on
// a worker thread. The orderly exit waits for those workers so no child outlives the program.
#pragma once
#include "core/pipe_readers.hpp"
#include "platform/spawn.hpp"
#include "pm/result.hpp"
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace pm::core {

// Signals the group led by `leader_pid` (> 1; smaller ids are refused). force: SIGKILL, no worker, nothing reaped.
// Otherwise SIGTERM and a worker thread that reaps the leader, sends SIGKILL to the group
// 500 ms after the leader is gone (or 5 s after the start), and settles one pending termination.
// A group that no longer exists is success. The error is the operating system's message.
Result<void> terminate_unix_group(pid_t leader_pid, bool force);

// Blocks until every graceful termination's worker has finished, and joins them. No time limit
// of its own. Gives the number of workers that were still running when it was called.
unsigned settle_pending_tree_terminations();

// The process groups led by children that are still ours (spawned or adopted, not yet
// terminated): whoever is in one of them was started by this program.
std::vector<pid_t> tracked_process_groups();

struct ChildSpawnOptions {
    std::vector<std::string> argv;                 // argv[0] is looked up on PATH when it has no slash
    platform::EnvironmentChanges env;              // on top of what the child inherits
    // None: every variable of ours is inherited; else only these (see platform::SpawnRequest).
    std::optional<std::vector<std::string>> inherit_only;
    bool pipe_stdin = false;
    bool pipe_stdout = false;
    bool pipe_stderr = false;
    bool null_unpiped = false;                     // streams not piped use /dev/null instead of ours
    std::optional<std::filesystem::path> working_dir;  // none: ours
    // The creation's spawn permit, where the shutdowns must wait for the child.
    const platform::SpawnPermit* permit = nullptr;
};

// One spawned child that leads its own process group, with the parent ends of its pipes.
class ChildTree {
public:
    // Spawns as leader of a new group (its pid is its group id).
    static Result<ChildTree> spawn(const ChildSpawnOptions& options);
    // Adopts a child that was spawned as a group leader elsewhere; the fds become ours (-1: none).
    ChildTree(pid_t pid, int stdin_fd = -1, int stdout_fd = -1, int stderr_fd = -1);
    ChildTree(ChildTree&& other) noexcept;
    ChildTree& operator=(ChildTree&& other) noexcept;
    ChildTree(const ChildTree&) = delete;
    ChildTree& operator=(const ChildTree&) = delete;
    // Graceful termination (its error ignored), then the pipes close. Never waits for the child;
    // readers that no worker took over take what their pipes hold and are joined.
    ~ChildTree();

    pid_t pid() const { return pid_; }
    bool group_terminated() const { return group_terminated_; }
    // The leader's wait status once a look of its holder has reaped it (see note_exit).
    std::optional<int> seen_exit() const { return seen_exit_; }
    // Remembers the leader's wait status, reaped by a look of the holder, for its later looks.
    void note_exit(int status) { seen_exit_ = status; }
    int stdin_fd() const { return stdin_fd_; }
    int stdout_fd() const { return stdout_fd_; }
    int stderr_fd() const { return stderr_fd_; }
    // Gives up ownership of a pipe end (the caller closes it).
    int take_stdout_fd();
    int take_stderr_fd();
    int take_stdin_fd();

    // Reads the child's standard output (or error) line by line on a thread of the tree's own
    // until the pipe's end; without that pipe nothing is read. The graceful termination's worker
    // takes the readers over and ends them once it has reaped the child; otherwise end_readers
    // does, or the tree's end.
    void read_stdout_lines(LineHandler on_line);
    void read_stderr_lines(LineHandler on_line);
    // For whoever reaped the child: the readers take what the pipes still hold and are joined.
    void end_readers();

    // Once per tree: later calls after a success do nothing; a failure is retried next time.
    // The readers go with the worker it starts.
    Result<void> terminate_graceful();
    // SIGKILL to the group; the caller reaps the child if it needs the exit status.
    Result<void> terminate_forced();
    // Waits for the leader to exit, polling every `poll` (blocks; the blocking pool's work), then
    // kills what it left in its group and reaps it: its wait status. After `limit` (none: no limit)
    // the group is killed first and the answer is none, as it is when the wait fails. The tree
    // is spent afterwards. Real time: a tool that hangs costs the user real seconds.
    std::optional<int> wait_then_end_group(std::optional<std::chrono::milliseconds> limit,
                                           std::chrono::milliseconds poll = std::chrono::milliseconds(25));

private:
    void release();
    pid_t pid_ = 0;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    bool group_terminated_ = false;
    std::optional<int> seen_exit_;
    PipeReaders readers_;
};

} // namespace pm::core
