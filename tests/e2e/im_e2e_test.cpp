// IM channels in the running program: the settings are healed and saved at the first read,
// auto-start and the channel monitor start an enabled plugin channel's bridge, which cannot load
// real plugin code (its /status says so), a proxy change with restartGeneralOwners reports its
// empty batch, and the channel control commands drive a running Telegram channel against the
// Bot API fake.
#include "e2e/page_socket.hpp"
#include "e2e/program.hpp"
#include "fakes/plugin_bridge_standin.hpp"
#include "fakes/telegram_bot_api.hpp"
#include "net/loopback_client.hpp"
#include "net/websocket_client.hpp"

#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace pm;
using test::Program;
using test::read_file;
using test::read_until;
using test::wait_until;
using namespace std::chrono_literals;

namespace {

// Starts agent a1 ("Helper") with the one channel through the page, as the front end does.
runtime::awaitable<Json> start_helper_channel(test::PageCaller& page, std::string channel_id, std::string type,
                                              std::string workspace) {
    Json agent = {{"id", "a1"}, {"name", "Helper"}, {"enabled", true}, {"channels", Json::array()}};
    Json channel = {{"id", channel_id}, {"type", std::move(type)}, {"enabled", true}};
    co_return co_await page.call("cmd_start_agent_channel", {{"agentId", "a1"}, {"channelId", channel_id},
                                                             {"workspacePath", std::move(workspace)},
                                                             {"agentConfig", agent}, {"channelConfig", channel}});
}

class ImEndToEnd : public test::TempHomeTest {};

TEST_F(ImEndToEnd, HealAutoStartMonitorAndProxyReconnect) {
    const fs::path workspace = home.path() / "ws";
    fs::create_directories(workspace);
    fs::create_directories(home.data_dir());
    {
        std::ofstream(home.data_dir() / "config.json")
            << R"({"foreign":{"keep":true},"agents":[)"
               R"({"id":"a1","name":"Helper","enabled":true,"workspacePath":")" + workspace.string() + R"(",)"
               R"("providerEnvJson":{"baseUrl":"http://127.0.0.1:1","apiKey":"SECRET-ENV-KEY"},)"
               R"("channels":[{"id":"oc1","type":"openclaw:wx","enabled":true,"openclawPluginId":"wx",)"
               R"("openclawPluginConfig":{"token":"SECRET-PLUGIN-TOKEN"}}]},)"
               R"({"id":"broken","name":7,"channels":[{"id":"x","botToken":"SECRET-BROKEN-TOKEN"}]}],)"
               R"("imBotConfigs":[{"id":"b1","botToken":"SECRET-BOT-TOKEN","allowedUsers":[],"permissionMode":"plan","enabled":true}]})";
    }
    auto out = home.path() / "stdout.txt";
    Program program(home.path(), out, {"DBUS_SESSION_BUS_ADDRESS="}, true);
    auto address = test::wait_for_page_address(home.data_dir());
    ASSERT_TRUE(address) << read_file(out);
    auto [port, token] = *address;

    // Auto-start after 4 s and the monitor's first check after 45 s, both under the time scale.
    // The channel's bridge starts and answers its health route, but loads no plugin.
    const std::string unavailable =
        "Bot connection verification failed: Bridge plugin error: this build's plugin bridge cannot load OpenClaw plugins";
    ASSERT_TRUE(wait_until([&] {
        auto text = read_file(out);
        return text.find("[agent-monitor] Failed to restart channel oc1 (attempt 1, next retry in 30s): " + unavailable) !=
               std::string::npos;
    }, 30s)) << read_file(out);

    runtime::block_on([&]() -> runtime::awaitable<void> {
        auto connection = co_await test::connect_page(port, token);
        if (!connection) co_return;
        auto& ws = *connection->socket;
        // The batch may report before the command replies: read until both came.
        Json call = {{"id", 1}, {"cmd", "cmd_propagate_proxy"}, {"args", {{"restartGeneralOwners", true}}}};
        EXPECT_TRUE(co_await ws.send_text(call.dump()));
        Json reply, event;
        (void)co_await read_until(ws, [&](const Json& m) {
            if (m.contains("id") && m["id"] == 1) reply = m;
            if (m.value("event", "") == "agent:status-changed") event = m;
            return !reply.is_null() && !event.is_null();
        });
        EXPECT_EQ(reply["result"]["scheduledGeneralOwners"], 0) << reply.dump();
        EXPECT_EQ(reply["result"]["failed"], 0) << reply.dump();
        EXPECT_EQ(event["payload"].dump(), R"({"event":"general_proxy_changed","failed":0,"reconnected":0})") << event.dump();
        EXPECT_TRUE(co_await ws.send_text(R"({"tray":"exit"})"));
    }());
    ASSERT_TRUE(program.wait_exit(30s)) << "the program did not exit";

    const std::string log = read_file(out);
    for (const char* line : {"[agent] Auto-starting channel oc1 of agent a1",
                             "[agent-monitor] Agent channel health monitor started",
                             "[agent-monitor] Auto-starting missing channel oc1 of agent a1",
                             "[proxy_config] Scheduled 0 IM/Agent transport reconnect(s), generation=1",
                             "[proxy_config] IM reconnect generation 1 complete: 0 reconnected, 0 failed"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // A broken agent spoils the stand-alone view of the file: the bot is not started, and the
    // warning names the key path only.
    EXPECT_NE(log.find("[im] Config main file corrupted, trying next: agents[1].name: expected string, found number"),
              std::string::npos);
    EXPECT_EQ(log.find("[im] Auto-starting bot: b1"), std::string::npos);
    EXPECT_NE(log.find("[agent] Auto-start failed for channel oc1: " + unavailable), std::string::npos);
    EXPECT_EQ(test::occurrences(log, "Persisted config read-time heal"), 1u) << log;
    EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
    const std::string unified = test::read_unified_log(home.data_dir());
    EXPECT_EQ(unified.find("SECRET"), std::string::npos);

    // The heal is on disk, foreign keys kept; the old file is the 0600 backup.
    auto saved = Json::parse(read_file(home.data_dir() / "config.json"));
    EXPECT_TRUE(saved["agents"][0]["providerEnvJson"].is_string());
    EXPECT_EQ(saved["foreign"], Json({{"keep", true}}));
    EXPECT_EQ(saved["agents"][1]["name"], 7);  // the broken agent is left as it was
    struct stat st {};
    ASSERT_EQ(::stat((home.data_dir() / "config.json.bak").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The channel commands through IPC in the program as it stands (no bot runtime): a start reports
// why it cannot run, the views show the configured channel from its saved state, group decisions
// need a running channel, and a reload of an agent that does not run only tells the front end.
TEST_F(ImEndToEnd, ChannelControlCommandsDriveARunningTelegramChannel) {
    fakes::FakeTelegramApi api;
    api.cap_long_poll(200ms);
    const fs::path workspace = home.path() / "ws";
    fs::create_directories(workspace);
    fs::create_directories(home.data_dir() / "agents" / "a1" / "channels" / "c1");
    std::ofstream(home.data_dir() / "config.json")
        << R"({"agents":[{"id":"a1","name":"Helper","enabled":true,"workspacePath":")" + workspace.string() +
               R"(","channels":[{"id":"c1","type":"telegram","name":"TG","enabled":false,"botToken":")" + api.token() +
               R"(","groupPermissions":[{"groupId":"-100","groupName":"G","platform":"telegram","status":"pending",)"
               R"("discoveredAt":"2026-12-01T00:00:00Z"}]}]}]})";
    auto out = home.path() / "stdout.txt";
    Program program(home.path(), out, {"DBUS_SESSION_BUS_ADDRESS=", "PELLOMARIX_TELEGRAM_API_URL=" + api.base_url()}, true);
    auto address = test::wait_for_page_address(home.data_dir());
    ASSERT_TRUE(address) << read_file(out);
    auto [port, token] = *address;
    // Enabled only now, so auto-start leaves it alone.
    test::edit_config(home.data_dir(), [](Json& config) { config["agents"][0]["channels"][0]["enabled"] = true; });

    runtime::block_on([&]() -> runtime::awaitable<void> {
        auto connection = co_await test::connect_page(port, token);
        if (!connection) co_return;
        auto& ws = *connection->socket;
        auto& page = connection->page;
        auto call = [&](std::string cmd, Json args) { return page.call(std::move(cmd), std::move(args)); };

        auto started = co_await start_helper_channel(page, "c1", "telegram", workspace.string() + "/");
        EXPECT_FALSE(started.contains("error")) << started.dump();
        auto status = co_await call("cmd_agent_status", {{"agentId", "a1"}});
        EXPECT_EQ(status["result"]["agentName"], "Helper") << status.dump();
        EXPECT_EQ(status["result"]["channels"][0]["channelId"], "c1") << status.dump();
        auto all = co_await call("cmd_all_agents_status", Json::object());
        EXPECT_TRUE(all["result"].contains("a1")) << all.dump();

        // The decision reaches the running channel: it is written, and the group is greeted.
        auto approve = co_await call("cmd_approve_group", {{"botId", "c1"}, {"groupId", "-100"}});
        EXPECT_TRUE(approve["result"].is_null()) << approve.dump();
        const Json saved = Json::parse(read_file(home.data_dir() / "config.json"));
        EXPECT_EQ(saved["agents"][0]["channels"][0]["groupPermissions"][0]["status"], "approved") << saved.dump();
        EXPECT_TRUE(wait_until([&] { return !api.calls("sendMessage").empty(); }, 10s));
        auto unknown = co_await call("cmd_approve_group", {{"botId", "c1"}, {"groupId", "-200"}});
        EXPECT_EQ(unknown["error"], "Group -200 not found in permissions") << unknown.dump();
        auto absent = co_await call("cmd_approve_group", {{"botId", "nobody"}, {"groupId", "-100"}});
        EXPECT_EQ(absent["error"], "Bot not running") << absent.dump();

        auto conversations = co_await call("cmd_im_conversations", {{"botId", "c1"}});
        EXPECT_EQ(conversations["result"], Json::array()) << conversations.dump();
        auto reloaded = co_await call("cmd_update_agent_config", {{"agentId", "a1"}, {"patch", {{"model", "m"}}}});
        EXPECT_TRUE(reloaded["result"].is_null()) << reloaded.dump();
        auto stopped = co_await call("cmd_stop_agent_channel", {{"agentId", "a1"}, {"channelId", "c1"}});
        EXPECT_TRUE(stopped["result"].is_null()) << stopped.dump();
        auto after = co_await call("cmd_agent_status", {{"agentId", "a1"}});
        EXPECT_NE(after["result"]["channels"][0]["status"], "online") << after.dump();
        auto migrate = co_await call("cmd_session_new_with_surface_migration",
                                     {{"oldSessionId", "s1"}, {"sessionKey", "im:telegram:private:1"}});
        EXPECT_EQ(migrate["error"], "Invalid session_key format: im:telegram:private:1") << migrate.dump();
        EXPECT_TRUE(co_await ws.send_text(R"({"tray":"exit"})"));
    }());
    ASSERT_TRUE(program.wait_exit(30s)) << "the program did not exit";
    EXPECT_EQ(read_file(out).find(api.token()), std::string::npos);
}

// A plugin channel on the bridge's test platform: started and stopped through IPC, its chat's
// /mode is saved in the channel's overrides, a message is answered by the agent, a runtime change
// of the saved agent freezes the chat's session and tells the chat about its new one, a desktop
// session is handed over to the chat and replaced by a new one from its tab.
TEST_F(ImEndToEnd, ChannelControlThroughAPluginChannel) {
    const fs::path workspace = home.path() / "ws";
    fs::create_directories(workspace);
    fs::create_directories(home.data_dir());
    const fs::path bridge_log = home.path() / "bridge.log";
    {
        // Disabled at launch, so auto-start leaves it alone.
        const Json channel = {{"id", "oc1"}, {"type", "openclaw:wx"}, {"enabled", false}, {"openclawPluginId", "wx"},
                              {"allowedUsers", Json::array({"u7"})}};
        const Json agent = {{"id", "a1"}, {"name", "Helper"}, {"enabled", true}, {"workspacePath", workspace.string()},
                            {"channels", Json::array({channel})}};
        std::ofstream(home.data_dir() / "config.json") << Json{{"multiAgentRuntime", true}, {"agents", Json::array({agent})}}.dump();
    }
    auto out = home.path() / "stdout.txt";
    Program program(home.path(), out,
                    {"DBUS_SESSION_BUS_ADDRESS=", "PELLOMARIX_STANDIN_TEST=1", "PELLOMARIX_STANDIN_BRIDGE_LOG=" + bridge_log.string()},
                    true);
    auto address = test::wait_for_page_address(home.data_dir());
    ASSERT_TRUE(address) << read_file(out);
    auto [port, token] = *address;
    test::edit_config(home.data_dir(), [](Json& config) { config["agents"][0]["channels"][0]["enabled"] = true; });
    const auto texts_sent = [&] {
        std::vector<std::string> texts;
        for (const auto& r : fakes::plugin_bridge_requests(bridge_log, "/send-text"))
            if (r.contains("body") && r["body"].is_object()) texts.push_back(r["body"].value("text", ""));
        return texts;
    };
    const auto push = [&](const std::string& text) {
        const auto starts = fakes::read_plugin_bridge_log(bridge_log, "start");
        if (starts.empty()) return Json();
        const Json message = {{"senderId", "u7"}, {"text", text}, {"chatType", "direct"}, {"chatId", "c7"}};
        auto reply = net::LoopbackClient().request_blocking(static_cast<std::uint16_t>(starts.back()["port"].get<int>()), "POST",
                                                            "/__test/inbound", {{"Content-Type", "application/json"}},
                                                            message.dump(), 30s);
        return reply ? Json::parse(reply->body, nullptr, false) : Json(reply.error());
    };
    const fs::path state = home.data_dir() / "agents" / "a1" / "channels" / "oc1" / "state.json";
    const auto bound_session = [&] {
        auto saved = Json::parse(read_file(state), nullptr, false);
        if (!saved.is_object() || !saved.contains("activeSessions") || saved["activeSessions"].empty()) return std::string();
        return saved["activeSessions"][0].value("sessionId", "");
    };

    std::string first;
    runtime::block_on([&]() -> runtime::awaitable<void> {
        auto connection = co_await test::connect_page(port, token);
        if (!connection) co_return;
        auto& ws = *connection->socket;
        auto& page = connection->page;
        auto call = [&](std::string cmd, Json args) { return page.call(std::move(cmd), std::move(args)); };

        auto started = co_await start_helper_channel(page, "oc1", "openclaw:wx", workspace.string());
        EXPECT_FALSE(started.contains("error")) << started.dump() << read_file(out);

        EXPECT_EQ(push("/mode auto"), Json({{"status", 200}, {"body", {{"ok", true}}}}));
        EXPECT_TRUE(wait_until([&] {
            auto saved = Json::parse(read_file(home.data_dir() / "config.json"), nullptr, false);
            return !saved.is_discarded() &&
                   saved["agents"][0]["channels"][0].value("overrides", Json::object()).value("permissionMode", "") == "auto";
        })) << read_file(home.data_dir() / "config.json");
        EXPECT_TRUE(push("hello").is_object());
        EXPECT_TRUE(wait_until([&] { return !bound_session().empty(); }, 30s)) << read_file(out);
        first = bound_session();

        // The front end saved the agent with another runtime, then asks for the reload.
        co_await runtime::blocking(
            [&] { test::edit_config(home.data_dir(), [](Json& config) { config["agents"][0]["runtime"] = "codex"; }); });
        auto reloaded = co_await call("cmd_update_agent_config", {{"agentId", "a1"}, {"patch", {{"runtime", "codex"}}}});
        EXPECT_TRUE(reloaded["result"].is_null()) << reloaded.dump();
        EXPECT_TRUE(wait_until([&] {
            for (const auto& text : texts_sent())
                if (text.rfind("Agent 工作区 Runtime 从「builtin」更新为「codex", 0) == 0) return true;
            return false;
        })) << read_file(out);
        EXPECT_TRUE(wait_until([&] { return !bound_session().empty() && bound_session() != first; })) << read_file(state);

        // A desktop session handed over to the channel's latest chat, then a new one from its tab.
        const std::string desk = "de5c0000-0000-4000-8000-000000000001";
        auto handed = co_await call("cmd_handover_session_to_channel", {{"sessionId", desk}, {"agentId", "a1"},
                                                                        {"channelId", "oc1"},
                                                                        {"workspacePath", workspace.string()}});
        EXPECT_EQ(handed["result"].value("ok", false), true) << handed.dump() << read_file(out);
        EXPECT_TRUE(wait_until([&] {
            const auto texts = texts_sent();
            return std::find(texts.begin(), texts.end(), "当前会话切换至「de5c0000」") != texts.end();
        })) << read_file(out);
        EXPECT_TRUE(wait_until([&] { return bound_session() == desk; })) << read_file(state);
        auto fresh = co_await call("cmd_session_new_with_surface_migration",
                                   {{"oldSessionId", desk}, {"sessionKey", handed["result"].value("sessionKey", "")}});
        const std::string fresh_id = fresh["result"].value("newSessionId", "");
        EXPECT_FALSE(fresh_id.empty()) << fresh.dump();
        EXPECT_TRUE(wait_until([&] { return bound_session() == fresh_id; })) << read_file(state);

        auto stopped = co_await call("cmd_stop_agent_channel", {{"agentId", "a1"}, {"channelId", "oc1"}});
        EXPECT_TRUE(stopped["result"].is_null()) << stopped.dump();
        auto after = co_await call("cmd_agent_status", {{"agentId", "a1"}});
        EXPECT_NE(after["result"]["channels"][0]["status"], "online") << after.dump();
        EXPECT_TRUE(co_await ws.send_text(R"({"tray":"exit"})"));
    }());
    ASSERT_TRUE(program.wait_exit(30s)) << "the program did not exit";
    const std::string log = read_file(out);
    EXPECT_EQ(log.find("persist failed"), std::string::npos) << log;
    // The chat's first session was frozen before the chat moved on.
    ASSERT_GE(first.size(), 8u);
    EXPECT_NE(log.find("[runtime-change] froze session " + first.substr(0, 8)), std::string::npos) << log;
    EXPECT_NE(log.find("[runtime-change] rotated peer_session " + first.substr(0, 8)), std::string::npos) << log;
}

} // namespace
