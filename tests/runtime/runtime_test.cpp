#include "runtime/runtime.hpp"
#include "runtime/blocking_check.hpp"
#include "test_util.hpp"
#include "support/scoped_env.hpp"

#include <atomic>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
namespace rt = pm::runtime;

TEST(Runtime, BlockingRunsOffTheWorkerAndReturnsItsValue) {
    rt::block_on([]() -> rt::awaitable<void> {
        auto caller = std::this_thread::get_id();
        auto [value, where] = co_await rt::blocking([] { return std::pair{42, std::this_thread::get_id()}; });
        EXPECT_EQ(value, 42);
        EXPECT_NE(where, caller);
    }());
}

TEST(Runtime, BlockingRethrowsTheWorkersException) {
    rt::block_on([]() -> rt::awaitable<void> {
        EXPECT_THROW(co_await rt::blocking([]() -> int { throw std::runtime_error("disk"); }),
                     std::runtime_error);
    }());
}

TEST(Runtime, AbortEndsASleepingTask) {
    std::atomic<bool> woke{false};
    // Captures live in the lambda object, which is gone once spawn returns: pass by parameter.
    auto handle = rt::spawn([](std::atomic<bool>& w) -> rt::awaitable<void> {
        co_await rt::sleep_for_real(1h);
        w = true;
    }(woke));
    EXPECT_FALSE(handle.is_finished());
    handle.abort();
    rt::block_on([](rt::TaskHandle h) -> rt::awaitable<void> { co_await h.join(); }(handle));
    EXPECT_TRUE(handle.is_finished());
    EXPECT_FALSE(woke);
}

TEST(Runtime, ManyJoinersAllWakeWhenTheTaskEnds) {
    std::atomic<int> joined{0};
    auto target = rt::spawn([]() -> rt::awaitable<void> { co_await rt::sleep_for_real(20ms); }());
    std::vector<rt::TaskHandle> joiners;
    for (int i = 0; i < 5; ++i) {
        joiners.push_back(rt::spawn([](rt::TaskHandle t, std::atomic<int>& n) -> rt::awaitable<void> {
            co_await t.join();
            ++n;
        }(target, joined)));
    }
    for (auto& j : joiners) rt::test::join_all({j});
    EXPECT_EQ(joined, 5);
    // Joining a finished task returns at once.
    rt::test::join_all({target});
}

TEST(Runtime, TimeScaleShrinksSleepsAndSpeedsUpNow) {
    rt::Runtime scaled_runtime({.loops = 2, .blocking_threads = 2, .time_scale = 0.001});
    rt::EnterRuntime entered(scaled_runtime);
    EXPECT_DOUBLE_EQ(rt::time_scale(), 0.001);
    EXPECT_EQ(rt::scaled(10s), 10ms);

    auto real_start = rt::Clock::now();
    auto program_start = rt::now();
    rt::block_on([]() -> rt::awaitable<void> { co_await rt::sleep_for(10s); }());
    auto real = rt::Clock::now() - real_start;
    auto program = rt::now() - program_start;
    EXPECT_GE(real, 9ms);
    EXPECT_LT(real, 3s);  // unscaled it would take 10 s
    EXPECT_GE(program, 9s);

    // now() runs 1000 times as fast as the real clock.
    auto p0 = rt::now();
    std::this_thread::sleep_for(20ms);
    EXPECT_GE(rt::now() - p0, 19s);

    auto b0 = rt::Clock::now();
    rt::sleep_blocking(5s);
    EXPECT_LT(rt::Clock::now() - b0, 3s);
}

TEST(Runtime, SleepForRealIsNotScaled) {
    rt::Runtime scaled_runtime({.loops = 2, .blocking_threads = 2, .time_scale = 0.001});
    auto start = rt::Clock::now();
    scaled_runtime.block_on([]() -> rt::awaitable<void> { co_await rt::sleep_for_real(30ms); }());
    EXPECT_GE(rt::Clock::now() - start, 29ms);
}

