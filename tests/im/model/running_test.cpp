#include "im/model/bot_runtime.hpp"
#include "im/model/running.hpp"
#include "im/model/running_access.hpp"

#include "im/model/fake_channel.hpp"
#include "pm/json.hpp"
#include "sidecar/shutdown.hpp"
#include "support/blocking.hpp"

#include <gtest/gtest.h>

namespace pm::im {
namespace {

using pm::test::run_sync;

TEST(ChannelModelWorkGateTest, ClosesOnceAndCountsWork) {
    ChannelModelWorkGate gate;
    EXPECT_TRUE(gate.try_close());
    EXPECT_FALSE(gate.try_close());  // someone else closed it
    gate.reopen();
    EXPECT_TRUE(gate.is_open());
    auto shared = std::make_shared<ChannelModelWorkGate>();
    {
        ModelWorkInFlight a(shared), b(shared);
        EXPECT_EQ(shared->in_flight.load(), 2u);
    }
    EXPECT_EQ(shared->in_flight.load(), 0u);
}

TEST(WakeReasonTest, KindsAndLogNames) {
    EXPECT_TRUE(WakeReason::interval().is_plain());
    EXPECT_FALSE(WakeReason::manual().is_plain());
    EXPECT_EQ(WakeReason::interval().log_name(), "interval");
    EXPECT_EQ(WakeReason::manual().log_name(), "manual");
    auto cron = WakeReason::cron_complete("t1", "done");
    EXPECT_EQ(cron.log_name(), "cron_complete");
    EXPECT_EQ(cron.task_id, "t1");
}

TEST(ReplySlotsIdleTest, AnyBusyRouterMakesTheChannelBusy) {
    FakeChannel channel;
    EXPECT_TRUE(run_sync(reply_slots_idle(channel)));  // no routers
    auto a = channel.add_reply_router();
    auto b = channel.add_reply_router();
    EXPECT_TRUE(run_sync(reply_slots_idle(channel)));
    b->busy = true;
    EXPECT_FALSE(run_sync(reply_slots_idle(channel)));
}

TEST(AgentInstanceTest, CellsComeFromTheSettingsAndLinksShareThem) {
    AgentConfig config;
    config.id = "a1";
    config.workspace_path = "/w";
    config.model = "m";
    config.provider_env_json = R"({"KEY":"v"})";
    config.last_active_channel = LastActiveChannel{"c1", "k", "t"};
    auto a = AgentInstance::from_config(config, "fullAgency");
    EXPECT_EQ(a.agent_id, "a1");
    EXPECT_EQ(a.workspace_path, "/w");
    EXPECT_EQ(run_sync(a.model->get()), std::optional<std::string>("m"));
    EXPECT_EQ(run_sync(a.provider_env->get())->get().at("KEY"), "v");
    EXPECT_EQ(run_sync(a.permission_mode->get()), "fullAgency");
    EXPECT_FALSE(a.heartbeat_runner);
    EXPECT_FALSE(a.heartbeat_wake);

    config.provider_env_json = "{not json";
    EXPECT_FALSE(run_sync(AgentInstance::from_config(config, "plan").provider_env->get()));

    auto link = a.link_for("c2");
    EXPECT_EQ(link.channel_id, "c2");
    EXPECT_EQ(link.last_active_channel, a.last_active_channel);  // the same cell
    runtime::block_on(link.last_active_channel->set(std::nullopt));
    EXPECT_FALSE(run_sync(a.last_active_channel->get()));
}

TEST(ChannelViewTest, CarriesOverAGivenPendingQueue) {
    auto pending = std::make_shared<PendingCronEvents>();
    FakeChannel carried(ImStatus::Online, pending);
    EXPECT_EQ(carried.pending_cron_events(), pending);
    FakeChannel fresh(ImStatus::Online, nullptr, false);
    EXPECT_NE(fresh.pending_cron_events(), nullptr);
    EXPECT_EQ(fresh.heartbeat_wake(), nullptr);
    EXPECT_NE(fresh.work_gate(), nullptr);
}

TEST(BotRuntimeTest, DefaultRefusesToCreateAndStopsQuietly) {
    auto bots = unavailable_bot_runtime();
    auto started = run_sync(bots->start_im_bot(nullptr, std::make_shared<ImBotState>(), nullptr, "b1", ImConfig{}));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "IM bot runtime is not available in this build");
    auto permit = sidecar::SpawnGate::create()->begin_spawn_permit();
    ASSERT_TRUE(permit);
    auto created = run_sync(bots->create_bot_instance(nullptr, nullptr, *permit, "c1", ImConfig{}, "a1", nullptr));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), kBotRuntimeUnavailable);
    EXPECT_TRUE(run_sync(bots->shutdown_bot_instance(ChannelInstance{}, nullptr, "c1")));
    auto restarted = run_sync(bots->restart_agent_channel_instance(nullptr, std::make_shared<AgentState>(), nullptr, "a", "c"));
    ASSERT_TRUE(restarted);
    EXPECT_FALSE(*restarted);
}

