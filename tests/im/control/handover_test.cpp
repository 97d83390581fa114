#include "im/control/handover.hpp"

#include "control_fixture.hpp"
#include "sidecar/registry.hpp"

namespace pm::im {
namespace {

using namespace std::chrono_literals;
using control_test::TestChannel;
using control_test::run_sync;

class HandoverTest : public control_test::ChannelSidecarTest {
public:
    void SetUp() override {
        ChannelSidecarTest::SetUp();
        target = add_bridge_channel("c1");
        other = add_bridge_channel("c2");
    }
    Result<HandoverResult> hand_over(std::optional<std::string> key, std::string agent = "a1", std::string channel = "c1",
                                     std::optional<std::string> ws = std::nullopt) {
        return run_sync(handover_session_to_channel(ctx, desk, agent, channel, ws.value_or(workspace()), std::move(key)));
    }
    bool sidecar_running(const std::string& id) {
        auto running = supervisor->has_session_sidecar(id);
        return running && *running;
    }

    const std::string desk = "desk-session-0001";
    std::shared_ptr<TestChannel> target;
    std::shared_ptr<TestChannel> other;
};

TEST_F(HandoverTest, RefusesBeforeChangingAnything) {
    struct Case {
        const char* agent;
        const char* channel;
        const char* key;
        bool other_workspace;
        const char* error;
    };
    const Case cases[] = {
        {"ghost", "c1", nullptr, false, "Agent ghost not found"},
        {"a1", "c9", nullptr, false, "Channel c9 not found in agent a1"},
        {"a1", "c1", nullptr, true, "Workspace mismatch: agent workspace = "},
        {"a1", "c1", " agent:a1:telegram:private:404 ", false, "目标聊天不存在或已离线：agent:a1:telegram:private:404"},
        {"a1", "c1", "   ", false, "Channel 没有最近活跃的对话；请先在 IM 端发一条消息建立会话"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto refused = hand_over(c.key ? std::optional<std::string>(c.key) : std::nullopt, c.agent, c.channel,
                                 c.other_workspace ? std::optional<std::string>("/elsewhere/") : std::nullopt);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().rfind(c.error, 0), 0u) << refused.error();
    }
    EXPECT_FALSE(sidecar_running(desk));
    EXPECT_TRUE(events->events_named("agent:status-changed").empty());
}

TEST_F(HandoverTest, BindsTheChatFreezesItsSessionAndDropsStaleBindings) {
    const std::string key = "agent:a1:telegram:private:7";
    const auto prior_port = bind_live(target, key);
    ASSERT_TRUE(prior_port);
    const auto prior_id = target->router()->router.peer_session_snapshot(key)->session_id;
    bind_idle(other, "agent:a1:telegram:private:8", desk, false, true);  // the same session in another channel

    ::pm::test::LogCapture logs;
    auto done = hand_over(" " + key + " ", "a1", "c1", workspace() + "/");
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(handover_result_json(*done).dump(), R"({"ok":true,"sessionKey":")" + key + R"(","notified":true,"statePersisted":true})");

    const auto freezes = requests("/api/session/freeze-current");  // the prior sidecar has stopped since
    ASSERT_EQ(freezes.size(), 1u);
    EXPECT_EQ(freezes[0]["port"], prior_port);
    EXPECT_EQ(Json::parse(freezes[0]["body"].get<std::string>()),
              (Json{{"metadataBirthPending", true}, {"metadataIndexed", false}}));

    const auto bound = target->router()->router.peer_session_snapshot(key);
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->session_id, desk);
    EXPECT_NE(bound->sidecar_port, 0);
    EXPECT_TRUE(bound->metadata_indexed);
    EXPECT_FALSE(other->router()->router.has_peer_session("agent:a1:telegram:private:8"));
    EXPECT_FALSE(sidecar_running(prior_id));  // the chat was its last owner
    EXPECT_TRUE(sidecar_running(desk));
    EXPECT_EQ(logs.containing("[handover] step5b removed 1 stale binding(s) for session desk-ses").size(), 1u);

