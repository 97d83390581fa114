// Restarts of plugin channels against a recording bot runtime and config.json in a temporary
// HOME; the gateway and QR login relays against a stand-in bridge.
#include "fakes/plugin_bridge_standin.hpp"
#include "im/plugin_bridge/channel_ops.hpp"
#include "im/plugin_bridge/plugin_files.hpp"
#include "pm/json.hpp"
#include "runtime/channel.hpp"
#include "sidecar/manager.hpp"
#include "support/blocking.hpp"
#include "support/log_capture.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_home.hpp"
#include "support/sidecar_ports.hpp"

#include <gtest/gtest.h>

namespace pm::im::plugin_bridge {
namespace {

using test::run_sync;

// A running channel; `port` set: it runs a bridge there.
class OpsChannel final : public ChannelView {
public:
    OpsChannel(std::shared_ptr<PendingCronEvents> pending, std::optional<std::uint16_t> port, int generation)
        : ChannelView(std::move(pending)), port_(port), generation(generation) {}
    // This and the following overrides return empty values to satisfy the interface; what sets one
    // channel apart from another here is its port and its generation.
    runtime::awaitable<ImHealthState> get_state() override { co_return ImHealthState{}; }
    runtime::awaitable<HeartbeatPeerTargets> heartbeat_peer_targets(std::optional<std::string>,
                                                                    std::optional<std::string>) override {
        co_return HeartbeatPeerTargets{};
    }
    runtime::awaitable<std::vector<std::uint16_t>> router_ports() override { co_return std::vector<std::uint16_t>{}; }
    runtime::awaitable<std::vector<std::shared_ptr<ReplySlotsView>>> reply_routers() override {
        co_return std::vector<std::shared_ptr<ReplySlotsView>>{};
    }
    // An empty value means the channel has no bridge, which get_bridge_port turns into an error of
    // its own.
    runtime::awaitable<std::optional<std::uint16_t>> bridge_port() override { co_return port_; }

    std::optional<std::uint16_t> port_;
    // Tells instances with the same channel id apart: 0 for those the tests put in place, 1 and up
    // for those made by RecordingBots, 99 for the rival.
    int generation;
};

// Takes the place of the runtime that creates and shuts down channels. The create and shutdown
// calls are recorded before their outcome is decided, so a call that fails still shows in the
// lists. The flags are read on the call itself, so a test can change them between two restarts.
class RecordingBots final : public BotRuntime {
public:
    runtime::awaitable<Result<ImBotStatus>> start_im_bot(AppHandlePtr, ImBotStatePtr, SidecarsPtr, std::string,
                                                         ImConfig) override {
        co_return Unexpected(std::string("unused"));
    }
    runtime::awaitable<Result<CreatedBotInstance>> create_bot_instance(AppHandlePtr, SidecarsPtr,
                                                                       sidecar::LifecycleSpawnPermit&, std::string channel_id,
                                                                       ImConfig config, std::optional<std::string>,
                                                                       std::shared_ptr<PendingCronEvents> pending) override {
        // Recorded ahead of the failure check, so an empty list proves that creation was not even
        // attempted. An entry reads like "ch-1:chatx".
        created.push_back(channel_id + ":" + config.openclaw_plugin_id.value_or(""));
        if (fail_create) co_return Unexpected(std::string("bridge would not start"));
        // Runs after the old instance has been stopped and before the new one is returned, which
        // lets a test change the agents while a restart is half done.
        if (on_create) co_await on_create();
        // The queue handed in goes straight to the new channel, so a test can compare pointers to
        // see that it was carried over. The first instance made gets generation 1.
        co_return CreatedBotInstance{std::make_shared<OpsChannel>(pending, std::nullopt, ++generations), {}};
    }
    runtime::awaitable<Result<void>> shutdown_bot_instance(ChannelInstance instance, SidecarsPtr, std::string channel_id) override {
        stopped.push_back(channel_id);
        if (fail_shutdown) co_return Unexpected(std::string("bridge kill failed"));
        co_return Result<void>{};
    }
    // Not to be confused with the free function of the same name, which the rival test calls.
    runtime::awaitable<Result<bool>> restart_agent_channel_instance(AppHandlePtr, AgentStatePtr, SidecarsPtr, std::string,
                                                                    std::string) override {
        co_return false;
    }