// Each runtime's work reads its own time: its loops, its blocking pool and a thread that entered
// it; a thread of none has real time and the system clock.
TEST(Runtime, TimeIsTheRuntimesOwn) {
    const auto fixed = std::chrono::system_clock::time_point(std::chrono::hours(1000));
    rt::Runtime fast({.loops = 2, .blocking_threads = 2, .time_scale = 0.01, .wall_clock = [fixed] { return fixed; }});
    rt::Runtime plain({.loops = 2, .blocking_threads = 2});
    struct Seen {
        double scale = 0;
        std::chrono::system_clock::time_point wall;
    };
    auto seen_on = [](const rt::RuntimeHandle& runtime) {
        Seen on_loop, on_pool;
        runtime.block_on([](Seen& loop, Seen& pool) -> rt::awaitable<void> {
            loop = {rt::time_scale(), rt::wall_now()};
            pool = co_await rt::blocking([] { return Seen{rt::time_scale(), rt::wall_now()}; });
        }(on_loop, on_pool));
        return std::pair{on_loop, on_pool};
    };
    for (const Seen& s : {seen_on(fast).first, seen_on(fast).second}) {
        EXPECT_DOUBLE_EQ(s.scale, 0.01);
        EXPECT_EQ(s.wall, fixed);
    }
    for (const Seen& s : {seen_on(plain).first, seen_on(plain).second}) {
        EXPECT_DOUBLE_EQ(s.scale, 1.0);
        EXPECT_NE(s.wall, fixed);
    }
    Seen entered, none;
    std::thread([&] {
        rt::EnterRuntime in(fast);
        entered = {rt::time_scale(), rt::wall_now()};
    }).join();
    // While a scaled runtime runs, a thread of none must not read the time (see below).
    fast.shutdown();
    std::thread([&] { none = {rt::time_scale(), rt::wall_now()}; }).join();
    EXPECT_DOUBLE_EQ(entered.scale, 0.01);
    EXPECT_EQ(entered.wall, fixed);
    EXPECT_DOUBLE_EQ(none.scale, 1.0);
    EXPECT_NE(none.wall, fixed);
    rt::Runtime odd({.loops = 2, .blocking_threads = 2, .time_scale = 3});
    double odd_scale = 0;
    odd.block_on([](double& out) -> rt::awaitable<void> {
        out = rt::time_scale();
        co_return;
    }(odd_scale));
    EXPECT_DOUBLE_EQ(odd_scale, 1.0);   // outside (0, 1]
}

// In debug and sanitized builds, work that blocks aborts on an event loop, naming what blocked,
// and goes through on the blocking pool and on a thread that entered the runtime; the time, read
// on a thread of no runtime while a scaled runtime runs, aborts too (it would be real time), but
// not on a thread started with entering_this_runtime, nor once no scaled runtime runs.
TEST(Runtime, BlockingOnALoopAndRealTimeUnderAScaleFailTheirChecks) {
    if (rt::blocking_check() != rt::BlockingCheck::Abort) GTEST_SKIP() << "the checks do not abort in this build";
    GTEST_FLAG_SET(death_test_style, "threadsafe");   // the child needs the runtime's threads
    const pm::test::UnsymbolizedDeathTests unsymbolized;
    EXPECT_DEATH(rt::block_on([]() -> rt::awaitable<void> {
                     rt::assert_blocking_allowed("a test's read");
                     co_return;
                 }()),
                 "a test's read blocks the event loop thread pm-loop-[0-9]+: run it through runtime::blocking");
    for (const char* sleep : {"runtime::sleep_blocking", "runtime::sleep_blocking_real"}) {
        EXPECT_DEATH(rt::block_on([](std::string_view which) -> rt::awaitable<void> {
                         if (which == "runtime::sleep_blocking") rt::sleep_blocking(1ms);
                         else rt::sleep_blocking_real(1ms);
                         co_return;
                     }(sleep)),
                     std::string(sleep) + " blocks the event loop thread pm-loop-[0-9]+: run it through runtime::blocking")
            << sleep;
    }
    rt::assert_blocking_allowed("a read on the test's thread");
    rt::block_on([]() -> rt::awaitable<void> {
        co_await rt::blocking([] { rt::assert_blocking_allowed("a read on the pool"); });
    }());

    const std::pair<const char*, std::function<void()>> reads[] = {
        {"runtime::now", [] { (void)rt::now(); }},
        {"runtime::time_scale", [] { (void)rt::time_scale(); }},
        {"runtime::scaled", [] { (void)rt::scaled(1s); }},
        {"runtime::sleep_blocking", [] { rt::sleep_blocking(1ms); }},
    };
    double seen = 0;
    {
        rt::Runtime scaled({.loops = 2, .blocking_threads = 2, .time_scale = 0.01});
        for (const auto& [name, read] : reads)
            EXPECT_DEATH(std::thread(read).join(),
                         std::string(name) + " on a thread of no runtime reads real time while a test time scale is in "
                                             "force: start the thread with runtime::entering_this_runtime")
                << name;
        rt::EnterRuntime in(scaled);
        std::thread(rt::entering_this_runtime([&] {
            for (const auto& [name, read] : reads) read();
            seen = rt::time_scale();
        })).join();
    }
    EXPECT_DOUBLE_EQ(seen, 0.01);
    for (const auto& [name, read] : reads) std::thread(read).join();
}

