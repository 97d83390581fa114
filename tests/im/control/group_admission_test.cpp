/*
 * Runs group decisions against running channels and checks the places where they leave a mark: the
 * channel's group list in memory, config.json, the messages sent over the bridge and the events
 * for the front end. The fixture files one agent channel and a stand-alone bot in ctx, with
 * matching entries in config.json, and decide() runs decide_group on them to completion. The list
 * in memory changes before the file is written, and the events depend on that write succeeding.
 */
#include "im/control/group_admission.hpp"

#include "control_fixture.hpp"
#include "im/adapter/recording_clients.hpp"

namespace pm::im {
namespace {

using control_test::agent_json;
using control_test::channel_json;
using control_test::TestChannel;
using control_test::run_sync;

// Pending unless told otherwise, so that an approval is a visible change.
GroupPermission group(const std::string& id, GroupPermissionStatus status = GroupPermissionStatus::Pending) {
    return GroupPermission{id, "Group " + id, ImPlatform::openclaw("wx"), status, "2026-12-01T00:00:00Z", std::nullopt};
}

class GroupAdmissionTest : public control_test::ControlTest {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        // "shared" is stored as an agent's channel and "solo" as a stand-alone bot, so a test can
        // tell which of the two sections a decision was written to.
        write_config(Json{{"agents", {agent_json("a1", "/ws/a1", {channel_json("shared")})}},
                          {"imBotConfigs", {{{"id", "solo"}, {"botToken", "t"}}}}});
        channel = std::make_shared<TestChannel>(home.path() / "run" / "shared", ImPlatform::openclaw("wx"), std::nullopt,
                                                std::string("a1"));
        bridge = std::make_shared<test::RecordingBridge>();
        channel->set_adapter(std::make_shared<AnyAdapter>(AnyAdapter::Bridge(bridge)));
        // Replaces the cell before the channel is filed in ctx, so the decisions find these two
        // groups.
        channel->groups = make_cell(std::vector<GroupPermission>{group("g1"), group("g2")});
        AgentConfig config;
        config.id = "a1";
        auto agent = AgentInstance::from_config(config, "plan");
        agent.channels["shared"] = ChannelInstance{channel, "shared"};
        ctx.agents->agents.emplace("a1", std::move(agent));
        // A stand-alone bot of the same id: the agent channel is the one decided on.
        standalone = std::make_shared<TestChannel>(home.path() / "run" / "solo", ImPlatform::telegram(), std::nullopt,
                                                   std::nullopt);
        ctx.bots->bots["shared"] = standalone;
        ctx.bots->bots["solo"] = standalone;
    }
    Result<void> decide(GroupDecision d, const std::string& bot, const std::string& g) {
        return run_sync(decide_group(ctx, d, bot, g));
    }
    // Reads the file afresh on each call. A path that does not exist makes at() throw, which fails
    // the test.
    Json stored_groups(const std::string& pointer) {
        std::ifstream in(home.data_dir() / "config.json");
        return Json::parse(in).at(Json::json_pointer(pointer));
    }
    // Event name and payload joined in one string, so that a single comparison checks names,
    // contents and order.
    std::vector<std::string> event_names() {
        std::vector<std::string> out;
        for (const auto& e : app->events()) out.push_back(e.event + " " + e.payload.dump());
        return out;
    }

    std::shared_ptr<TestChannel> channel;
    std::shared_ptr<TestChannel> standalone;
    std::shared_ptr<test::RecordingBridge> bridge;
};

TEST_F(GroupAdmissionTest, ApprovalPersistsGreetsAndTellsTheFrontEnd) {
    ASSERT_TRUE(decide(GroupDecision::Approve, "shared", "g1"));
    const Json stored = stored_groups("/agents/0/channels/0/groupPermissions");
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0]["status"], "approved");
    EXPECT_EQ(stored[1]["status"], "pending");
    // The stand-alone section stays untouched, as the decision belongs to the agent's channel.
    EXPECT_FALSE(stored_groups("/imBotConfigs/0").contains("groupPermissions"));
    EXPECT_TRUE(std::filesystem::exists(home.data_dir() / "config.json.bak"));
    EXPECT_EQ(bridge->log.lines(), (std::vector<std::string>{"send g1 ✅ 群聊已授权！所有成员现在可以 @我 提问互动。"}));
    EXPECT_EQ(event_names(), (std::vector<std::string>{R"(im:group-permission-changed {"botId":"shared","event":"approved"})",
                                                       R"(im:bot-config-changed {"botId":"shared"})"}));
    // Approving again is no error: written, greeted and announced again.
    ASSERT_TRUE(decide(GroupDecision::Approve, "shared", "g1"));
    EXPECT_EQ(bridge->log.lines().size(), 2u);
    // Two events for each of the two approvals; the second is not dropped for changing nothing.
    EXPECT_EQ(app->events().size(), 4u);

    // Approving needs a listed group, whereas removing an unlisted one succeeds, as the next test
    // shows.
    auto unknown = decide(GroupDecision::Approve, "shared", "g9");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "Group g9 not found in permissions");
    // "ghost" is neither an agent channel nor a stand-alone bot in ctx, so the decision ends
    // before any group is looked at.
    auto stopped = decide(GroupDecision::Approve, "ghost", "g1");
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "Bot not running");
}

TEST_F(GroupAdmissionTest, RejectAndRemoveDropTheEntryAndItsHistory) {
    // Built from the running channel's platform, openclaw "wx", and not from the telegram type
    // stored in config.json. A key of another form would not be the one the rejection clears.
    const std::string key = "im:openclaw:wx:group:g2";
    run_sync([](std::shared_ptr<SharedGroupHistory> h, std::string k) -> runtime::awaitable<void> {
        // The history is shared, so its mutex is held while entries are pushed.
        auto guard = co_await h->mutex.lock();
        h->history.push(k, group_history_entry_now("ann", "hello"));
        h->history.push("im:openclaw:wx:group:g1", group_history_entry_now("bob", "kept"));
    }(channel->history, key));
    ASSERT_TRUE(decide(GroupDecision::Reject, "shared", "g2"));
    // Two keys went in, one for g1 and one for g2; only the rejected group's is dropped.
    EXPECT_EQ(channel->history->history.key_count(), 1u);
    EXPECT_EQ(stored_groups("/agents/0/channels/0/groupPermissions").size(), 1u);
    // A group that is not listed: the unchanged list is written and announced.
    ASSERT_TRUE(decide(GroupDecision::Remove, "shared", "g7"));
    EXPECT_EQ(app->events_named("im:group-permission-changed").back().payload["event"], "removed");
    // Neither rejecting nor removing sends anything to the group.
    EXPECT_TRUE(bridge->log.lines().empty());
}

TEST_F(GroupAdmissionTest, AFailedWriteKeepsTheChangeInMemoryAndAnnouncesNothing) {
    standalone->groups = make_cell(std::vector<GroupPermission>{group("g5")});
    // Running under an id that config.json lacks: the bot is found and the group approved, and
    // then the write fails.
    ctx.bots->bots["nowhere"] = standalone;
    auto failed = decide(GroupDecision::Approve, "nowhere", "g5");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "[config-io] [im] Bot nowhere not found in config.json");
    // The approval is not rolled back, so the running bot goes on with it although the file does
    // not have it.
    EXPECT_EQ(standalone->groups->value()[0].status, GroupPermissionStatus::Approved);
    EXPECT_TRUE(app->events().empty());
}

} // namespace
} // namespace pm::im