TEST(ChannelLifecycleLocksTest, OneMutexPerKey) {
    EXPECT_EQ(legacy_bot_lifecycle_key("b1"), "legacy:b1");
    EXPECT_EQ(agent_channel_lifecycle_key("a", "c"), "agent:a:channel:c");
    auto locks = keyed_channel_lifecycle_locks();
    auto first = locks->agent_channel_lifecycle_lock("a", "c");
    EXPECT_EQ(first, locks->lifecycle_lock("agent:a:channel:c"));
    EXPECT_NE(first, locks->lifecycle_lock("legacy:b1"));
    auto held = first->try_lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(locks->lifecycle_lock("agent:a:channel:c")->try_lock());
}

// Two agents and two stand-alone bots; "x" is both a2's channel and a bot.
struct RunningMaps {
    AgentStatePtr agents = make_agent_state();
    ImBotStatePtr bots = make_bot_state();
    std::shared_ptr<FakeChannel> c1 = std::make_shared<FakeChannel>(), agent_x = std::make_shared<FakeChannel>(),
                                 bot_x = std::make_shared<FakeChannel>(), b1 = std::make_shared<FakeChannel>();
    RunningMaps() {
        AgentConfig config;
        config.id = "a1";
        config.name = "First";
        config.enabled = true;
        agents->agents["a1"] = AgentInstance::from_config(config, "plan");
        agents->agents["a1"].channels["c1"].bot = c1;
        agents->agents["a1"].channels["gone"];  // an entry without an instance
        config.id = "a2";
        agents->agents["a2"] = AgentInstance::from_config(config, "plan");
        agents->agents["a2"].channels["x"].bot = agent_x;
        bots->bots["x"] = bot_x;
        bots->bots["b1"] = b1;
    }
};

TEST(RunningAccessTest, CopiesTheMapsAndFindsAnAgentChannelBeforeABot) {
    RunningMaps maps;
    auto agents = run_sync(running_agents(*maps.agents));
    ASSERT_EQ(agents.size(), 2u);
    EXPECT_EQ(agents[0].agent_id, "a1");
    EXPECT_EQ(agents[0].name, "First");
    EXPECT_TRUE(agents[0].enabled);
    ASSERT_EQ(agents[0].channels.size(), 2u);
    EXPECT_EQ(agents[0].channels[0].channel_id, "c1");
    EXPECT_EQ(agents[0].channels[1].channel, nullptr);
    EXPECT_EQ(run_sync(running_bots(*maps.bots)).size(), 2u);

    struct Case {
        const char* id;
        bool with_agents;
        std::optional<std::string> agent_id;
        ChannelViewPtr channel;  // null: not found
    } cases[] = {
        {"c1", true, "a1", maps.c1},        {"x", true, "a2", maps.agent_x}, {"x", false, std::nullopt, maps.bot_x},
        {"b1", true, std::nullopt, maps.b1}, {"nobody", true, std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        auto found = run_sync(find_running_channel(c.with_agents ? maps.agents : nullptr, maps.bots, c.id));
        ASSERT_EQ(found.has_value(), c.channel != nullptr) << c.id;
        if (!found) continue;
        EXPECT_EQ(found->agent_id, c.agent_id) << c.id;
        EXPECT_EQ(found->channel_id, c.id);
        EXPECT_EQ(found->channel, c.channel) << c.id;
    }
}

TEST(RunningAccessTest, ShutdownSignalsEveryChannelEmptiesTheMapsAndGivesTheChannels) {
    RunningMaps maps;
    auto agent_channels = run_sync(signal_agents_shutdown(*maps.agents));
    auto bot_channels = run_sync(signal_bots_shutdown(*maps.bots));
    EXPECT_EQ(agent_channels, (std::vector<ChannelViewPtr>{maps.c1, maps.agent_x}));
    EXPECT_EQ(bot_channels, (std::vector<ChannelViewPtr>{maps.b1, maps.bot_x}));
    for (const auto& channel : {maps.c1, maps.agent_x, maps.bot_x, maps.b1}) EXPECT_EQ(channel->shutdown_signals.load(), 1);
    EXPECT_TRUE(maps.agents->agents.empty());
    EXPECT_TRUE(maps.bots->bots.empty());
}

} // namespace
} // namespace pm::im
