#include "core/app_handle.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using pm::core::EventBatch;
using pm::core::EventBatchPool;

// A batch comes back emptied with its room once its last holder lets go, the last one back first;
// only a few are kept, none too large, and a batch that outlives its pool is simply freed.
TEST(EventBatchPool, ABatchComesBackEmptiedWithItsRoomOnceItsLastHolderLetsGo) {
    auto pool = EventBatchPool::create();
    auto batch = pool->take();
    batch->text.assign(4096, 'x');
    batch->events = 3;
    batch->entries.push_back({"sse:k:a", 0, 4});
    const EventBatch* first = batch.get();
    auto held = batch;   // a page's outbox still holds it
    batch.reset();
    EXPECT_EQ(pool->kept(), 0u);
    auto other = pool->take();
    EXPECT_NE(other.get(), first);
    held.reset();
    ASSERT_EQ(pool->kept(), 1u);
    auto again = pool->take();
    EXPECT_EQ(again.get(), first);
    EXPECT_TRUE(again->text.empty());
    EXPECT_GE(again->text.capacity(), 4096u);
    EXPECT_EQ(again->events, 0u);
    EXPECT_TRUE(again->entries.empty());
    // The one given back last goes out first: it is the one still warm.
    other.reset();
    const EventBatch* warm = again.get();
    again.reset();
    EXPECT_EQ(pool->take().get(), warm);

    std::vector<std::shared_ptr<EventBatch>> many;
    for (std::size_t i = 0; i < EventBatchPool::kMaxKept + 3; ++i) many.push_back(pool->take());
    many.front()->text.reserve(EventBatchPool::kMaxRoom + 1);
    many.clear();
    EXPECT_EQ(pool->kept(), EventBatchPool::kMaxKept);

    auto outliving = pool->take();
    outliving->text.assign("kept past the pool");
    pool.reset();
    outliving.reset();
}
