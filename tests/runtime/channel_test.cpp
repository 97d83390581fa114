/*
 * Checks a bounded channel whose values each go to one receiver, through both its waiting and its
 * immediate calls. A full channel holds senders back and an empty one holds receivers back; close
 * releases both, refuses new values and leaves the queued ones to be read. Tasks share the channel
 * through a shared_ptr and report through atomics, which the tests read in full after joining the
 * tasks. Short real sleeps give a spawned task time to reach its wait before the test goes on.
 */
#include "runtime/channel.hpp"
#include "runtime/sync.hpp"
#include "test_util.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;
namespace rt = pm::runtime;
using rt::test::join_all;

TEST(Channel, TrySendTellsFullFromClosed) {
    rt::Channel<std::string> ch(2);
    EXPECT_EQ(ch.try_send("a"), rt::TrySend::Sent);
    EXPECT_EQ(ch.try_send("b"), rt::TrySend::Sent);
    EXPECT_EQ(ch.try_send("c"), rt::TrySend::Full);
    EXPECT_EQ(ch.size(), 2u);
    ch.close();
    EXPECT_TRUE(ch.is_closed());
    EXPECT_EQ(ch.try_send("d"), rt::TrySend::Closed);
    EXPECT_EQ(ch.try_recv(), std::optional<std::string>("a"));
    // Closed wins over a free slot.
    EXPECT_EQ(ch.try_send("e"), rt::TrySend::Closed);
}

TEST(Channel, ReceiversDrainWhatIsLeftAfterClose) {
    rt::block_on([]() -> rt::awaitable<void> {
        rt::Channel<int> ch(4);
        for (int i = 1; i <= 3; ++i) EXPECT_TRUE(co_await ch.send(i));
        ch.close();
        EXPECT_FALSE(co_await ch.send(4));
        EXPECT_EQ(co_await ch.recv(), std::optional<int>(1));
        EXPECT_EQ(ch.try_recv(), std::optional<int>(2));
        EXPECT_EQ(co_await ch.recv(), std::optional<int>(3));
        // An empty result from the waiting recv means closed and drained. From the plain try_recv
        // below it can also mean empty but still open.
        EXPECT_EQ(co_await ch.recv(), std::nullopt);
        EXPECT_EQ(ch.try_recv(), std::nullopt);
    }());
}

TEST(Channel, SendWaitsWhileFullAndCloseReleasesEveryWaiter) {
    auto ch = std::make_shared<rt::Channel<int>>(1);
    ASSERT_EQ(ch->try_send(1), rt::TrySend::Sent);
    // -1 means that send has not returned yet; 1 and 0 are its two outcomes.
    std::atomic<int> sent_result{-1};
    auto sender = rt::spawn([](std::shared_ptr<rt::Channel<int>> c, std::atomic<int>& r) -> rt::awaitable<void> {
        r = (co_await c->send(2)) ? 1 : 0;
    }(ch, sent_result));
    rt::block_on([](std::shared_ptr<rt::Channel<int>> c, std::atomic<int>& r) -> rt::awaitable<void> {
        co_await rt::sleep_for_real(10ms);
        EXPECT_EQ(r, -1) << "send did not wait on a full channel";
        // Taking 1 frees the only slot, so the waiting send can put in 2 for the next recv.
        EXPECT_EQ(co_await c->recv(), std::optional<int>(1));
        EXPECT_EQ(co_await c->recv(), std::optional<int>(2));
    }(ch, sent_result));
    join_all({sender});
    EXPECT_EQ(sent_result, 1);

    // Fill it, park a sender and two receivers on another channel, then close both.
    ASSERT_EQ(ch->try_send(3), rt::TrySend::Sent);
    // The slot holds 3, so this send waits until close ends it with false. The result, still 1
    // from the first sender, must turn to 0.
    auto blocked = rt::spawn([](std::shared_ptr<rt::Channel<int>> c, std::atomic<int>& r) -> rt::awaitable<void> {
        r = (co_await c->send(4)) ? 1 : 0;
    }(ch, sent_result));
    auto empty = std::make_shared<rt::Channel<int>>(1);
    std::atomic<int> ended{0};
    auto receiver = [](std::shared_ptr<rt::Channel<int>> c, std::atomic<int>& e) -> rt::awaitable<void> {
        if (!co_await c->recv()) ++e;
    };
    auto r1 = rt::spawn(receiver(empty, ended));
    auto r2 = rt::spawn(receiver(empty, ended));
    rt::block_on([]() -> rt::awaitable<void> { co_await rt::sleep_for_real(10ms); }());
    ch->close();
    empty->close();
    join_all({blocked, r1, r2});
    EXPECT_EQ(sent_result, 0);
    EXPECT_EQ(ended, 2);
    // Close keeps the 3 that was already queued; the refused 4 never got in.
    EXPECT_EQ(ch->try_recv(), std::optional<int>(3));
}

