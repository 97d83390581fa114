// The IM views against running-channel maps filled with in-process channels (their health set
// by the test), and the MCP reference removal against the real task store.
#include "management_fixture.hpp"

#include "im/model/running.hpp"

namespace pm::management_api {
namespace {

using nlohmann::json;
using test::Reply;
using test::run;

// A running channel whose platform, name and health the test chooses.
class ListedChannel final : public im::ChannelView {
public:
    // Platform and name go to the base class through set_identity; only the health is kept in this
    // class.
    ListedChannel(im::ImPlatform platform, std::optional<std::string> name, im::ImHealthState state)
        : state_(std::move(state)) {
        set_identity(std::move(platform), std::move(name));
    }
    // Answers with the health given at construction, so a test that wants another status makes
    // another channel.
    runtime::awaitable<im::ImHealthState> get_state() override { co_return state_; }
    // This and the two overrides below answer with empty values, so a listed channel adds nothing
    // beyond its identity and health.
    runtime::awaitable<im::HeartbeatPeerTargets> heartbeat_peer_targets(std::optional<std::string>,
                                                                        std::optional<std::string>) override {
        co_return im::HeartbeatPeerTargets{};
    }
    runtime::awaitable<std::vector<std::uint16_t>> router_ports() override { co_return std::vector<std::uint16_t>{}; }
    runtime::awaitable<std::vector<std::shared_ptr<im::ReplySlotsView>>> reply_routers() override {
        co_return std::vector<std::shared_ptr<im::ReplySlotsView>>{};
    }

private:
    im::ImHealthState state_;
};

// Sets the status alone. The other fields keep their defaults, which the runtime-status test
// relies on when it expects null for the last message and the error.
im::ImHealthState im_health(im::ImStatus status) {
    im::ImHealthState s;
    s.status = status;
    return s;
}

std::shared_ptr<ListedChannel> im_channel(im::ImPlatform platform, std::optional<std::string> name,
                                       im::ImHealthState state) {
    return std::make_shared<ListedChannel>(std::move(platform), std::move(name), std::move(state));
}

class ImRoutesTest : public test::ManagementFixture {
protected:
    // Builds one agent from pairs of channel id and view. Since emplace does not overwrite, a
    // second call with the same agent id would leave the first agent in place.
    void add_agent(const std::string& id, const std::string& name, bool enabled,
                   std::vector<std::pair<std::string, im::ChannelViewPtr>> channels) {
        im::AgentInstance agent;
        agent.agent_id = id;
        agent.config.id = id;
        agent.config.name = name;
        agent.config.enabled = enabled;
        // The id is written twice, as the map key and inside the instance, and the two must agree.
        for (auto& [channel_id, view] : channels) agent.channels[channel_id] = im::ChannelInstance{view, channel_id};
        agents_->agents.emplace(id, std::move(agent));
    }
    // Gives the server both maps by shared pointer, so a test can still change them afterwards and
    // the next request sees the change. The tests query once before calling this to cover a server
    // that has no maps yet.
    void hand_over() {
        server_->set_agent_state(agents_);
        server_->set_im_bots_state(bots_);
    }
    std::shared_ptr<im::AgentState> agents_ = std::make_shared<im::AgentState>();
    std::shared_ptr<im::ImBotState> bots_ = std::make_shared<im::ImBotState>();
};

TEST_F(ImRoutesTest, ChannelListShowsAgentChannelsOverBotsOfTheSameId) {
    // Without any handed-over state the route answers an empty list with ok true, not an error.
    EXPECT_EQ(get("/api/im/channels").body, R"({"channels":[],"ok":true})");

    add_agent("a1", "Alpha", true,
              {{"tg", im_channel(im::ImPlatform::telegram(), "Support", im_health(im::ImStatus::Online))},
               {"shared", im_channel(im::ImPlatform::openclaw("wx"), std::nullopt, im_health(im::ImStatus::Error))}});
    // Uses the id of an agent channel on purpose. If the bot won, the row would read "hidden bot"
    // and online instead of the agent channel's error status.
    bots_->bots["shared"] = im_channel(im::ImPlatform::telegram(), "hidden bot", im_health(im::ImStatus::Online));
    bots_->bots["solo"] =
        im_channel(im::ImPlatform{im::ImPlatform::Kind::Dingtalk, {}}, std::nullopt, im_health(im::ImStatus::Connecting));
    hand_over();

    // The query string must not keep the path from matching its route.
    Reply reply = get("/api/im/channels?ignored=1");
    ASSERT_EQ(reply.status, 200);
    auto j = reply.json();
    EXPECT_EQ(j["ok"], true);
    // Rows are looked up by id so that the checks on their content do not depend on order. A
    // repeated id would collapse in this map, so the count is taken from the reply's own array:
    // four registrations, one of them shadowed, give 3.
    std::map<std::string, json> rows;
    for (const auto& row : j["channels"]) rows[row["botId"].get<std::string>()] = row;
    ASSERT_EQ(j["channels"].size(), 3u) << reply.body;
    EXPECT_EQ(rows["tg"].dump(),
              R"({"agentName":"Alpha","botId":"tg","name":"Support","platform":"telegram","status":"online"})");
    // A channel without a name is shown under its id, and the openclaw platform carries its inner
    // name after a colon.
    EXPECT_EQ(rows["shared"].dump(),
              R"({"agentName":"Alpha","botId":"shared","name":"shared","platform":"openclaw:wx","status":"error"})");
    // A stand-alone bot belongs to no agent, so agentName is present but null.
    EXPECT_EQ(rows["solo"].dump(),
              R"({"agentName":null,"botId":"solo","name":"solo","platform":"dingtalk","status":"connecting"})");
    // Agent channels come first.
    EXPECT_EQ(j["channels"][2]["botId"], "solo");
}

TEST_F(ImRoutesTest, RuntimeStatusReportsAgentsByIdWithoutStandAloneBots) {
    EXPECT_EQ(get("/api/agent/runtime-status").body, R"({"agents":{},"ok":true})");

    im::ImHealthState busy = im_health(im::ImStatus::Online);
    busy.uptime_seconds = 42;
    busy.last_message_at = "2026-01-02T03:04:05+00:00";
    busy.error_message = "token expired once";
    // Only the number of sessions is reported, so two default entries are enough to give
    // activeSessions 2.
    busy.active_sessions.resize(2);
    busy.restart_count = 3;
    // This field and buffered_messages below are set but must stay out of the reply; the
    // comparison of the whole body would fail if either appeared.
    busy.bot_username = "not_reported";
    busy.buffered_messages = 9;
    // A disabled agent is still listed, with enabled false. It is added before "alpha" but
    // expected after it, since the reply orders agents by id.
    add_agent("zeta", "Zed", false, {{"c1", im_channel(im::ImPlatform::openclaw("wx"), "W", busy)}});
    add_agent("alpha", "Al", true, {});
    bots_->bots["solo"] = im_channel(im::ImPlatform::telegram(), std::nullopt, im_health(im::ImStatus::Online));
    hand_over();

    Reply reply = get("/api/agent/runtime-status");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body,
              R"({"agents":{"alpha":{"agentId":"alpha","agentName":"Al","channels":[],"enabled":true},)"
              R"("zeta":{"agentId":"zeta","agentName":"Zed","channels":[{"activeSessions":2,"channelId":"c1",)"
              R"("channelType":"openclaw:wx","errorMessage":"token expired once",)"
              R"("lastMessageAt":"2026-01-02T03:04:05+00:00","restartCount":3,"status":"online",)"
              R"("uptimeSeconds":42}],"enabled":false}},"ok":true})");

