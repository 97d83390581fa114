/*
 * Queries the status of agents, channels and conversations, and checks how rows are merged from
 * live bots and from records on disk. The fixture writes a config of three agents. A test then
 * saves state.json files with save_health, enters live bots into ctx.agents with run_channel, or
 * does neither, and compares the rows that come back. Saved states and live bots must be in place
 * before the query whose rows depend on them. Peer sessions go in through a bot's router while its
 * mutex is held.
 */
#include "im/control/status.hpp"

#include "control_fixture.hpp"

namespace pm::im {
namespace {

using control_test::agent_json;
using control_test::channel_json;
using control_test::TestChannel;
using control_test::run_sync;

class StatusViewTest : public control_test::ControlTest {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        // a1 has three channels that yield rows and two, off and bare, that must not. The one
        // channel of quiet is off, so the whole agent drops out of the full list.
        write_config(Json{{"agents",
                           {agent_json("a1", "/ws/a1",
                                       {channel_json("c1"), channel_json("c2"), channel_json("c3"), channel_json("off", false),
                                        channel_json("bare", true, false)}),
                            agent_json("quiet", "/ws/q", {channel_json("q1", false)}),
                            agent_json("a3", "/ws/a3", {channel_json("x1")})}}});
    }
    // Leaves the record of a bot that is not running. The saved- name and the restart count of 4
    // let a test tell a row read from disk from one built from a fresh record.
    void save_health(const std::string& agent, const std::string& channel, ImStatus status,
                     std::optional<std::string> error = std::nullopt) {
        auto dir = agent_channel_data_dir(ctx.dirs.data, agent, channel);
        // ASSERT_TRUE returns from this helper alone; the calling test goes on.
        ASSERT_TRUE(dir);
        std::filesystem::create_directories(*dir);
        ImHealthState state = ImHealthState::fresh(std::chrono::system_clock::now());
        state.status = status;
        state.error_message = std::move(error);
        state.bot_username = "saved-" + channel;
        state.restart_count = 4;
        // The temporary stream closes at the end of this statement, so the file is complete before
        // a query can read it.
        std::ofstream(*dir / "state.json") << im_health_state_text(state);
    }
    // Enters an online bot under the agent, whether or not the config knows the agent or the
    // channel.
    std::shared_ptr<TestChannel> run_channel(const std::string& agent, const std::string& channel) {
        auto running = std::make_shared<TestChannel>(home.path() / "run" / channel, ImPlatform::telegram(),
                                                     "Live " + channel, agent);
        // Backdating the start lets a test expect an uptime of at least 90 seconds without
        // waiting.
        running->set_started(runtime::now() - std::chrono::seconds(90));
        run_sync(running->health()->set_status(ImStatus::Online));
        // The values are passed as parameters because a coroutine keeps its parameters in its own
        // frame, while captures would live in the lambda object.
        run_sync([](AgentStatePtr agents, std::string a, std::string c, ChannelViewPtr bot) -> runtime::awaitable<void> {
            auto guard = co_await agents->mutex.lock();
            auto it = agents->agents.find(a);
            // A second channel of the same agent joins the existing entry. The Running name
            // differs from the configured one, which shows which of the two a status reports.
            if (it == agents->agents.end()) {
                AgentConfig config;
                config.id = a;
                config.name = "Running " + a;
                it = agents->agents.emplace(a, AgentInstance::from_config(config, "plan")).first;
            }
            it->second.channels[c] = ChannelInstance{bot, c};
        }(ctx.agents, agent, channel, running));
        return running;
    }
    static std::vector<std::string> ids(const std::vector<ChannelStatus>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.channel_id);
        return out;
    }
};

