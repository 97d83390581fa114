// A Telegram bot run by the real program against the Bot API fake and the stand-in runtime: it
// starts on its own, verifies itself, registers its menu and records itself online, answers a
// private message with the echo agent's reply (streamed as drafts, or as an edited message),
// hears the program's exit, keeps a message the agent could not take across an exit or a crash,
// and its chat commands change the settings and the session the program keeps.
#include "e2e/page_socket.hpp"
#include "e2e/program.hpp"
#include "fakes/telegram_bot_api.hpp"
#include "net/websocket_client.hpp"

#include <sstream>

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
        api.cap_long_poll(200ms);
        fs::create_directories(workspace);
        fs::create_directories(home.data_dir());
    }

    // The program with the stand-alone bot "b1" on the fake (`bot` merged over its settings) and
    // `more` merged over the top of config.json; returns once the page socket is known.
    void start(const Json& bot = Json::object(), const Json& more = Json::object(), std::vector<std::string> env = {}) {
        Json b1{{"id", "b1"},           {"botToken", api.token()}, {"allowedUsers", Json::array()},
                {"permissionMode", "plan"}, {"enabled", true},     {"telegramUseDraft", false},
                {"defaultWorkspacePath", workspace.string()}};
        b1.update(bot);
        Json config{{"imBotConfigs", Json::array({b1})}};
        config.update(more);
        std::ofstream(home.data_dir() / "config.json") << config.dump();
        env.push_back("DBUS_SESSION_BUS_ADDRESS=");
        env.push_back("PELLOMARIX_TELEGRAM_API_URL=" + api.base_url());
        program.emplace(home.path(), out, std::move(env), true);
        // A program killed before left its address behind.
        auto address = test::wait_for_page_address(home.data_dir(), token);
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

    void queue_private_text(int message_id, const std::string& text) {
        const Json update = {{"message",
                              {{"message_id", message_id},
                               {"from", {{"id", 77}, {"is_bot", false}, {"first_name", "Ann"}}},
                               {"chat", {{"id", 77}, {"type", "private"}, {"first_name", "Ann"}}},
                               {"date", 1765900000},
                               {"text", text}}}};
        api.queue_update(update.dump());
    }
    // Sends a command from chat 77 and gives the bot's answer (commands are answered one at a time).
    std::string command(int message_id, const std::string& text) {
        const std::size_t before = api.calls("sendMessage").size();
        queue_private_text(message_id, text);
        if (!wait_until([&] { return api.calls("sendMessage").size() > before; }, 30s)) return "<no answer>";
        return Json::parse(api.calls("sendMessage").back().body).value("text", "");
    }
    // The config.json member at `pointer` once `done` holds for it.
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
    // An enabled agent "a1" whose one channel "c1" is a Telegram bot on the fake.
    Json agent_with(Json fields) const {
        Json agent{{"id", "a1"},
                   {"name", "Helper"},
                   {"enabled", true},
                   {"workspacePath", workspace.string()},
                   {"channels", Json::array({Json{{"id", "c1"}, {"type", "telegram"}, {"enabled", true}, {"botToken", api.token()}}})}};
        agent.update(fields);
        return Json{{"agents", Json::array({agent})}};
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

// A message the agent could not take waits in the channel's buffer on disk: after an exit, or a
// crash, the next start brings it to the agent, ahead of the chat's next message.
class ImBufferEndToEnd : public ImBotEndToEnd, public ::testing::WithParamInterface<bool> {
protected:
    void TearDown() override {
        program.reset();
        test::kill_logged_sidecars(standin_log);
        ImBotEndToEnd::TearDown();
    }
    std::vector<std::string> standin_env() const {
        return {"PELLOMARIX_STANDIN_TEST=1", "PELLOMARIX_STANDIN_LOG=" + standin_log.string()};
    }
    std::vector<std::string> chat() const { return api.messages_in("77"); }
    bool chat_has(const std::string& text) const {
        const auto messages = chat();
        return std::find(messages.begin(), messages.end(), text) != messages.end();
    }

    const fs::path standin_log = home.path() / "standin.log";
};

TEST_P(ImBufferEndToEnd, AnUndeliveredMessageReachesTheAgentAfterTheProgramEnds) {
    const bool crash = GetParam();
    // The first run's agent drops every enqueue's connection.
    auto failing = standin_env();
    failing.push_back(R"(PELLOMARIX_STANDIN_IM_ENQUEUE_REPLIES=[{"close":true}])");
    ASSERT_NO_FATAL_FAILURE(start(Json::object(), Json::object(), failing));
    ASSERT_TRUE(wait_until([&] { return !api.calls("getUpdates").empty(); }, 30s)) << read_file(out);
    queue_private_text(10, "first message, kept for later");
    ASSERT_TRUE(wait_until([&] {
        const auto messages = chat();
        return !messages.empty() && messages.back().starts_with("⚠️ Sidecar unavailable");
    }, 60s)) << read_file(out);
    // The update is confirmed, so the next start cannot get it again from the platform.
    ASSERT_TRUE(wait_until([&] {
        const auto polls = api.calls("getUpdates");
        return Json::parse(polls.back().body).value("offset", 0) >= 2;
    }, 10s));
    if (crash) {
        ::kill(program->pid(), SIGKILL);
        ASSERT_TRUE(program->wait_exit(10s));
    } else {
        exit_program();
    }
    const fs::path buffer = home.data_dir() / "im_bots" / "b1" / "buffer.json";
    // In buffer.json, or in the journal of changes beside it.
    const std::string kept = read_file(buffer) + read_file(buffer.parent_path() / "buffer.journal");
    EXPECT_NE(kept.find("first message, kept for later"), std::string::npos) << kept;

    const std::size_t polls_before = api.calls("getUpdates").size();
    ASSERT_NO_FATAL_FAILURE(start(Json::object(), Json::object(), standin_env()));
    ASSERT_TRUE(wait_until([&] { return api.calls("getUpdates").size() > polls_before; }, 30s)) << read_file(out);
    queue_private_text(11, "second message of the chat");
    ASSERT_TRUE(wait_until([&] { return chat_has("echo: second message of the chat"); }, 60s))
        << testing::PrintToString(chat()) << read_file(out);
    const auto messages = chat();
    const auto first = std::find(messages.begin(), messages.end(), "echo: first message, kept for later");
    ASSERT_NE(first, messages.end()) << testing::PrintToString(messages);
    EXPECT_LT(first - messages.begin(),
              std::find(messages.begin(), messages.end(), "echo: second message of the chat") - messages.begin());
    const std::string log = exit_program();
    EXPECT_NE(log.find("[im-buffer] Loaded 1 buffered messages from disk"), std::string::npos) << log;
    EXPECT_NE(log.find("[im] Queued 1 kept messages again"), std::string::npos) << log;
    EXPECT_EQ(test::occurrences(read_file(buffer), "\"text\""), 0u) << read_file(buffer);
}

INSTANTIATE_TEST_SUITE_P(Exits, ImBufferEndToEnd, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "KilledHard" : "Quit"; });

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
    ASSERT_NO_FATAL_FAILURE(start(Json::object(), Json{{"availableProvidersJson", providers.dump()}}));
    ASSERT_TRUE(wait_until([&] { return !api.calls("getUpdates").empty(); }, 30s)) << read_file(out);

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

    const std::string log = exit_program();
    EXPECT_NE(log.find("[im-router] froze idle session " + old_id.substr(0, 8) + " before /new binding reset"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("SECRET-PROVIDER-KEY"), std::string::npos);
    EXPECT_EQ(log.find("persist failed"), std::string::npos) << log;
}

// An agent channel on an outside runtime keeps a model chosen from the chat in the agent's stored
// runtime configuration.
TEST_F(ImBotEndToEnd, AnAgentChannelsModelReachesTheAgentsRuntimeConfiguration) {
    ASSERT_NO_FATAL_FAILURE(start(Json{{"enabled", false}},
                                  agent_with({{"runtime", "claude-code"}, {"runtimeConfig", {{"permissionMode", "plan"}}}})));
    ASSERT_TRUE(wait_until([&] { return !api.calls("getUpdates").empty(); }, 30s)) << read_file(out);

    EXPECT_EQ(command(10, "/model 3"), "✅ Claude Code CLI 模型已切换为: opus");
    const Json config = config_once("/agents/0/runtimeConfig", [](const Json& c) { return c.value("model", "") == "opus"; });
    EXPECT_EQ(config, (Json{{"model", "opus"}, {"permissionMode", "plan"}})) << read_file(out);
    EXPECT_EQ(command(11, "/model"),
              "📊 当前 Runtime：Claude Code CLI\n当前模型: opus\n\n可用模型:\n1. 默认 (default) [默认]\n2. Sonnet (sonnet)\n3. Opus "
              "(opus)\n4. Haiku (haiku)\n\n用法: /model <序号或模型ID>");
    const std::string log = exit_program();
    EXPECT_EQ(log.find("persist failed"), std::string::npos) << log;
}

// A managed channel's model is stored where the channel's model is defined (here the agent's own),
// and the running agent is brought in line with the saved record.
TEST_F(ImBotEndToEnd, AManagedChannelsModelIsStoredAndTheRunningAgentReloaded) {
    ASSERT_NO_FATAL_FAILURE(start(Json{{"enabled", false}}, agent_with({{"providerId", "codex-sub"}, {"model", "gpt-old"}})));
    ASSERT_TRUE(wait_until([&] { return !api.calls("getUpdates").empty(); }, 30s)) << read_file(out);

    EXPECT_EQ(command(10, "/model gpt-new"), "✅ Codex 模型已切换为: gpt-new") << read_file(out);
    const Json agent = config_once("/agents/0", [](const Json& a) { return a.value("model", "") == "gpt-new"; });
    EXPECT_EQ(agent.value("model", ""), "gpt-new") << agent.dump();
    EXPECT_FALSE(agent["channels"][0].contains("model")) << agent.dump();
    // The channel runs with the reloaded model.
    const std::string shown = command(11, "/model");
    EXPECT_NE(shown.find("当前模型: gpt-new"), std::string::npos) << shown;
    const std::string log = exit_program();
    EXPECT_EQ(log.find("managed model update failed"), std::string::npos) << log;
}

} // namespace
