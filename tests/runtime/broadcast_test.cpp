/*
 * Checks a broadcast queue in which each receiver reads at its own pace from a ring of limited
 * size. A send does not wait for readers; a receiver that falls behind first gets a count of what
 * it missed, then the values still kept. The tests also cover which receivers a send counts, and
 * how close ends receivers that are already waiting.
 */
#include "runtime/broadcast.hpp"
#include "test_util.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <optional>

using namespace std::chrono_literals;
namespace rt = pm::runtime;

TEST(Broadcast, ASlowReceiverIsToldHowManyItMissedAndGoesOnFromTheOldestKept) {
    rt::block_on([]() -> rt::awaitable<void> {
        rt::Broadcast<int> notices(4);
        auto slow = notices.subscribe();
        auto fast = notices.subscribe();
        for (int i = 0; i < 3; ++i) EXPECT_EQ(notices.send(i), 2u);
        for (int i = 0; i < 3; ++i) EXPECT_EQ((co_await fast.recv()).value, std::optional<int>(i));
        for (int i = 3; i < 10; ++i) notices.send(i);  // never waits, though slow reads nothing

        auto first = co_await slow.recv();
        // Sends 0 to 9 leave 6 to 9 in the ring. The lag report comes as a result of its own,
        // without a value, so the next recv yields 6.
        EXPECT_EQ(first.lagged, 6u);  // 0..5 fell out of the ring of 4
        EXPECT_FALSE(first.value);
        EXPECT_FALSE(first.closed);
        for (int i = 6; i < 10; ++i) EXPECT_EQ((co_await slow.recv()).value, std::optional<int>(i));

        auto late = co_await fast.recv();
        EXPECT_EQ(late.lagged, 3u);  // fast had seen 0..2; 3..5 are gone
        for (int i = 6; i < 10; ++i) EXPECT_EQ((co_await fast.recv()).value, std::optional<int>(i));
    }());
}

TEST(Broadcast, SendCountsLiveReceiversAndSubscribersSeeOnlyLaterNotices) {
    rt::block_on([]() -> rt::awaitable<void> {
        rt::Broadcast<int> notices(8);
        EXPECT_EQ(notices.send(1), 0u);
        auto rx = notices.subscribe();
        {
            // Unsubscribes at the end of this block, which is why the next send counts one
            // receiver.
            auto other = notices.subscribe();
            EXPECT_EQ(notices.send(2), 2u);
        }
        EXPECT_EQ(notices.send(3), 1u);
        // The 1 sent before subscribing is not delivered; reading starts at 2.
        EXPECT_EQ((co_await rx.recv()).value, std::optional<int>(2));
        EXPECT_EQ((co_await rx.recv()).value, std::optional<int>(3));
    }());
}

TEST(Broadcast, WaitingReceiversWakeOnSendAndSeeCloseAfterDraining) {
    auto notices = std::make_shared<rt::Broadcast<int>>(4);
    std::atomic<int> values{0}, closed{0};
    // The receiver and counters are parameters, so the coroutine keeps them in its own frame and
    // does not depend on the lambda object.
    auto listener = [](rt::Broadcast<int>::Receiver rx, std::atomic<int>& v,
                       std::atomic<int>& c) -> rt::awaitable<void> {
        for (;;) {
            auto got = co_await rx.recv();
            if (got.closed) break;
            if (got.value) ++v;
        }
        ++c;
    };
    auto a = rt::spawn(listener(notices->subscribe(), values, closed));
    auto b = rt::spawn(listener(notices->subscribe(), values, closed));
    // Gives both listeners time to reach recv, so that the sends have waiters to wake.
    rt::block_on([]() -> rt::awaitable<void> { co_await rt::sleep_for_real(10ms); }());
    notices->send(1);
    notices->send(2);
    notices->close();
    EXPECT_EQ(notices->send(3), 0u);
    rt::test::join_all({a, b});
    // Two listeners get two values each, though close came right after the sends. The ring of 4 is
    // large enough that neither lags.
    EXPECT_EQ(values, 4);
    EXPECT_EQ(closed, 2);
}
