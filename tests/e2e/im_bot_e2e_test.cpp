// A Telegram bot run by the real program against the Bot API fake and the stand-in runtime: it
// starts on its own, verifies itself, registers its menu and records itself online, and answers a
// private message with the echo agent's reply.
#include "e2e/page_socket.hpp"
#include "e2e/program.hpp"
#include "fakes/telegram_bot_api.hpp"
#include "net/websocket_client.hpp"

namespace fs = std::filesystem;
using namespace pm;
using test::Program;
using test::read_file;
using test::wait_until;
using namespace std::chrono_literals;

namespace {

class ImBotEndToEnd : public test::TempHomeTest {
protected:
    void exit_program(std::uint16_t port, const std::string& token) {
        runtime::block_on([&]() -> runtime::awaitable<void> {
            auto connected = co_await net::WebSocketClient::connect(test::page_socket_options(port, token));
            EXPECT_TRUE(connected) << (connected ? "" : connected.error());
            if (connected) EXPECT_TRUE(co_await (**connected).send_text(R"({"tray":"exit"})"));
        }());
    }
};

TEST_F(ImBotEndToEnd, AnEnabledTelegramBotStartsAndGoesOnline) {
    runtime::start();
    fakes::FakeTelegramApi api;
    api.cap_long_poll(200ms);
    const fs::path workspace = home.path() / "ws";
    fs::create_directories(workspace);
    fs::create_directories(home.data_dir());
    std::ofstream(home.data_dir() / "config.json")
        << R"({"imBotConfigs":[{"id":"b1","botToken":")" + api.token() +
               R"(","allowedUsers":[],"permissionMode":"plan","enabled":true,"telegramUseDraft":false,)"
               R"("defaultWorkspacePath":")" + workspace.string() + R"("}]})";
    auto out = home.path() / "stdout.txt";
    Program program(home.path(), out, {"DBUS_SESSION_BUS_ADDRESS=", "PELLOMARIX_TELEGRAM_API_URL=" + api.base_url()}, true);
    auto address = test::wait_for_page_address(home.data_dir());
    ASSERT_TRUE(address) << read_file(out);
    auto [port, token] = *address;

    ASSERT_TRUE(wait_until([&] { return read_file(out).find("[im] Bot verified: pm_test_bot") != std::string::npos; }, 30s))
        << read_file(out);
    ASSERT_TRUE(wait_until([&] { return !api.calls("getUpdates").empty(); }, 10s));
    EXPECT_EQ(api.calls("setMyCommands").size(), 1u);
    const fs::path state = home.data_dir() / "im_bots" / "b1" / "state.json";
    ASSERT_TRUE(wait_until([&] { return fs::exists(state); }, 10s));
    EXPECT_EQ(Json::parse(read_file(state))["status"], "online") << read_file(state);

    exit_program(port, token);
    ASSERT_TRUE(program.wait_exit(30s)) << "the program did not exit";
    const std::string log = read_file(out);
    EXPECT_NE(log.find("[im] Auto-starting bot: b1"), std::string::npos) << log;
    EXPECT_EQ(log.find(api.token()), std::string::npos);
}

TEST_F(ImBotEndToEnd, APrivateMessageIsAnsweredThroughTheAgentSession) {
    runtime::start();
    fakes::FakeTelegramApi api;
    api.cap_long_poll(200ms);
    const fs::path workspace = home.path() / "ws";
    fs::create_directories(workspace);
    fs::create_directories(home.data_dir());
    std::ofstream(home.data_dir() / "config.json")
        << R"({"imBotConfigs":[{"id":"b1","botToken":")" + api.token() +
               R"(","allowedUsers":[],"permissionMode":"plan","enabled":true,"telegramUseDraft":false,)"
               R"("defaultWorkspacePath":")" + workspace.string() + R"("}]})";
    auto out = home.path() / "stdout.txt";
    Program program(home.path(), out, {"DBUS_SESSION_BUS_ADDRESS=", "PELLOMARIX_TELEGRAM_API_URL=" + api.base_url()}, true);
    auto address = test::wait_for_page_address(home.data_dir());
    ASSERT_TRUE(address) << read_file(out);
    auto [port, token] = *address;
    ASSERT_TRUE(wait_until([&] { return !api.calls("getUpdates").empty(); }, 30s)) << read_file(out);

    api.queue_update(R"({"message":{"message_id":10,"from":{"id":77,"is_bot":false,"first_name":"Ann"},)"
                     R"("chat":{"id":77,"type":"private","first_name":"Ann"},"date":1765900000,"text":"hello"}})");
    auto answered = [&] {
        for (const auto& call : api.calls_except_polls())
            if ((call.method == "sendMessage" || call.method == "editMessageText") &&
                Json::parse(call.body).value("text", "") == "echo: hello")
                return true;
        return false;
    };
    ASSERT_TRUE(wait_until(answered, 60s)) << read_file(out);
    // The reaction goes from 👀 to ⚡ while the turn runs and is cleared once it is answered.
    ASSERT_TRUE(wait_until([&] {
        auto reactions = api.calls("setMessageReaction");
        return !reactions.empty() && Json::parse(reactions.back().body)["reaction"].empty();
    }, 10s));
    std::vector<std::string> emojis;
    for (const auto& call : api.calls("setMessageReaction")) {
        auto reaction = Json::parse(call.body)["reaction"];
        emojis.push_back(reaction.empty() ? "" : reaction[0].value("emoji", ""));
    }
    EXPECT_EQ(emojis.front(), "👀");
    EXPECT_NE(std::find(emojis.begin(), emojis.end(), "⚡"), emojis.end());
    EXPECT_FALSE(api.calls("sendChatAction").empty());

    const fs::path state = home.data_dir() / "im_bots" / "b1" / "state.json";
    EXPECT_TRUE(wait_until([&] {
        auto saved = Json::parse(read_file(state), nullptr, false);
        return saved.is_object() && saved.contains("activeSessions") && !saved["activeSessions"].empty();
    }, 15s)) << read_file(state);

    exit_program(port, token);
    ASSERT_TRUE(program.wait_exit(30s)) << "the program did not exit";
    EXPECT_EQ(read_file(out).find(api.token()), std::string::npos);
}

} // namespace
