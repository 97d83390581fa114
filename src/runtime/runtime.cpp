#include "runtime/runtime.hpp"
#include "runtime/blocking_check.hpp"
#include "runtime/spawn_on.hpp"

#include "runtime/wait_queue.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iterator>
#include <stdexcept>
#include <mutex>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <pthread.h>
#include <thread>
#include <utility>
#include <vector>

namespace asio = boost::asio;

namespace pm::runtime {

// A loop's context and thread. Owned by its runtime's state, which handles and tasks keep.
struct Loop::State {
    asio::io_context io{1};   // one thread runs it
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::thread thread;
    RuntimeHandle::State* owner = nullptr;
};

struct RuntimeHandle::State : std::enable_shared_from_this<RuntimeHandle::State> {
    std::mutex mutex;
    std::vector<std::unique_ptr<Loop::State>> loops;
    unsigned next = 0;
    bool threads = false;   // their threads run
    // While shutdown() joins the threads: they may still ask for a loop, which must not wait for
    // the join.
    bool stopping = false;
    std::unique_ptr<asio::thread_pool> blocking;

    std::mutex handler_mutex;
    UncaughtHandler uncaught;

    // The threads of the program's own that run its work now (OwnThreadScope).
    struct OwnThreadEntry {
        pid_t tid;
        pthread_t handle;
    };
    std::mutex own_mutex;
    std::vector<OwnThreadEntry> own_threads;   // under own_mutex

    // The time options, fixed at construction and read without a lock.
    double scale = 1.0;
    Clock::time_point epoch = Clock::now();
    WallClock wall;

    Loop next_loop() {
        std::lock_guard lock(mutex);
        return Loop(loops[next++ % loops.size()].get());
    }
    void report_uncaught(std::exception_ptr e, const std::string& name);
};

namespace {

using LoopSlot = Loop::State;
using RuntimeState = RuntimeHandle::State;

thread_local LoopSlot* t_loop = nullptr;
// While a pool thread runs a runtime's work: that runtime.
thread_local RuntimeState* t_pool = nullptr;
// A plain thread that was lent a runtime (EnterRuntime).
thread_local RuntimeState* t_entered = nullptr;

// The running runtimes whose time is scaled (a test's): while there is one, a thread of no runtime
// that reads the time gets real time where the work it does for a runtime wants the scaled one.
std::atomic<unsigned> g_scaled_runtimes{0};

// The runtime whose loop or pool runs the calling thread, else the one it was lent.
RuntimeState* thread_runtime() {
    if (t_loop) return t_loop->owner;
    if (t_pool) return t_pool;
    return t_entered;
}

void report_with(const UncaughtHandler& handler, std::exception_ptr e, const std::string& name) {
    if (handler) {
        // A failing handler must not take the worker thread down with it.
        try {
            handler(e, name);
            return;
        } catch (...) {
            std::fprintf(stderr, "uncaught-exception handler failed for task %s\n", name.c_str());
        }
    }
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "task %s failed: %s\n", name.c_str(), ex.what());
    } catch (...) {
        std::fprintf(stderr, "task %s failed with an unknown exception\n", name.c_str());
    }
}

// The CPUs this process may run on, which a CPU set (taskset, a container) narrows below the
// machine's: workers beyond them only hand work between threads that cannot run at once.
unsigned usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
    return std::thread::hardware_concurrency();
}

} // namespace

void RuntimeHandle::State::report_uncaught(std::exception_ptr e, const std::string& name) {
    UncaughtHandler handler;
    {
        std::lock_guard lock(handler_mutex);
        handler = uncaught;
    }
    report_with(handler, e, name);
}

bool is_cancellation(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& ex) {
        return ex.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

namespace {

// Asks the scheduler to run this thread soon after it wakes. With the default slice (about 3 ms
// on a recent kernel) a worker woken by a socket while the cores are busy can wait that long
// behind the task it would preempt, and every relayed event waits with it. Its share of the CPU
// and its nice value stay; kernels without slices of a task's own ignore the request.
void ask_short_slice() {
#if defined(__linux__) && defined(SYS_sched_setattr)
    if (::sched_getscheduler(0) != SCHED_OTHER) return;   // a policy the user chose stays
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);      // this thread's own
    if (nice == -1 && errno != 0) return;
    struct SchedAttr {                                     // the kernel's first layout, 48 bytes
        std::uint32_t size, policy;
        std::uint64_t flags;
        std::int32_t nice;
        std::uint32_t priority;
        std::uint64_t runtime, deadline, period;
    } attr{};
    attr.size = sizeof attr;
    attr.policy = SCHED_OTHER;
    attr.nice = nice;
    attr.runtime = 300'000;   // ns: the slice asked for
    (void)::syscall(SYS_sched_setattr, 0, &attr, 0);
#endif
}

} // namespace

