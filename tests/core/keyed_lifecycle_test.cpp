#include "core/keyed_lifecycle.hpp"

#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using pm::core::KeyedLifecycleGuard;
using pm::core::KeyedLifecycleRegistry;
using pm::runtime::awaitable;

namespace {

KeyedLifecycleGuard acquire_now(KeyedLifecycleRegistry& reg, std::vector<std::string> keys) {
    KeyedLifecycleGuard out;
    pm::runtime::block_on([&]() -> awaitable<void> { out = co_await reg.acquire(keys); }());
    return out;
}

void join(const pm::runtime::TaskHandle& task) {
    pm::runtime::block_on([&]() -> awaitable<void> { co_await task.join(); }());
}

// Waits (bounded, real time) until `n` tasks queue for `key`'s lock.
bool wait_waiting(KeyedLifecycleRegistry& reg, const std::string& key, std::size_t n) {
    auto lock = reg.locks_for({key})[0];
    for (int i = 0; i < 2000; ++i) {
        if (lock->waiting() >= n) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// Spawned tasks get their state through parameters: a capturing lambda would die before them.
awaitable<void> acquire_and_count(KeyedLifecycleRegistry* reg, std::vector<std::string> keys,
                                  std::size_t* taken) {
    auto guard = co_await reg->acquire(std::move(keys));
    *taken = guard.size();
}

struct Shared {
    std::mutex m;
    int inside = 0;
    int max_inside = 0;
    std::vector<int> order;
};

awaitable<void> contend(KeyedLifecycleRegistry* reg, std::vector<std::string> keys, Shared* s) {
    for (int i = 0; i < 200; ++i) {
        auto guard = co_await reg->acquire(keys);
        {
            std::lock_guard lock(s->m);
            s->max_inside = std::max(s->max_inside, ++s->inside);
        }
        co_await pm::runtime::sleep_for_real(std::chrono::microseconds(20));
        std::lock_guard lock(s->m);
        --s->inside;
    }
}

awaitable<void> take_in_turn(KeyedLifecycleRegistry* reg, int id, Shared* s) {
    auto guard = co_await reg->acquire({"k"});
    std::lock_guard lock(s->m);
    s->order.push_back(id);
}

} // namespace

TEST(KeyedLifecycle, TakesDistinctKeysInAscendingOrder) {
    KeyedLifecycleRegistry reg;
    auto empty = acquire_now(reg, {});
    EXPECT_EQ(empty.size(), 0u);

    auto hold_a = acquire_now(reg, {"a"});
    std::size_t taken = 0;
    auto task = pm::runtime::spawn(acquire_and_count(&reg, {"b", "a", "b"}, &taken));
    ASSERT_TRUE(wait_waiting(reg, "a", 1));
    // Waiting for a (the first key), it has not taken b yet.
    auto b = reg.locks_for({"b"})[0]->try_lock();
    EXPECT_TRUE(b.has_value());
    b.reset();
    hold_a.release();
    join(task);
    EXPECT_EQ(taken, 2u);
}

TEST(KeyedLifecycle, OverlappingSetsInEitherOrderNeverDeadlock) {
    KeyedLifecycleRegistry reg;
    Shared s;
    auto t1 = pm::runtime::spawn(contend(&reg, {"a", "b"}, &s));
    auto t2 = pm::runtime::spawn(contend(&reg, {"b", "a"}, &s));
    join(t1);
    join(t2);
    EXPECT_EQ(s.max_inside, 1);
}

TEST(KeyedLifecycle, UnrelatedKeysDoNotWait) {
    KeyedLifecycleRegistry reg;
    auto hold_a = acquire_now(reg, {"a"});
    auto started = std::chrono::steady_clock::now();
    auto b = acquire_now(reg, {"b"});
    EXPECT_EQ(b.size(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST(KeyedLifecycle, ReleasedKeyGoesToTheEarliestWaiter) {
    KeyedLifecycleRegistry reg;
    auto hold = acquire_now(reg, {"k"});
    Shared s;
    std::vector<pm::runtime::TaskHandle> tasks;
    for (int i = 1; i <= 3; ++i) {
        tasks.push_back(pm::runtime::spawn(take_in_turn(&reg, i, &s)));
        ASSERT_TRUE(wait_waiting(reg, "k", static_cast<std::size_t>(i)));
    }
    hold.release();
    for (auto& t : tasks) join(t);
    EXPECT_EQ(s.order, (std::vector<int>{1, 2, 3}));
}

TEST(KeyedLifecycle, IdleEntriesArePrunedAtTheNextLookup) {
    KeyedLifecycleRegistry reg;
    {
        auto guard = acquire_now(reg, {"a", "b"});
        EXPECT_EQ(reg.entries(), 2u);
        reg.locks_for({"c"});
        EXPECT_EQ(reg.entries(), 3u);  // a and b are held; c is dead but not yet pruned
    }
    reg.locks_for({"z"});
    EXPECT_EQ(reg.entries(), 1u);
    auto again = acquire_now(reg, {"a"});
    EXPECT_EQ(again.size(), 1u);
    EXPECT_EQ(reg.entries(), 1u);  // z pruned, a fresh
}
