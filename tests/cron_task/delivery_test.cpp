/*
 * Checks how a cron task's result reaches an IM channel: it is queued as a pending event and,
 * where the channel has a wake sender, announced by a wake. The fixture ties a CronResultDelivery
 * to routes that a test can set and to a manager whose legacy row gives a task its workspace. A
 * running agent is preferred, and the bot itself is used when no agent is listed. Tests change the
 * routes between calls of deliver, which blocks until the coroutine has its value, then read the
 * channel's queue, its wake and the captured log.
 */
#include "cron_task/delivery.hpp"

#include "core/logger.hpp"
#include "cron_task/cron_test_util.hpp"
#include "cron_task/manager.hpp"
#include "im/model/fake_channel.hpp"
#include "support/temp_home.hpp"
#include "support/scoped_runtime.hpp"

#include <gtest/gtest.h>
#include <mutex>

namespace pm::cron_task {
namespace {

using test::cron_run;

// The IM runtime's side, in process: running agents with their heartbeat routes and bots.
class RecordingRoutes final : public ImDeliveryRoutes {
public:
    // The coroutines below hold this for their whole body, and none of them suspends with co_await
    // meanwhile, so the lock is released on the thread that took it. Tests set the members without
    // it, between deliveries.
    std::mutex mutex;
    // Unset means there is no agent registry, which is not the same as an empty list. It starts
    // unset, so a test that leaves it alone exercises the bot path.
    std::optional<std::vector<RunningAgentOfBot>> agents;
    std::map<std::string, im::AgentHeartbeatRoute> routes;
    bool bot_registry = true;
    std::map<std::string, im::ChannelViewPtr> bots;
    // With 3 here the first three lookups give null and the fourth searches the map, which plays a
    // bot that reconnects during the wait.
    int bot_lookups_before_found = 0;
    // Runs on across deliveries, so a test that wants the delay again has to set it back to 0.
    int bot_lookups = 0;