Runtime::Runtime(RuntimeOptions options) : RuntimeHandle(std::make_shared<State>()) {
    unsigned workers = options.loops;
    unsigned blocking_threads = options.blocking_threads;
    if (workers == 0) workers = std::max(2u, usable_cpus());
    if (blocking_threads == 0) blocking_threads = std::max(4u, workers);
    State& s = *state_;
    s.scale = options.time_scale > 0 && options.time_scale <= 1.0 ? options.time_scale : 1.0;
    s.wall = std::move(options.wall_clock);
    std::lock_guard lock(s.mutex);
    for (unsigned i = 0; i < workers; ++i) {
        s.loops.push_back(std::make_unique<LoopSlot>());
        s.loops.back()->owner = &s;
    }
    s.blocking = std::make_unique<asio::thread_pool>(blocking_threads);
    if (s.scale < 1.0) ++g_scaled_runtimes;
    for (unsigned i = 0; i < workers; ++i) {
        LoopSlot* slot = s.loops[i].get();
        slot->guard.emplace(slot->io.get_executor());
        slot->thread = std::thread([slot, i] {
            t_loop = slot;
            const std::string name = "pm-loop-" + std::to_string(i);
            ::pthread_setname_np(::pthread_self(), name.c_str());
            ask_short_slice();
            slot->io.run();
        });
    }
    s.threads = true;
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    State& s = *state_;
    if ((t_loop && t_loop->owner == &s) || t_pool == &s)
        throw std::logic_error("a runtime cannot be shut down from one of its own threads");
    {
        std::lock_guard lock(s.mutex);
        if (!s.threads || s.stopping) return;
        s.stopping = true;
        s.threads = false;
        if (s.scale < 1.0) --g_scaled_runtimes;
        for (auto& slot : s.loops) {
            slot->guard.reset();
            slot->io.stop();
        }
    }
    // Joined without the lock: a loop finishing its last handler may still ask for a loop or spawn.
    for (auto& slot : s.loops) slot->thread.join();
    s.blocking->stop();
    s.blocking->join();
    std::lock_guard lock(s.mutex);
    s.stopping = false;
}

Loop RuntimeHandle::next_loop() const { return state_->next_loop(); }

TaskHandle RuntimeHandle::spawn(awaitable<void> task, std::string name) const {
    return runtime::spawn(next_loop(), std::move(task), std::move(name));
}

bool RuntimeHandle::running() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->threads;
}

void RuntimeHandle::set_uncaught_handler(UncaughtHandler handler) const {
    std::lock_guard lock(state_->handler_mutex);
    state_->uncaught = std::move(handler);
}

RuntimeHandle this_runtime() {
    RuntimeState* rt = thread_runtime();
    if (!rt) return {};
    return RuntimeHandle(rt->shared_from_this());
}

std::vector<RuntimeHandle::OwnThread> RuntimeHandle::own_threads_running() const {
    std::vector<OwnThread> out;
    if (!state_) return out;
    // Under the lock: a listed thread cannot leave its scope meanwhile, so it is alive and its
    // name can be read.
    std::lock_guard lock(state_->own_mutex);
    for (const auto& entry : state_->own_threads) {
        char name[16] = {};
        if (::pthread_getname_np(entry.handle, name, sizeof name) != 0) name[0] = '\0';
        out.push_back({static_cast<int>(entry.tid), name});
    }
    return out;
}

OwnThreadScope::OwnThreadScope(RuntimeHandle runtime, ThreadSpan span) : runtime_(std::move(runtime)) {
    // A thread that runs to the process's end is left out of the count, and a thread of no
    // runtime has no record to be in.
    if (!runtime_ || span == ThreadSpan::ToTheProcessEnd) return;
    std::lock_guard lock(runtime_.state_->own_mutex);
    runtime_.state_->own_threads.push_back({::gettid(), ::pthread_self()});
    counted_ = true;
}