    // A channel without a last message or an error reports both as null.
    agents_->agents["alpha"].channels["c2"] =
        im::ChannelInstance{im_channel(im::ImPlatform::telegram(), std::nullopt, im_health(im::ImStatus::Stopped)), "c2"};
    // No second hand-over is needed because the server shares the map. Alpha had no channels
    // before, so index 0 is c2.
    auto quiet = get("/api/agent/runtime-status").json()["agents"]["alpha"]["channels"][0];
    EXPECT_EQ(quiet["lastMessageAt"], nullptr);
    EXPECT_EQ(quiet["errorMessage"], nullptr);
    EXPECT_EQ(quiet["status"], "stopped");
    EXPECT_EQ(quiet["channelType"], "telegram");
}

TEST_F(ImRoutesTest, McpReferenceRemovalCountsChangedTasks) {
    // Creates a task through the API and returns its id. With null servers the field is left out
    // of the request, which gives a task with no list at all rather than an empty one.
    auto make = [&](const std::string& name, json servers) {
        json body = {{"name", name},          {"executor", "agent"},   {"workspaceId", "ws"},
                     {"workspacePath", workspace_}, {"taskMdContent", "t"}, {"executionMode", "once"}};
        if (!servers.is_null()) body["mcpEnabledServers"] = servers;
        auto reply = post("/api/task/create-direct", body).json();
        EXPECT_EQ(reply["ok"], true) << reply.dump();
        return reply["task"]["id"].get<std::string>();
    };
    // Names "fs" twice, so one removal must drop both entries, leaving only "web", and still count
    // as one changed task.
    const std::string twice = make("twice", {"fs", "web", "fs"});
    const std::string none = make("none", nullptr);

    struct Case {
        json body;
        std::string expected;
    };
    // The order matters because all cases work on the same store: the third removes "fs" and the
    // fourth then finds nothing to change. A blank id is refused, while " fs" passes that check
    // and matches no task, as it is not trimmed before comparing. Replies are compared as text, so
    // their key order counts too.
    const Case cases[] = {
        {{{"serverId", "  "}}, R"({"error":"serverId is required","ok":false})"},
        {{{"serverId", " fs"}}, R"({"ok":true,"taskUpdated":0,"cronUpdated":0})"},
        {{{"serverId", "fs"}, {"other", 1}}, R"({"ok":true,"taskUpdated":1,"cronUpdated":0})"},
        {{{"serverId", "fs"}}, R"({"ok":true,"taskUpdated":0,"cronUpdated":0})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        EXPECT_EQ(post("/api/mcp/remove-references", c.body).body, c.expected);
    }
    auto after = run(store_->get(twice));
    ASSERT_TRUE(after && after->mcp_enabled_servers);
    EXPECT_EQ(*after->mcp_enabled_servers, std::vector<std::string>{"web"});
    // A task that never had a list must not gain an empty one.
    EXPECT_FALSE(run(store_->get(none))->mcp_enabled_servers);

    // A missing serverId is refused with 422, unlike the blank one above, which gets an ordinary
    // reply carrying an error.
    EXPECT_EQ(post("/api/mcp/remove-references", json::object()).status, 422);
    // A failed rewrite is reported with the route's prefix and changes nothing.
    // A folder where the store file goes: the rewrite fails at its rename.
    std::filesystem::rename(home_.data_dir() / "tasks.jsonl", home_.data_dir() / "tasks.jsonl.kept");
    // The real file had to be moved aside first, since a folder cannot be created under a name
    // that a file still holds.
    std::filesystem::create_directories(home_.data_dir() / "tasks.jsonl" / "blocker");
    auto failed = post("/api/mcp/remove-references", {{"serverId", "web"}}).json();
    EXPECT_EQ(failed["ok"], false);
    EXPECT_TRUE(failed["error"].get<std::string>().starts_with("Task cleanup failed: ")) << failed.dump();
    // The store must still answer with "web" after the failed removal, so the change may not stay
    // behind in what it serves.
    EXPECT_EQ(*run(store_->get(twice))->mcp_enabled_servers, std::vector<std::string>{"web"});
}

class ImRoutesWithoutStoreTest : public test::ManagementFixture {
    // Runs inside the fixture's SetUp before the server is made. Only the server loses the task
    // store; the fixture's own store_ is still open.
    void shape(ManagementServices& services) override { services.tasks = nullptr; }
};

TEST_F(ImRoutesWithoutStoreTest, McpReferenceRemovalNeedsTheTaskStore) {
    // The id is a valid one, so the absent store is the only reason left for the error.
    EXPECT_EQ(post("/api/mcp/remove-references", {{"serverId", "fs"}}).body,
              R"({"error":"Task store is not initialized","ok":false})");
}

} // namespace
} // namespace pm::management_api