TEST(Runtime, TimeScaleTexts) {
    const std::pair<std::string_view, double> cases[] = {
        {"0.001", 0.001}, {"1", 1.0}, {"0.5x", 0.5}, {"", 1.0}, {"0", 1.0}, {"-0.1", 1.0}, {"2", 1.0}, {"fast", 1.0},
    };
    for (auto [text, scale] : cases) {
        SCOPED_TRACE(std::string(text));
        EXPECT_DOUBLE_EQ(rt::parse_time_scale(text), scale);
    }
}

TEST(Runtime, UncaughtExceptionEndsOnlyThatTaskAndReachesTheHandler) {
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> seen;
    rt::Runtime runtime({.loops = 2, .blocking_threads = 2});
    runtime.set_uncaught_handler([&](std::exception_ptr e, const std::string& name) {
        std::string what;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            what = ex.what();
        }
        std::lock_guard lock(m);
        seen.emplace_back(name, what);
    });

    auto failing = runtime.spawn([]() -> rt::awaitable<void> {
        co_await rt::sleep_for_real(1ms);
        throw std::runtime_error("store exploded");
    }(), "store-writer");
    // An aborted task is not a failure.
    auto aborted = runtime.spawn([]() -> rt::awaitable<void> { co_await rt::sleep_for_real(1h); }(), "sleeper");
    aborted.abort();
    rt::test::join_all({failing, aborted});

    // The runtime keeps running other tasks.
    std::atomic<bool> ran{false};
    auto next = runtime.spawn([](std::atomic<bool>& r) -> rt::awaitable<void> {
        co_await rt::sleep_for_real(1ms);
        r = true;
    }(ran));
    rt::test::join_all({next});
    EXPECT_TRUE(ran);

    // A handler that itself throws does not take a worker down.
    runtime.set_uncaught_handler([](std::exception_ptr, const std::string&) { throw std::logic_error("bad handler"); });
    auto again = runtime.spawn([]() -> rt::awaitable<void> {
        throw std::runtime_error("second");
        co_return;
    }(), "second");
    rt::test::join_all({again});

    std::lock_guard lock(m);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, "store-writer");
    EXPECT_EQ(seen[0].second, "store exploded");

    runtime.block_on([]() -> rt::awaitable<void> { co_await rt::sleep_for_real(1ms); }());
}

TEST(Runtime, BlockingKeepsNonTrivialCapturesIntact) {
    rt::block_on([]() -> rt::awaitable<void> {
        std::optional<std::string> name = std::string(64, 'x');  // heap-allocated, so a double free shows
        auto length = co_await rt::blocking([name] { return name->size(); });
        EXPECT_EQ(length, 64u);
    }());
}

// Work that cannot be copied, and work without a value, take paths of their own.
TEST(Runtime, BlockingTakesMoveOnlyWorkAndWorkWithoutAValue) {
    rt::block_on([]() -> rt::awaitable<void> {
        auto owned = std::make_unique<std::string>("owned");
        auto taken = co_await rt::blocking([p = std::move(owned)] { return *p + " here"; });
        EXPECT_EQ(taken, "owned here");

        auto caller = std::this_thread::get_id();
        std::thread::id where;
        co_await rt::blocking([&where, p = std::make_unique<int>(7)] { where = std::this_thread::get_id(); });
        EXPECT_NE(where, caller);
        EXPECT_THROW(co_await rt::blocking([p = std::make_unique<int>(1)] { throw std::runtime_error("disk"); }),
                     std::runtime_error);
    }());
}