    runtime::awaitable<std::optional<std::vector<RunningAgentOfBot>>> agents_with_bot(std::string) override {
        std::lock_guard lock(mutex);
        co_return agents;
    }
    runtime::awaitable<std::optional<im::AgentHeartbeatRoute>> resolve_agent_heartbeat_route(std::string id) override {
        std::lock_guard lock(mutex);
        auto it = routes.find(id);
        // An agent that is listed but has no entry here is one that cannot be reached.
        if (it == routes.end()) co_return std::nullopt;
        co_return it->second;
    }
    bool has_bot_registry() override { return bot_registry; }
    runtime::awaitable<im::ChannelViewPtr> bot_by_id(std::string id) override {
        std::lock_guard lock(mutex);
        if (++bot_lookups <= bot_lookups_before_found) co_return nullptr;
        auto it = bots.find(id);
        if (it == bots.end()) co_return nullptr;
        co_return it->second;
    }
};

std::shared_ptr<im::FakeChannel> delivery_channel(bool with_wake) {
    return std::make_shared<im::FakeChannel>(im::ImStatus::Online, nullptr, with_wake);
}

// Captures diagnostic messages by taking over the logger's sink, so two of these must not be alive
// at once. The mutex lets messages arrive from a runtime thread while the test counts.
class DeliveryLogLines {
public:
    DeliveryLogLines() {
        core::set_diagnostic_sink([this](core::LogLevel, std::string_view m) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(m);
        });
    }
    // The sink's lambda holds this object's address, so it has to be taken out before the lines
    // are destroyed.
    ~DeliveryLogLines() { core::set_diagnostic_sink(nullptr); }
    std::size_t count(std::string_view text) {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        // Adds 1 for a line that contains the text, however often it occurs in that line.
        for (const auto& l : lines_) n += l.find(text) != std::string::npos;
        return n;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

class CronResultDeliveryTest : public pm::test::TempHomeTest {
protected:
    // Declared before the routes, the manager and the delivery, so it starts before them and is
    // destroyed after them.
    pm::test::ScopedRuntime runtime_{0.01};
    // The row's path ends in a slash while the tests list the agent at /ws/two, so a match needs
    // both spellings to count as one directory. The file is written before the manager is built,
    // so the row is there however early it is read.
    void SetUp() override {
        test::cron_write(home.data_dir() / "cron_tasks.json",
                         R"({"tasks":[{"id":"legacy-row-123456","workspacePath":"/ws/two/","sessionId":"","prompt":"p",)"
                         R"("intervalMinutes":5,"status":"running","createdAt":"2025-01-01T00:00:00Z"}]})");
        manager_ = std::make_shared<CronTaskManager>(CronServices{home.data_dir(), nullptr, nullptr, nullptr});
        delivery_ = std::make_shared<CronResultDelivery>(routes_);
        delivery_->bind(manager_);
    }
    bool deliver(std::string task_id, std::optional<std::string> from = std::string("sess-1")) {
        return cron_run(delivery_->deliver_cron_result_to_bot(nullptr, {"bot-1", "chat", "telegram"}, std::move(task_id),
                                                               "result text", std::move(from)));
    }

    std::shared_ptr<RecordingRoutes> routes_ = std::make_shared<RecordingRoutes>();
    std::shared_ptr<CronTaskManager> manager_;
    std::shared_ptr<CronResultDelivery> delivery_;
};

TEST_F(CronResultDeliveryTest, TheFiftyFirstEventEvictsTheOldest) {
    DeliveryLogLines logs;
    im::PendingCronEvents queue;
    // Events task-0 to task-50 make 51 against a cap of 50: the last append drops task-0, leaves
    // task-1 in front and logs one eviction.
    for (int i = 0; i < 51; ++i)
        runtime::block_on(append_pending_cron_event("bot-x", queue, "task-" + std::to_string(i), "c", std::nullopt,
                                                    std::nullopt, std::nullopt));
    EXPECT_EQ(queue.events.size(), 50u);
    EXPECT_EQ(queue.events.front().task_id, "task-1");
    EXPECT_EQ(queue.events.back().event, "cron_complete");
    EXPECT_GT(queue.events.back().timestamp, 0);
    EXPECT_EQ(logs.count("[CronTask] pending_cron_events at cap (50) for bot bot-x — evicting oldest task_id=task-0"), 1u);
    EXPECT_EQ(logs.count("evicting oldest"), 1u);
}

TEST_F(CronResultDeliveryTest, TheAgentOfTheTasksWorkspaceGetsIt) {
    auto first = delivery_channel(true), second = delivery_channel(true);
    routes_->agents = std::vector<RunningAgentOfBot>{{"agent-a", "/ws/one"}, {"agent-b", "/ws/two"}};
    routes_->routes["agent-a"] = im::AgentHeartbeatRoute{"chan-a", "key-a", first};
    routes_->routes["agent-b"] = im::AgentHeartbeatRoute{"chan-b", "key-b", second};
    // agent-b gets the result although agent-a is listed first, because the legacy row lies in
    // agent-b's workspace.
    ASSERT_TRUE(deliver("legacy-row-123456"));
    EXPECT_TRUE(first->pending_cron_events()->events.empty());
    ASSERT_EQ(second->pending_cron_events()->events.size(), 1u);
    const auto& event = second->pending_cron_events()->events.front();
    EXPECT_EQ(event.target_session_key, std::optional<std::string>("key-b"));
    EXPECT_EQ(event.from_session_id, std::optional<std::string>("sess-1"));
    // The label keeps the first eight characters of the task id: legacy-row-123456 gives legacy-r.
    EXPECT_EQ(event.from_label, std::optional<std::string>("Cron task legacy-r"));
    // try_recv does not wait, so the wake must already be sent when deliver returns.
    auto wake = second->heartbeat_wake()->try_recv();
    ASSERT_TRUE(wake.has_value());
    EXPECT_EQ(wake->target_session_key, std::optional<std::string>("key-b"));
    EXPECT_EQ(wake->reason.task_id, "legacy-row-123456");
    EXPECT_EQ(wake->reason.content, "result text");
    // The gate's count is back at zero, so a finished delivery does not leave the channel looking
    // busy.
    EXPECT_EQ(second->work_gate()->in_flight.load(), 0u);

    // An unknown task: the first agent found; no source without a session.
    ASSERT_TRUE(deliver("unknown", std::string()));
    ASSERT_EQ(first->pending_cron_events()->events.size(), 1u);
    EXPECT_FALSE(first->pending_cron_events()->events.front().from_session_id.has_value());
    EXPECT_FALSE(first->pending_cron_events()->events.front().from_label.has_value());
}

TEST_F(CronResultDeliveryTest, AbsentOrReconnectingBots) {
    DeliveryLogLines logs;
    // No registries at all: refused at once.
    routes_->bot_registry = false;
    EXPECT_FALSE(deliver("t"));
    EXPECT_EQ(logs.count("[CronTask] Cannot deliver result: IM state not available"), 1u);

    // A bot that never shows up: false after the (scaled) wait.
    routes_->bot_registry = true;
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(deliver("t"));
    auto waited = std::chrono::steady_clock::now() - started;
    // The lower bound shows that the delivery waited for the bot instead of refusing at once; the
    // upper one that the wait ran on the fixture's shortened time.
    EXPECT_GE(waited, std::chrono::milliseconds(100));
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_EQ(logs.count("[CronTask] Cannot deliver result: Bot bot-1 is unavailable during transport reconnect."), 1u);

    // A bot that comes back within the wait, without a wake sender: queued, with a warning.
    auto bot = delivery_channel(false);
    routes_->bots["bot-1"] = bot;
    // The failed wait above has already raised the counter; without the reset the bot could be
    // found on the first lookup.
    routes_->bot_lookups = 0;
    routes_->bot_lookups_before_found = 3;
    EXPECT_TRUE(deliver("t"));
    ASSERT_EQ(bot->pending_cron_events()->events.size(), 1u);
    EXPECT_FALSE(bot->pending_cron_events()->events.front().target_session_key.has_value());
    EXPECT_EQ(logs.count("has no heartbeat_wake_tx"), 1u);

    // A channel that does not accept work gets nothing.
    bot->work_gate()->open = false;
    EXPECT_FALSE(deliver("t"));
    EXPECT_EQ(bot->pending_cron_events()->events.size(), 1u);

    // An agent whose route never accepts: false, and the bot is not tried.
    routes_->agents = std::vector<RunningAgentOfBot>{{"agent-z", "/elsewhere"}};
    // Reopened so that a fallback to the bot would succeed and show up as a second event. The
    // count of 1 below then proves that the agent's failure ends the delivery.
    bot->work_gate()->open = true;
    EXPECT_FALSE(deliver("t"));
    EXPECT_EQ(logs.count("[CronTask] Agent agent-z unavailable during transport reconnect; task t result stays"), 1u);
    EXPECT_EQ(bot->pending_cron_events()->events.size(), 1u);
}

TEST_F(CronResultDeliveryTest, RunningAgentsAndBotsOfTheProgramsMaps) {
    auto agents = std::make_shared<im::AgentState>();
    auto bots = std::make_shared<im::ImBotState>();
    auto channel = delivery_channel(true);
    // This chat's key is what the agent's heartbeat route resolves to, and it comes back below as
    // the event's target session.
    channel->add_private_chat("agent:a1:telegram:private:9", runtime::Clock::now());
    im::AgentConfig config;
    config.id = "a1";
    config.workspace_path = "/ws/two";
    auto instance = im::AgentInstance::from_config(config, "plan");
    instance.channels["bot-1"] = im::ChannelInstance{channel, "bot-1"};
    agents->agents.emplace("a1", std::move(instance));
    delivery_ = std::make_shared<CronResultDelivery>(im_delivery_routes(agents, bots));
    // The binding belongs to the delivery object, so the replacement needs its own.
    delivery_->bind(manager_);
    ASSERT_TRUE(deliver("legacy-row-123456"));
    ASSERT_EQ(channel->pending_cron_events()->events.size(), 1u);
    EXPECT_EQ(channel->pending_cron_events()->events.front().target_session_key, "agent:a1:telegram:private:9");
    auto wake = channel->heartbeat_wake()->try_recv();
    ASSERT_TRUE(wake);
    EXPECT_EQ(wake->reason, im::WakeReason::cron_complete("legacy-row-123456", "result text"));

    // A stand-alone bot of the map, when no running agent has a channel of that id.
    agents->agents.clear();
    auto bot = delivery_channel(true);
    bots->bots["bot-1"] = bot;
    // The routes share both maps with the test, so the cleared agents and the new bot are seen
    // without building the delivery again.
    ASSERT_TRUE(deliver("legacy-row-123456"));
    EXPECT_EQ(bot->pending_cron_events()->events.size(), 1u);
}

} // namespace
} // namespace pm::cron_task
