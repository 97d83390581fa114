#include "core/process_cmd.hpp"

#include "runtime/runtime.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/wait.h>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <unistd.h>
#include <vector>

namespace pm::core {
namespace {

using namespace std::chrono_literals;

struct TerminationBarrier {
    std::mutex mutex;
    std::condition_variable cv;
    unsigned pending = 0;
    // The workers' threads: a later start joins those that ended, the exit's settle all of them.
    std::vector<std::thread> workers;
    std::vector<std::thread::id> ended;
};

TerminationBarrier& termination_barrier() {
    static TerminationBarrier* barrier = new TerminationBarrier();  // lives past static destruction
    return *barrier;
}

// Settles one pending termination when the worker ends, also when it unwinds.
class TerminationSettlement {
public:
    TerminationSettlement() = default;
    TerminationSettlement(const TerminationSettlement&) = delete;
    TerminationSettlement& operator=(const TerminationSettlement&) = delete;
    ~TerminationSettlement() {
        auto& b = termination_barrier();
        {
            std::lock_guard lock(b.mutex);
            if (b.pending > 0) --b.pending;
            b.ended.push_back(std::this_thread::get_id());
        }
        b.cv.notify_all();
    }
};

// Joins the workers that have settled (each is at its very end), outside the barrier's lock.
void join_ended_workers(TerminationBarrier& b, bool all) {
    std::vector<std::thread> done;
    {
        std::lock_guard lock(b.mutex);
        if (all) {
            done.swap(b.workers);
        } else {
            for (auto id : b.ended) {
                auto it = std::find_if(b.workers.begin(), b.workers.end(), [id](const std::thread& t) { return t.get_id() == id; });
                if (it == b.workers.end()) continue;
                done.push_back(std::move(*it));
                b.workers.erase(it);
            }
        }
        b.ended.clear();
    }
    for (auto& thread : done) thread.join();
}

std::string os_error(int err) { return std::strerror(err); }

// True when the leader was reaped now or can no longer be waited for.
bool leader_gone(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) != 0;
}

// How long the worker lets the readers of a dead group's pipes reach their end: only a process
// that left the group still holds one then.
constexpr auto kReaderGrace = 500ms;

void termination_worker(pid_t pid, PipeReaders& readers) {
    // Settles last, so the exit's wait also covers the readers.
    TerminationSettlement settlement;
    const pid_t group = -pid;
    const auto started = runtime::now();
    std::optional<runtime::Clock::time_point> gone_at;
    bool gone = leader_gone(pid);
    while (true) {
        if (gone && !gone_at) gone_at = runtime::now();
        if (kill(group, 0) != 0 && errno == ESRCH) break;
        if (gone_at && runtime::now() - *gone_at >= 500ms) {
            kill(group, SIGKILL);
            break;
        }
        if (runtime::now() - started >= 5s) {
            kill(group, SIGKILL);
            break;
        }
        runtime::sleep_blocking(50ms);
        if (!gone) gone = leader_gone(pid);
    }
    // Reap the leader if the final SIGKILL is what ended it, so it does not stay a zombie.
    if (!gone) {
        for (int i = 0; i < 100 && !leader_gone(pid); ++i) runtime::sleep_blocking_real(5ms);
    }
    readers.finish(kReaderGrace);
}

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// SIGTERM to the group and a worker that sees it end; the worker takes `readers` (when given)
// and ends them after it reaped the leader.
Result<void> terminate_group(pid_t leader_pid, bool force, PipeReaders* readers) {
    // -1 would address every process we may signal; no child group ever has id 1 or less.
    if (leader_pid <= 1) return error("invalid process group leader " + std::to_string(leader_pid));
    if (force) {
        if (kill(-leader_pid, SIGKILL) != 0 && errno != ESRCH) return error(os_error(errno));
        return ok();
    }
    if (kill(-leader_pid, SIGTERM) != 0 && errno != ESRCH) return error(os_error(errno));
    auto& b = termination_barrier();
    join_ended_workers(b, false);
    PipeReaders taken = readers ? std::move(*readers) : PipeReaders();
    std::lock_guard lock(b.mutex);
    ++b.pending;
    try {
        // The worker keeps the program time of the runtime whose work ended the tree.
        b.workers.emplace_back(runtime::entering_this_runtime(
            [leader_pid, taken = std::move(taken)]() mutable { termination_worker(leader_pid, taken); }));
    } catch (const std::system_error&) {
        // No worker will settle it: undo the count so the exit wait cannot hang, and kill now.
        if (b.pending > 0) --b.pending;
        b.cv.notify_all();
        kill(-leader_pid, SIGKILL);
    }
    return ok();
}

} // namespace

Result<void> terminate_unix_group(pid_t leader_pid, bool force) { return terminate_group(leader_pid, force, nullptr); }

unsigned settle_pending_tree_terminations() {
    auto& b = termination_barrier();
    unsigned running = 0;
    {
        std::unique_lock lock(b.mutex);
        running = b.pending;
        b.cv.wait(lock, [&] { return b.pending == 0; });
    }
    join_ended_workers(b, true);
    return running;
}

