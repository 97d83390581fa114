/*
 * Feeds message fragments to a MessageCoalescer and checks when it holds them back, joins them or
 * hands them out. Time is passed in as an argument, so the tests state exact moments and never
 * sleep. A push returns whatever became ready through it, older batch first, and flush_expired
 * returns batches that have been idle long enough.
 */
#include "im/telegram/coalescer.hpp"

#include <gtest/gtest.h>

namespace pm::im::telegram {
namespace {

using namespace std::chrono_literals;
using TimePoint = MessageCoalescer::TimePoint;

// Defaults to one sender in one chat, so that fragments differ just in id, size and fill unless a
// test picks another chat.
ImMessage fragment(std::int64_t id, std::size_t bytes, char fill = 'x', std::string chat = "c1") {
    ImMessage m;
    m.chat_id = std::move(chat);
    m.message_id = std::to_string(id);
    m.text = std::string(bytes, fill);
    m.sender_id = "5";
    m.sender_name = "ann";
    return m;
}

TEST(MessageCoalescer, LongFragmentsInARowBecomeOneMessage) {
    MessageCoalescer c;
    TimePoint t0{};
    EXPECT_TRUE(c.push(fragment(10, 4096, 'a'), t0).empty());
    auto second = fragment(11, 4096, 'b');
    // Set on the middle fragment alone: the joined message must keep a mention or quote from a
    // later part, not just the first.
    second.is_mention = true;
    second.reply_to_body = "quoted";
    EXPECT_TRUE(c.push(second, t0 + 1400ms).empty());
    // 2800 ms after the first fragment but 1400 ms after the second: the 1500 ms gap is measured
    // from the latest fragment.
    EXPECT_TRUE(c.push(fragment(12, 4096, 'c'), t0 + 2800ms).empty());
    EXPECT_TRUE(c.flush_expired(t0 + 3299ms).empty());  // not idle 500 ms yet
    auto merged = c.flush_expired(t0 + 3300ms);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].text, std::string(4096, 'a') + "\n" + std::string(4096, 'b') + "\n" + std::string(4096, 'c'));
    // The joined message takes the id of its last fragment.
    EXPECT_EQ(merged[0].message_id, "12");
    EXPECT_TRUE(merged[0].is_mention);
    EXPECT_EQ(merged[0].reply_to_body, "quoted");
    EXPECT_EQ(merged[0].sender_name, "ann");
    EXPECT_EQ(c.pending_batches(), 0u);
}

// A push gives 2 when the new message is under 4000 bytes and goes out behind the batch, and 1
// when it is long enough to open a batch of its own and wait.
TEST(MessageCoalescer, WhatEndsABatch) {
    struct Case {
        const char* name;
        ImMessage next;
        std::chrono::milliseconds after;
        std::size_t ready;  // messages handed out by the push
    };
    const Case cases[] = {
        {"a short message flushes the batch, then itself", fragment(2, 10), 10ms, 2},
        {"a gap of 1500 ms", fragment(2, 4096), 1500ms, 1},
        {"a non-consecutive id", fragment(3, 4096), 10ms, 1},
        {"a fragment under 4000 bytes", fragment(2, 3999), 10ms, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MessageCoalescer coalescer;
        TimePoint t0{};
        ASSERT_TRUE(coalescer.push(fragment(1, 4096), t0).empty());
        auto ready = coalescer.push(c.next, t0 + c.after);
        ASSERT_EQ(ready.size(), c.ready);
        EXPECT_EQ(ready[0].message_id, "1");  // the old batch comes first
        EXPECT_EQ(ready[0].text, std::string(4096, 'x'));
    }
    // Another chat does not touch the batch.
    MessageCoalescer coalescer;
    ASSERT_TRUE(coalescer.push(fragment(1, 4096), TimePoint{}).empty());
    auto other = coalescer.push(fragment(2, 10, 'y', "c2"), TimePoint{});
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0].chat_id, "c2");
    EXPECT_EQ(coalescer.pending_batches(), 1u);
}

TEST(MessageCoalescer, BatchesStopAtTwelvePartsAndBelowFiftyThousandBytes) {
    MessageCoalescer c;
    TimePoint t{};
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(c.push(fragment(i, 4000), t).empty()) << i;
    auto thirteenth = c.push(fragment(12, 4000), t);
    ASSERT_EQ(thirteenth.size(), 1u);
    // Twelve parts and 11 newlines make 48011 bytes, still under 50000, so it was the part count
    // that closed the batch.
    EXPECT_EQ(thirteenth[0].text.size(), 12u * 4000 + 11);
    EXPECT_EQ(c.pending_batches(), 1u);  // the 13th starts a new batch

    MessageCoalescer big;
    ASSERT_TRUE(big.push(fragment(1, 25000), t).empty());
    auto over = big.push(fragment(2, 25000), t);  // 50000 in all is too much
    ASSERT_EQ(over.size(), 1u);
    EXPECT_EQ(over[0].text.size(), 25000u);
    MessageCoalescer fits;
    ASSERT_TRUE(fits.push(fragment(1, 25000), t).empty());
    // 25000 + 24999 = 49999 bytes stays below the limit, so both parts are held.
    EXPECT_TRUE(fits.push(fragment(2, 24999), t).empty());
}

} // namespace
} // namespace pm::im::telegram
