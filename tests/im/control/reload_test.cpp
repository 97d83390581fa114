#include "im/control/reload.hpp"

#include "control_fixture.hpp"
#include "im/control/channel_lifecycle.hpp"

namespace pm::im {
namespace {

using namespace std::chrono_literals;
using control_test::TestChannel;
using control_test::run_sync;

class ReloadTest : public control_test::ChannelSidecarTest {
protected:
    void SetUp() override {
        ChannelSidecarTest::SetUp();
        services->bots = std::make_shared<control_test::ControlBotRuntime>(home.path());
        write_config(R"({"providerId":"p1"})");
        builtin = add_channel("cb", "builtin", std::nullopt);
        codex = add_channel("cx", "codex", JsonValue(Json{{"source", "system-cli"}}));
    }
    void write_config(const std::string& agent_extra) {
        Json agent = control_test::agent_json("a1", (home.path() / "ws").string(),
                                              {control_test::channel_json("cb"),
                                               Json{{"id", "cx"}, {"type", "telegram"}, {"enabled", true}, {"botToken", "t"},
                                                    {"overrides", {{"runtime", "codex"}, {"runtimeConfig", {{"source", "system-cli"}}}}}}});
        agent.update(Json::parse(agent_extra));
        std::filesystem::create_directories(ctx.dirs.data);
        std::ofstream(ctx.dirs.data / "config.json") << Json{{"agents", {agent}}}.dump(2);
    }
    std::shared_ptr<TestChannel> add_channel(const std::string& id, const std::string& runtime_type,
                                             std::optional<JsonValue> runtime_config) {
        auto channel = ChannelSidecarTest::add_channel(id);
        run_sync(channel->cells.runtime_type->set(runtime_type));
        run_sync(channel->cells.runtime_config->set(runtime_config));
        return channel;
    }
    std::vector<std::string> posts(std::uint16_t port) {
        auto reply = run_sync(net::LoopbackClient().get(port, "/__test/im/state", 5s));
        std::vector<std::string> out;
        if (!reply) return out;
        const Json state = Json::parse(reply->body);
        for (const auto& p : state["posts"]) out.push_back(p["path"].get<std::string>() + " " + p["body"].dump());
        return out;
    }
    Result<void> reload(const std::string& patch_json) {
        auto patch = read_agent_config_patch(Json::parse(patch_json), "patch");
        EXPECT_TRUE(patch) << patch.error();
        return run_sync(reload_agent_config_from_disk(ctx, "a1", *patch));
    }

    std::shared_ptr<TestChannel> builtin;
    std::shared_ptr<TestChannel> codex;
};

TEST_F(ReloadTest, EachPatchReachesTheSidecarsItConcerns) {
    const auto pb = bind_live(builtin, "agent:a1:telegram:private:1");
    const auto px = bind_live(codex, "agent:a1:telegram:private:2");
    ASSERT_TRUE(pb && px);
    struct Case {
        const char* stored;  // agent keys on disk for this step
        const char* patch;
        std::vector<std::string> builtin_posts;
        std::vector<std::string> codex_posts;
    };
    const Case cases[] = {
        {R"({})", R"({"name":"renamed"})", {}, {}},
        {R"({})", R"({"providerEnvJson":null})", {R"(/api/provider/set {"providerEnv":null})"}, {}},
        {R"({"model":"m2"})", R"({"model":"m2"})",
         {R"(/api/model/set {"imConfigSync":true,"model":"m2"})", R"(/api/session/permission-mode {"permissionMode":"fullAgency"})"},
         {}},
        {R"({"mcpServersJson":"[{\"id\":\"fs\"}]"})", R"({"mcpServersJson":"[{\"id\":\"fs\"}]"})",
         {R"(/api/mcp/set {"servers":[{"id":"fs"}]})"}, {}},
        // A channel without its own mode runs its runtime's default, whatever the agent's says.
        {R"({"permissionMode":"auto"})", R"({"permissionMode":"auto"})",
         {R"(/api/session/permission-mode {"permissionMode":"fullAgency"})"}, {}},
        {R"({"runtimeConfig":{"x":1}})", R"({"runtimeConfig":{"x":1}})",
         {R"(/api/session/permission-mode {"permissionMode":"fullAgency"})"},
         {R"(/api/runtime/config {"runtime":"codex","runtimeConfig":{"source":"system-cli"},"source":"im-sync"})"}},
    };
    std::size_t seen_b = posts(pb).size(), seen_x = posts(px).size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.patch);
        write_config(c.stored);
        events->clear();
        ASSERT_TRUE(reload(c.patch));
        auto now_b = posts(pb), now_x = posts(px);
        EXPECT_EQ(std::vector<std::string>(now_b.begin() + seen_b, now_b.end()), c.builtin_posts);
        EXPECT_EQ(std::vector<std::string>(now_x.begin() + seen_x, now_x.end()), c.codex_posts);
        seen_b = now_b.size();
        seen_x = now_x.size();
        EXPECT_EQ(events->events_named("agent:config-changed").size(), 1u);
    }
    EXPECT_EQ(run_sync(codex->cells.mcp_servers_json->get()), std::optional<std::string>(R"([{"id":"fs"}])"));
}

