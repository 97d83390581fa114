/*
 * Checks how a session id is traced back to the chat it is bound to. Configured bindings are read
 * from config.json and the state.json files under the data directory, so they count even for a
 * stopped channel. Live bindings come from the routers of running channels, and a live hit also
 * needs an adapter to send through. The listing of bound ids merges both sources, and the helpers
 * here build one channel or one state file at a time.
 */
#include "im/router/session_lookup.hpp"

#include "im/adapter/recording_clients.hpp"
#include "im/model/running.hpp"
#include "im/router/channel_parts.hpp"
#include "support/blocking.hpp"
#include "support/temp_home.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace pm::im {
namespace {

// An output stream does not create directories, so the parents are made first. The temporary
// stream closes within its statement, so the text is on disk when this returns.
void put(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// Ids are written exactly as given, so a caller can store a padded one. The sessions share the key
// k and are told apart by sessionId, and the status is stopped, which must not hide them from the
// configured lookup.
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
    // The padded id from the agent channel is trimmed to s1, and s2, stored by both the channel
    // and the bot, is listed once.
    EXPECT_EQ(ids, (std::vector<std::string>{"s1", "s2", "s3"})) << Json(ids).dump();
    EXPECT_TRUE(configured_session_binding_exists(data, "s1"));
    // Trimming applies to the stored id, not to the one asked for: s1 is found, but the same id
    // with spaces around it is not.
    EXPECT_FALSE(configured_session_binding_exists(data, " s1 "));

    auto router = std::make_shared<SharedSessionRouter>(SessionRouter(home.path()));
    PeerSession p;
    p.session_key = "im:telegram:group:-5";
    p.session_id = "live";
    p.source_id = "-5";
    p.source_type = ImSourceType::Group;
    router->router.insert_peer_session(p);
    AnyAdapter adapter{AnyAdapter::Telegram(std::make_shared<test::RecordingTelegram>())};
    // A snapshot joins a channel id, its adapter and its router. The router supplies the chat and
    // its kind, the snapshot supplies c9.
    auto hit = pm::test::run_sync(find_in_snapshots({{"c9", adapter, router}}, "live"));
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->chat_id, "-5");
    EXPECT_EQ(hit->channel_id, "c9");
    EXPECT_EQ(hit->source_type, ImSourceType::Group);
    EXPECT_FALSE(pm::test::run_sync(find_in_snapshots({{"c9", adapter, router}}, " live")));
}

// A running channel as the runtime builds it: health, router, reply consumers and its adapter.
class ChannelWithAdapter : public ChannelParts {
public:
    using ChannelParts::ChannelParts;
    // Stays null unless running_channel sets it, which is how a channel that runs but cannot send
    // is made.
    std::shared_ptr<AnyAdapter> adapter;
    std::shared_ptr<AnyAdapter> chat_adapter() const override { return adapter; }
};

// Keeps the router next to the view built on it; both refer to the same shared router.
struct RunningChannel {
    SessionRouterHandle router;
    std::shared_ptr<ChannelWithAdapter> view;
};

// The bindings are pairs of chat id and session id, in that order. For example {"100", "shared"}
// binds the key im:telegram:private:100 to the session shared.
RunningChannel running_channel(const std::filesystem::path& dir, std::vector<std::pair<std::string, std::string>> bindings,
                               bool with_adapter = true) {
    RunningChannel c;
    c.router = std::make_shared<SharedSessionRouter>(SessionRouter(dir));
    for (auto& [chat, session] : bindings) {
        PeerSession p;
        p.session_key = "im:telegram:private:" + chat;
        p.session_id = session;
        p.source_id = chat;
        c.router->router.insert_peer_session(p);
    }
    c.view = std::make_shared<ChannelWithAdapter>(std::make_shared<HealthManager>(dir / "state.json"), c.router,
                                                  std::make_shared<ConsumerMap>());
    if (with_adapter)
        c.view->adapter = std::make_shared<AnyAdapter>(AnyAdapter::Telegram(std::make_shared<test::RecordingTelegram>()));
    return c;
}