OwnThreadScope::~OwnThreadScope() {
    if (!counted_) return;
    const pid_t self = ::gettid();
    std::lock_guard lock(runtime_.state_->own_mutex);
    auto& own = runtime_.state_->own_threads;
    // This scope's entry only (the latest of this thread's).
    auto it = std::find_if(own.rbegin(), own.rend(), [self](const auto& entry) { return entry.tid == self; });
    if (it != own.rend()) own.erase(std::next(it).base());
}

EnterRuntime::EnterRuntime(RuntimeHandle runtime) : runtime_(std::move(runtime)), previous_(t_entered) {
    if (t_loop || t_pool) throw std::logic_error("a runtime's own thread cannot enter another runtime");
    t_entered = runtime_.state_.get();
}

EnterRuntime::~EnterRuntime() { t_entered = previous_; }

Executor Loop::executor() const { return context().get_executor(); }
asio::io_context& Loop::context() const { return state_->io; }
bool Loop::runs_this_thread() const { return state_ && state_ == t_loop; }
RuntimeHandle Loop::runtime() const { return state_ ? RuntimeHandle(state_->owner->shared_from_this()) : RuntimeHandle(); }

Loop current_loop() { return Loop(t_loop); }

namespace {
RuntimeState& required_runtime() {
    RuntimeState* rt = thread_runtime();
    if (!rt) throw std::logic_error("this thread has no runtime: hand it a RuntimeHandle or enter one (EnterRuntime)");
    return *rt;
}
} // namespace

Loop next_loop() { return required_runtime().next_loop(); }

Loop this_or_next_loop() {
    if (t_loop) return current_loop();
    return next_loop();
}

// ---- Tasks ----

namespace {
// A task's completion runs on its loop, whose runtime's handler hears of the failure.
void report_uncaught(std::exception_ptr e, const std::string& name) {
    if (RuntimeState* rt = thread_runtime()) rt->report_uncaught(e, name);
    else report_with(nullptr, e, name);
}
} // namespace

struct TaskHandle::State {
    explicit State(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
    asio::strand<asio::io_context::executor_type> strand;
    asio::cancellation_signal cancel;  // touched only on the strand
    std::atomic<bool> aborted{false};  // a deferred task aborted before its start never starts
    std::atomic<bool> finished{false};
    std::mutex waiters_mutex;
    detail::WaitQueue joiners{waiters_mutex};

    void finish() {
        std::lock_guard lock(waiters_mutex);
        finished = true;
        joiners.wake_all();
    }
};

TaskHandle spawn(awaitable<void> task, std::string name) { return spawn(this_or_next_loop(), std::move(task), std::move(name)); }

namespace {
void start_task(const std::shared_ptr<TaskHandle::State>& state, awaitable<void> task, std::string name) {
    asio::co_spawn(state->strand, std::move(task),
                   asio::bind_cancellation_slot(
                       state->cancel.slot(), [state, name = std::move(name)](std::exception_ptr e) {
                           if (e && !is_cancellation(e)) report_uncaught(e, name);
                           state->finish();
                       }));
}
} // namespace

TaskHandle spawn(Loop loop, awaitable<void> task, std::string name) {
    auto state = std::make_shared<TaskHandle::State>(asio::make_strand(loop.context()));
    start_task(state, std::move(task), std::move(name));
    return TaskHandle(state);
}

TaskHandle spawn_deferred(awaitable<void> task, std::string name) {
    auto state = std::make_shared<TaskHandle::State>(asio::make_strand(this_or_next_loop().context()));
    asio::post(state->strand, [state, task = std::move(task), name = std::move(name)]() mutable {
        if (state->aborted) {
            state->finish();
            return;
        }
        start_task(state, std::move(task), std::move(name));
    });
    return TaskHandle(state);
}

awaitable<void> yield() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

void spawn_on(const Executor& ex, awaitable<void> task, std::string name) {
    asio::co_spawn(ex, std::move(task), [name = std::move(name)](std::exception_ptr e) {
        if (e && !is_cancellation(e)) report_uncaught(e, name);
    });
}

void TaskHandle::abort() const {
    if (!state_ || state_->finished) return;
    auto state = state_;
    state->aborted = true;
    asio::dispatch(state->strand, [state] {
        if (!state->finished) state->cancel.emit(asio::cancellation_type::all);
    });
}

bool TaskHandle::is_finished() const { return !state_ || state_->finished; }

namespace {
// Holds the state itself: the handle may be gone before the coroutine first runs.
awaitable<void> wait_finished(std::shared_ptr<TaskHandle::State> state) {
    if (!state || state->finished) co_return;
    co_await state->joiners.wait_unless([&state] { return state->finished.load(); });
}
} // namespace

awaitable<void> TaskHandle::join() const { return wait_finished(state_); }

namespace detail {

awaitable<void> run_blocking(std::function<void()> fn) {
    RuntimeState* rt = &required_runtime();
    asio::thread_pool* pool = rt->blocking.get();
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [rt, pool, &fn](auto handler) {
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            asio::post(*pool, [rt, &fn, handler = std::move(handler), work = std::move(work)]() mutable {
                RuntimeState* const previous = std::exchange(t_pool, rt);
                fn();
                t_pool = previous;
                auto ex = work.get_executor();
                asio::dispatch(ex, std::move(handler));
            });
        },
        asio::use_awaitable);
}

} // namespace detail

