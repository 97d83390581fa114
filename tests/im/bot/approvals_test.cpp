/*
 * Checks who may decide an approval and how the approval task carries a decision from the chat to
 * the sidecar. A callback is looked up by request id in the pending map, its sender is checked
 * against the requester and the allowed list, and an accepted decision is posted to the port
 * stored with the approval. The prompt in the chat is then updated and the entry is gone, so a
 * later press finds nothing. The task runs alongside the test, so log lines serve as the signal
 * that a step is done.
 */
#include "im/bot/approvals.hpp"

#include "pm/json.hpp"
#include "sidecar_task_fixture.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace pm::im::bot {
namespace {

using pm::test::eventually;
using pm::test::run_sync;

// The sender must be the recorded requester or appear in the allowed list. With no recorded
// requester only the list counts, so "u1" is refused there, and an empty sender is refused even
// when a requester is known.
TEST(ApprovalDeciders, RequesterOrAllowedUserOnly) {
    const PendingApproval asked{"g1", "", {}, 1, std::string("u1")};
    const PendingApproval unknown{"g1", "", {}, 1, std::nullopt};
    const std::vector<std::string> allowed{"boss"};
    struct Case {
        const PendingApproval* approval;
        std::string sender;
        bool expected;
    };
    const Case cases[] = {
        {&asked, "u1", true},    {&asked, "boss", true}, {&asked, "u2", false},
        {&asked, "", false},     {&unknown, "boss", true}, {&unknown, "u1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sender);
        EXPECT_EQ(may_decide_approval(*c.approval, c.sender, allowed), c.expected);
    }
    EXPECT_EQ(approval_prompt_status("deny"), "denied");
    EXPECT_EQ(approval_prompt_status("always_allow"), "approved");
    // Among these inputs only "deny" gives "denied"; an unknown word counts as approved, so a
    // misspelt denial would be displayed as an approval.
    EXPECT_EQ(approval_prompt_status("anything"), "approved");
}

// The approval task against a real stand-in sidecar, prompts on a recording Telegram client.
class ApprovalTaskTest : public testing::CallbackTaskFixture<ApprovalCallback, PendingApproval> {
protected:
    // The base SetUp runs first because the arguments take shutdown, callbacks and pending from
    // the fixture. The task then works on the same channel and map that send() and has() use.
    void SetUp() override {
        CallbackTaskFixture::SetUp();
        ApprovalTaskArgs args{shutdown, callbacks, pending, allowed, net::LoopbackClient(),
                              AnyAdapter(AnyAdapter::Telegram(telegram))};
        start("agent:a1:telegram:group:g1", run_approval_task(std::move(args)), "approval-task");
    }
    // Stores an approval asked by "u1" in chat g1. The port is where the decision will be posted,
    // and an empty card means there is no prompt message to update.
    void add(const std::string& rid, std::string card) {
        put(rid, PendingApproval{"g1", std::move(card), runtime::now(), port, std::string("u1")});
    }
    std::vector<Json> permission_posts() { return testing::standin_posts(port, "/api/im/permission-response"); }
    bool prompt_shows(const std::string& line) { return testing::log_shows(telegram->log, line); }

    SharedCellPtr<std::vector<std::string>> allowed = make_cell<std::vector<std::string>>({"boss"});
    std::shared_ptr<test::RecordingTelegram> telegram = std::make_shared<test::RecordingTelegram>();
};

// The sidecar receives the word always_allow itself, while the chat prompt shows only the general
// "allowed" state.
TEST_F(ApprovalTaskTest, TheRequesterDecidesOnceAndTheDecisionPassesThroughUnchanged) {
    add("p1", "101");
    pm::test::LogCapture logs;
    send({"p1", "always_allow", "u1"});
    ASSERT_TRUE(logs.wait_for("[im] Approval forwarded: rid=p1, decision=always_allow"));
    EXPECT_EQ(permission_posts(), (std::vector<Json>{{{"requestId", "p1"}, {"decision", "always_allow"}}}));
    EXPECT_TRUE(prompt_shows("approval-status g1 101 🔒 工具使用请求 — ✅ 已允许"));
    EXPECT_FALSE(has("p1"));

    send({"p1", "deny", "u1"});  // a second press of the same prompt
    ASSERT_TRUE(logs.wait_for("[im] Approval callback for unknown request_id: p1"));
    // Still one post: the first press removed the entry, so the second has no port or chat to act
    // on.
    EXPECT_EQ(permission_posts().size(), 1u);
}

// The id has 19 characters, but the log shows the first 16, "p2-0123456789abc". The map and the
// callback keep the full id, so the shortening affects log lines only.
TEST_F(ApprovalTaskTest, AStrangerIsRefusedAndAnAllowedUserStillDecides) {
    add("p2-0123456789abcdef", "102");
    pm::test::LogCapture logs;
    send({"p2-0123456789abcdef", "allow_once", "stranger"});
    ASSERT_TRUE(logs.wait_for("[im] Ignoring approval callback from non-requester rid=p2-0123456789abc"));
    // A refusal must leave the entry in place, or a stranger could use up the prompt before
    // someone entitled presses it.
    EXPECT_TRUE(has("p2-0123456789abcdef"));
    EXPECT_TRUE(permission_posts().empty());

    send({"p2-0123456789abcdef", "deny", "boss"});
    ASSERT_TRUE(eventually([&] { return !has("p2-0123456789abcdef"); }));
    ASSERT_TRUE(logs.wait_for("[im] Approval forwarded: rid=p2-0123456789abc, decision=deny"));
    EXPECT_TRUE(prompt_shows("approval-status g1 102 🔒 工具使用请求 — ❌ 已拒绝"));
}

TEST_F(ApprovalTaskTest, ARefusingSidecarIsLoggedAndThePromptStillUpdated) {
    auto configured = run_sync(net::LoopbackClient().post(port, "/__test/config", "application/json",
                                                          R"({"imPermissionReplies":[{"status":500,"body":{}}]})",
                                                          std::chrono::seconds(5)));
    ASSERT_TRUE(configured && configured->status == 200);
    add("p3", "103");
    add("p4", "");  // a prompt that could not be posted
    pm::test::LogCapture logs;
    send({"p3", "allow_once", "u1"});
    ASSERT_TRUE(logs.wait_for("[im] Approval forward failed: HTTP 500 Internal Server Error"));
    EXPECT_TRUE(prompt_shows("approval-status g1 103 🔒 工具使用请求 — ✅ 已允许"));
    EXPECT_FALSE(has("p3"));

    send({"p4", "deny", "u1"});
    // p4 has no prompt to watch, so the second failure line is the sign that its decision was
    // handled.
    ASSERT_TRUE(eventually([&] { return logs.count("[im] Approval forward failed: HTTP 500") == 2; }));
    // Two decisions make two posts, so a refused forward is not retried.
    EXPECT_EQ(permission_posts().size(), 2u);
    // Only the posted prompt was updated.
    std::size_t updates = 0;
    for (const auto& line : telegram->log.lines()) updates += line.starts_with("approval-status ") ? 1 : 0;
    EXPECT_EQ(updates, 1u);
}

// Decisions taken in the chat before the channel stops are forwarded all the same, once the
// task sees the stop: the press was answered, and the sidecar is released only after the task.
TEST_F(ApprovalTaskTest, DecisionsQueuedBeforeTheStopAreStillForwarded) {
    add("p5", "105");
    add("p6", "106");
    // A separate channel keeps the fixture's own running task from taking these callbacks. The
    // pending map is still shared, because p5 and p6 were added there.
    auto queued = std::make_shared<runtime::Channel<ApprovalCallback>>(32);
    ASSERT_TRUE(queued->try_send({"p5", "allow_once", "u1"}) == runtime::TrySend::Sent);
    ASSERT_TRUE(queued->try_send({"p6", "deny", "u1"}) == runtime::TrySend::Sent);
    runtime::CancellationToken stopped;
    // Cancelling before the task starts means the stop is visible from its first step while both
    // decisions are still queued, so the result does not depend on timing.
    stopped.cancel();
    pm::test::LogCapture logs;
    // The wrapper gives the task a bool result to assert on. The arguments come in as a by-value
    // parameter and so live in the coroutine's own frame for as long as it runs.
    ASSERT_TRUE(run_sync([](ApprovalTaskArgs args) -> runtime::awaitable<bool> {
        co_await run_approval_task(std::move(args));
        co_return true;
    }(ApprovalTaskArgs{stopped, queued, pending, allowed, net::LoopbackClient(), AnyAdapter(AnyAdapter::Telegram(telegram))})));
    // The posts must arrive in the order the decisions were queued.
    EXPECT_EQ(permission_posts(), (std::vector<Json>{{{"requestId", "p5"}, {"decision", "allow_once"}},
                                                     {{"requestId", "p6"}, {"decision", "deny"}}}));
    EXPECT_TRUE(prompt_shows("approval-status g1 105 🔒 工具使用请求 — ✅ 已允许"));
    EXPECT_TRUE(prompt_shows("approval-status g1 106 🔒 工具使用请求 — ❌ 已拒绝"));
    EXPECT_TRUE(logs.has("[im] Approval handler exited"));
}

} // namespace
} // namespace pm::im::bot
