// Telegram channels run by the real program against the Bot API fake and the stand-in runtime: a
// bot starts on its own, verifies itself, registers its menu and records itself online, answers a
// private message with the echo agent's reply, and its chat commands change the settings and the
// session the program keeps.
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
        api = std::make_unique<fakes::FakeTelegramApi>();
        api->cap_long_poll(200ms);
        fs::create_directories(workspace);
        fs::create_directories(home.data_dir());
    }
    // The enabled stand-alone bot "b1", open to every private chat, with `extra` members at the
    // top level of config.json.
    std::string bot_config(const std::string& extra = "") const {
        return R"({"imBotConfigs":[{"id":"b1","botToken":")" + api->token() +
               R"(","allowedUsers":[],"permissionMode":"plan","enabled":true,"telegramUseDraft":false,)"
               R"("defaultWorkspacePath":")" + workspace.string() + R"("}])" + extra + "}";
    }
    // Starts the program on `config` and waits for its page address.
    void start_program(const std::string& config) {
        std::ofstream(home.data_dir() / "config.json") << config;
        program = std::make_unique<Program>(home.path(), out,
                                            std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=",
                                                                     "PELLOMARIX_TELEGRAM_API_URL=" + api->base_url()},
                                            true);
        auto address = test::wait_for_page_address(home.data_dir());
        ASSERT_TRUE(address) << read_file(out);
        port = static_cast<std::uint16_t>(address->port);
        token = address->token;
    }
    void exit_program() {
        runtime::block_on([&]() -> runtime::awaitable<void> {
            auto connected = co_await net::WebSocketClient::connect(test::page_socket_options(port, token));
            EXPECT_TRUE(connected) << (connected ? "" : connected.error());
            if (connected) EXPECT_TRUE(co_await (**connected).send_text(R"({"tray":"exit"})"));
        }());
        ASSERT_TRUE(program->wait_exit(30s)) << "the program did not exit";
    }
    void queue_private_text(int message_id, const std::string& text) {
        const Json update = {{"message",
                              {{"message_id", message_id},
                               {"from", {{"id", 77}, {"is_bot", false}, {"first_name", "Ann"}}},
                               {"chat", {{"id", 77}, {"type", "private"}, {"first_name", "Ann"}}},
                               {"date", 1765900000},
                               {"text", text}}}};
        api->queue_update(update.dump());
    }
    // Sends a command from chat 77 and gives the bot's answer (commands are answered one at a time).
    std::string command(int message_id, const std::string& text) {
        const std::size_t before = api->calls("sendMessage").size();
        queue_private_text(message_id, text);
        if (!wait_until([&] { return api->calls("sendMessage").size() > before; }, 30s)) return "<no answer>";
        return Json::parse(api->calls("sendMessage").back().body).value("text", "");
    }
    // The config.json entry at `pointer` once `done` holds for it.
    template <class F>
    Json config_once(const std::string& pointer, F done) {
        Json entry;
        wait_until([&] {
            auto saved = Json::parse(read_file(home.data_dir() / "config.json"), nullptr, false);
            if (saved.is_discarded() || !saved.contains(Json::json_pointer(pointer))) return false;
            entry = saved[Json::json_pointer(pointer)];
            return done(entry);
        }, 15s);
        return entry;
    }

    const fs::path workspace = home.path() / "ws";
    const fs::path out = home.path() / "stdout.txt";
    std::unique_ptr<fakes::FakeTelegramApi> api;
    std::unique_ptr<Program> program;
    std::uint16_t port = 0;
    std::string token;
};

TEST_F(ImBotEndToEnd, AnEnabledTelegramBotStartsAndGoesOnline) {
    ASSERT_NO_FATAL_FAILURE(start_program(bot_config()));
    ASSERT_TRUE(wait_until([&] { return read_file(out).find("[im] Bot verified: pm_test_bot") != std::string::npos; }, 30s))
        << read_file(out);
    ASSERT_TRUE(wait_until([&] { return !api->calls("getUpdates").empty(); }, 10s));
    EXPECT_EQ(api->calls("setMyCommands").size(), 1u);
    const fs::path state = home.data_dir() / "im_bots" / "b1" / "state.json";
    ASSERT_TRUE(wait_until([&] { return fs::exists(state); }, 10s));
    EXPECT_EQ(Json::parse(read_file(state))["status"], "online") << read_file(state);

    ASSERT_NO_FATAL_FAILURE(exit_program());
    const std::string log = read_file(out);
    EXPECT_NE(log.find("[im] Auto-starting bot: b1"), std::string::npos) << log;
    EXPECT_EQ(log.find(api->token()), std::string::npos);
}

