/*
 * Exercises the async locks, the notifier, cancellation tokens and the racing helpers by spawning
 * tasks that contend for one shared object while the test thread steers them. For the locks, the
 * test thread polls waiting() through wait_until and moves on only once a task is known to be
 * queued, which makes the request order certain. The Notify tests have no such count to poll and
 * use short sleeps instead. Many tasks borrow the test's locals by reference, so they are joined
 * before the final checks read what they wrote.
 */
#include "runtime/sync.hpp"
#include "runtime/channel.hpp"
#include "test_util.hpp"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <mutex>
#include <stdexcept>
#include <vector>

using namespace std::chrono_literals;
namespace rt = pm::runtime;
using rt::test::eventually;
using rt::test::join_all;

namespace {

// Bridges the plain test thread to the eventually() coroutine: block_on holds this thread until
// the predicate is true or the default 10 s limit passes. The coroutine returns void, so the
// answer comes back through the reference to ok, which stays alive because block_on does not
// return earlier. False means the limit ran out.
bool wait_until(std::function<bool()> done) {
    bool ok = false;
    rt::block_on([](std::function<bool()> d, bool& out) -> rt::awaitable<void> {
        out = co_await eventually(std::move(d));
    }(std::move(done), ok));
    return ok;
}

// Records the order in which tasks reached a point. It has a mutex of its own, so that if the lock
// under test let two tasks in together, the result would be a wrong sequence and not a data race
// on the vector.
struct Order {
    std::mutex m;
    std::vector<int> seen;
    void add(int i) {
        std::lock_guard lock(m);
        seen.push_back(i);
    }
    // Returns a copy made under the mutex, so a test can compare it while tasks are still running.
    std::vector<int> get() {
        std::lock_guard lock(m);
        return seen;
    }
};

} // namespace

TEST(AsyncMutex, GrantsTheLockInRequestOrderAcrossWorkers) {
    rt::AsyncMutex mutex;
    Order order;
    // inside counts the tasks currently holding the guard; overlap is set once a task finds the
    // count above 1 and is never cleared, so a brief violation is still seen at the end.
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    // Taking the lock before any task starts forces every task to queue. With the lock free, the
    // first one would get it at once and waiting() would not reach 1.
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);
    // The mutex is not recursive: a second attempt from the same thread fails too.
    EXPECT_FALSE(mutex.try_lock());

    constexpr int kWaiters = 24;
    std::vector<rt::TaskHandle> tasks;
    for (int i = 0; i < kWaiters; ++i) {
        // Each task runs on its own strand, so they spread over the worker threads.
        tasks.push_back(rt::spawn([](rt::AsyncMutex& m, Order& o, std::atomic<int>& in, std::atomic<bool>& ov,
                                     int id) -> rt::awaitable<void> {
            // The guard lives until the coroutine body ends, which is after --in, so the next
            // holder finds the count back at 0 and its ++in gives 1.
            auto guard = co_await m.lock();
            if (++in != 1) ov = true;
            o.add(id);
            co_await rt::sleep_for_real(200us);  // held across an await
            --in;
        }(mutex, order, inside, overlap, i)));
        // The next request is made only once this one is queued: request order is known.
        ASSERT_TRUE(wait_until([&] { return mutex.waiting() == static_cast<std::size_t>(i + 1); }));
    }
    // This one unlock starts the whole chain: each task's guard passes the lock on when that task
    // ends.
    held->unlock();
    for (auto& t : tasks) join_all({t});

    std::vector<int> expected(kWaiters);
    for (int i = 0; i < kWaiters; ++i) expected[i] = i;
    EXPECT_EQ(order.get(), expected);
    EXPECT_FALSE(overlap);
    // Succeeds only if the last task's guard gave the lock back with nobody left in the queue.
    EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, ExcludesUnderHeavyContention) {
    rt::AsyncMutex mutex;
    long counter = 0;  // deliberately not atomic: only the lock protects it
    std::vector<rt::TaskHandle> tasks;
    for (int t = 0; t < 8; ++t) {
        // State goes in as parameters and not as captures. Parameters are kept in the coroutine
        // frame, whereas captures would live in the lambda object, a temporary that is gone after
        // this statement while the task may still be running.
        tasks.push_back(rt::spawn([](rt::AsyncMutex& m, long& c) -> rt::awaitable<void> {
            for (int i = 0; i < 200; ++i) {
                auto guard = co_await m.lock();
                // The increment is split into a read and a later write, with a suspension between
                // them whenever i is a multiple of 16 (0, 16, ... 192, so 13 times per task). If
                // two tasks both read 40, both would write 41 and the total would end below 1600.
                long v = c;
                if (i % 16 == 0) co_await rt::sleep_for_real(0ms);
                c = v + 1;
            }
        }(mutex, counter)));
    }
    for (auto& t : tasks) join_all({t});
    EXPECT_EQ(counter, 8 * 200);
}

