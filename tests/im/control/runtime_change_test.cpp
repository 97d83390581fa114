#include "im/control/runtime_change.hpp"

#include "control_fixture.hpp"
#include "sidecar/registry.hpp"

namespace pm::im {
namespace {

using namespace std::chrono_literals;
using control_test::TestChannel;
using control_test::run_sync;

class RuntimeChangeTest : public control_test::ChannelSidecarTest {
protected:
    void SetUp() override {
        ChannelSidecarTest::SetUp();
        channel = add_bridge_channel("c1");
        bridge = bridges.at("c1");
    }
    std::uint16_t bind_with_sidecar(const std::string& key) { return bind_live(channel, key); }
    void bind_idle(const std::string& key, const std::string& id, bool birth_pending, bool indexed) {
        ChannelSidecarTest::bind_idle(channel, key, id, birth_pending, indexed, runtime::now() - 1h);
    }
    PeerSession binding(const std::string& key) { return *channel->router()->router.peer_session_snapshot(key); }

    std::shared_ptr<TestChannel> channel;
    std::shared_ptr<test::RecordingBridge> bridge;
};

TEST_F(RuntimeChangeTest, FreezesRotatesAndTellsEachChatOnce) {
    const std::string chat7 = "agent:a1:telegram:private:7";
    const std::string group7 = "agent:a1:telegram:group:7";
    const std::string chat8 = "agent:a1:telegram:private:8";
    const std::string kept = "agent:a1:telegram:private:9";
    const std::string fresh = "agent:a1:telegram:private:10";
    const auto port7 = bind_with_sidecar(chat7);
    const auto port8 = bind_with_sidecar(chat8);
    ASSERT_TRUE(port7 && port8);
    const auto id7 = binding(chat7).session_id, id8 = binding(chat8).session_id;
    // Chat 8's sidecar refuses the freeze: its session is frozen in sessions.json instead.
    ASSERT_TRUE(run_sync(net::LoopbackClient().post(port8, "/__test/config", "application/json",
                                                    R"({"routeStatus":{"/api/session/freeze":500}})", 5s)));
    std::filesystem::create_directories(home.data_dir());
    std::ofstream(home.data_dir() / "sessions.json") << Json::array({{{"id", id8}}}).dump();
    bind_idle(group7, "group-session", false, false);
    bind_idle(kept, "goal-session", false, true);
    goal_owned = "goal-session";
    bind_idle(fresh, "fresh-session", true, false);

    OwnedSessionSnapshot snapshot;
    snapshot.runtime = "builtin";
    snapshot.permission_mode = "plan";
    ::pm::test::LogCapture logs;
    run_sync(freeze_and_rotate_for_runtime_change(snapshot, "a1", "c1", channel, "builtin", "codex/system-cli", supervisor,
                                                   home.data_dir()));

    // Sidecar freeze for chat 7 with the snapshot; file-lock fallback for chat 8.
    // (Read from the stand-ins' request log: the released sidecars have stopped.)
    std::vector<Json> freezes;
    for (const auto& r : requests("/api/session/freeze")) freezes.push_back(Json::parse(r["body"].get<std::string>()));
    ASSERT_EQ(freezes.size(), 2u);
    const Json& freeze7 = freezes[0]["sessionId"] == id7 ? freezes[0] : freezes[1];
    EXPECT_EQ(freeze7["sessionId"], id7);
    EXPECT_EQ(freeze7["snapshot"], snapshot.to_json());
    EXPECT_EQ(logs.containing("freeze returned 500 Internal Server Error: ").size(), 1u);
    std::ifstream in(home.data_dir() / "sessions.json");
    EXPECT_EQ(Json::parse(in)[0]["permissionMode"], "plan");

    for (const auto& key : {chat7, group7, chat8, fresh}) {
        SCOPED_TRACE(key);
        const auto after = binding(key);
        EXPECT_EQ(after.sidecar_port, 0);
        EXPECT_EQ(after.message_count, 0u);
        EXPECT_TRUE(after.metadata_birth_pending);
        EXPECT_FALSE(after.metadata_indexed);
    }
    EXPECT_NE(binding(chat7).session_id, id7);
    EXPECT_EQ(binding(kept).session_id, "goal-session");  // a goal keeps it: untouched

    // Chat 7 has a private and a group binding: one notice, the private one's.
    const auto sends = bridge->log.lines();
    ASSERT_EQ(sends.size(), 3u);
    const std::string notice7 = "send 7 Agent 工作区 Runtime 从「builtin」更新为「codex/system-cli」，开始新会话（" +
                                binding(chat7).session_id.substr(0, 8) + "）";
    EXPECT_NE(std::find(sends.begin(), sends.end(), notice7), sends.end());

    // state.json holds the new ids at once.
    std::ifstream state(home.path() / "ws" / "state.json");
    EXPECT_NE(std::string(std::istreambuf_iterator<char>(state), {}).find(binding(chat8).session_id), std::string::npos);
    EXPECT_EQ(logs.containing("[runtime-change] agent=a1 builtin → codex/system-cli: bindings=5 frozen(sidecar=1, fallback=1) "
                              "skipped_missing_unindexed=2 skipped_persistent_owner=1 rotated=4 notification_targets=3 "
                              "notified=3 deduped_notifications=1")
                  .size(),
              1u)
        << logs.containing("[runtime-change] agent=").size();
    // The chats' owners left the old sidecars, which stopped.
    EXPECT_EQ(supervisor->has_session_sidecar(id7), Result<bool>(false));
}

} // namespace
} // namespace pm::im
