// runtime/runtime.hpp: the async runtime. Coroutines run on event loops, each an io_context that
// one thread runs, as many as the CPUs the process may use; a blocking pool runs work that may
// block (process spawns, file locks, disk stores) so the loops never stall. Work on one loop never
// runs at the same time as other work there, and what a task starts stays on its loop: a socket's
// read and what follows it (framing, relaying, answering) need no wake-up of another thread.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace pm::runtime {

class RuntimeHandle;

template <class T = void>
using awaitable = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;
using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// One of the runtime's event loops. Copies name the same loop; a loop outlives every handle.
// Whoever owns connections that must not change threads (a page's socket and the relays writing
// to it) is handed one and keeps its work there.
class Loop {
public:
    Loop() = default;   // no loop
    explicit operator bool() const { return state_ != nullptr; }
    bool operator==(const Loop& other) const { return state_ == other.state_; }
    Executor executor() const;
    boost::asio::io_context& context() const;
    // True on the loop's own thread.
    bool runs_this_thread() const;
    // The runtime it belongs to.
    RuntimeHandle runtime() const;

    struct State;
    explicit Loop(State* state) : state_(state) {}

private:
    State* state_ = nullptr;
};

// Where exceptions that escape a spawned task go; the default logs to standard error.
using UncaughtHandler = std::function<void(std::exception_ptr, const std::string& task_name)>;

class TaskHandle;

// A copyable reference to a runtime, for whoever starts work from a thread of none of its loops
// (a reader thread, the window shell's main thread) or picks a loop for new connections. It keeps
// the runtime's loops in memory, not running: once the owning Runtime is gone, spawned work is
// dropped and block_on throws.
class RuntimeHandle {
public:
    RuntimeHandle() = default;   // no runtime
    explicit operator bool() const { return state_ != nullptr; }
    bool operator==(const RuntimeHandle& other) const { return state_ == other.state_; }

    // Its loops in turn, for work that has no loop of its own yet: a task started from a plain
    // thread, an accepted connection, a server.
    Loop next_loop() const;
    // Starts `task` on the next loop.
    TaskHandle spawn(awaitable<void> task, std::string name = {}) const;
    // Runs a coroutine to completion from a thread of none of its loops (tests, main, a reader
    // thread), on one of its loops.
    void block_on(awaitable<void> task) const;
    bool running() const;
    void set_uncaught_handler(UncaughtHandler handler) const;

    // The threads started for its work (entering_this_runtime, OwnThreadScope) that have not yet
    // finished that work, those that run to the process's end left out: the kernel's id of each
    // and its name now. Its own loops and pool, and the threads of libraries (a resolver, a
    // toolkit's workers, a driver's), are never among them, whatever they are named: a thread
    // inherits its creator's name.
    struct OwnThread {
        int tid = 0;
        std::string name;
    };
    std::vector<OwnThread> own_threads_running() const;

    struct State;
    explicit RuntimeHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

protected:
    friend class EnterRuntime;
    friend class OwnThreadScope;
    std::shared_ptr<State> state_;
};

// The time of day a runtime's work reads (wall_now); called from any of its threads.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// What a runtime is made with, fixed for its life.
struct RuntimeOptions {
    unsigned loops = 0;              // 0: one per CPU this process may run on, at least 2
    unsigned blocking_threads = 0;   // 0: as many as loops, at least 4
    // Program time runs 1/time_scale times as fast as real time, so that in tests (e.g. 0.001)
    // the long waits, periods, deadlines and back-offs of its work pass in milliseconds. A value
    // outside (0, 1] is 1.
    double time_scale = 1.0;
    WallClock wall_clock;            // none: the system clock
};

// The scale a settings text names (PELLOMARIX_TEST_TIME_SCALE): a number in (0, 1], else 1.
double parse_time_scale(std::string_view text);

// The event loops and the blocking pool. Whoever owns it (main, a test) hands it, or a handle
// of it, to whatever must start work from a plain thread. Code that runs on its threads reaches
// it through the thread (spawn, blocking, this_runtime) and needs no handle.
class Runtime : public RuntimeHandle {
public:
    explicit Runtime(RuntimeOptions options = {});
    // Stops and joins, like shutdown().
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    RuntimeHandle handle() const { return *this; }
    // Stops the loops and the pool and joins their threads; pending tasks are dropped (their
    // threads may still spawn while they are joined; that work is dropped too). Idempotent. On
    // one of its own threads it throws std::logic_error: a thread cannot join itself.
    void shutdown();
};

// Lends a runtime to a plain thread whose work is to drive the program (main, the window shell's
// main thread, a reader thread, a test's body) for the scope's life: what it calls keeps the short
// forms (spawn, next_loop, block_on, blocking). A runtime's own threads cannot enter another.
class EnterRuntime {
public:
    explicit EnterRuntime(RuntimeHandle runtime);
    ~EnterRuntime();
    EnterRuntime(const EnterRuntime&) = delete;
    EnterRuntime& operator=(const EnterRuntime&) = delete;

private:
    RuntimeHandle runtime_;
    RuntimeHandle::State* previous_;
};

// The runtime whose loop or blocking pool runs the calling thread, else the one the thread
// entered, else none.
RuntimeHandle this_runtime();

// How long a thread of the program's own is meant to run: until its owner ends and joins it
// (by the end of the exit at the latest), or to the process's end (the log's writer).
enum class ThreadSpan { UntilItsOwnerEnds, ToTheProcessEnd };