TEST(AsyncMutex, AnAbortedWaiterLeavesTheQueueAndNeverGetsTheLock) {
    rt::AsyncMutex mutex;
    Order order;
    // Keeps all three tasks queued until the abort has been dealt with.
    auto held = mutex.try_lock();
    std::vector<rt::TaskHandle> tasks;
    for (int i = 0; i < 3; ++i) {
        tasks.push_back(rt::spawn([](rt::AsyncMutex& m, Order& o, int id) -> rt::awaitable<void> {
            auto guard = co_await m.lock();
            o.add(id);
        }(mutex, order, i)));
        ASSERT_TRUE(wait_until([&] { return mutex.waiting() == static_cast<std::size_t>(i + 1); }));
    }
    // Task 1 is in the middle of the queue, so its removal has to leave both the waiter before it
    // and the one after it in place.
    tasks[1].abort();
    // The abort takes effect some time after the call. Waiting for both the shorter queue and the
    // finished task keeps the unlock below from racing it; that race has a test of its own.
    ASSERT_TRUE(wait_until([&] { return mutex.waiting() == 2 && tasks[1].is_finished(); }));
    held->unlock();
    for (auto& t : tasks) join_all({t});
    EXPECT_EQ(order.get(), (std::vector<int>{0, 2}));
}

TEST(AsyncMutex, AbortRacingTheHandOverNeverLosesTheLock) {
    rt::AsyncMutex mutex;
    // The outcome of each round depends on timing: the waiter is either aborted while queued or
    // given the lock first. Many rounds give both a chance to occur, and in both the lock must end
    // up free.
    for (int round = 0; round < 200; ++round) {
        auto held = mutex.try_lock();
        ASSERT_TRUE(held) << "round " << round;
        auto waiter = rt::spawn([](rt::AsyncMutex& m) -> rt::awaitable<void> {
            auto guard = co_await m.lock();
        }(mutex));
        ASSERT_TRUE(wait_until([&] { return mutex.waiting() == 1; }));
        // Release and abort at nearly the same moment, from two threads.
        std::thread aborter([&] { waiter.abort(); });
        held->unlock();
        aborter.join();
        join_all({waiter});
        // The predicate's temporary guard is destroyed on each call, so a successful attempt
        // releases the lock again and the next round can take it.
        ASSERT_TRUE(wait_until([&] { return mutex.try_lock().has_value(); })) << "lock lost in round " << round;
    }
}

