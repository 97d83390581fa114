// IM channels in the running program: the settings are healed and saved at the first read,
// auto-start and the channel monitor start an enabled plugin channel's bridge, which cannot load
// real plugin code (its /status says so), and a proxy change with restartGeneralOwners reports
// its empty batch.
#include "e2e/page_socket.hpp"
#include "e2e/program.hpp"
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

    runtime::start();
    runtime::block_on([&]() -> runtime::awaitable<void> {
        auto connected = co_await net::WebSocketClient::connect(test::page_socket_options(port, token));
        EXPECT_TRUE(connected) << (connected ? "" : connected.error());
        if (!connected) co_return;
        auto& ws = **connected;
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

} // namespace
