// A Telegram bot run by the real program against the Bot API fake and the stand-in runtime: it
// starts on its own, verifies itself, registers its menu and records itself online, answers a
// private message with the echo agent's reply (streamed as drafts, or as an edited message), and
// hears the program's exit.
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
    void SetUp() override {
        runtime::start();
        api.cap_long_poll(200ms);
        fs::create_directories(workspace);
        fs::create_directories(home.data_dir());
    }

    // The program with the stand-alone bot "b1" on the fake (`bot` merged over its settings) and
    // `more` merged over the top of config.json; returns once the page socket is known.
    void start(const Json& bot = Json::object(), const Json& more = Json::object()) {
        Json b1{{"id", "b1"},           {"botToken", api.token()}, {"allowedUsers", Json::array()},
                {"permissionMode", "plan"}, {"enabled", true},     {"telegramUseDraft", false},
                {"defaultWorkspacePath", workspace.string()}};
        b1.update(bot);
        Json config{{"imBotConfigs", Json::array({b1})}};
        config.update(more);
        std::ofstream(home.data_dir() / "config.json") << config.dump();
        program.emplace(home.path(), out,
                        std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=", "PELLOMARIX_TELEGRAM_API_URL=" + api.base_url()},
                        true);
        auto address = test::wait_for_page_address(home.data_dir());
        ASSERT_TRUE(address) << read_file(out);
        port = address->port;
        token = address->token;
    }

    // Asks for the exit as the tray does and waits for the program to end; gives its output.
    std::string exit_program() {
        runtime::block_on([&]() -> runtime::awaitable<void> {
            auto connected = co_await net::WebSocketClient::connect(test::page_socket_options(port, token));
            EXPECT_TRUE(connected) << (connected ? "" : connected.error());
            if (connected) EXPECT_TRUE(co_await (**connected).send_text(R"({"tray":"exit"})"));
        }());
        EXPECT_TRUE(program->wait_exit(30s)) << "the program did not exit";
        return read_file(out);
    }

    fakes::FakeTelegramApi api;
    const fs::path workspace = home.path() / "ws";
    const fs::path out = home.path() / "stdout.txt";
    std::optional<Program> program;
    int port = 0;
    std::string token;
};

TEST_F(ImBotEndToEnd, AnEnabledTelegramBotStartsAndGoesOnline) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(wait_until([&] { return read_file(out).find("[im] Bot verified: pm_test_bot") != std::string::npos; }, 30s))
        << read_file(out);
    ASSERT_TRUE(wait_until([&] { return !api.calls("getUpdates").empty(); }, 10s));
    EXPECT_EQ(api.calls("setMyCommands").size(), 1u);
    const fs::path state = home.data_dir() / "im_bots" / "b1" / "state.json";
    ASSERT_TRUE(wait_until([&] { return fs::exists(state); }, 10s));
    EXPECT_EQ(Json::parse(read_file(state))["status"], "online") << read_file(state);

    const std::string log = exit_program();
    EXPECT_NE(log.find("[im] Auto-starting bot: b1"), std::string::npos) << log;
    EXPECT_EQ(log.find(api.token()), std::string::npos);
}

// The exit signals every running channel, agents' channels first, before the sidecars go.
TEST_F(ImBotEndToEnd, TheExitSignalsEveryRunningChannel) {
    const Json agent{{"id", "a1"},
                     {"name", "Helper"},
                     {"enabled", true},
                     {"workspacePath", workspace.string()},
                     {"channels", Json::array({Json{{"id", "c1"}, {"type", "telegram"}, {"name", "TG"}, {"enabled", true},
                                                    {"botToken", api.token()}}})}};
    ASSERT_NO_FATAL_FAILURE(start(Json::object(), Json{{"agents", Json::array({agent})}}));
    ASSERT_TRUE(wait_until([&] { return test::occurrences(read_file(out), "[im] Bot verified: pm_test_bot") == 2; }, 30s))
        << read_file(out);

    const std::string log = exit_program();
    std::vector<std::size_t> at;
    for (const char* line : {"[App] app_lifecycle event=exit_requested", "[agent] Signaling shutdown for agent a1",
                             "[agent] Shutting down channel c1 of agent a1", "[im] Signaling shutdown for bot b1",
                             "[App] app_lifecycle event=cleanup_complete"}) {
        at.push_back(log.find(line));
        EXPECT_NE(at.back(), std::string::npos) << line << "\n" << log;
    }
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << log;
    EXPECT_EQ(test::occurrences(log, "Signaling shutdown for"), 2u) << log;
}

// Telegram with drafts shows the reply growing in a draft and then sends it whole; without
// drafts the reply is one message posted at the first sentence break and edited to the end.
class ImBotReplyEndToEnd : public ImBotEndToEnd, public ::testing::WithParamInterface<bool> {};

TEST_P(ImBotReplyEndToEnd, APrivateMessageIsAnsweredThroughTheAgentSession) {
    const bool drafts = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(Json{{"telegramUseDraft", drafts}}));
    ASSERT_TRUE(wait_until([&] { return !api.calls("getUpdates").empty(); }, 30s)) << read_file(out);

    const std::string reply = "echo: hello, this is a longer message";
    api.queue_update(R"({"message":{"message_id":10,"from":{"id":77,"is_bot":false,"first_name":"Ann"},)"
                     R"("chat":{"id":77,"type":"private","first_name":"Ann"},"date":1765900000,)"
                     R"("text":"hello, this is a longer message"}})");
    auto shown = [&] {
        const auto messages = api.messages_in("77");
        return std::find(messages.begin(), messages.end(), reply) != messages.end();
    };
    ASSERT_TRUE(wait_until(shown, 60s)) << read_file(out);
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

    // The streamed part: a beginning of the reply, shown before the whole of it.
    const std::string streamed_by = drafts ? "sendMessageDraft" : "sendMessage";
    const std::string whole_by = drafts ? "sendMessage" : "editMessageText";
    std::optional<std::size_t> first_part, whole;
    std::vector<std::string> methods;
    const auto calls = api.calls_except_polls();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto body = Json::parse(calls[i].body, nullptr, false);
        const std::string text = body.is_object() ? body.value("text", "") : "";
        methods.push_back(calls[i].method + " " + text);
        if (calls[i].method == streamed_by && !first_part && !text.empty() && text.size() < reply.size() &&
            reply.starts_with(text))
            first_part = i;
        if (calls[i].method == whole_by && text == reply) whole = i;
    }
    ASSERT_TRUE(first_part && whole) << testing::PrintToString(methods);
    EXPECT_LT(*first_part, *whole) << testing::PrintToString(methods);
    EXPECT_EQ(api.calls(drafts ? "editMessageText" : "sendMessageDraft").size(), 0u) << testing::PrintToString(methods);
    // The chat keeps the reply once; without drafts also the "thinking" placeholder before it.
    const std::vector<std::string> expected = drafts ? std::vector<std::string>{reply}
                                                     : std::vector<std::string>{"思考中…", reply};
    EXPECT_EQ(api.messages_in("77"), expected);

    const fs::path state = home.data_dir() / "im_bots" / "b1" / "state.json";
    EXPECT_TRUE(wait_until([&] {
        auto saved = Json::parse(read_file(state), nullptr, false);
        return saved.is_object() && saved.contains("activeSessions") && !saved["activeSessions"].empty();
    }, 15s)) << read_file(state);

    EXPECT_EQ(exit_program().find(api.token()), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(TelegramDrafts, ImBotReplyEndToEnd, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Drafts" : "EditedMessage"; });

} // namespace