TEST_F(ImBotEndToEnd, APrivateMessageIsAnsweredThroughTheAgentSession) {
    ASSERT_NO_FATAL_FAILURE(start_program(bot_config()));
    ASSERT_TRUE(wait_until([&] { return !api->calls("getUpdates").empty(); }, 30s)) << read_file(out);

    queue_private_text(10, "hello");
    auto answered = [&] {
        for (const auto& call : api->calls_except_polls())
            if ((call.method == "sendMessage" || call.method == "editMessageText") &&
                Json::parse(call.body).value("text", "") == "echo: hello")
                return true;
        return false;
    };
    ASSERT_TRUE(wait_until(answered, 60s)) << read_file(out);
    // The reaction goes from 👀 to ⚡ while the turn runs and is cleared once it is answered.
    ASSERT_TRUE(wait_until([&] {
        auto reactions = api->calls("setMessageReaction");
        return !reactions.empty() && Json::parse(reactions.back().body)["reaction"].empty();
    }, 10s));
    std::vector<std::string> emojis;
    for (const auto& call : api->calls("setMessageReaction")) {
        auto reaction = Json::parse(call.body)["reaction"];
        emojis.push_back(reaction.empty() ? "" : reaction[0].value("emoji", ""));
    }
    EXPECT_EQ(emojis.front(), "👀");
    EXPECT_NE(std::find(emojis.begin(), emojis.end(), "⚡"), emojis.end());
    EXPECT_FALSE(api->calls("sendChatAction").empty());

    const fs::path state = home.data_dir() / "im_bots" / "b1" / "state.json";
    EXPECT_TRUE(wait_until([&] {
        auto saved = Json::parse(read_file(state), nullptr, false);
        return saved.is_object() && saved.contains("activeSessions") && !saved["activeSessions"].empty();
    }, 15s)) << read_file(state);

    ASSERT_NO_FATAL_FAILURE(exit_program());
    EXPECT_EQ(read_file(out).find(api->token()), std::string::npos);
}