// Workers that keep spawning while a shutdown joins them: the shutdown ends; afterwards work
// handed to the runtime is dropped and waiting on it is refused.
TEST(Runtime, ShutdownWhileWorkersSpawnEnds) {
    auto runtime = std::make_shared<rt::Runtime>(rt::RuntimeOptions{.loops = 4, .blocking_threads = 4});
    std::atomic<bool> stop{false};
    std::atomic<int> spawned{0};
    for (int i = 0; i < 4; ++i) {
        runtime->spawn([](std::atomic<bool>& s, std::atomic<int>& n) -> rt::awaitable<void> {
            while (!s) {
                rt::spawn([]() -> rt::awaitable<void> { co_return; }());
                ++n;
                co_await rt::sleep_for_real(0ms);
            }
        }(stop, spawned));
    }
    runtime->block_on([](std::atomic<int>& n) -> rt::awaitable<void> {
        EXPECT_TRUE(co_await rt::test::eventually([&n] { return n > 200; }));
    }(spawned));

    auto stopped = std::make_shared<std::promise<void>>();
    auto ended = stopped->get_future();
    std::thread([stopped, runtime] {
        runtime->shutdown();
        stopped->set_value();
    }).detach();
    ASSERT_EQ(ended.wait_for(60s), std::future_status::ready) << "shutdown waits for itself";
    EXPECT_FALSE(runtime->running());
    stop = true;

    std::atomic<bool> ran{false};
    auto dropped = runtime->spawn([](std::atomic<bool>& r) -> rt::awaitable<void> {
        r = true;
        co_return;
    }(ran));
    EXPECT_THROW(runtime->block_on([]() -> rt::awaitable<void> { co_return; }()), std::logic_error);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(dropped.is_finished());
}

// Two runtimes side by side: what a task starts (tasks, blocking work, the next loop) stays on
// the runtime that runs it, and its failures reach that runtime's handler only.
TEST(Runtime, WorkStaysOnTheRuntimeThatRunsIt) {
    rt::Runtime first({.loops = 2, .blocking_threads = 2});
    rt::Runtime second({.loops = 2, .blocking_threads = 2});

    struct Seen {
        rt::RuntimeHandle task, child, pool, next_loop;
    };
    auto where = [](Seen& seen) -> rt::awaitable<void> {
        seen.task = rt::this_runtime();
        co_await rt::spawn([](Seen& s) -> rt::awaitable<void> {
            s.child = rt::this_runtime();
            co_return;
        }(seen)).join();
        seen.pool = co_await rt::blocking([] { return rt::this_runtime(); });
        co_await rt::spawn(rt::next_loop(), [](Seen& s) -> rt::awaitable<void> {
            s.next_loop = rt::this_runtime();
            co_return;
        }(seen)).join();
    };
    Seen a, b;
    first.block_on(where(a));
    second.block_on(where(b));
    for (const auto& [seen, owner] : {std::pair{&a, first.handle()}, std::pair{&b, second.handle()}}) {
        EXPECT_TRUE(seen->task == owner);
        EXPECT_TRUE(seen->child == owner);
        EXPECT_TRUE(seen->pool == owner);
        EXPECT_TRUE(seen->next_loop == owner);
    }
    EXPECT_FALSE(first.handle() == second.handle());

    std::atomic<int> heard_first{0}, heard_second{0};
    first.set_uncaught_handler([&](std::exception_ptr, const std::string&) { ++heard_first; });
    second.set_uncaught_handler([&](std::exception_ptr, const std::string&) { ++heard_second; });
    auto failing = second.spawn([]() -> rt::awaitable<void> {
        throw std::runtime_error("second fails");
        co_return;
    }());
    second.block_on([](rt::TaskHandle h) -> rt::awaitable<void> { co_await h.join(); }(failing));
    EXPECT_EQ(heard_first, 0);
    EXPECT_EQ(heard_second, 1);
}