TEST(SessionLookupTest, RunningChannelsAnswerAgentChannelsFirst) {
    ::pm::test::TempHome home;
    auto agents = std::make_shared<AgentState>();
    auto bots = std::make_shared<ImBotState>();
    // The session shared is bound in both an agent channel and a bot, so the cases can tell which
    // side is asked first.
    auto agent_channel = running_channel(home.path(), {{"100", "shared"}, {"101", "agent-only"}});
    auto bot = running_channel(home.path(), {{"200", "shared"}, {"201", "bot-only"}});
    auto no_adapter = running_channel(home.path(), {{"300", "unreachable"}}, false);
    AgentInstance agent;
    agent.agent_id = "a1";
    agent.channels["c1"] = ChannelInstance{agent_channel.view, "c1"};
    agent.channels["c2"] = ChannelInstance{no_adapter.view, "c2"};
    agents->agents["a1"] = std::move(agent);
    bots->bots["b1"] = bot.view;

    // A false flag passes a null map, and the lookup must then go by the other side alone. For an
    // agent the channel id found is the key in its channel map, c1; for a bot it is the bot's own
    // id, b1.
    struct Case {
        const char* session;
        bool with_agents, with_bots;
        std::optional<std::pair<std::string, std::string>> found;  // channel id, chat id
    };
    const Case cases[] = {
        {"shared", true, true, std::pair<std::string, std::string>{"c1", "100"}},
        {"shared", false, true, std::pair<std::string, std::string>{"b1", "200"}},
        {"bot-only", true, true, std::pair<std::string, std::string>{"b1", "201"}},
        {"agent-only", true, false, std::pair<std::string, std::string>{"c1", "101"}},
        {"agent-only", false, true, std::nullopt},
        {" shared", true, true, std::nullopt},
        {"unreachable", true, true, std::nullopt},  // a channel without an adapter cannot be sent to
        {"shared", false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.session) + (c.with_agents ? " agents" : "") + (c.with_bots ? " bots" : ""));
        auto hit = pm::test::run_sync(find_channel_for_session(c.session, c.with_agents ? agents : nullptr,
                                                               c.with_bots ? bots : nullptr));
        // Asserting here ends the test on a mismatch, so past the next line both hit and found
        // hold a value and can be read.
        ASSERT_EQ(hit.has_value(), c.found.has_value());
        if (!hit) continue;
        EXPECT_EQ(hit->channel_id, c.found->first);
        EXPECT_EQ(hit->chat_id, c.found->second);
        EXPECT_NE(hit->adapter.telegram(), nullptr);
    }

    // Bound ids take every running router, adapter or not, and the configured bindings.
    const auto data = home.data_dir();
    // The bot b9 is disabled and has no running view, so its ids can come from its state file
    // alone.
    put(data / "config.json",
        Json{{"imBotConfigs", {{{"id", "b9"}, {"platform", "telegram"}, {"botToken", "t"}, {"allowedUsers", Json::array()},
                                {"permissionMode", "plan"}, {"enabled", false}}}}}
            .dump());
    put(data / "im_bots" / "b9" / "state.json", state_with({"stopped-bot", "shared"}));
    // c1 gives shared and agent-only, c2 gives unreachable, b1 gives shared and bot-only, and b9's
    // file gives stopped-bot and shared. The merged list is sorted and holds shared once.
    EXPECT_EQ(pm::test::run_sync(bound_session_ids(agents, bots, data)),
              (std::vector<std::string>{"agent-only", "bot-only", "shared", "stopped-bot", "unreachable"}));
    // Null agents and no data directory are allowed and add nothing, which leaves b1's two ids.
    EXPECT_EQ(pm::test::run_sync(bound_session_ids(nullptr, bots, std::nullopt)),
              (std::vector<std::string>{"bot-only", "shared"}));
    // A stopped channel's binding is configured, not live.
    EXPECT_TRUE(pm::test::run_sync(check_configured_session_binding(data, "stopped-bot")));
    EXPECT_FALSE(pm::test::run_sync(find_channel_for_session("stopped-bot", agents, bots)));
}

} // namespace
} // namespace pm::im