void RuntimeHandle::block_on(awaitable<void> task) const {
    if (!running()) throw std::logic_error("block_on on a runtime that is not running");
    std::promise<void> done;
    auto fut = done.get_future();
    // Never on the caller's own loop, which waits here. On a strand like spawned tasks.
    Loop loop = next_loop();
    if (loop.runs_this_thread()) loop = next_loop();
    asio::co_spawn(asio::make_strand(loop.context()), std::move(task), [&done](std::exception_ptr e) {
        if (e) done.set_exception(e);
        else done.set_value();
    });
    fut.get();
}

void block_on(awaitable<void> task) { RuntimeHandle(required_runtime().shared_from_this()).block_on(std::move(task)); }

// ---- Time ----

double parse_time_scale(std::string_view text) {
    const std::string copy(text);
    char* end = nullptr;
    const double v = std::strtod(copy.c_str(), &end);
    return end != copy.c_str() && v > 0 && v <= 1.0 ? v : 1.0;
}

namespace {
// The runtime whose time the calling thread reads (`what`): a thread of none has real time, which
// is wrong while a test time scale is in force.
const RuntimeState* time_runtime(const char* what) {
    const RuntimeState* rt = thread_runtime();
    if (!rt && blocking_check() != BlockingCheck::Off && g_scaled_runtimes.load() > 0)
        detail::fail_thread_check(std::string(what) + " on a thread of no runtime reads real time while a test time scale is "
                                  "in force: start the thread with runtime::entering_this_runtime");
    return rt;
}

double scale_of(const char* what) {
    const RuntimeState* rt = time_runtime(what);
    return rt ? rt->scale : 1.0;
}

Duration scaled_for(Duration d, const char* what) {
    const double s = scale_of(what);
    if (s == 1.0) return d;
    return Duration(static_cast<Duration::rep>(static_cast<double>(d.count()) * s));
}
} // namespace

double time_scale() { return scale_of("runtime::time_scale"); }

Duration scaled(Duration d) { return scaled_for(d, "runtime::scaled"); }

Clock::time_point now() {
    const RuntimeState* rt = time_runtime("runtime::now");
    if (!rt || rt->scale == 1.0) return Clock::now();
    auto real = Clock::now() - rt->epoch;
    return rt->epoch + Duration(static_cast<Duration::rep>(static_cast<double>(real.count()) / rt->scale));
}

awaitable<void> sleep_for_real(Duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(d);
    co_await timer.async_wait(asio::use_awaitable);
}

awaitable<void> sleep_for(Duration d) { co_await sleep_for_real(scaled_for(d, "runtime::sleep_for")); }

void sleep_blocking(Duration d) {
    assert_blocking_allowed("runtime::sleep_blocking");
    std::this_thread::sleep_for(scaled_for(d, "runtime::sleep_blocking"));
}

void sleep_blocking_real(Duration d) {
    assert_blocking_allowed("runtime::sleep_blocking_real");
    std::this_thread::sleep_for(d);
}

std::chrono::system_clock::time_point wall_now() {
    const RuntimeState* rt = thread_runtime();
    if (rt && rt->wall) return rt->wall();
    return std::chrono::system_clock::now();
}

} // namespace pm::runtime
