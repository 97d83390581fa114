#include "platform/spawn.hpp"

#include "pm/child_descriptors.hpp"
#include "pm/strings.hpp"
#include "runtime/blocking_check.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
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
    int report[2] = {-1, -1};
    ~SpawnPipes() {
        for (auto& pair : ends)
            for (int fd : pair)
                if (fd >= 0) ::close(fd);
        for (int fd : report)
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

// The files to execute for argv[0], in order: itself when it names a path, else each folder of our
// PATH (as execvp and posix_spawnp search it; an empty entry is the current folder).
std::vector<std::string> exec_candidates(const std::string& file) {
    if (file.find('/') != std::string::npos) return {file};
    std::string_view path = "/bin:/usr/bin";
    for (char** e = environ; e && *e; ++e)
        if (std::string_view entry(*e); entry.starts_with("PATH=")) path = entry.substr(5);
    std::vector<std::string> out;
    for (;;) {
        auto colon = path.find(':');
        auto folder = path.substr(0, colon);
        out.push_back((folder.empty() ? std::string(".") : std::string(folder)) + "/" + file);
        if (colon == std::string_view::npos) break;
        path.remove_prefix(colon + 1);
    }
    return out;
}

// What a child that could not start writes to its report pipe before it ends.
struct StartReport {
    int code = 0;
    int in_working_dir = 0;
};

// Everything the child does between fork and exec, prepared before the fork: the child only makes
// system calls. Another thread may have held the allocator's or any other lock at the fork, and in
// the child no one would ever release it.
struct ChildPlan {
    const std::vector<std::string>* candidates = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    int source[3] = {-1, -1, -1};  // the descriptor that becomes 0, 1, 2; -1: inherited
    bool null[3] = {false, false, false};
    int terminal = -1;
    ProcessGroup group = ProcessGroup::Own;
    const char* working_dir = nullptr;
    bool stands_in = false;
    sigset_t mask;
    bool ends_with_program = true;
    pid_t parent = -1;
    int report = -1;
};

[[noreturn]] void fail_start(const ChildPlan& plan, int code, bool in_working_dir) {
    StartReport report{code, in_working_dir ? 1 : 0};
    [[maybe_unused]] auto n = ::write(plan.report, &report, sizeof report);
    ::_exit(127);
}

// The child's side: on the forker thread's stack and memory, which it borrows until its exec
// (vfork), every signal blocked. It only makes system calls and writes nothing but its own frame:
// our memory is the parent's.
[[noreturn]] void become_child(const ChildPlan& plan) {
    // A handler of ours must never run in the child. What we handle or ignore is ours too, unless
    // the child stands in for us: then only our handlers go (as exec would drop them anyway).
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current {};
        if (plan.stands_in && (::sigaction(sig, nullptr, &current) != 0 || current.sa_handler == SIG_IGN ||
                               current.sa_handler == SIG_DFL))
            continue;
        (void)::sigaction(sig, &dfl, nullptr);
    }
    // The kernel kills the child when the thread that forked it ends: the forker's, which lasts as
    // long as the process. A process that died before this line is seen by the check after it.
    if (plan.ends_with_program) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_start(plan, errno, false);
        if (::getppid() != plan.parent) ::_exit(127);
    }
    if (plan.terminal >= 0) {
        if (::setsid() < 0 || ::ioctl(plan.terminal, TIOCSCTTY, 0) != 0) fail_start(plan, errno, false);
        for (int fd = 0; fd < 3; ++fd)
            if (::dup2(plan.terminal, fd) < 0) fail_start(plan, errno, false);
    } else {
        if (plan.group == ProcessGroup::Own && ::setpgid(0, 0) != 0) fail_start(plan, errno, false);
        for (int fd = 0; fd < 3; ++fd) {
            int from = plan.source[fd];
            if (plan.null[fd]) {
                from = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
                if (from < 0) fail_start(plan, errno, false);
            }
            if (from < 0) continue;
            // A descriptor already in its place keeps it: only its close-on-exec flag goes.
            if (from == fd ? ::fcntl(fd, F_SETFD, 0) != 0 : ::dup2(from, fd) < 0) fail_start(plan, errno, false);
            if (plan.null[fd] && from != fd) ::close(from);
        }
    }
    if (plan.working_dir && ::chdir(plan.working_dir) != 0) fail_start(plan, errno, true);
    if (!plan.stands_in) pm::close_inherited_descriptors_except(plan.report);
    (void)::pthread_sigmask(SIG_SETMASK, &plan.mask, nullptr);
    // As execvp searches: a file that is not there (or not permitted) lets the next one try.
    int code = ENOENT;
    bool denied = false;
    for (const auto& candidate : *plan.candidates) {
        ::execve(candidate.c_str(), plan.argv, plan.envp);
        code = errno;
        if (code == EACCES) denied = true;
        else if (code != ENOENT && code != ENOTDIR && code != ESTALE && code != ENODEV && code != ETIMEDOUT) break;
    }
    if (denied && (code == ENOENT || code == ENOTDIR || code == ESTALE || code == ENODEV || code == ETIMEDOUT))
        code = EACCES;
    fail_start(plan, code, false);
}