// /provider, /model and /mode reach the bot's entry in config.json; /new freezes the chat's idle
// session (restored from state.json, no sidecar) with the settings it ran with, in sessions.json,
// and binds the chat to a new session.
TEST_F(ImBotEndToEnd, ChatCommandsChangeTheBotsSettingsAndItsSession) {
    const std::string old_id = "0dd5e551-0000-4000-8000-000000000001";
    const fs::path state = home.data_dir() / "im_bots" / "b1" / "state.json";
    fs::create_directories(state.parent_path());
    const Json restored = {{"sessionKey", "im:telegram:private:77"}, {"sessionId", old_id}, {"sourceType", "private"},
                           {"workspacePath", workspace.string()},   {"messageCount", 3},     {"lastActive", "2026-12-01T00:00:00+00:00"}};
    std::ofstream(state) << Json{{"status", "stopped"},         {"uptimeSeconds", 0}, {"activeSessions", Json::array({restored})},
                                 {"restartCount", 0},           {"bufferedMessages", 0},
                                 {"lastPersisted", "2026-12-01T00:00:00+00:00"}}
                                .dump();
    const Json sessions = Json::array({{{"id", old_id}, {"title", "Earlier"}, {"runtime", "builtin"}},
                                       {{"id", "other"}, {"title", "Kept"}}});
    std::ofstream(home.data_dir() / "sessions.json") << sessions.dump();
    const Json providers = Json::array({{{"id", "p1"},
                                         {"name", "Plain"},
                                         {"baseUrl", "http://127.0.0.1:1/v1"},
                                         {"apiKey", "SECRET-PROVIDER-KEY"},
                                         {"primaryModel", "m1"}}});
    ASSERT_NO_FATAL_FAILURE(start_program(bot_config(R"(,"availableProvidersJson":)" + Json(providers.dump()).dump())));
    ASSERT_TRUE(wait_until([&] { return !api->calls("getUpdates").empty(); }, 30s)) << read_file(out);

    EXPECT_EQ(command(10, "/provider p1"), "✅ 已切换供应商: Plain\n模型: m1");
    EXPECT_EQ(command(11, "/model m2"), "✅ 模型已切换为: m2");
    EXPECT_EQ(command(12, "/mode auto"), "✅ 权限模式已切换\n\n⚡ 自动模式 — 安全操作自动执行");
    const Json bot = config_once("/imBotConfigs/0", [](const Json& b) { return b.value("permissionMode", "") == "auto"; });
    EXPECT_EQ(bot.value("providerId", ""), "p1") << bot.dump();
    EXPECT_EQ(bot.value("model", ""), "m2") << bot.dump();
    ASSERT_TRUE(bot.contains("providerEnvJson") && bot["providerEnvJson"].is_string()) << bot.dump();
    EXPECT_EQ(Json::parse(bot["providerEnvJson"].get<std::string>())["baseUrl"], "http://127.0.0.1:1/v1");

    const std::string created = command(13, "/new");
    ASSERT_EQ(created.rfind("✅ 已创建新对话 (", 0), 0u) << created << "\n" << read_file(out);
    const Json frozen = Json::parse(read_file(home.data_dir() / "sessions.json"));
    ASSERT_EQ(frozen.size(), 2u) << frozen.dump();
    EXPECT_EQ(frozen[0].value("title", ""), "Earlier");
    EXPECT_TRUE(frozen[0].contains("configSnapshotAt")) << frozen.dump();
    EXPECT_EQ(frozen[0].value("model", ""), "m2") << frozen.dump();
    EXPECT_EQ(frozen[0].value("permissionMode", ""), "auto") << frozen.dump();
    EXPECT_EQ(frozen[1], sessions[1]);
    std::string bound;
    EXPECT_TRUE(wait_until([&] {
        auto saved = Json::parse(read_file(state), nullptr, false);
        if (!saved.is_object() || !saved.contains("activeSessions") || saved["activeSessions"].size() != 1) return false;
        bound = saved["activeSessions"][0].value("sessionId", "");
        return bound != old_id;
    }, 15s)) << read_file(state);
    EXPECT_NE(created.find("(" + bound.substr(0, 8) + ")"), std::string::npos) << created << " " << bound;

    ASSERT_NO_FATAL_FAILURE(exit_program());
    const std::string log = read_file(out);
    EXPECT_NE(log.find("[im-router] froze idle session " + old_id.substr(0, 8) + " before /new binding reset"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("SECRET-PROVIDER-KEY"), std::string::npos);
    EXPECT_EQ(log.find("persist failed"), std::string::npos) << log;
}

// An agent channel on an outside runtime keeps a model chosen from the chat in the agent's stored
// runtime configuration.
TEST_F(ImBotEndToEnd, AnAgentChannelsModelReachesTheAgentsRuntimeConfiguration) {
    ASSERT_NO_FATAL_FAILURE(start_program(
        R"({"agents":[{"id":"a1","name":"Helper","enabled":true,"workspacePath":")" + workspace.string() +
        R"(","runtime":"claude-code","runtimeConfig":{"permissionMode":"plan"},)"
        R"("channels":[{"id":"c1","type":"telegram","enabled":true,"botToken":")" + api->token() + R"("}]}]})"));
    ASSERT_TRUE(wait_until([&] { return !api->calls("getUpdates").empty(); }, 30s)) << read_file(out);

    EXPECT_EQ(command(10, "/model 3"), "✅ Claude Code CLI 模型已切换为: opus");
    const Json config = config_once("/agents/0/runtimeConfig", [](const Json& c) { return c.value("model", "") == "opus"; });
    EXPECT_EQ(config, (Json{{"model", "opus"}, {"permissionMode", "plan"}}));
    EXPECT_EQ(command(11, "/model"),
              "📊 当前 Runtime：Claude Code CLI\n当前模型: opus\n\n可用模型:\n1. 默认 (default) [默认]\n2. Sonnet (sonnet)\n3. Opus "
              "(opus)\n4. Haiku (haiku)\n\n用法: /model <序号或模型ID>");
    ASSERT_NO_FATAL_FAILURE(exit_program());
    EXPECT_EQ(read_file(out).find("persist failed"), std::string::npos) << read_file(out);
}

// A managed channel's model is stored where the channel's model is defined (here the agent's own),
// and the running agent is brought in line with the saved record.
TEST_F(ImBotEndToEnd, AManagedChannelsModelIsStoredAndTheRunningAgentReloaded) {
    ASSERT_NO_FATAL_FAILURE(start_program(
        R"({"agents":[{"id":"a1","name":"Helper","enabled":true,"workspacePath":")" + workspace.string() +
        R"(","providerId":"codex-sub","model":"gpt-old",)"
        R"("channels":[{"id":"c1","type":"telegram","enabled":true,"botToken":")" + api->token() + R"("}]}]})"));
    ASSERT_TRUE(wait_until([&] { return !api->calls("getUpdates").empty(); }, 30s)) << read_file(out);

    EXPECT_EQ(command(10, "/model gpt-new"), "✅ Codex 模型已切换为: gpt-new") << read_file(out);
    const Json agent = config_once("/agents/0", [](const Json& a) { return a.value("model", "") == "gpt-new"; });
    EXPECT_EQ(agent.value("model", ""), "gpt-new") << agent.dump();
    EXPECT_FALSE(agent["channels"][0].contains("model")) << agent.dump();
    // The channel runs with the reloaded model.
    const std::string shown = command(11, "/model");
    EXPECT_NE(shown.find("当前模型: gpt-new"), std::string::npos) << shown;
    ASSERT_NO_FATAL_FAILURE(exit_program());
    EXPECT_EQ(read_file(out).find("managed model update failed"), std::string::npos) << read_file(out);
}

} // namespace