TEST(AsyncRwLock, ReadersShareAndAWaitingWriterBlocksNewReaders) {
    rt::AsyncRwLock lock;
    Order order;
    auto r1 = lock.try_read();
    auto r2 = lock.try_read();
    ASSERT_TRUE(r1 && r2);
    // Fails because two readers hold the lock.
    EXPECT_FALSE(lock.try_write());

    auto writer = rt::spawn([](rt::AsyncRwLock& l, Order& o) -> rt::awaitable<void> {
        auto g = co_await l.write();
        o.add(1);
        // Stays inside the write lock long enough for a reader that was wrongly let in to record
        // its 3 between 1 and 2.
        co_await rt::sleep_for_real(5ms);
        o.add(2);
    }(lock, order));
    // The writer must be queued before the next check: only readers hold the lock, so it is the
    // waiting writer alone that makes try_read fail.
    ASSERT_TRUE(wait_until([&] { return lock.waiting() == 1; }));
    EXPECT_FALSE(lock.try_read()) << "a new reader overtook the waiting writer";

    auto reader = rt::spawn([](rt::AsyncRwLock& l, Order& o) -> rt::awaitable<void> {
        auto g = co_await l.read();
        o.add(3);
    }(lock, order));
    ASSERT_TRUE(wait_until([&] { return lock.waiting() == 2; }));

    r1->unlock();
    EXPECT_TRUE(order.get().empty());  // one reader still holds it
    // The last reader's release lets the writer in; the queued reader follows when the writer's
    // guard goes, giving 1, 2, 3.
    r2->unlock();
    join_all({writer, reader});
    EXPECT_EQ(order.get(), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(lock.try_write());
}

TEST(AsyncRwLock, AnAbortedWriterLetsTheReadersBehindItIn) {
    rt::AsyncRwLock lock;
    auto r1 = lock.try_read();
    auto writer = rt::spawn([](rt::AsyncRwLock& l) -> rt::awaitable<void> { auto g = co_await l.write(); }(lock));
    ASSERT_TRUE(wait_until([&] { return lock.waiting() == 1; }));
    std::atomic<bool> read{false};
    auto reader = rt::spawn([](rt::AsyncRwLock& l, std::atomic<bool>& r) -> rt::awaitable<void> {
        auto g = co_await l.read();
        r = true;
    }(lock, read));
    ASSERT_TRUE(wait_until([&] { return lock.waiting() == 2; }));
    // The reader is queued only because the writer is ahead of it. No unlock follows here, so the
    // writer's removal itself has to let the reader in.
    writer.abort();
    // The reader joins r1 while r1 is still held.
    EXPECT_TRUE(wait_until([&] { return read.load(); }));
    join_all({writer, reader});
    r1->unlock();
    EXPECT_TRUE(lock.try_write());
}

TEST(Notify, StoresOnePermitAndNotifyAllStoresNone) {
    rt::block_on([]() -> rt::awaitable<void> {
        rt::Notify notify;
        notify.notify_one();
        notify.notify_one();  // permits do not add up
        // Takes the stored permit. The limit is generous where success is expected and short (30
        // ms) where a timeout is, since a timeout always costs its full length.
        EXPECT_TRUE(co_await rt::with_timeout(notify.notified(), 5s));
        EXPECT_FALSE(co_await rt::with_timeout(notify.notified(), 30ms));

        notify.notify_all();  // nobody waits: nothing stored
        EXPECT_FALSE(co_await rt::with_timeout(notify.notified(), 30ms));
    }());
}

TEST(Notify, WakesWaitersOneOrAll) {
    rt::Notify notify;
    std::atomic<int> woken{0};
    auto waiter = [](rt::Notify& n, std::atomic<int>& w) -> rt::awaitable<void> {
        co_await n.notified();
        ++w;
    };
    std::vector<rt::TaskHandle> tasks;
    for (int i = 0; i < 3; ++i) tasks.push_back(rt::spawn(waiter(notify, woken)));
    // Let all three queue (a permit stored too early would make this test pass for the wrong reason).
    rt::block_on([]() -> rt::awaitable<void> { co_await rt::sleep_for_real(20ms); }());
    notify.notify_one();
    ASSERT_TRUE(wait_until([&] { return woken == 1; }));
    // Gives a second waiter that was woken by mistake time to show up in the count.
    rt::block_on([]() -> rt::awaitable<void> { co_await rt::sleep_for_real(20ms); }());
    EXPECT_EQ(woken, 1);
    notify.notify_all();
    for (auto& t : tasks) join_all({t});
    EXPECT_EQ(woken, 3);
}

TEST(Notify, AnAbortedWaiterDoesNotSwallowTheNotification) {
    rt::Notify notify;
    auto aborted = rt::spawn([](rt::Notify& n) -> rt::awaitable<void> { co_await n.notified(); }(notify));
    rt::block_on([]() -> rt::awaitable<void> { co_await rt::sleep_for_real(10ms); }());
    // The abort is joined before notify_one, so nobody is waiting when it comes and it must be
    // kept as a permit. Were the dead waiter still queued, it would take the notification and the
    // wait below would time out.
    aborted.abort();
    join_all({aborted});
    notify.notify_one();
    rt::block_on([](rt::Notify& n) -> rt::awaitable<void> {
        EXPECT_TRUE(co_await rt::with_timeout(n.notified(), 5s));
    }(notify));
}

TEST(CancellationToken, ChildrenFollowTheirParentButNotTheOtherWay) {
    rt::CancellationToken parent;
    auto child = parent.child();
    auto grandchild = child.child();
    auto sibling = parent.child();

    // Cancelling one child must reach neither its parent nor the parent's other child.
    sibling.cancel();
    EXPECT_TRUE(sibling.is_cancelled());
    EXPECT_FALSE(parent.is_cancelled());
    EXPECT_FALSE(child.is_cancelled());

    std::atomic<bool> heard{false};
    // The token is passed by value, and its copies share one state: the listener's copy of
    // grandchild hears the cancel made two levels up.
    auto listener = rt::spawn([](rt::CancellationToken t, std::atomic<bool>& h) -> rt::awaitable<void> {
        co_await t.cancelled();
        h = true;
    }(grandchild, heard));
    rt::block_on([]() -> rt::awaitable<void> { co_await rt::sleep_for_real(10ms); }());
    EXPECT_FALSE(heard);

    parent.cancel();
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_TRUE(grandchild.is_cancelled());
    join_all({listener});
    EXPECT_TRUE(heard);
    EXPECT_TRUE(parent.child().is_cancelled());  // born cancelled
    // Waiting on a token that is already cancelled has to return at once; otherwise block_on would
    // hang here.
    rt::block_on([](rt::CancellationToken t) -> rt::awaitable<void> { co_await t.cancelled(); }(parent));
}

TEST(Races, TimeoutAndTokenAbortTheLoser) {
    rt::block_on([]() -> rt::awaitable<void> {
        auto quick = []() -> rt::awaitable<int> { co_return 7; };
        auto slow = []() -> rt::awaitable<int> {
            co_await rt::sleep_for_real(1h);
            co_return 8;
        };
        EXPECT_EQ(co_await rt::with_timeout(quick(), 5s), std::optional<int>(7));
        // Bounds the time as well as the result: a race that waited for the one-hour sleep to run
        // out would also give nullopt, but far too late.
        auto start = rt::Clock::now();
        EXPECT_EQ(co_await rt::with_timeout(slow(), 20ms), std::nullopt);
        EXPECT_LT(rt::Clock::now() - start, 5s);

        rt::CancellationToken token;
        // The cancel comes from a separate task because this coroutine is itself suspended in the
        // race below.
        auto canceller = rt::spawn([](rt::CancellationToken t) -> rt::awaitable<void> {
            co_await rt::sleep_for_real(10ms);
            t.cancel();
        }(token));
        EXPECT_EQ(co_await rt::with_cancellation(slow(), token), std::nullopt);
        co_await canceller.join();
        EXPECT_EQ(co_await rt::with_cancellation(quick(), rt::CancellationToken{}), std::optional<int>(7));

        // The unreachable co_return makes this lambda a coroutine, so the exception is thrown
        // inside the awaited operation and not when failing() is called.
        auto failing = []() -> rt::awaitable<int> {
            throw std::runtime_error("peer reset");
            co_return 0;
        };
        EXPECT_THROW(co_await rt::with_timeout(failing(), 5s), std::runtime_error);
    }());
}

// A token stops the operation it races (also one cancelled before the race began), the caller's
// own abort stops it too, its failure comes through, and a cancel from another thread that meets
// an operation just ending touches nothing that has gone.
TEST(Races, ATokenOrTheCallersAbortStopsTheOperationAndItsFailureComesThrough) {
    auto slow = []() -> rt::awaitable<int> {
        co_await rt::sleep_for_real(1h);
        co_return 8;
    };
    rt::block_on([](auto slow) -> rt::awaitable<void> {
        rt::CancellationToken spent;
        spent.cancel();
        const auto start = rt::Clock::now();
        EXPECT_EQ(co_await rt::with_cancellation(slow(), spent), std::nullopt);
        EXPECT_LT(rt::Clock::now() - start, 5s);
        auto failing = []() -> rt::awaitable<int> {
            co_await rt::sleep_for_real(1ms);
            throw std::runtime_error("peer reset");
        };
        EXPECT_THROW(co_await rt::with_cancellation(failing(), rt::CancellationToken{}), std::runtime_error);
    }(slow));

    std::atomic<bool> went_on{false};
    auto caller = rt::spawn([](auto slow, std::atomic<bool>& on) -> rt::awaitable<void> {
        (void)co_await rt::with_cancellation(slow(), rt::CancellationToken{});
        on = true;
    }(slow, went_on));
    rt::block_on([]() -> rt::awaitable<void> { co_await rt::sleep_for_real(10ms); }());
    // The abort has to unwind the caller out of its await, so the line that sets on is never
    // reached.
    caller.abort();
    join_all({caller});
    EXPECT_FALSE(went_on) << "the caller's abort ends the caller, not just the operation";

    for (int round = 0; round < 200; ++round) {
        rt::CancellationToken token;
        auto racer = rt::spawn([](rt::CancellationToken t) -> rt::awaitable<void> {
            for (int i = 0; i < 20; ++i)
                (void)co_await rt::with_cancellation([]() -> rt::awaitable<int> {
                    co_await rt::sleep_for_real(std::chrono::microseconds(50));
                    co_return 1;
                }(), t);
        }(token));
        // The delay grows from 0 to 995 µs, while the racer needs at least 20 × 50 = 1000 µs. The
        // cancel thus sweeps over the run and can land before, during or right at the end of an
        // operation; the iterations after it start with a spent token.
        std::this_thread::sleep_for(std::chrono::microseconds(round * 5));
        token.cancel();
        join_all({racer});
    }
}

TEST(Races, ALockWaitCanTimeOut) {
    rt::AsyncMutex mutex;
    auto held = mutex.try_lock();
    rt::block_on([](rt::AsyncMutex& m) -> rt::awaitable<void> {
        auto got = co_await rt::with_timeout(m.lock(), 20ms);
        EXPECT_FALSE(got.has_value());
    }(mutex));
    // Checked without polling: once with_timeout has returned, the abandoned request must already
    // be out of the queue. A leftover entry could be handed the lock by the unlock below.
    EXPECT_EQ(mutex.waiting(), 0u);
    held->unlock();
    EXPECT_TRUE(mutex.try_lock());
}

// A loop that waits on two queues at once by racing their receives must never lose a value a
// losing receive had already taken before it was aborted.
TEST(Races, FirstToEndKeepsWhatTheLosersTook) {
    constexpr int kEach = 1000;
    auto a = std::make_shared<rt::Channel<int>>(4);
    auto b = std::make_shared<rt::Channel<int>>(4);
    // Channel a carries 0 to 999 and b carries 1000 to 1999, so the sorted result must be exactly
    // 0 to 1999, and a lost or doubled value shows at its index.
    auto produce = [](std::shared_ptr<rt::Channel<int>> ch, int base) -> rt::awaitable<void> {
        for (int i = 0; i < kEach; ++i) co_await ch->send(base + i);
    };
    auto pa = rt::spawn(produce(a, 0));
    auto pb = rt::spawn(produce(b, kEach));
    std::vector<int> got;
    std::size_t a_wins = 0;
    rt::block_on([](auto a, auto b, std::vector<int>& got, std::size_t& a_wins) -> rt::awaitable<void> {
        while (got.size() < 2 * kEach) {
            // Fresh on each pass, so a value taken in the previous pass is not counted twice.
            std::optional<int> from_a, from_b;
            std::vector<rt::awaitable<void>> ops;
            ops.push_back([](auto ch, std::optional<int>& out) -> rt::awaitable<void> { out = co_await ch->recv(); }(a, from_a));
            ops.push_back([](auto ch, std::optional<int>& out) -> rt::awaitable<void> { out = co_await ch->recv(); }(b, from_b));
            // The result is the index of the operation that ended first; 0 is the receive on a.
            if (co_await rt::first_to_end(std::move(ops)) == 0) ++a_wins;
            // Both are looked at whichever won: the losing receive may have taken a value out of
            // its channel before it was aborted, and this is the only place left that holds it.
            if (from_a) got.push_back(*from_a);
            if (from_b) got.push_back(*from_b);
        }
    }(a, b, got, a_wins));
    join_all({pa, pb});
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got.size(), 2u * kEach);
    for (int i = 0; i < 2 * kEach; ++i) ASSERT_EQ(got[i], i);
    EXPECT_GT(a_wins, 0u);

    // The winner's failure reaches the caller.
    rt::block_on([]() -> rt::awaitable<void> {
        std::vector<rt::awaitable<void>> ops;
        ops.push_back([]() -> rt::awaitable<void> { co_await rt::sleep_for_real(1h); }());
        ops.push_back([]() -> rt::awaitable<void> {
            throw std::runtime_error("boom");
            co_return;
        }());
        EXPECT_THROW(co_await rt::first_to_end(std::move(ops)), std::runtime_error);
    }());
}