    std::vector<std::string> created, stopped;
    bool fail_create = false, fail_shutdown = false;
    int generations = 0;
    // Empty by default, in which case creation goes ahead without a pause.
    std::function<runtime::awaitable<void>()> on_create;
};

// A restart draws on three places, and the fixture fills them all: the registered senders say
// which channels use a plugin, the agents map holds the running instances, and config.json says
// whether a channel is enabled.
class PluginRestart : public test::TempHomeTest {
protected:
    PluginRestart() {
        write_config(true);
        add_running("agent-1", "ch-1", "chatx");
        add_running("agent-1", "ch-2", "other");
    }
    // Can be called again later to replace the file, which disables ch-1 on disk while its
    // instance keeps running.
    void write_config(bool ch1_enabled) {
        Json channel1{{"id", "ch-1"}, {"type", "openclaw:chatx"}, {"enabled", ch1_enabled}, {"openclawPluginId", "chatx"}};
        Json channel2{{"id", "ch-2"}, {"type", "openclaw:other"}, {"enabled", true}, {"openclawPluginId", "other"}};
        Json config{{"agents", Json::array({{{"id", "agent-1"}, {"name", "A"}, {"enabled", true},
                                            {"workspacePath", (home.path() / "ws").string()},
                                            {"channels", Json::array({channel1, channel2})}}})}};
        test::write_plugin_file(home.data_dir() / "config.json", config.dump());
    }
    // Fills both the agents map and the senders. A sender without a matching agent entry is
    // skipped by the restart, and a channel without a sender would not be found through its
    // plugin.
    void add_running(const std::string& agent_id, const std::string& channel_id, const std::string& plugin) {
        auto& agent = agents->agents[agent_id];
        agent.agent_id = agent_id;
        auto view = std::make_shared<OpsChannel>(nullptr, std::nullopt, 0);
        agent.channels[channel_id] = ChannelInstance{view, channel_id};
        auto queue = std::make_shared<runtime::Channel<ImMessage>>(4);
        runtime::block_on(senders.register_bridge_sender(channel_id, {plugin, std::make_shared<ChannelInbox>(queue), 0}));
    }
    // Looks up with find, so asking about a stopped channel gives null and does not add an empty
    // entry to the map. The cast holds because the instances placed in the map by this fixture,
    // its tests and RecordingBots are all OpsChannel.
    std::shared_ptr<OpsChannel> running(const std::string& channel_id) {
        auto& channels = agents->agents["agent-1"].channels;
        auto it = channels.find(channel_id);
        return it == channels.end() ? nullptr : std::static_pointer_cast<OpsChannel>(it->second.bot);
    }
    PluginRestartCounts restart(const std::string& plugin) {
        // The dependencies are a temporary that lives to the end of this statement; that suffices
        // because run_sync blocks until the restart is over.
        return run_sync(restart_channels_using_plugin(ChannelRestartDeps{bots, *locks, home.data_dir()}, senders, events,
                                                      agents, sidecars, plugin));
    }
    std::size_t status_events() const {
        std::size_t n = 0;
        // The bool adds 0 or 1. An event of this name that carries a payload is not counted.
        for (const auto& e : events->events()) n += e.event == "agent:status-changed" && e.payload.is_null();
        return n;
    }

    RecordingBots bots;
    std::shared_ptr<ChannelLifecycleLocks> locks = keyed_channel_lifecycle_locks();
    BridgeSenders senders;
    AgentStatePtr agents = std::make_shared<AgentState>();
    sidecar::SharedSidecarState sidecars = sidecar::create_sidecar_state({}, {.ports = pm::test::sidecar_ports()});
    std::shared_ptr<test::RecordingAppHandle> events = std::make_shared<test::RecordingAppHandle>();
    test::LogCapture logs;
};

TEST_F(PluginRestart, RestartsTheChannelsOfThePluginWithTheirQueue) {
    // Holding the old instance keeps it readable after its place in the map has gone to the new
    // one.
    auto old = running("ch-1");
    old->pending_cron_events()->events.push_back(PendingCronEvent{});
    auto counts = restart("chatx");
    EXPECT_EQ(counts.restarted, 1u);
    EXPECT_EQ(counts.failed, 0u);
    EXPECT_EQ(bots.stopped, std::vector<std::string>{"ch-1"});
    EXPECT_EQ(bots.created, std::vector<std::string>{"ch-1:chatx"});
    auto fresh = running("ch-1");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->generation, 1);
    EXPECT_EQ(fresh->pending_cron_events(), old->pending_cron_events()) << "the same queue object";
    // The replacement must be linked to its agent again, as it is a new object.
    auto link = run_sync(fresh->agent_link()->get());
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->channel_id, "ch-1");
    EXPECT_EQ(running("ch-2")->generation, 0) << "another plugin's channel is left alone";
    EXPECT_EQ(status_events(), 1u);
    EXPECT_TRUE(logs.has("[agent] Restarting 1 channel(s) using plugin chatx"));
    EXPECT_TRUE(logs.has("[agent] Channel ch-1 restarted successfully"));
}