namespace {
struct TrackedGroups {
    std::mutex mutex;
    std::set<pid_t> leaders;
};
// Never destroyed: a child held by a static object may end after every static is gone.
TrackedGroups& tracked_groups() {
    static auto* groups = new TrackedGroups;
    return *groups;
}
void track_group(pid_t leader) {
    if (leader <= 1) return;
    auto& g = tracked_groups();
    std::lock_guard lock(g.mutex);
    g.leaders.insert(leader);
}
void untrack_group(pid_t leader) {
    if (leader <= 1) return;
    auto& g = tracked_groups();
    std::lock_guard lock(g.mutex);
    g.leaders.erase(leader);
}
} // namespace

std::vector<pid_t> tracked_process_groups() {
    auto& g = tracked_groups();
    std::lock_guard lock(g.mutex);
    return {g.leaders.begin(), g.leaders.end()};
}

Result<ChildTree> ChildTree::spawn(const ChildSpawnOptions& options) {
    if (options.argv.empty()) return error("empty command line");
    auto stream = [&](bool piped) {
        if (piped) return platform::Stream::Pipe;
        return options.null_unpiped ? platform::Stream::Null : platform::Stream::Inherit;
    };
    platform::SpawnRequest request;
    request.argv = options.argv;
    request.group = platform::ProcessGroup::Own;
    request.in = stream(options.pipe_stdin);
    request.out = stream(options.pipe_stdout);
    request.err = stream(options.pipe_stderr);
    request.working_dir = options.working_dir;
    request.env = options.env;
    request.inherit_only = options.inherit_only;
    request.permit = options.permit;
    auto child = platform::spawn_child(request);
    if (!child) return error(child.error().text());
    return ChildTree(child->pid, child->in, child->out, child->err);
}

ChildTree::ChildTree(pid_t pid, int stdin_fd, int stdout_fd, int stderr_fd)
    : pid_(pid), stdin_fd_(stdin_fd), stdout_fd_(stdout_fd), stderr_fd_(stderr_fd) {
    track_group(pid_);
}

ChildTree::ChildTree(ChildTree&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)), stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      group_terminated_(other.group_terminated_), seen_exit_(std::exchange(other.seen_exit_, std::nullopt)),
      readers_(std::move(other.readers_)) {}

ChildTree& ChildTree::operator=(ChildTree&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, 0);
        stdin_fd_ = std::exchange(other.stdin_fd_, -1);
        stdout_fd_ = std::exchange(other.stdout_fd_, -1);
        stderr_fd_ = std::exchange(other.stderr_fd_, -1);
        group_terminated_ = other.group_terminated_;
        seen_exit_ = std::exchange(other.seen_exit_, std::nullopt);
        readers_ = std::move(other.readers_);
    }
    return *this;
}

ChildTree::~ChildTree() { release(); }

void ChildTree::release() {
    if (pid_ > 0) (void)terminate_graceful();
    readers_.finish();
    untrack_group(pid_);
    close_fd(stdin_fd_);
    close_fd(stdout_fd_);
    close_fd(stderr_fd_);
    pid_ = 0;
    seen_exit_.reset();
}

int ChildTree::take_stdout_fd() { return std::exchange(stdout_fd_, -1); }
int ChildTree::take_stderr_fd() { return std::exchange(stderr_fd_, -1); }
int ChildTree::take_stdin_fd() { return std::exchange(stdin_fd_, -1); }

void ChildTree::read_stdout_lines(LineHandler on_line) { readers_.start(take_stdout_fd(), std::move(on_line)); }
void ChildTree::read_stderr_lines(LineHandler on_line) { readers_.start(take_stderr_fd(), std::move(on_line)); }
void ChildTree::end_readers() { readers_.finish(); }

Result<void> ChildTree::terminate_graceful() {
    if (group_terminated_) return ok();
    PM_TRY_VOID(terminate_group(pid_, false, &readers_));
    group_terminated_ = true;
    return ok();
}

Result<void> ChildTree::terminate_forced() {
    PM_TRY_VOID(terminate_unix_group(pid_, true));
    group_terminated_ = true;
    return ok();
}

std::optional<int> ChildTree::wait_then_end_group(std::optional<std::chrono::milliseconds> limit,
                                                  std::chrono::milliseconds poll) {
    if (pid_ <= 0) return std::nullopt;
    const auto started = std::chrono::steady_clock::now();
    bool exited = false;
    for (;;) {
        // Not reaped yet: while the leader is a zombie its id, and so its group's, cannot be reused.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (info.si_pid == pid_) {
            exited = true;
            break;
        }
        if (limit && std::chrono::steady_clock::now() - started >= *limit) break;
        runtime::sleep_blocking_real(poll);
    }
    (void)terminate_forced();
    int status = 0;
    pid_t reaped = -1;
    do {
        reaped = ::waitpid(pid_, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    pid_ = 0;
    readers_.finish();
    if (!exited || reaped <= 0) return std::nullopt;
    return status;
}

} // namespace pm::core
