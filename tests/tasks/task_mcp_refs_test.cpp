// Removing an MCP server from the tasks' server lists: what changes, what is written, and what a
// failed or read-only store leaves.
#include "tasks/task_store.hpp"

#include "tasks_test_util.hpp"

#include <gtest/gtest.h>

namespace pm::tasks {
namespace {

using test::make_task;
using test::read_file;
using test::run;

class TaskMcpRefsTest : public test::TaskStoreFixture {
protected:
    // An absent list (nullopt) and an empty one are different states, and the tests tell them
    // apart. The tests also rely on these tasks starting with updated_at at 1.
    static Task listing(std::string id, std::optional<std::vector<std::string>> servers,
                        TaskStatus status = TaskStatus::todo) {
        Task t = make_task(std::move(id), status);
        t.mcp_enabled_servers = std::move(servers);
        return t;
    }
    // The result of get is dereferenced unchecked, so the id must exist in the store.
    std::optional<std::vector<std::string>> servers_of(TaskStore& store, const std::string& id) {
        return run(store.get(id))->mcp_enabled_servers;
    }
};

TEST_F(TaskMcpRefsTest, RemovesEveryEntryAndCountsEachTaskOnce) {
    // Archived and deleted at once, to show that such a task is still cleaned and counted.
    auto gone = listing("gone", std::vector<std::string>{"fs"}, TaskStatus::archived);
    gone.deleted = true;
    auto store = open_with({listing("twice", std::vector<std::string>{"fs", "web", "fs"}),
                            listing("only", std::vector<std::string>{"fs"}), listing("absent", std::nullopt),
                            listing("other", std::vector<std::string>{"web", " fs", "FS"}), gone});

    auto removed = run(store->remove_mcp_server_references("fs"));
    ASSERT_TRUE(removed.has_value()) << removed.error();
    // The three are twice, only and gone. The task twice loses two entries but adds one to the
    // count.
    EXPECT_EQ(*removed, 3u);

    using List = std::optional<std::vector<std::string>>;
    EXPECT_EQ(servers_of(*store, "twice"), List(std::vector<std::string>{"web"}));
    // Removing the last entry leaves an empty list, not an absent one.
    EXPECT_EQ(servers_of(*store, "only"), List(std::vector<std::string>{}));
    EXPECT_EQ(servers_of(*store, "absent"), std::nullopt);
    // Matching is exact: neither the leading space in " fs" nor the capitals of "FS" count as
    // "fs".
    EXPECT_EQ(servers_of(*store, "other"), List(std::vector<std::string>{"web", " fs", "FS"}));
    EXPECT_EQ(servers_of(*store, "gone"), List(std::vector<std::string>{}));
    // Only a task whose list changed gets a new updated_at; absent and other keep their 1.
    EXPECT_GT(run(store->get("only"))->updated_at, 1);
    EXPECT_EQ(run(store->get("absent"))->updated_at, 1);
    EXPECT_EQ(run(store->get("other"))->updated_at, 1);

    // What is on disk is what memory holds: an emptied list stays an empty list.
    auto reopened = open();
    EXPECT_EQ(servers_of(*reopened, "only"), List(std::vector<std::string>{}));
    EXPECT_EQ(servers_of(*reopened, "twice"), List(std::vector<std::string>{"web"}));
    EXPECT_EQ(servers_of(*reopened, "absent"), std::nullopt);
}

TEST_F(TaskMcpRefsTest, WritesNothingWhenNothingChangesAndKeepsMemoryWhenTheWriteFails) {
    auto store = open_with({listing("a", std::vector<std::string>{"fs", "web"})});
    const std::string before = read_file(file());
    break_rewrites();  // any rewrite would fail now

    // With rewrites broken, success with a count of 0 shows that no rewrite was tried.
    auto untouched = run(store->remove_mcp_server_references("nope"));
    ASSERT_TRUE(untouched.has_value()) << untouched.error();
    EXPECT_EQ(*untouched, 0u);

    // This name does match, so a rewrite is needed and fails; memory must then keep the old list
    // and the old updated_at.
    auto failed = run(store->remove_mcp_server_references("fs"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(servers_of(*store, "a"), (std::vector<std::string>{"fs", "web"}));
    EXPECT_EQ(run(store->get("a"))->updated_at, 1);

    mend_rewrites();
    EXPECT_EQ(read_file(file()), before);
    // The same call now succeeds and still counts one task, so the failed attempt neither dropped
    // the entry nor blocked a retry.
    EXPECT_EQ(*run(store->remove_mcp_server_references("fs")), 1u);
    EXPECT_EQ(servers_of(*store, "a"), (std::vector<std::string>{"web"}));
}

TEST_F(TaskMcpRefsTest, ReadOnlyStoreRefuses) {
    // A line that does not parse makes startup validation fail: the store still opens, but
    // read-only and with a reason.
    test::write_file(file(), "not json\n");
    auto store = open();
    ASSERT_TRUE(store->read_only_reason());
    auto refused = run(store->remove_mcp_server_references("fs"));
    ASSERT_FALSE(refused.has_value());
    // The refusal carries the store's own reason, so a caller learns why the store is read-only.
    EXPECT_EQ(refused.error(), "Task store is read-only because startup validation failed: " + *store->read_only_reason());
}

} // namespace
} // namespace pm::tasks