TEST_F(PluginRestart, NothingListedMeansNoEventAndCaseMatters) {
    for (const char* plugin : {"ChatX", "missing"}) {
        auto counts = restart(plugin);
        EXPECT_EQ(counts.restarted + counts.failed, 0u);
    }
    // The event depends on whether any channel was listed for the plugin, not on how many were
    // restarted: no listing gives 0 here, while the next test gets 1 with nothing restarted.
    EXPECT_EQ(status_events(), 0u);
    EXPECT_FALSE(logs.has("[agent] Restarting"));
    EXPECT_TRUE(bots.stopped.empty());
}

TEST_F(PluginRestart, SkippedChannelsCountInNeither) {
    // A stand-alone bot on the plugin, and a channel disabled since it started.
    runtime::block_on(senders.register_bridge_sender("solo", {"chatx", std::make_shared<ChannelInbox>(std::make_shared<runtime::Channel<ImMessage>>(1)), 0}));
    // Written after ch-1 was put in place, so the file and the running state disagree.
    write_config(false);
    auto counts = restart("chatx");
    EXPECT_EQ(counts.restarted + counts.failed, 0u);
    EXPECT_TRUE(logs.has("[agent] Bot solo not found in ManagedAgents, skipping restart"));
    EXPECT_EQ(running("ch-1")->generation, 0) << "the disabled channel keeps running";
    // The enabled flag is looked at before the shutdown; the other way round, a disabled channel
    // would be stopped and not come back.
    EXPECT_TRUE(bots.stopped.empty());
    EXPECT_EQ(status_events(), 1u) << "the list was not empty";
}

TEST_F(PluginRestart, FailuresAreCountedAndTheChannelStaysStopped) {
    {
        SCOPED_TRACE("refused permit");
        // The guard stays in this block, so new spawns are refused for the restart below and
        // allowed again in the next block.
        auto gate = sidecars->spawn_gate()->begin_update_shutdown();
        ASSERT_TRUE(gate.has_value());
        // A failed shutdown is logged and the restart carries on to the permit, so two messages
        // appear but a single failure is counted.
        bots.fail_shutdown = true;
        auto counts = restart("chatx");
        EXPECT_EQ(counts.failed, 1u);
        EXPECT_TRUE(logs.has("[agent] Failed to fully shutdown channel ch-1 before restart: bridge kill failed"));
        EXPECT_TRUE(logs.has("[agent] Failed to restart channel ch-1: UPDATE_SHUTDOWN_IN_PROGRESS"));
        // The old instance left the map before the permit was asked for, and a refusal does not
        // put it back.
        EXPECT_FALSE(running("ch-1"));
        EXPECT_TRUE(bots.created.empty());
    }
    {
        SCOPED_TRACE("creation fails");
        bots.fail_shutdown = false;
        // The first block left ch-1 out of the map, so it has to be running again before it can be
        // restarted.
        add_running("agent-1", "ch-1", "chatx");
        bots.fail_create = true;
        auto counts = restart("chatx");
        EXPECT_EQ(counts.failed, 1u);
        EXPECT_TRUE(logs.has("[agent] Failed to restart channel ch-1: bridge would not start"));
        EXPECT_FALSE(running("ch-1"));
    }
}