    auto& agent = ctx.agents->agents.at("a1");
    ASSERT_TRUE(agent.last_active_channel->value());
    EXPECT_EQ(agent.last_active_channel->value()->session_key, key);
    ASSERT_TRUE(agent.last_active_private_target->value());
    EXPECT_EQ(agent.last_active_private_target->value()->channel_id, "c1");
    EXPECT_EQ(bridges["c1"]->log.lines(), (std::vector<std::string>{"send 7 当前会话切换至「desk-ses」"}));
    auto changed = events->events_named("agent:status-changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].ordered_payload.dump(), R"({"agentId":"a1","channelId":"c1","event":"handover"})");
}

TEST_F(HandoverTest, FileLockFreezeOfAnIdlePriorAndAGroupTarget) {
    const std::string group = "agent:a1:telegram:group:-5";
    bind_idle(target, group, "prior-indexed", false, true);
    auto failed = hand_over(group);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Failed to freeze prior channel session: session prior-indexed not found in sessions.json");
    EXPECT_FALSE(sidecar_running(desk));  // the owner added for the handover was taken back
    EXPECT_EQ(target->router()->router.peer_session_snapshot(group)->session_id, "prior-indexed");

    std::filesystem::create_directories(ctx.dirs.data);
    std::ofstream(ctx.dirs.data / "sessions.json") << R"([{"id":"prior-indexed"}])";
    auto done = hand_over(group);
    ASSERT_TRUE(done) << done.error();
    std::ifstream in(ctx.dirs.data / "sessions.json");
    EXPECT_TRUE(Json::parse(in)[0].contains("configSnapshotAt"));
    auto& agent = ctx.agents->agents.at("a1");
    EXPECT_TRUE(agent.last_active_channel->value());
    EXPECT_FALSE(agent.last_active_private_target->value());  // a group never becomes the private target
    EXPECT_EQ(target->router()->router.peer_session_snapshot(group)->source_display_name, std::optional<std::string>("Ann"));
}

TEST_F(HandoverTest, ABindingChangedDuringTheFreezeIsNotOverwritten) {
    const std::string key = "agent:a1:telegram:private:7";
    const auto prior_port = bind_live(target, key);
    ASSERT_TRUE(run_sync(net::LoopbackClient().post(prior_port, "/__test/config", "application/json",
                                                    R"({"routeDelayMs":{"/api/session/freeze-current":1500}})", 5s)));
    std::optional<Result<HandoverResult>> outcome;
    auto task = runtime::spawn([](HandoverTest* t, std::optional<Result<HandoverResult>>& out,
                                  std::string k) -> runtime::awaitable<void> {
        out = co_await handover_session_to_channel(t->ctx, t->desk, "a1", "c1", t->workspace(), k);
    }(this, outcome, key));
    // A message arrives meanwhile and moves the chat to a session of its own.
    std::this_thread::sleep_for(700ms);
    run_sync([](SessionRouterHandle r, std::string k) -> runtime::awaitable<void> {
        auto guard = co_await r->mutex.lock();
        auto peer = *r->router.peer_session_snapshot(k);
        peer.session_id = "newer-session";
        r->router.insert_peer_session(peer);
    }(target->router(), key));
    run_sync(task.join());
    ASSERT_TRUE(outcome && !*outcome);
    EXPECT_EQ(outcome->error(), "Channel binding changed during handover; please retry.");
    EXPECT_EQ(target->router()->router.peer_session_snapshot(key)->session_id, "newer-session");
    EXPECT_FALSE(sidecar_running(desk));
}

// A runtime that does not settle the chat's session within the wait fails the handover; the chat
// keeps its session and the desktop session its owners. The 30 s wait follows the test clock
// down to its floor of 3 s.
TEST_F(HandoverTest, AFreezeCurrentThatOutlastsItsWaitFailsTheHandover) {
    const std::string key = "agent:a1:telegram:private:7";
    const auto prior_port = bind_live(target, key);
    ASSERT_TRUE(prior_port);
    const auto prior_id = target->router()->router.peer_session_snapshot(key)->session_id;
    ASSERT_TRUE(run_sync(net::LoopbackClient().post(prior_port, "/__test/config", "application/json",
                                                    R"({"routeDelayMs":{"/api/session/freeze-current":40000}})", 5s)));
    auto failed = hand_over(key);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().rfind("Failed to freeze prior channel session: freeze-current HTTP send failed: ", 0), 0u)
        << failed.error();
    EXPECT_EQ(target->router()->router.peer_session_snapshot(key)->session_id, prior_id);
    EXPECT_FALSE(sidecar_running(desk));
    EXPECT_TRUE(bridges["c1"]->log.lines().empty());
}

} // namespace
} // namespace pm::im
