/*
 * Checks that the control view of a running bot instance is a window on that instance and not a
 * copy of it. The fixture assembles one instance by hand from an ImConfig, with a recording bridge
 * as its adapter, and control_view_of turns it into a view. Values written through the view's
 * cells must then be readable in the instance's settings. Other tests cover channels that bring
 * their own view or have none, and a group decision that travels from the running agents to the
 * instance and out through the bridge.
 */
#include "im/control/control_view.hpp"

#include "control_fixture.hpp"
#include "im/adapter/recording_clients.hpp"
#include "im/bot/instance.hpp"
#include "im/control/group_admission.hpp"

namespace pm::im {
namespace {

using control_test::agent_json;
using control_test::channel_json;
using control_test::run_sync;
using control_test::TestChannel;

// A bot instance as the bot runtime files it, with settings that differ from every default.
class BotInstanceViewTest : public control_test::ControlTest {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        config.platform = ImPlatform::openclaw("wx");
        config.provider_id = "prov-1";
        config.model = "m-1";
        config.permission_mode = "auto";
        config.runtime = "claude-code";
        config.mcp_servers_json = R"({"a":{}})";
        config.group_activation = "always";
        // A single pending group, which the decision test later approves.
        config.group_permissions = {GroupPermission{"g1", "Group g1", ImPlatform::openclaw("wx"),
                                                    GroupPermissionStatus::Pending, "2026-12-01T00:00:00Z", std::nullopt}};
        context = std::make_shared<bot::BotContext>();
        context->bot_id = "c1";
        context->agent_id = "a1";
        context->bind_code = "bind-c1";
        // The settings are made from config at this point, so every assignment to config has to
        // come before it.
        context->settings = bot::BotSettings::from_config(config);
        context->health = std::make_shared<HealthManager>(home.path() / "run" / "c1" / "state.json");
        context->router = std::make_shared<SharedSessionRouter>(SessionRouter(home.path() / "ws", "a1"));
        bridge = std::make_shared<test::RecordingBridge>();
        // Wraps the same bridge the fixture keeps, so bridge->log shows what the instance sends.
        context->adapter = std::make_shared<AnyAdapter>(AnyAdapter::Bridge(bridge));
        instance = std::make_shared<bot::ImBotInstance>(context, config);
        // Set back five minutes so that a view reporting its own creation time would not match.
        instance->started_at = runtime::now() - std::chrono::minutes(5);
    }

    ImConfig config;
    bot::BotContextPtr context;
    std::shared_ptr<test::RecordingBridge> bridge;
    bot::ImBotInstancePtr instance;
};

TEST_F(BotInstanceViewTest, TheViewSharesTheInstancesOwnCells) {
    auto view = control_view_of(instance);
    // ASSERT, since the lines below dereference the view.
    ASSERT_TRUE(view);
    EXPECT_EQ(view->started_at(), instance->started_at);
    EXPECT_EQ(view->bind_code(), "bind-c1");
    EXPECT_EQ(view->started_provider_id(), std::optional<std::string>("prov-1"));
    // Compares pointers: the view must give out the very same adapter, not an equal one. The group
    // history is held to the same.
    EXPECT_EQ(view->adapter(), context->adapter);
    EXPECT_EQ(view->group_history(), context->group_history);

    // Written through the view, read by the instance: each cell is the instance's, not a copy.
    const auto& s = context->settings;
    const auto cells = view->live_cells();
    // Capturing by reference is fine here: run_sync finishes the coroutine before the locals or
    // the lambda go away.
    run_sync([&]() -> runtime::awaitable<void> {
        EXPECT_EQ(co_await cells.runtime_type->get(), "claude-code");
        EXPECT_EQ(co_await cells.model->get(), std::optional<std::string>("m-1"));
        EXPECT_EQ(co_await cells.permission_mode->get(), "auto");
        EXPECT_EQ(co_await cells.mcp_servers_json->get(), std::optional<std::string>(R"({"a":{}})"));
        EXPECT_TRUE(co_await view->group_activation_always()->get());
        // The inner parentheses are needed: co_await binds more loosely than a member call, so
        // without them size() would be asked of the awaitable.
        EXPECT_EQ((co_await view->group_permissions()->get()).size(), 1u);

        // Each new value differs from what the cell held, such as "claude-code" to "codex" or
        // activation from true to false, so the reads below cannot pass on leftovers.
        co_await cells.runtime_type->set("codex");
        co_await cells.runtime_config->set(JsonValue(Json{{"k", 1}}));
        co_await cells.model->set(std::string("m-2"));
        co_await cells.mcp_servers_json->set(std::nullopt);
        co_await cells.provider_env->set(JsonValue(Json{{"KEY", "v"}}));
        co_await cells.permission_mode->set("plan");
        co_await view->group_activation_always()->set(false);
        co_await view->group_permissions()->set({});

        // Read through the context's settings, not the view, which is what shows that both hold
        // the same cells.
        EXPECT_EQ(co_await s.runtime->get(), "codex");
        EXPECT_TRUE((co_await s.runtime_config->get()).has_value());
        EXPECT_EQ(co_await s.model->get(), std::optional<std::string>("m-2"));
        EXPECT_FALSE((co_await s.mcp_servers_json->get()).has_value());
        EXPECT_TRUE((co_await s.provider_env->get()).has_value());
        EXPECT_EQ(co_await s.permission_mode->get(), "plan");
        EXPECT_FALSE(co_await s.group_activation_always->get());
        EXPECT_TRUE((co_await s.group_permissions->get()).empty());
    }());
}

TEST_F(BotInstanceViewTest, AChannelWithItsOwnViewIsUsedAsItIsAndOthersHaveNone) {
    auto own = std::make_shared<TestChannel>(home.path() / "run" / "t", ImPlatform::telegram(), std::nullopt, std::nullopt);
    // The cast picks out the view part of the channel: with two base classes it may lie at another
    // address than the object itself.
    EXPECT_EQ(control_view_of(own).get(), static_cast<ChannelControlView*>(own.get()));
    EXPECT_FALSE(control_view_of(nullptr));
    // Has the same health, router and consumers as the instance but does not implement the view,
    // so the result is empty.
    EXPECT_FALSE(control_view_of(std::make_shared<ChannelParts>(context->health, context->router, context->consumers)));
}

TEST_F(BotInstanceViewTest, AGroupDecisionReachesARunningBotInstance) {
    // The decision is also saved to config.json, and it fails for a bot that is not listed there,
    // so c1 needs an entry.
    write_config(Json{{"agents", {agent_json("a1", "/ws/a1", {channel_json("c1")})}}});
    AgentConfig agent_config;
    agent_config.id = "a1";
    auto agent = AgentInstance::from_config(agent_config, "plan");
    agent.channels["c1"] = ChannelInstance{instance, "c1"};
    ctx.agents->agents.emplace("a1", std::move(agent));

    // Nothing but the channel id "c1" leads to the instance; it is looked up among the running
    // agents in ctx.
    ASSERT_TRUE(run_sync(decide_group(ctx, GroupDecision::Approve, "c1", "g1")));
    // Taken from the instance's own settings, so the approval must have gone through the view into
    // the shared cell.
    const auto groups = run_sync(context->settings.group_permissions->get());
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].status, GroupPermissionStatus::Approved);
    EXPECT_EQ(bridge->log.lines(), (std::vector<std::string>{"send g1 ✅ 群聊已授权！所有成员现在可以 @我 提问互动。"}));
}

} // namespace
} // namespace pm::im
