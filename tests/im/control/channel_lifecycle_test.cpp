/*
 * Starts and stops an agent's channels and checks the results through config.json, the shared
 * agent state, the emitted status events and the calls that the test's bots runtime records. The
 * fixture writes one agent, a1, with four channels, and its helpers run the coroutines to
 * completion, so a test reads as a plain sequence of steps. A start is judged by the records on
 * disk at that moment, which is why some steps rewrite config.json in between. The first running
 * channel brings up the agent's heartbeat runner and the last stop takes it down, so the order of
 * calls matters.
 */
#include "im/control/channel_lifecycle.hpp"

#include "control_fixture.hpp"
#include "im/adapter/message_buffer.hpp"

namespace pm::im {
namespace {

using control_test::agent_json;
using control_test::channel_json;
using control_test::run_sync;

// The helpers that look into the agent state are coroutines because its mutex has to be awaited
// before the state is read.
class ChannelLifecycleTest : public control_test::ControlTest {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        // c1 and c2 can start. A start refuses off and bare although the agent lists them, so they
        // serve the refusal test and the check of the locked ids.
        write_config(Json{{"agents", {agent_json("a1", "/ws/a1", {channel_json("c1"), channel_json("c2"),
                                                                  channel_json("off", false), channel_json("bare", true, false)})}}});
    }
    Result<ChannelStatus> start(const std::string& channel, const std::string& workspace = "/ws/a1") {
        return run_sync(start_agent_channel(ctx, "a1", channel, workspace));
    }
    // True means that a running channel was shut down. False is a success as well: nothing ran
    // under that id.
    Result<bool> stop(const std::string& channel, const std::string& agent = "a1") {
        return run_sync(stop_agent_channel_runtime(ctx, agent, channel));
    }
    // Wants the runner, its wake and its config together, so a heartbeat that is half set up or
    // half cleared counts as no runner. A missing a1 gives false and does not throw.
    bool has_runner() {
        // The state pointer is a parameter, not a capture: parameters are copied into the
        // coroutine frame, while captures live in the lambda object and end with it.
        return run_sync([](AgentStatePtr agents) -> runtime::awaitable<bool> {
            auto guard = co_await agents->mutex.lock();
            auto it = agents->agents.find("a1");
            co_return it != agents->agents.end() && it->second.heartbeat_runner.has_value() && it->second.heartbeat_wake &&
                it->second.heartbeat_config;
        }(ctx.agents));
    }
    // Returns the handle by value, so a test can keep it and watch the task end after the state
    // has let go of it. The lookup uses at(), which throws when a1 is absent, so call this while a
    // channel runs.
    std::optional<runtime::TaskHandle> runner() {
        return run_sync([](AgentStatePtr agents) -> runtime::awaitable<std::optional<runtime::TaskHandle>> {
            auto guard = co_await agents->mutex.lock();
            co_return agents->agents.at("a1").heartbeat_runner;
        }(ctx.agents));
    }
    // Reads the raw bytes, so a comparison also notices a rewrite that changes just the layout or
    // the key order.
    std::string settings_text() {
        std::ifstream in(home.data_dir() / "config.json", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Starts and stops share one event name, so the payload's event field tells them apart. A
    // payload without that field compares as an empty string and is not counted.
    std::size_t events(const char* kind) {
        std::size_t n = 0;
        for (const auto& e : app->events_named("agent:status-changed")) n += e.payload.value("event", "") == kind;
        return n;
    }
};

TEST_F(ChannelLifecycleTest, StartsFromTheStoredRecordsAndKeepsOneRunnerPerAgent) {
    auto first = start("c1", "/ws/a1/");  // a trailing slash names the same workspace
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->channel_id, "c1");
    EXPECT_EQ(first->name, std::optional<std::string>("Chan c1"));
    EXPECT_EQ(first->bot.bot_username, std::optional<std::string>("bot-c1"));
    EXPECT_EQ(channel_status_json(*first)["bindCode"], "code-c1");
    ASSERT_EQ(bots_runtime->configs().size(), 1u);
    ASSERT_TRUE(bots_runtime->configs()[0].heartbeat_config);
    EXPECT_FALSE(bots_runtime->configs()[0].heartbeat_config->enabled);  // the agent's runner beats instead
    EXPECT_EQ(events("channel_started"), 1u);
    const auto ordered = app->events_named("agent:status-changed")[0].ordered_payload;
    // Comparing the dumped text fixes the key order as well, agentId before event.
    EXPECT_EQ(ordered.dump(), R"({"agentId":"a1","event":"channel_started"})");
    ASSERT_TRUE(has_runner());
    // Taken while c1 runs, because the state no longer offers the handle after the last stop, when
    // the end of the task is checked.
    const auto runner_before = runner();

    ASSERT_TRUE(start("c2"));
    EXPECT_EQ(events("channel_started"), 2u);
    ASSERT_TRUE(runner() && !runner()->is_finished());
    // The agent's link is in each channel.
    auto link = run_sync(bots_runtime->created("c2")->agent_link()->get());
    ASSERT_TRUE(link);
    EXPECT_EQ(link->agent_id, "a1");
    EXPECT_EQ(link->channel_id, "c2");

    // c2 still runs after this stop, so the runner has to stay.
    EXPECT_EQ(stop("c1"), Result<bool>(true));
    EXPECT_TRUE(has_runner());
    EXPECT_EQ(stop("c2"), Result<bool>(true));
    EXPECT_FALSE(has_runner());
    // The task may end a little after the stop has returned, hence the wait of up to three
    // seconds.
    EXPECT_TRUE(::pm::test::eventually([&] { return runner_before->is_finished(); }, std::chrono::seconds(3)));
    EXPECT_EQ(events("channel_stopped"), 2u);

    // A fresh start after the last stop spawns a new runner.
    ASSERT_TRUE(start("c1"));
    EXPECT_TRUE(has_runner());
    // The second create for c1 shows that the restart builds a new bot and does not revive the one
    // that was shut down.
    EXPECT_EQ(bots_runtime->calls(), (std::vector<std::string>{"create:c1", "create:c2", "shutdown:c1", "shutdown:c2", "create:c1"}));
}

TEST_F(ChannelLifecycleTest, RefusesWhatTheStoredRecordsNoLongerAllow) {
    struct Case {
        const char* channel;
        const char* workspace;
        const char* error;
    };
    // The disabled, the bare and the unlisted channel share one message. c1 is startable, so its
    // row can fail on the workspace alone.
    const Case cases[] = {
        {"off", "/ws/a1", "Agent channel 'off' is no longer enabled or startable"},
        {"bare", "/ws/a1", "Agent channel 'bare' is no longer enabled or startable"},
        {"ghost", "/ws/a1", "Agent channel 'ghost' is no longer enabled or startable"},
        {"c1", "/ws/other", "Agent 'a1' workspace changed before channel start; refresh and retry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channel);
        auto refused = start(c.channel, c.workspace);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
    }
    // Set after the table, so the refusals above owe nothing to a failing create. c1 passes the
    // record checks here, and the runtime's text comes back unchanged as the error.
    bots_runtime->fail_creates("no token today");
    auto failed = start("c1");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "no token today");
    // Covers the four refusals and the failed create together: no event went out, and no empty
    // agent entry stayed behind.
    EXPECT_TRUE(app->events().empty());
    EXPECT_TRUE(ctx.agents->agents.empty());
}

TEST_F(ChannelLifecycleTest, ARunningChannelAnswersLiveAndADeadOneIsReplaced) {
    ASSERT_TRUE(start("c1"));
    // Drops the first start's event, so the count of one at the end belongs to the replacement.
    app->clear();
    // Kept for identity checks: the same bot after the second start means nothing was rebuilt,
    // another one after the third means it was replaced.
    auto first = bots_runtime->created("c1");
    {
        ::pm::test::LogCapture logs;
        auto again = start("c1");
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(again->bot.bind_code, std::optional<std::string>("code-c1"));
        EXPECT_EQ(again->bot.status, ImStatus::Online);
        EXPECT_EQ(logs.containing("[agent] Channel c1 already running in agent a1, skipping start").size(), 1u);
        EXPECT_TRUE(app->events().empty());
        EXPECT_EQ(bots_runtime->created("c1"), first);
    }
    // Marks the bot as failed without stopping it, so the next start still finds c1 in the state
    // and has to clear it away before creating another.
    run_sync(first->health()->set_status(ImStatus::Error));
    ::pm::test::LogCapture logs;
    auto replaced = start("c1");
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(logs.containing("[agent] Channel c1 in agent a1 is dead, removing to allow restart").size(), 1u);
    EXPECT_NE(bots_runtime->created("c1"), first);
    EXPECT_EQ(events("channel_started"), 1u);
}

TEST_F(ChannelLifecycleTest, StoppingWhatDoesNotRunSucceeds) {
    ::pm::test::LogCapture logs;
    // An unknown agent is no error either. The channel_stopped event still goes out, while the
    // runtime gets no shutdown call.
    EXPECT_EQ(stop("c9", "nobody"), Result<bool>(false));
    EXPECT_EQ(logs.containing("[agent] Channel c9 not found in agent nobody").size(), 1u);
    EXPECT_EQ(events("channel_stopped"), 1u);
    EXPECT_TRUE(bots_runtime->calls().empty());
}

TEST_F(ChannelLifecycleTest, StoppingAllChannelsLocksEveryKnownChannelAndRemovesTheAgent) {
    ASSERT_TRUE(start("c1"));
    ASSERT_TRUE(start("c2"));
    // The running agent's held settings name a channel config.json no longer has.
    run_sync([](AgentStatePtr agents) -> runtime::awaitable<void> {
        auto guard = co_await agents->mutex.lock();
        // Added to the state alone, to show that an id missing from config.json is locked too.
        ChannelConfig gone;
        gone.id = "held-only";
        agents->agents.at("a1").config.channels.push_back(gone);
    }(ctx.agents));
    {
        auto locks = run_sync(lock_agent_channels_for_stop(ctx, "a1"));
        // The ids from the file and from the state are merged, sorted and free of repeats: c1 and
        // c2 are in both but appear once. off and bare are locked although they do not run.
        EXPECT_EQ(locks.channel_ids, (std::vector<std::string>{"bare", "c1", "c2", "held-only", "off"}));
        for (const auto& id : locks.channel_ids) {
            SCOPED_TRACE(id);
            // Fails as long as the locks are in scope. The end of the block releases them, which
            // the check on off after it confirms.
            EXPECT_FALSE(ctx.services->locks->agent_channel_lifecycle_lock("a1", id)->try_lock());
        }
    }
    EXPECT_TRUE(ctx.services->locks->agent_channel_lifecycle_lock("a1", "off")->try_lock());

    const auto runner_before = runner();
    const std::string settings_before = settings_text();
    // One of two channels fails, which shows that a failure does not end the loop: c2 is still
    // shut down after c1, and a1 still leaves the state.
    bots_runtime->fail_shutdown("c1", "bridge stuck");
    ::pm::test::LogCapture logs;
    app->clear();
    auto failed = run_sync(stop_agent_channels_runtime(ctx, "a1"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Failed to stop 1 channel(s) for Agent a1: c1: bridge stuck");
    EXPECT_EQ(logs.containing("[im] Agent shutdown: channel c1 of agent a1 graceful shutdown failed: bridge stuck").size(), 1u);
    EXPECT_EQ(bots_runtime->calls(), (std::vector<std::string>{"create:c1", "create:c2", "shutdown:c1", "shutdown:c2"}));
    EXPECT_TRUE(ctx.agents->agents.empty());
    EXPECT_TRUE(::pm::test::eventually([&] { return runner_before->is_finished(); }, std::chrono::seconds(3)));
    EXPECT_TRUE(app->events().empty());  // the channels' own shutdowns say what they emit
    // The state's settings had the extra held-only channel, so equal bytes show that the stop did
    // not write them back.
    EXPECT_EQ(settings_text(), settings_before);

    // Nothing running: nothing to stop.
    EXPECT_EQ(run_sync(stop_agent_channels_runtime(ctx, "a1")), Result<std::size_t>(0));
    ASSERT_TRUE(start("c2"));
    // The value counts the stopped channels: 0 when the agent has no entry, 1 with c2 alone
    // running.
    EXPECT_EQ(run_sync(stop_agent_channels_runtime(ctx, "a1")), Result<std::size_t>(1));
}

// The stop of a channel gone from config.json takes its held messages with it, with a warning
// that counts them: a channel added again under its id replays none. A channel still configured,
// or one whose config.json cannot be read, keeps them for its next start.
TEST_F(ChannelLifecycleTest, AChannelGoneFromTheSettingsTakesItsHeldMessagesWithIt) {
    const auto folder = home.data_dir() / "agents" / "a1" / "channels" / "c1";
    const auto buffer = folder / "buffer.json";
    // Adds three messages to whatever is on disk. A round that keeps the buffer passes it on to
    // the next, and the ids 0 to 2 repeat, yet the expected count stays three, not six.
    const auto hold_three = [&] {
        auto saved = MessageBuffer::load_from_disk(buffer);
        for (int i = 0; i < 3; ++i) {
            ImMessage m;
            m.chat_id = "77";
            m.message_id = std::to_string(i);
            m.text = "held " + std::to_string(i);
            m.request_id = "r" + std::to_string(i);
            m.attachments.emplace_back("jpeg", "a.jpg", "image/jpeg", MediaType::Image);
            // A failed ASSERT returns from this lambda alone, so the caller wraps the call in
            // ASSERT_NO_FATAL_FAILURE to end the test too.
            ASSERT_TRUE(MessageBuffer::store_files(buffer, m));
            saved.defer(m, "agent:a1:telegram:private:77");
        }
        ASSERT_TRUE(saved.save_to_disk());
    };
    const auto settings = Json{{"agents", {agent_json("a1", "/ws/a1", {channel_json("c2")})}}};
    struct Case {
        const char* name;
        std::optional<Json> settings;  // none: config.json no longer reads
        bool dropped;
    };
    const Case cases[] = {
        {"still configured", std::nullopt, false},
        {"config.json damaged", std::nullopt, false},
        {"gone from its agent", settings, true},
        {"its agent gone", Json{{"agents", Json::array()}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(hold_three());
        ASSERT_TRUE(start("c1"));
        // Comes after the start, which would refuse a channel that the file no longer lists.
        if (c.settings) write_config(*c.settings);
        // Keyed on the row's name, because the first row has no settings either and must leave the
        // file intact. Rename the row without this text and it merely repeats the first one.
        if (std::string_view(c.name) == "config.json damaged") std::ofstream(home.data_dir() / "config.json") << "{\"agents\": [";
        ::pm::test::LogCapture logs;
        EXPECT_EQ(stop("c1"), Result<bool>(true));
        const bool kept = std::filesystem::exists(buffer);
        EXPECT_EQ(kept, !c.dropped);
        EXPECT_EQ(MessageBuffer::read_from_disk(buffer).size(), c.dropped ? 0u : 3u);
        EXPECT_EQ(std::filesystem::exists(MessageBuffer::files_path(buffer)), !c.dropped);
        EXPECT_EQ(std::filesystem::exists(MessageBuffer::journal_path(buffer)), !c.dropped);
        EXPECT_EQ(logs.count("[im] Channel c1 of agent a1 is gone from the configuration: its 3 held messages are dropped with it"),
                  c.dropped ? 1u : 0u)
            << logs.all();
        // Lists c1 again so that the next round can start it. After the damaged round this also
        // makes the file readable.
        write_config(Json{{"agents", {agent_json("a1", "/ws/a1", {channel_json("c1"), channel_json("c2")})}}});
    }
}

} // namespace
} // namespace pm::im