TEST_F(ReloadTest, ARuntimeChangeRotatesTheChannelsChats) {
    const std::string key = "agent:a1:telegram:private:1";
    ASSERT_TRUE(bind_live(builtin, key));
    const auto before = builtin->router()->router.peer_session_snapshot(key)->session_id;
    write_config(R"({"runtime":"codex","runtimeConfig":{"source":"system-cli"}})");
    ::pm::test::LogCapture logs;
    ASSERT_TRUE(reload(R"({"runtime":"codex"})"));
    const auto after = builtin->router()->router.peer_session_snapshot(key);
    EXPECT_NE(after->session_id, before);
    EXPECT_EQ(after->sidecar_port, 0);
    EXPECT_EQ(run_sync(builtin->cells.runtime_type->get()), "codex");
    EXPECT_FALSE(logs.containing("[runtime-change] agent=a1 builtin → codex/system-cli").empty());
    EXPECT_EQ(logs.containing("[runtime-change] agent=a1").size(), 1u);  // the codex channel kept its identity
}

TEST_F(ReloadTest, MissingRecordsAndIdleAgents) {
    std::ofstream(ctx.dirs.data / "config.json") << R"({"agents":[]})";
    auto missing = reload(R"({"name":"x"})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Agent a1 not found in persisted config");
    EXPECT_TRUE(events->events_named("agent:config-changed").empty());
    auto idle = run_sync(reload_agent_config_from_disk(ctx, "nobody", AgentConfigPatch{}));
    EXPECT_TRUE(idle);
    EXPECT_EQ(events->events_named("agent:config-changed").size(), 1u);
}

TEST_F(ReloadTest, ConcurrentReloadsStartsAndStopsNeverDeadlock) {
    ctx.agents->agents.at("a1").channels.erase("cx");  // only cb runs; cx is started and stopped below
    AgentConfigPatch patch;
    patch.model = "m";
    patch.mcp_servers_json = "[]";
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        std::vector<runtime::TaskHandle> tasks;
        tasks.push_back(runtime::spawn([](ImBackground c, AgentConfigPatch p) -> runtime::awaitable<void> {
            (void)co_await reload_agent_config_from_disk(c, "a1", p);
        }(ctx, patch)));
        tasks.push_back(runtime::spawn([](ImBackground c, AgentConfigPatch p) -> runtime::awaitable<void> {
            (void)co_await reload_agent_config_from_disk(c, "a1", p);
        }(ctx, patch)));
        tasks.push_back(runtime::spawn([](ImBackground c, std::string ws) -> runtime::awaitable<void> {
            (void)co_await start_agent_channel(c, "a1", "cx", ws);
            (void)co_await stop_agent_channel_runtime(c, "a1", "cx");
        }(ctx, (home.path() / "ws").string())));
        for (auto& t : tasks) ASSERT_TRUE(run_sync(runtime::with_timeout(t.join(), 10s)));
    }
}

} // namespace
} // namespace pm::im