// Children are forked on one thread that lives as long as the process. A child's death signal
// belongs to the thread that forked it, not to the process: forked on a pool's thread it would die
// when that pool stops, and forked on a thread that ends (a test's, a reader's) at once. The thread
// keeps every signal blocked, so none is handled in a child before it has reset its handlers.
// It starts them with vfork: a forked copy of a large process (a sanitized one maps hundreds of
// megabytes) cost a copy of its page tables, their removal at the child's exec, and a copy of
// every page the parent wrote meanwhile; a child that borrows the memory until its exec costs none.
class Forker {
public:
    static Forker& get() {
        static std::mutex made;
        // Never destroyed: the thread must outlive every child, to the process's end. A forked copy
        // of this process (a test's) has none of our threads: it makes its own.
        static Forker* forker = nullptr;
        std::lock_guard lock(made);
        if (!forker || forker->owner_ != ::getpid()) forker = new Forker();
        return *forker;
    }

    // The child's pid, or errno.
    Result<pid_t, int> fork_child(const ChildPlan& plan) {
        Job job{&plan};
        std::unique_lock lock(mutex_);
        jobs_.push_back(&job);
        changed_.notify_all();
        changed_.wait(lock, [&] { return job.done; });
        if (job.pid < 0) return tl::unexpected(job.error);
        return job.pid;
    }

private:
    struct Job {
        const ChildPlan* plan;
        pid_t pid = -1;
        int error = 0;
        bool done = false;
    };

    Forker() : owner_(::getpid()) { std::thread([this] { run(); }).detach(); }

    void run() {
        ::pthread_setname_np(::pthread_self(), "pm-spawner");
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        for (;;) {
            Job* job = nullptr;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return !jobs_.empty(); });
                job = jobs_.front();
                jobs_.pop_front();
            }
            const pid_t pid = ::vfork();
            if (pid == 0) become_child(*job->plan);
            const int error = errno;
            std::lock_guard lock(mutex_);
            job->pid = pid;
            job->error = error;
            job->done = true;
            changed_.notify_all();
        }
    }

    const pid_t owner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job*> jobs_;
};

// Waits for the child's report: none (the pipe closed at its exec) means it started.
std::optional<StartReport> read_start_report(int fd) {
    StartReport report;
    ssize_t got;
    while ((got = ::read(fd, &report, sizeof report)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof report)) return report;
    return std::nullopt;
}

} // namespace

Result<SpawnedChild, SpawnFailure> spawn_child(const SpawnRequest& request) {
    using Failed = tl::unexpected<SpawnFailure>;
    if (request.argv.empty()) return Failed(SpawnFailure{EINVAL});
    if (request.permit && !request.permit->held()) return Failed(SpawnFailure{ECANCELED});

    // Every descriptor made here is close-on-exec, so no other child started meanwhile keeps one.
    SpawnPipes pipes;
    if (::pipe2(pipes.report, O_CLOEXEC) != 0) return Failed(SpawnFailure{errno});
    const bool terminal = request.terminal >= 0;
    const Stream streams[3] = {request.in, request.out, request.err};
    ChildPlan plan;
    for (int fd = 0; fd < 3 && !terminal; ++fd) {
        if (streams[fd] == Stream::Pipe) {
            if (::pipe2(pipes.ends[fd], O_CLOEXEC) != 0) return Failed(SpawnFailure{errno});
            // The child reads standard input from the pipe's read end and writes the others.
            plan.source[fd] = pipes.ends[fd][fd == STDIN_FILENO ? 0 : 1];
        }
        plan.null[fd] = streams[fd] == Stream::Null;
    }

    std::vector<std::string> argv_text = request.argv;
    auto argv = spawn_pointers(argv_text);
    const auto candidates = exec_candidates(request.argv[0]);
    std::vector<std::string> env_text;
    std::vector<char*> envp;
    char** env = environ;
    if (!request.env.empty() || request.inherit_only) {
        env_text = child_environment(request.env, request.inherit_only);
        envp = spawn_pointers(env_text);
        env = envp.data();
    }
    const std::string working_dir = request.working_dir ? request.working_dir->string() : std::string();

    plan.candidates = &candidates;
    plan.argv = argv.data();
    plan.envp = env;
    plan.terminal = request.terminal;
    plan.group = request.group;
    plan.working_dir = request.working_dir ? working_dir.c_str() : nullptr;
    plan.stands_in = request.stands_in;
    // A child that stands in for us keeps the mask we run with; the others start with none.
    sigemptyset(&plan.mask);
    if (request.stands_in) ::pthread_sigmask(SIG_SETMASK, nullptr, &plan.mask);
    plan.ends_with_program = request.ends_with_program;
    plan.parent = ::getpid();
    plan.report = pipes.report[1];

    auto forked = Forker::get().fork_child(plan);
    if (!forked) return Failed(SpawnFailure{forked.error()});
    const pid_t pid = *forked;
    ::close(pipes.report[1]);
    pipes.report[1] = -1;
    if (auto report = read_start_report(pipes.report[0])) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return Failed(SpawnFailure{report->code, report->in_working_dir != 0});
    }
    SpawnedChild child;
    child.pid = pid;
    if (streams[0] == Stream::Pipe && !terminal) child.in = pipes.take(0, 1);
    if (streams[1] == Stream::Pipe && !terminal) child.out = pipes.take(1, 0);
    if (streams[2] == Stream::Pipe && !terminal) child.err = pipes.take(2, 0);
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