// Counts the calling thread among `runtime`'s own threads (own_threads_running) for the scope's
// life. For a thread that is not started through entering_this_runtime (one made with a stack
// of its own size).
class OwnThreadScope {
public:
    explicit OwnThreadScope(RuntimeHandle runtime, ThreadSpan span = ThreadSpan::UntilItsOwnerEnds);
    ~OwnThreadScope();
    OwnThreadScope(const OwnThreadScope&) = delete;
    OwnThreadScope& operator=(const OwnThreadScope&) = delete;

private:
    RuntimeHandle runtime_;
    bool counted_ = false;
};

// `fn` for a thread of its own that works for the calling runtime (a reader, a watcher, a worker,
// a long install): the one way the program starts a thread. While fn runs the thread enters the
// runtime this_runtime() names here and is one of its own threads, so that the exit can tell
// whether any is left.
template <class F>
auto entering_this_runtime(F fn, ThreadSpan span = ThreadSpan::UntilItsOwnerEnds) {
    return [runtime = this_runtime(), span, fn = std::move(fn)]() mutable -> decltype(auto) {
        EnterRuntime entered(runtime);
        OwnThreadScope own(std::move(runtime), span);
        return fn();
    };
}
// The loop whose thread calls, or none (main, the blocking pool, any other thread).
Loop current_loop();
// The short forms below (next_loop, spawn, blocking, block_on) work on the calling thread's
// runtime (this_runtime()); on a thread with none they throw std::logic_error: such a thread is
// handed a RuntimeHandle and calls it.

// The next loop of the calling thread's runtime.
Loop next_loop();
// The loop of the calling thread, else the next one of its runtime.
Loop this_or_next_loop();
// True when `e` is the error an aborted wait ends with (operation_aborted), not a failure.
bool is_cancellation(std::exception_ptr e);

// A spawned task. abort() cancels its pending wait (a sleep, a socket read, a channel receive);
// the task then ends at that point. Copies share the task.
class TaskHandle {
public:
    TaskHandle() = default;
    void abort() const;
    bool is_finished() const;
    // Waits until the task has ended (normally, with an error, or aborted).
    awaitable<void> join() const;
    struct State;
    explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

// Starts `task` on the caller's loop (a task's own work stays where it runs); from the blocking
// pool, on the next loop of its runtime.
TaskHandle spawn(awaitable<void> task, std::string name = {});
// Starts `task` on `loop`.
TaskHandle spawn(Loop loop, awaitable<void> task, std::string name = {});
// Starts `task` on the caller's loop behind the work queued there already, rather than at once:
// the caller runs on to its next wait first. For work beside a caller whose next steps are the
// ones someone waits for (a mark or a record whose answer nobody reads).
TaskHandle spawn_deferred(awaitable<void> task, std::string name = {});
// Lets the work queued on the caller's loop run before the caller goes on.
awaitable<void> yield();

namespace detail {
awaitable<void> run_blocking(std::function<void()> fn);
}

namespace detail {
// Typed on the result only: every call of blocking() with the same result type shares this
// coroutine, and a call site adds only its small std::function wrapper.
template <class R>
awaitable<R> blocking_impl(std::function<R()> fn) {
    std::exception_ptr failure;
    if constexpr (std::is_void_v<R>) {
        co_await run_blocking([&] {
            try {
                fn();
            } catch (...) {
                failure = std::current_exception();
            }
        });
        if (failure) std::rethrow_exception(failure);
    } else {
        std::optional<R> out;
        co_await run_blocking([&] {
            try {
                out.emplace(fn());
            } catch (...) {
                failure = std::current_exception();
            }
        });
        if (failure) std::rethrow_exception(failure);
        co_return std::move(*out);
    }
}
} // namespace detail

// Runs fn on the blocking pool of the caller's runtime and resumes the caller with its result (or
// its exception).
template <class F>
auto blocking(F&& fn) -> awaitable<std::invoke_result_t<std::decay_t<F>&>> {
    using Fn = std::decay_t<F>;
    using R = std::invoke_result_t<Fn&>;
    if constexpr (std::is_copy_constructible_v<Fn>) {
        return detail::blocking_impl<R>(std::function<R()>(std::forward<F>(fn)));
    } else {
        // std::function needs a copyable target.
        return detail::blocking_impl<R>([shared = std::make_shared<Fn>(std::forward<F>(fn))]() -> R { return (*shared)(); });
    }
}

// The calling thread's runtime's block_on (a thread that entered one: main, a test's body).
void block_on(awaitable<void> task);

// ---- Time ----
// Each reads the time options of the calling thread's runtime (this_runtime()); a thread with none
// has real time and the system clock. Per-request I/O time-outs against a live peer are real
// durations and are never scaled.

// The runtime's time scale (RuntimeOptions::time_scale); 1 on a thread with none.
double time_scale();
// Real duration that `d` of program time lasts under the scale.
Duration scaled(Duration d);
// Program time: a steady clock that runs 1/scale times as fast as real time.
Clock::time_point now();
// Sleeps for `d` of program time (scaled). Abortable.
awaitable<void> sleep_for(Duration d);
// Sleeps for a real duration (I/O pacing that must not shrink in tests). Abortable.
awaitable<void> sleep_for_real(Duration d);
// Blocking-thread form of sleep_for, for the dedicated threads that poll. Never on a loop.
void sleep_blocking(Duration d);
// The same for a real duration (a poll of another process, a device), never scaled.
void sleep_blocking_real(Duration d);

// Wall clock for time-of-day logic: the runtime's (RuntimeOptions::wall_clock), else the system's.
std::chrono::system_clock::time_point wall_now();

} // namespace pm::runtime