// A thread cannot join itself: a shutdown from the runtime's own loop or pool is refused, and the
// runtime keeps running.
TEST(Runtime, ShutdownFromItsOwnThreadsIsRefused) {
    rt::Runtime runtime({.loops = 2, .blocking_threads = 2});
    runtime.block_on([](rt::Runtime& r) -> rt::awaitable<void> {
        EXPECT_THROW(r.shutdown(), std::logic_error);
        co_await rt::blocking([&r] { EXPECT_THROW(r.shutdown(), std::logic_error); });
    }(runtime));
    EXPECT_TRUE(runtime.running());
    runtime.shutdown();
    EXPECT_FALSE(runtime.running());
}

// Each loop is one thread: a task starts on the loop of the task that spawns it, and a task
// started from a plain thread lands on the loops in turn.
TEST(Runtime, TasksStayOnTheLoopTheyAreSpawnedFrom) {
    struct Seen {
        rt::Loop loop;
        std::thread::id thread;
        bool same_loop_inside = false;
    };
    auto where = [](Seen& seen) -> rt::awaitable<void> {
        seen.loop = rt::current_loop();
        seen.thread = std::this_thread::get_id();
        Seen child;
        co_await rt::spawn([](Seen& c) -> rt::awaitable<void> {
            c.loop = rt::current_loop();
            c.thread = std::this_thread::get_id();
            co_return;
        }(child)).join();
        seen.same_loop_inside = child.loop == seen.loop && child.thread == seen.thread;
    };
    Seen a, b;
    auto first = rt::spawn(where(a));
    auto second = rt::spawn(where(b));
    rt::test::join_all({first, second});
    ASSERT_TRUE(a.loop && b.loop);
    EXPECT_TRUE(a.same_loop_inside);
    EXPECT_TRUE(b.same_loop_inside);
    EXPECT_FALSE(a.loop == b.loop) << "tasks from a plain thread are spread over the loops";
    EXPECT_NE(a.thread, b.thread);
    EXPECT_FALSE(rt::current_loop()) << "the test's own thread runs no loop";

    // A loop handed in is where the task runs, whoever spawns it.
    const rt::Loop chosen = rt::next_loop();
    Seen c;
    rt::test::join_all({rt::spawn(chosen, where(c))});
    EXPECT_TRUE(c.loop == chosen);
    EXPECT_TRUE(c.same_loop_inside);
}

// A loop's thread that waits for a coroutine to finish does not wait for itself.
TEST(Runtime, BlockOnFromALoopRunsOnAnotherLoop) {
    std::atomic<bool> done{false};
    auto outer = rt::spawn([](std::atomic<bool>& d) -> rt::awaitable<void> {
        const rt::Loop own = rt::current_loop();
        rt::Loop inner;
        rt::block_on([](rt::Loop& l) -> rt::awaitable<void> {
            co_await rt::sleep_for_real(1ms);
            l = rt::current_loop();
        }(inner));
        EXPECT_TRUE(inner);
        EXPECT_FALSE(inner == own);
        d = true;
        co_return;
    }(done));
    rt::test::join_all({outer});
    EXPECT_TRUE(done);
}

// A deferred task starts behind what its loop had queued, once its spawner has reached a wait;
// yield lets the queued work run first. An abort before the start means it never runs.
TEST(Runtime, ADeferredTaskStartsBehindTheQueuedWorkAndYieldLetsThatRunFirst) {
    std::vector<std::string> order;
    bool never_ran = true;
    rt::test::join_all({rt::spawn([](std::vector<std::string>& o, bool& never) -> rt::awaitable<void> {
        auto queued = rt::spawn_deferred([](std::vector<std::string>& o) -> rt::awaitable<void> {
            o.push_back("queued");
            co_return;
        }(o));
        auto deferred = rt::spawn_deferred([](std::vector<std::string>& o) -> rt::awaitable<void> {
            o.push_back("deferred");
            co_return;
        }(o));
        auto aborted = rt::spawn_deferred([](bool& n) -> rt::awaitable<void> {
            n = false;
            co_return;
        }(never));
        aborted.abort();
        o.push_back("spawner");
        co_await rt::yield();
        o.push_back("after yield");
        co_await queued.join();
        co_await deferred.join();
        co_await aborted.join();
    }(order, never_ran))});
    EXPECT_EQ(order, (std::vector<std::string>{"spawner", "queued", "deferred", "after yield"}));
    EXPECT_TRUE(never_ran);
}
