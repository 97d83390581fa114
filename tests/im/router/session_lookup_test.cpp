#include "im/router/session_lookup.hpp"

#include "im/adapter/recording_clients.hpp"
#include "support/blocking.hpp"
#include "support/temp_home.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace pm::im {
namespace {

void put(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

std::string state_with(std::vector<std::string> ids) {
    Json sessions = Json::array();
    for (auto& id : ids)
        sessions.push_back({{"sessionKey", "k"}, {"sessionId", id}, {"sourceType", "private"}, {"workspacePath", "/w"},
                            {"messageCount", 0}, {"lastActive", "2025-01-01T00:00:00+00:00"}});
    return Json{{"status", "stopped"}, {"uptimeSeconds", 0}, {"activeSessions", sessions}, {"restartCount", 0},
                {"bufferedMessages", 0}, {"lastPersisted", "2025-01-01T00:00:00+00:00"}}
        .dump();
}

TEST(SessionLookupTest, ConfiguredAndLiveAnswers) {
    ::pm::test::TempHome home;
    runtime::start();
    const auto data = home.data_dir();
    const Json channel = {{"type", "telegram"}, {"enabled", true}};
    Json c1 = channel, bad = channel;
    c1["id"] = "c1";
    bad["id"] = "../x";
    const Json config = {
        {"agents", {{{"id", "a1"}, {"name", "A"}, {"enabled", true}, {"workspacePath", home.path().string()}, {"channels", {c1, bad}}}}},
        {"imBotConfigs", {{{"id", "b1"}, {"platform", "telegram"}, {"botToken", "t"}, {"allowedUsers", Json::array()},
                           {"permissionMode", "plan"}, {"enabled", true}}}},
    };
    put(data / "config.json", config.dump());
    put(data / "agents" / "a1" / "channels" / "c1" / "state.json", state_with({" s1 ", "s2"}));
    put(data / "im_bots" / "b1" / "state.json", state_with({"s2", "s3"}));
    put(data / "agents" / "x" / "state.json", state_with({"escaped"}));
    const auto ids = configured_bound_session_ids(data);
    EXPECT_EQ(ids, (std::vector<std::string>{"s1", "s2", "s3"})) << Json(ids).dump();
    EXPECT_TRUE(configured_session_binding_exists(data, "s1"));
    EXPECT_FALSE(configured_session_binding_exists(data, " s1 "));

    auto router = std::make_shared<SharedSessionRouter>(SessionRouter(home.path()));
    PeerSession p;
    p.session_key = "im:telegram:group:-5";
    p.session_id = "live";
    p.source_id = "-5";
    p.source_type = ImSourceType::Group;
    router->router.insert_peer_session(p);
    AnyAdapter adapter{AnyAdapter::Telegram(std::make_shared<test::RecordingTelegram>())};
    auto hit = pm::test::run_sync(find_in_snapshots({{"c9", adapter, router}}, "live"));
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->chat_id, "-5");
    EXPECT_EQ(hit->channel_id, "c9");
    EXPECT_EQ(hit->source_type, ImSourceType::Group);
    EXPECT_FALSE(pm::test::run_sync(find_in_snapshots({{"c9", adapter, router}}, " live")));
}

} // namespace
} // namespace pm::im
