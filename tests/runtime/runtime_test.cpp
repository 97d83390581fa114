#include "runtime/runtime.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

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

TEST(Runtime, AbortEndsASleepingTask) {
    std::atomic<bool> woke{false};
    auto handle = rt::spawn([&]() -> rt::awaitable<void> {
        co_await rt::sleep_for_real(1h);
        woke = true;
    }());
    EXPECT_FALSE(handle.is_finished());
    handle.abort();
    rt::block_on([](rt::TaskHandle h) -> rt::awaitable<void> { co_await h.join(); }(handle));
    EXPECT_TRUE(handle.is_finished());
    EXPECT_FALSE(woke);
}