TEST(Channel, AnAbortedReceiverLeavesTheValueForOthers) {
    auto ch = std::make_shared<rt::Channel<int>>(1);
    std::atomic<bool> got{false};
    auto aborted = rt::spawn([](std::shared_ptr<rt::Channel<int>> c, std::atomic<bool>& g) -> rt::awaitable<void> {
        co_await c->recv();
        g = true;
    }(ch, got));
    rt::block_on([]() -> rt::awaitable<void> { co_await rt::sleep_for_real(10ms); }());
    // Aborted while waiting in recv. If its place among the waiters stayed behind, the 5 sent
    // below could be handed to a task that is gone.
    aborted.abort();
    join_all({aborted});
    EXPECT_EQ(ch->try_send(5), rt::TrySend::Sent);
    EXPECT_FALSE(got);
    rt::block_on([](std::shared_ptr<rt::Channel<int>> c) -> rt::awaitable<void> {
        // The outer optional is empty on a timeout, the inner one when the channel has closed.
        // Expecting 5 in both layers rules out either.
        EXPECT_EQ(co_await rt::with_timeout(c->recv(), 5s), std::optional<std::optional<int>>(5));
    }(ch));
}

TEST(Channel, ManyProducersAndConsumersLoseNothing) {
    constexpr int kProducers = 4, kConsumers = 4, kEach = 500;
    // Eight slots for 2000 values make producers and consumers wait for each other many times.
    auto ch = std::make_shared<rt::Channel<int>>(8);
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    std::vector<rt::TaskHandle> producers, consumers;
    for (int p = 0; p < kProducers; ++p) {
        producers.push_back(rt::spawn([](std::shared_ptr<rt::Channel<int>> c, int base) -> rt::awaitable<void> {
            // Producer p sends p * 500 up to p * 500 + 499, so together they send each number from
            // 0 to 1999 once.
            for (int i = 0; i < kEach; ++i) EXPECT_TRUE(co_await c->send(base + i));
        }(ch, p * kEach)));
    }
    for (int c = 0; c < kConsumers; ++c) {
        consumers.push_back(rt::spawn([](std::shared_ptr<rt::Channel<int>> c, std::atomic<long>& s,
                                         std::atomic<int>& n) -> rt::awaitable<void> {
            while (auto v = co_await c->recv()) {
                s += *v;
                ++n;
            }
        }(ch, sum, count)));
    }
    // Producers must be done before the close, or their remaining sends would return false. The
    // consumers are joined after it, since the close is what ends their loops.
    for (auto& p : producers) join_all({p});
    ch->close();
    for (auto& c : consumers) join_all({c});
    constexpr int kTotal = kProducers * kEach;
    EXPECT_EQ(count, kTotal);
    // 2000 * 1999 / 2 = 1,999,000. The count alone would miss one value lost and another delivered
    // twice.
    EXPECT_EQ(sum, static_cast<long>(kTotal) * (kTotal - 1) / 2);
}

// A receiver that serves several channels waits on one bell: every send and the close ring it,
// and try_recv tells a drained closed channel from an empty one.
TEST(Channel, ABellRingsForEverySendAndTheCloseOfTheChannelsItWatches) {
    rt::block_on([]() -> rt::awaitable<void> {
        auto bell = std::make_shared<rt::Notify>();
        auto words = std::make_shared<rt::Channel<std::string>>(4);
        auto numbers = std::make_shared<rt::Channel<int>>(4);
        // Both channels get the bell before the sender starts, so no send can come before it is
        // attached.
        words->ring_on_send(bell);
        numbers->ring_on_send(bell);
        std::vector<std::string> seen;
        bool words_ended = false;
        bool numbers_ended = false;
        auto sender = rt::spawn([](auto words, auto numbers) -> rt::awaitable<void> {
            co_await words->send("a");
            co_await rt::sleep_for_real(5ms);
            EXPECT_EQ(numbers->try_send(1), rt::TrySend::Sent);
            co_await rt::sleep_for_real(5ms);
            words->close();
            numbers->close();
        }(words, numbers));
        while (!words_ended || !numbers_ended) {
            bool ended = false;
            auto word = words->try_recv(ended);
            if (ended) words_ended = true;
            if (word) seen.push_back(*word);
            // Reuses the flag that words may just have set to true. This works because try_recv
            // also writes false for a channel that has not ended; otherwise numbers would be
            // marked as ended too early and its value could be missed.
            auto number = numbers->try_recv(ended);
            if (ended) numbers_ended = true;
            if (number) seen.push_back(std::to_string(*number));
            // Waits only when neither channel gave a value, and not once both have ended, as no
            // further ring would come.
            if (!word && !number && (!words_ended || !numbers_ended))
                EXPECT_TRUE(co_await rt::with_timeout(bell->notified(), 5s)) << "a send or close went unheard";
        }
        co_await sender.join();
        EXPECT_EQ(seen, (std::vector<std::string>{"a", "1"}));
        // Starts as true so that the check proves try_recv resets it, which the loop above relies
        // on.
        bool ended = true;
        EXPECT_FALSE(rt::Channel<int>(1).try_recv(ended));
        EXPECT_FALSE(ended) << "an open empty channel has not ended";
    }());
}
