// A plugin channel run by the real program on the test-mode plugin bridge: the agent's channel
// starts on its own, a chat message the bridge pushes reaches the echo agent, the reply goes back
// out through the bridge, and no bridge process is left after the program quits.
#include "e2e/page_socket.hpp"
#include "e2e/program.hpp"
#include "fakes/plugin_bridge_standin.hpp"
#include "net/loopback_client.hpp"
#include "net/websocket_client.hpp"

#include <csignal>

namespace fs = std::filesystem;
using namespace pm;
using test::Program;
using test::read_file;
using test::wait_until;
using namespace std::chrono_literals;

namespace {

class PluginChannelEndToEnd : public test::TempHomeTest {};

TEST_F(PluginChannelEndToEnd, APushedMessageIsAnsweredThroughTheBridgeAndQuittingLeavesNoBridge) {
    const fs::path workspace = home.path() / "ws";
    fs::create_directories(workspace);
    fs::create_directories(home.data_dir());
    std::ofstream(home.data_dir() / "config.json")
        << R"({"agents":[{"id":"a1","name":"Helper","enabled":true,"workspacePath":")" + workspace.string() + R"(",)"
           R"("channels":[{"id":"oc1","type":"openclaw:wx","enabled":true,"openclawPluginId":"wx",)"
           R"("allowedUsers":[],"openclawPluginConfig":{"standin":{"displayName":"Wx Bot"}}}]}]})";
    const fs::path bridge_log = home.path() / "bridge.log";
    auto out = home.path() / "stdout.txt";
    Program program(home.path(), out,
                    {"DBUS_SESSION_BUS_ADDRESS=", "PELLOMARIX_STANDIN_TEST=1",
                     "PELLOMARIX_STANDIN_BRIDGE_LOG=" + bridge_log.string()},
                    true);
    auto address = test::wait_for_page_address(home.data_dir());
    ASSERT_TRUE(address) << read_file(out);
    auto [page_port, token] = *address;

    ASSERT_TRUE(wait_until([&] { return read_file(out).find("[im] Bot verified: Wx Bot") != std::string::npos; }, 60s))
        << read_file(out);
    const auto starts = fakes::read_plugin_bridge_log(bridge_log, "start");
    ASSERT_EQ(starts.size(), 1u);
    const auto bridge_port = starts[0]["port"].get<std::uint16_t>();
    const auto bridge_pid = starts[0]["pid"].get<pid_t>();

    // The bridge posts the chat message to the program's management API, as a plugin would.
    Json pushed;
    runtime::block_on([&]() -> runtime::awaitable<void> {
        Json message{{"senderId", "u7"}, {"senderName", "Ann"}, {"text", "hello"}, {"chatType", "direct"},
                     {"chatId", "c7"}, {"messageId", "m1"}};
        auto r = co_await net::LoopbackClient().post(bridge_port, "/__test/inbound", "application/json", message.dump(),
                                                     10s);
        if (r) pushed = Json::parse(r->body, nullptr, false);
    }());
    ASSERT_EQ(pushed.value("status", 0), 200) << pushed.dump() << "\n" << read_file(out);

    // The echo agent's answer leaves through one of the bridge's send or reply routes, to the chat.
    Json answer;
    auto answered = [&] {
        for (const auto& r : fakes::read_plugin_bridge_log(bridge_log, "request"))
            if (r["method"] == "POST" && r["body"].dump().find("echo: hello") != std::string::npos) answer = r;
        return !answer.is_null();
    };
    ASSERT_TRUE(wait_until(answered, 60s)) << read_file(out);
    if (answer["body"].contains("chatId")) EXPECT_EQ(answer["body"]["chatId"], "c7") << answer.dump();

    runtime::block_on([&]() -> runtime::awaitable<void> {
        auto connected = co_await net::WebSocketClient::connect(test::page_socket_options(page_port, token));
        EXPECT_TRUE(connected) << (connected ? "" : connected.error());
        if (connected) EXPECT_TRUE(co_await (**connected).send_text(R"({"tray":"exit"})"));
    }());
    ASSERT_TRUE(program.wait_exit(30s)) << "the program did not exit";
    EXPECT_TRUE(wait_until([&] { return ::kill(-bridge_pid, 0) != 0; }, 5s)) << "the bridge's group outlived the program";
}

} // namespace
