/*
 * Checks a lock that owns its value and becomes poisoned when an exception unwinds through a
 * holder's scope. A poisoned lock answers lock() with an error until the poison is cleared, so
 * others do not use a half-changed value unawares. This is checked within one thread and with a
 * task that fails on a runtime.
 */
#include "runtime/poison.hpp"
#include "runtime/runtime.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace rt = pm::runtime;

TEST(Poisonable, NormalUseKeepsTheValueAndNeverPoisons) {
    rt::Poisonable<std::vector<int>> list;
    for (int i = 0; i < 3; ++i) {
        auto guard = list.lock();
        ASSERT_TRUE(guard);
        (*guard)->push_back(i);
    }
    // A holder that handles an exception itself leaves the lock clean.
    {
        auto guard = list.lock();
        try {
            throw std::runtime_error("handled");
        } catch (const std::exception&) {
            // The guard was declared outside the try, so it is still held here and is later
            // released without unwinding.
            guard->get().push_back(99);
        }
    }
    EXPECT_FALSE(list.is_poisoned());
    EXPECT_EQ(**list.lock(), (std::vector<int>{0, 1, 2, 99}));
}

TEST(Poisonable, AHolderLeftByAnExceptionPoisonsTheLock) {
    rt::Poisonable<int> value(1);
    try {
        auto guard = value.lock();
        **guard = 2;
        // Unwinding destroys the guard before the catch is reached, and that poisons the lock.
        throw std::runtime_error("half-way");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(value.is_poisoned());
    auto again = value.lock();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
    value.clear_poison();
    // The guard is a temporary that ends with this statement, so the next lock() can succeed.
    ASSERT_TRUE(value.lock());
    // Clearing the poison does not undo the change: the value stays 2, not 1.
    EXPECT_EQ(**value.lock(), 2);
}

TEST(Poisonable, AFailedTaskPoisonsTheLockForOthers) {
    rt::Runtime runtime({.loops = 2, .blocking_threads = 2});
    // Takes the task's exception quietly; the test looks only at the lock.
    runtime.set_uncaught_handler([](std::exception_ptr, const std::string&) {});
    rt::Poisonable<std::string> state("clean");
    auto task = runtime.spawn([](rt::Poisonable<std::string>& s) -> rt::awaitable<void> {
        co_await rt::sleep_for_real(std::chrono::milliseconds(1));
        auto guard = s.lock();
        **guard = "half";
        throw std::runtime_error("task failed");
    }(state), "writer");
    // The task holds a reference to state, so it must have ended before the checks and before
    // state goes out of scope.
    rt::test::join_all({task});
    EXPECT_TRUE(state.is_poisoned());
    EXPECT_EQ(state.lock().error(), "poisoned lock: another task failed inside");
}
