/*
 * Checks the helpers behind starting and stopping bots: a table that hands out one lock per key,
 * the order in which an agent's channels are stopped, and the filter for plugin ids.
 */
#include "im/bot/lifecycle.hpp"

#include <gtest/gtest.h>

namespace pm::im::bot {
namespace {

TEST(BotLifecycleLocks, OneMutexPerKeyWhileAHandleLives) {
    LifecycleLockTable table;
    auto first = table.lifecycle_lock("legacy:a");
    EXPECT_EQ(table.lifecycle_lock("legacy:a"), first);
    EXPECT_NE(table.lifecycle_lock("legacy:b"), first);
    auto* old = first.get();
    first.reset();
    // The table does not keep a lock alive: dropping the last handle leaves no entry behind.
    EXPECT_EQ(table.entry_count(), 0u);
    auto again = table.lifecycle_lock("legacy:a");
    EXPECT_EQ(table.entry_count(), 1u);
    (void)old;  // a fresh mutex; its address may be reused, so only the table size tells
}

TEST(BotLifecycleLocks, StopOrderIsTheSortedUnion) {
    struct Case {
        std::vector<std::string> first, second, expected;
    };
    const Case cases[] = {
        {{"b", "a"}, {"a", "c"}, {"a", "b", "c"}},
        {{}, {}, {}},
        {{"x"}, {"x"}, {"x"}},
        {{"B", "a"}, {"_"}, {"B", "_", "a"}},  // bytes, not letters
    };
    for (const auto& c : cases) EXPECT_EQ(agent_channel_ids_for_stop(c.first, c.second), c.expected);
}

TEST(BotPluginIds, UnsafeIdsAreRefused) {
    // Separators of either kind, a double dot anywhere, a leading dot and the empty id are
    // refused; a single inner dot passes.
    for (std::string_view id : {"", "a/b", "a\\b", "..", "a..b", ".hidden"}) {
        SCOPED_TRACE(id);
        auto checked = check_plugin_id(id);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), "Invalid plugin ID: '" + std::string(id) + "'");
    }
    EXPECT_TRUE(check_plugin_id("feishu-plugin"));
    EXPECT_TRUE(check_plugin_id("a.b"));
}

} // namespace
} // namespace pm::im::bot