TEST_F(PluginRestart, AChannelBackInTheMapMeanwhileKeepsItsPlace) {
    auto rival = std::make_shared<OpsChannel>(nullptr, std::nullopt, 99);
    // The captures are references to locals of the test, and the hook runs within the run_sync
    // call below, while they still exist.
    bots.on_create = [&]() -> runtime::awaitable<void> {
        // Taking the agents' lock here also shows that the restart does not hold it while it
        // creates the instance; otherwise both would wait forever.
        auto guard = co_await agents->mutex.lock();
        agents->agents["agent-1"].channels["ch-1"] = ChannelInstance{rival, "ch-1"};
    };
    auto outcome = run_sync(restart_agent_channel_instance(ChannelRestartDeps{bots, *locks, home.data_dir()}, events, agents,
                                                           nullptr, "agent-1", "ch-1"));
    // Losing the place to another instance is an ordinary false and not an error.
    EXPECT_EQ(outcome, Result<bool>(false));
    EXPECT_EQ(running("ch-1")->generation, 99);
    EXPECT_EQ(bots.stopped, (std::vector<std::string>{"ch-1", "ch-1"})) << "the old one, then the discarded new one";
}

TEST(PluginGateway, PortLookupAndRelayedRequests) {
    test::TempHome home;
    const auto log = home.path() / "bridge.log";
    fakes::StandinBridgeOptions options;
    options.log_file = log;
    fakes::StandinPluginBridge bridge(options);

    AgentState agents;
    auto& agent = agents.agents["a"];
    agent.channels["plugin"] = ChannelInstance{std::make_shared<OpsChannel>(nullptr, bridge.port(), 0), "plugin"};
    agent.channels["telegram"] = ChannelInstance{std::make_shared<OpsChannel>(nullptr, std::nullopt, 0), "telegram"};

    // The four lookups cover a port, a channel without a bridge, an unknown channel and an unknown
    // agent. In the last one both names are unknown, and the agent is the one reported.
    EXPECT_EQ(run_sync(get_bridge_port(agents, "a", "plugin")), Result<std::uint16_t>(bridge.port()));
    EXPECT_EQ(run_sync(get_bridge_port(agents, "a", "telegram")),
              Result<std::uint16_t>(Unexpected(std::string("Channel has no Bridge process (not an OpenClaw plugin)"))));
    EXPECT_EQ(run_sync(get_bridge_port(agents, "a", "gone")),
              Result<std::uint16_t>(Unexpected(std::string("Channel 'gone' not found on agent 'a'"))));
    EXPECT_EQ(run_sync(get_bridge_port(agents, "b", "gone")),
              Result<std::uint16_t>(Unexpected(std::string("Agent 'b' not found"))));

    // An empty account id and an absent one are different requests: the first sends "accountId" as
    // "", the second leaves the key out, as the two logged bodies show.
    auto restarted = run_sync(restart_gateway(bridge.port(), std::string()));
    ASSERT_TRUE(restarted.has_value()) << restarted.error();
    EXPECT_EQ((*restarted)["accountId"], "");
    ASSERT_TRUE(run_sync(restart_gateway(bridge.port(), std::nullopt)).has_value());
    ASSERT_TRUE(run_sync(qr_login_start(bridge.port(), std::nullopt)).has_value());
    // Logged requests are read back by position, so the call without a session key has to come
    // before the one with it.
    auto waited = run_sync(qr_login_wait(bridge.port(), std::nullopt, std::nullopt));
    ASSERT_TRUE(waited.has_value());
    ASSERT_TRUE(run_sync(qr_login_wait(bridge.port(), std::nullopt, std::string("qr-1"))).has_value());

    const auto gateway = fakes::plugin_bridge_requests(log, "/restart-gateway");
    ASSERT_EQ(gateway.size(), 2u);
    EXPECT_EQ(gateway[0]["body"], Json({{"accountId", ""}}));
    EXPECT_EQ(gateway[1]["body"], Json::object());
    EXPECT_EQ(fakes::plugin_bridge_requests(log, "/qr-login-start").front()["body"], Json::object());
    const auto waits = fakes::plugin_bridge_requests(log, "/qr-login-wait");
    // The wait time is sent even when the caller gives none, here 40000 ms, whereas a missing
    // session key is left out.
    EXPECT_EQ(waits[0]["body"], Json({{"timeoutMs", 40000}}));
    EXPECT_EQ(waits[1]["body"], Json({{"sessionKey", "qr-1"}, {"timeoutMs", 40000}}));

    // Failing status with a JSON body: the status text; the bridge's 404 route answers JSON.
    bridge.kill();
    // With the bridge killed nothing listens on its port, so the relay fails while connecting, and
    // the error names the request before the cause.
    auto refused = run_sync(qr_login_start(bridge.port(), std::nullopt));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("QR login start request failed: connection refused")) << refused.error();
}

} // namespace
} // namespace pm::im::plugin_bridge