TEST_F(StatusViewTest, MergesLiveAndStoredRowsInConfigurationOrder) {
    save_health("a1", "c1", ImStatus::Error, "token revoked");
    save_health("a1", "c3", ImStatus::Online);
    auto live = run_channel("a1", "c2");
    run_channel("a1", "gone");  // runs, but no longer configured
    run_sync([](SessionRouterHandle r) -> runtime::awaitable<void> {
        auto guard = co_await r->mutex.lock();
        PeerSession peer;
        peer.session_key = "agent:a1:telegram:private:7";
        peer.session_id = "s-7";
        peer.source_id = "7";
        peer.last_active = runtime::now();
        r->router.insert_peer_session(peer);
    }(live->router()));

    auto status = run_sync(agent_status(ctx.agents, ctx.dirs, "a1"));
    EXPECT_EQ(status.agent_name, "Agent a1");  // the record's, not the running entry's
    // Configured channels keep their config order whether live or stored, and the unconfigured
    // live one follows them.
    ASSERT_EQ(ids(status.channels), (std::vector<std::string>{"c1", "c2", "c3", "gone"}));
    const auto& stored_error = status.channels[0];
    EXPECT_EQ(stored_error.bot.status, ImStatus::Error);
    EXPECT_EQ(stored_error.bot.error_message, std::optional<std::string>("token revoked"));
    // A stored record keeps its error and restart count, but uptime and bind code belong to a
    // running bot.
    EXPECT_EQ(stored_error.bot.uptime_seconds, 0u);
    EXPECT_EQ(stored_error.bot.restart_count, 4u);
    EXPECT_FALSE(stored_error.bot.bind_code);
    const auto& running = status.channels[1];
    EXPECT_EQ(running.bot.status, ImStatus::Online);
    EXPECT_EQ(running.name, std::optional<std::string>("Live c2"));
    EXPECT_GE(running.bot.uptime_seconds, 90u);
    EXPECT_EQ(running.bot.bind_code, std::optional<std::string>("bind-1"));
    ASSERT_EQ(running.bot.active_sessions.size(), 1u);
    EXPECT_EQ(running.bot.active_sessions[0].session_id, "s-7");
    EXPECT_EQ(status.channels[2].bot.status, ImStatus::Connecting);  // stored online: not running now
    EXPECT_FALSE(status.channels[2].bot.error_message);

    auto one = run_sync(agent_channel_status(ctx.agents, ctx.dirs, "a1", "c1"));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->bot.status, ImStatus::Error);
    for (const char* absent : {"off", "bare", "nothing"}) {
        SCOPED_TRACE(absent);
        EXPECT_FALSE(run_sync(agent_channel_status(ctx.agents, ctx.dirs, "a1", absent)));
    }
    // Without state.json the row starts from a fresh record.
    auto fresh = run_sync(agent_channel_status(ctx.agents, ctx.dirs, "a3", "x1"));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->bot.status, ImStatus::Connecting);
    // A name here would mean that some saved record had been read, since save_health sets one.
    EXPECT_FALSE(fresh->bot.bot_username);
}

TEST_F(StatusViewTest, AgentsThatNeitherRunNorReportAreLeftOut) {
    run_channel("deleted", "d1");
    auto unknown = run_sync(agent_status(ctx.agents, ctx.dirs, "nobody"));
    // An unknown agent is no failure: it gives an empty, disabled status.
    EXPECT_EQ(agent_status_json(unknown).dump(), R"({"agentId":"nobody","agentName":"","enabled":false,"channels":[]})");
    auto orphan = run_sync(agent_status(ctx.agents, ctx.dirs, "deleted"));
    EXPECT_EQ(orphan.agent_name, "Running deleted");
    EXPECT_EQ(ids(orphan.channels), (std::vector<std::string>{"d1"}));

    auto all = run_sync(all_agents_status(ctx.agents, ctx.dirs));
    std::vector<std::string> agents;
    for (const auto& a : all) agents.push_back(a.agent_id);
    // The running agent that has no config comes first, then the configured ones in config order.
    EXPECT_EQ(agents, (std::vector<std::string>{"deleted", "a1", "a3"}));
    EXPECT_EQ(ids(all[1].channels), (std::vector<std::string>{"c1", "c2", "c3"}));
}

TEST_F(StatusViewTest, ConversationsOfAStandAloneBot) {
    // An unknown bot and a bot without sessions both give an empty list.
    EXPECT_TRUE(run_sync(im_conversations(ctx.bots, "none")).empty());
    auto bot = std::make_shared<TestChannel>(home.path() / "bot", ImPlatform::telegram(), std::nullopt, std::nullopt);
    ctx.bots->bots["b1"] = bot;
    EXPECT_TRUE(run_sync(im_conversations(ctx.bots, "b1")).empty());
    run_sync([](SessionRouterHandle r) -> runtime::awaitable<void> {
        auto guard = co_await r->mutex.lock();
        const auto now = runtime::now();
        int n = 0;
        for (const char* key : {"im:telegram:group:-100", "odd-key", "im:telegram:private:42"}) {
            PeerSession peer;
            peer.session_key = key;
            peer.session_id = std::string("sid-") + key;
            peer.workspace = "/ws/b";
            peer.message_count = 3;
            // The sessions are 0, 1 and 2 minutes old in the order of the keys, so rows sorted by
            // recency keep that order.
            peer.last_active = now - std::chrono::minutes(n++);
            r->router.insert_peer_session(peer);
        }
    }(bot->router()));
    auto rows = run_sync(im_conversations(ctx.bots, "b1"));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].session_key, "im:telegram:group:-100");  // most recent first
    EXPECT_EQ(rows[0].source_type, ImSourceType::Group);
    EXPECT_EQ(rows[0].source_id, "-100");
    EXPECT_EQ(rows[1].source_type, ImSourceType::Private);
    // A key that does not have the usual parts is used whole as the source id and counts as
    // private.
    EXPECT_EQ(rows[1].source_id, "odd-key");
    for (const auto& row : rows) {
        EXPECT_EQ(row.session_id, "");
        EXPECT_EQ(row.message_count, 3u);
        EXPECT_EQ(row.workspace_path, "/ws/b");
    }
}

} // namespace
} // namespace pm::im
