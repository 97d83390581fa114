// The agent routes over the real channel control: channels started from config.json by a bot
// runtime that records its calls, the server's state slots filled (or not) by the test.
#include "management_fixture.hpp"

#include "im/control/channel_lifecycle.hpp"
#include "im/control/control_fixture.hpp"
#include "support/log_capture.hpp"

#include <atomic>
#include <fstream>

namespace pm::management_api {
namespace {

using im::control_test::agent_json;
using im::control_test::channel_json;
using nlohmann::json;

// A test decides which state the server has: hand_over() fills the agent and sidecar slots, and
// app_ready_ makes the application handle appear. The channels live in agents_, which both the
// server and background() share, so a channel started by a test is one the routes can stop.
class AgentRoutesTest : public test::ManagementFixture {
protected:
    AgentRoutesTest() { hand_over_sidecars_ = false; }
    void shape(ManagementServices& services) override {
        bots_runtime_ = std::make_shared<im::control_test::ControlBotRuntime>(home_.path());
        im_runtime_ = std::make_shared<im::ImRuntimeServices>();
        im_runtime_->bots = bots_runtime_;
        services.im_runtime = im_runtime_;
        // The flag is read at each call, not once at setup, so a test can make the program ready
        // while the server is already running.
        services.app_handle = [this]() -> std::shared_ptr<core::AppHandle> {
            return app_ready_ ? std::shared_ptr<core::AppHandle>(events_) : nullptr;
        };
    }
    void hand_over() {
        server_->set_agent_state(agents_);
        server_->set_sidecar_state(sidecars_);
    }
    void write_settings(const json& settings) {
        std::filesystem::create_directories(home_.data_dir());
        // The stream is a temporary, closed at the end of this statement, so the settings are on
        // disk before a channel is started from them.
        std::ofstream(home_.data_dir() / "config.json") << settings.dump(2);
    }
    std::string settings_text() {
        std::ifstream in(home_.data_dir() / "config.json", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    im::ImBackground background() {
        im::ImBackground bg;
        bg.app = events_;
        bg.dirs = home_.dirs();
        bg.agents = agents_;
        // Each call gets an empty bot map of its own; the agents, sidecars and runtime services
        // are the shared ones.
        bg.bots = std::make_shared<im::ImBotState>();
        bg.sidecars = sidecars_;
        bg.services = im_runtime_;
        return bg;
    }
    // Agent a1 with channels c1, c2 and c3 running, the program ready.
    void start_three_channels() {
        app_ready_ = true;
        hand_over();
        // The settings have to be written before the first start, because the channels are started
        // from them.
        write_settings(json{{"agents", {agent_json("a1", "/ws/a1", {channel_json("c1"), channel_json("c2"), channel_json("c3")})}}});
        start("c1");
        start("c2");
        start("c3");
    }
    void start(const std::string& channel) {
        auto started = test::run(im::start_agent_channel(background(), "a1", channel, "/ws/a1"));
        // A failed ASSERT leaves only this helper. The calling test is marked as failed but goes
        // on.
        ASSERT_TRUE(started) << started.error();
    }
    // Gives a copy of a1's heartbeat handle, taken under the agents' lock. The result is empty
    // both when a1 is gone and when it has no heartbeat. The state is passed as a parameter, so
    // the coroutine frame owns it and nothing hangs on the lambda object's lifetime.
    std::optional<runtime::TaskHandle> runner() {
        return test::run([](im::AgentStatePtr agents) -> runtime::awaitable<std::optional<runtime::TaskHandle>> {
            auto guard = co_await agents->mutex.lock();
            auto it = agents->agents.find("a1");
            co_return it == agents->agents.end() ? std::nullopt : it->second.heartbeat_runner;
        }(agents_));
    }
    std::size_t stopped_events() {
        std::size_t n = 0;
        // The whole payload text is compared, so an event with another agent id, another key order
        // or an extra key is not counted. The count runs from the last events_->clear().
        for (const auto& e : events_->events_named("agent:status-changed"))
            n += e.ordered_payload.dump() == R"({"agentId":"a1","event":"channel_stopped"})";
        return n;
    }

    std::shared_ptr<im::control_test::ControlBotRuntime> bots_runtime_;
    std::shared_ptr<im::ImRuntimeServices> im_runtime_;
    std::shared_ptr<im::AgentState> agents_ = std::make_shared<im::AgentState>();
    std::atomic<bool> app_ready_{false};
};

TEST_F(AgentRoutesTest, EachRouteNamesTheFirstMissingPieceOfStateAndTouchesNothing) {
    write_settings(json{{"agents", {agent_json("a1", "/ws/a1", {channel_json("c1")})}}});
    const json reload{{"agentId", "a1"}, {"patch", json::object()}};
    const json one{{"agentId", "a1"}, {"channelId", "c1"}};
    const json all{{"agentId", "a1"}};
    // One step adds one piece of state with `before` and then expects these three replies. The
    // pieces add up: at index 2 the agents and the sidecars are there and only the application
    // handle is missing.
    struct Step {
        std::function<void()> before;
        std::string reload, stop_one, stop_all;
    };
    const Step steps[] = {
        {[] {}, R"({"error":"Agent state unavailable","ok":false})", R"({"error":"Agent state unavailable","ok":false})",
         R"({"error":"Agent state unavailable","ok":false})"},
        {[&] { server_->set_agent_state(agents_); }, R"({"error":"Sidecar manager unavailable","ok":false})",
         R"({"error":"Sidecar manager unavailable","ok":false})", R"({"error":"Sidecar manager unavailable","ok":false})"},
        // stop-channels alone does without the application handle.
        {[&] { server_->set_sidecar_state(sidecars_); }, R"({"error":"App not initialized","ok":false})",
         R"({"error":"App not initialized","ok":false})", R"({"agentId":"a1","ok":true,"stoppedChannels":0})"},
        {[&] { app_ready_ = true; }, R"({"agentId":"a1","ok":true})",
         R"({"agentId":"a1","channelId":"c1","ok":true,"stopped":false})",
         R"({"agentId":"a1","ok":true,"stoppedChannels":0})"},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        steps[i].before();
        EXPECT_EQ(post("/api/agent/reload-config", reload).body, steps[i].reload);
        EXPECT_EQ(post("/api/agent/stop-channel", one).body, steps[i].stop_one);
        EXPECT_EQ(post("/api/agent/stop-channels", all).body, steps[i].stop_all);
    }
    // Even the last step, with all state in place, leaves the runtime alone: c1 stands in the
    // settings but was never started, so there is nothing to shut down.
    EXPECT_TRUE(bots_runtime_->calls().empty());
}

// No state has been handed over here. A route that looked at its state first would answer "Agent
// state unavailable", so the 422 shows that the body is judged earlier.
TEST_F(AgentRoutesTest, BodiesThatDoNotFitTheirRecordsAreRefusedBeforeAnyCheck) {
    struct Case {
        const char* path;
        json body;
        const char* report;
    };
    const Case cases[] = {
        {"/api/agent/reload-config", json::object(), "missing field `agentId`"},
        {"/api/agent/reload-config", json{{"agentId", "a1"}}, "missing field `patch`"},
        {"/api/agent/reload-config", json{{"agentId", "a1"}, {"patch", "x"}}, "patch: "},
        {"/api/agent/reload-config", json{{"agentId", "a1"}, {"patch", {{"enabled", "yes"}}}}, "patch.enabled: "},
        {"/api/agent/stop-channel", json{{"agentId", "a1"}}, "missing field `channelId`"},
        {"/api/agent/stop-channel", json{{"agentId", "a1"}, {"channelId", 7}}, "channelId: "},
        {"/api/agent/stop-channels", json{{"agentId", nullptr}}, "agentId: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        auto reply = post(c.path, c.body);
        EXPECT_EQ(reply.status, 422);
        // Only the start of the text is compared. For a value of the wrong type that is the path
        // of the field, such as `patch.enabled: `, and the parser's own wording after it is left
        // open.
        const std::string prefix = std::string("Failed to deserialize the JSON body into the target type: ") + c.report;
        EXPECT_EQ(reply.body.substr(0, prefix.size()), prefix) << reply.body;
    }
}

TEST_F(AgentRoutesTest, ReloadHandsThePatchToChannelControl) {
    app_ready_ = true;
    hand_over();
    write_settings(json{{"agents", {agent_json("a1", "/ws/a1", {channel_json("c1")})}}});
    start("c1");
    // Drops the events from starting the channel, so the count below belongs to the reload.
    events_->clear();
    // An unknown field in the body is ignored, and an empty patch still announces one config
    // change.
    EXPECT_EQ(post("/api/agent/reload-config", json{{"agentId", "a1"}, {"patch", json::object()}, {"extra", 1}}).body,
              R"({"agentId":"a1","ok":true})");
    EXPECT_EQ(events_->events_named("agent:config-changed").size(), 1u);

    // A running agent whose record is gone: channel control's own text, with the id.
    write_settings(json{{"agents", json::array()}});
    EXPECT_EQ(post("/api/agent/reload-config", json{{"agentId", "a1"}, {"patch", {{"name", "New"}}}}).body,
              R"({"agentId":"a1","error":"Agent a1 not found in persisted config","ok":false})");
}

TEST_F(AgentRoutesTest, StopChannelEndsTheHeartbeatWithTheLastChannelAndReportsFailures) {
    start_three_channels();
    // This copy of the handle is kept so that the runner can still be watched after the agent has
    // let go of it.
    const auto beat = runner();
    ASSERT_TRUE(beat);
    const std::string settings_before = settings_text();
    events_->clear();

    {
        pm::test::LogCapture logs;
        // An unknown channel is not an error: the reply is ok with `stopped` false, a log line is
        // written, and the stop event goes out all the same.
        EXPECT_EQ(post("/api/agent/stop-channel", json{{"agentId", "a1"}, {"channelId", "c9"}}).body,
                  R"({"agentId":"a1","channelId":"c9","ok":true,"stopped":false})");
        EXPECT_EQ(logs.containing("[agent] Channel c9 not found in agent a1").size(), 1u);
        EXPECT_EQ(stopped_events(), 1u);
    }
    EXPECT_EQ(post("/api/agent/stop-channel", json{{"agentId", "a1"}, {"channelId", "c1"}}).body,
              R"({"agentId":"a1","channelId":"c1","ok":true,"stopped":true})");
    // c2 and c3 are still there, so the heartbeat they share must go on.
    EXPECT_FALSE(beat->is_finished());

    // A failed shutdown: no event, and the channel is gone from its agent all the same.
    bots_runtime_->fail_shutdown("c2", "loop did not end");
    EXPECT_EQ(post("/api/agent/stop-channel", json{{"agentId", "a1"}, {"channelId", "c2"}}).body,
              R"({"agentId":"a1","channelId":"c2","error":"loop did not end","ok":false})");
    // One event came from c9 and one from c1; the failed stop of c2 added none.
    EXPECT_EQ(stopped_events(), 2u);
    EXPECT_EQ(post("/api/agent/stop-channel", json{{"agentId", "a1"}, {"channelId", "c2"}}).body,
              R"({"agentId":"a1","channelId":"c2","ok":true,"stopped":false})");

    EXPECT_EQ(post("/api/agent/stop-channel", json{{"agentId", "a1"}, {"channelId", "c3"}}).body,
              R"({"agentId":"a1","channelId":"c3","ok":true,"stopped":true})");
    // The runner ends on its own time after the reply, so its end is polled for instead of being
    // expected at once.
    EXPECT_TRUE(pm::test::eventually([&] { return beat->is_finished(); }, std::chrono::seconds(3)));
    EXPECT_FALSE(runner());
    EXPECT_EQ(agents_->agents.count("a1"), 1u);  // the agent stays, without channels
    // Each real channel is shut down once. Neither c9 nor the second request for c2 reached the
    // runtime.
    EXPECT_EQ(bots_runtime_->calls(), (std::vector<std::string>{"create:c1", "create:c2", "create:c3", "shutdown:c1",
                                                                 "shutdown:c2", "shutdown:c3"}));
    // Stopping is a matter of the running state; config.json stays the same byte for byte.
    EXPECT_EQ(settings_text(), settings_before);
}

TEST_F(AgentRoutesTest, StopChannelsCountsWhatStoppedAndNamesEachFailure) {
    start_three_channels();
    const std::string settings_before = settings_text();
    bots_runtime_->fail_shutdown("c2", "bridge kept running");
    pm::test::LogCapture logs;
    // The failure of c2 does not hold up c1 and c3: the error counts one channel and names it with
    // its reason.
    EXPECT_EQ(post("/api/agent/stop-channels", json{{"agentId", "a1"}}).body,
              R"({"agentId":"a1","error":"Failed to stop 1 channel(s) for Agent a1: c2: bridge kept running","ok":false})");
    // Unlike stop-channel, which keeps an agent without channels, this route drops the agent
    // entirely, even when a shutdown failed.
    EXPECT_TRUE(agents_->agents.empty());
    // The log line with the count belongs to success alone.
    EXPECT_TRUE(logs.containing("[management] stopped").empty());
    EXPECT_EQ(settings_text(), settings_before);

    // Starting a channel files the agent again, now with c1 alone, which makes the count 1.
    start("c1");
    EXPECT_EQ(post("/api/agent/stop-channels", json{{"agentId", "a1"}}).body,
              R"({"agentId":"a1","ok":true,"stoppedChannels":1})");
    // With no agent left the request is still a success, and it is logged with a count of 0.
    EXPECT_EQ(post("/api/agent/stop-channels", json{{"agentId", "a1"}}).body,
              R"({"agentId":"a1","ok":true,"stoppedChannels":0})");
    EXPECT_EQ(logs.containing("[management] stopped 1 channel(s) for agent a1").size(), 1u);
    EXPECT_EQ(logs.containing("[management] stopped 0 channel(s) for agent a1").size(), 1u);
    // The events were never cleared in this test, so this covers all the calls above:
    // stop-channels sends no channel_stopped event.
    EXPECT_EQ(stopped_events(), 0u);
}

} // namespace
} // namespace pm::management_api
