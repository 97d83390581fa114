// What a running channel confirms to its platform survives the program: twenty messages that the
// agent cannot take arrive at once (one Telegram poll, or twenty DingTalk frames); once the
// platform has them confirmed (the next poll's offset, each frame's acknowledgement) buffer.json
// holds every one, and after an exit or a kill -9 the next start brings each to the agent once, in
// the order they came, under the request id it had.
#include "e2e/page_socket.hpp"
#include "e2e/program.hpp"
#include "fakes/dingtalk_open_api.hpp"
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

constexpr int kMessages = 20;

std::string text_of(int i) { return "message " + std::to_string(i); }

class ImInboxEndToEnd : public test::TempHomeTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        telegram.cap_long_poll(200ms);
        fs::create_directories(workspace);
        fs::create_directories(home.data_dir());
    }
    void TearDown() override {
        // A killed program leaves its sidecars running in their own process groups.
        program.reset();
        std::istringstream lines(read_file(standin_log));
        for (std::string line; std::getline(lines, line);) {
            const Json entry = Json::parse(line, nullptr, false);
            if (!entry.is_object() || entry.value("kind", "") != "start" || !entry.contains("pid")) continue;
            const pid_t pid = entry["pid"].get<pid_t>();
            const std::string environ_text = read_file("/proc/" + std::to_string(pid) + "/environ");
            if (environ_text.find("PELLOMARIX_STANDIN_LOG=" + standin_log.string()) != std::string::npos) ::kill(-pid, SIGKILL);
        }
    }

    // The program with the one stand-alone bot `bot`; the agent drops every enqueue's connection
    // when `refusing`.
    void start(const Json& bot, bool refusing) {
        std::ofstream(home.data_dir() / "config.json") << Json{{"imBotConfigs", Json::array({bot})}}.dump();
        std::vector<std::string> env{"DBUS_SESSION_BUS_ADDRESS=", "PELLOMARIX_TELEGRAM_API_URL=" + telegram.base_url(),
                                     "PELLOMARIX_DINGTALK_API_URL=" + dingtalk.base_url(), "PELLOMARIX_STANDIN_TEST=1",
                                     "PELLOMARIX_STANDIN_LOG=" + standin_log.string()};
        if (refusing) env.push_back(R"(PELLOMARIX_STANDIN_IM_ENQUEUE_REPLIES=[{"close":true}])");
        program.emplace(home.path(), out, std::move(env), true);
        auto address = test::wait_for_page_address(home.data_dir(), token);
        ASSERT_TRUE(address) << read_file(out);
        port = address->port;
        token = address->token;
    }
    // An exit as the tray asks for it, or a kill -9.
    void end(bool crash) {
        if (crash) {
            ::kill(program->pid(), SIGKILL);
            ASSERT_TRUE(program->wait_exit(10s));
            return;
        }
        runtime::block_on([&]() -> runtime::awaitable<void> {
            auto connected = co_await net::WebSocketClient::connect(test::page_socket_options(port, token));
            EXPECT_TRUE(connected) << (connected ? "" : connected.error());
            if (connected) EXPECT_TRUE(co_await (**connected).send_text(R"({"tray":"exit"})"));
        }());
        ASSERT_TRUE(program->wait_exit(30s)) << "the program did not exit";
    }

    // The request id of each message the channel holds, by its text: buffer.json, then the lines
    // of its journal ({"add"|"put": message} or {"done": request id}) over it.
    std::map<std::string, std::string> held(const std::string& bot_id) const {
        const fs::path dir = home.data_dir() / "im_bots" / bot_id;
        std::map<std::string, std::string> by_id;  // request id -> text
        const Json saved = Json::parse(read_file(dir / "buffer.json"), nullptr, false);
        if (saved.is_object() && saved.contains("messages"))
            for (const auto& m : saved["messages"]) by_id[m.value("request_id", "")] = m.value("text", "");
        for (const char* journal : {"buffer.journal.old", "buffer.journal"}) {
            std::istringstream lines(read_file(dir / journal));
            for (std::string line; std::getline(lines, line);) {
                const Json change = Json::parse(line, nullptr, false);
                if (!change.is_object()) continue;
                if (change.contains("done")) by_id.erase(change["done"].get<std::string>());
                for (const char* kind : {"add", "put"})
                    if (change.contains(kind)) by_id[change[kind].value("request_id", "")] = change[kind].value("text", "");
            }
        }
        std::map<std::string, std::string> ids;
        for (const auto& [id, text] : by_id) ids[text] = id;
        return ids;
    }
    // Every enqueue the agent took: its message and request id, in the order taken.
    std::vector<std::pair<std::string, std::string>> taken() const {
        std::vector<std::pair<std::string, std::string>> out;
        std::istringstream lines(read_file(standin_log));
        for (std::string line; std::getline(lines, line);) {
            const Json entry = Json::parse(line, nullptr, false);
            if (entry.is_object() && entry.value("kind", "") == "im-enqueued")
                out.emplace_back(entry.value("message", ""), entry.value("requestId", ""));
        }
        return out;
    }

    // After the restart with a working agent: each message is taken once, in order, under its id.
    void expect_each_delivered_once(const std::map<std::string, std::string>& ids) {
        ASSERT_TRUE(wait_until([&] { return taken().size() >= kMessages; }, 90s)) << read_file(out);
        const auto got = taken();
        ASSERT_EQ(got.size(), static_cast<std::size_t>(kMessages)) << testing::PrintToString(got);
        for (int i = 0; i < kMessages; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].first, text_of(i));
            EXPECT_EQ(got[i].second, ids.at(text_of(i)));
        }
    }

    fakes::FakeTelegramApi telegram;
    fakes::FakeDingtalkApi dingtalk;
    const fs::path workspace = home.path() / "ws";
    const fs::path out = home.path() / "stdout.txt";
    const fs::path standin_log = home.path() / "standin.log";
    std::optional<Program> program;
    int port = 0;
    std::string token;
};

TEST_P(ImInboxEndToEnd, TelegramMessagesConfirmedByTheNextPollSurviveTheProgram) {
    const Json bot{{"id", "b1"},         {"botToken", telegram.token()}, {"allowedUsers", Json::array()},
                   {"permissionMode", "plan"}, {"enabled", true},         {"telegramUseDraft", false},
                   {"defaultWorkspacePath", workspace.string()}};
    ASSERT_NO_FATAL_FAILURE(start(bot, true));
    ASSERT_TRUE(wait_until([&] { return !telegram.calls("getUpdates").empty(); }, 30s)) << read_file(out);
    std::vector<std::string> updates;
    for (int i = 0; i < kMessages; ++i) {
        updates.push_back(Json{{"message",
                                {{"message_id", 100 + i},
                                 {"from", {{"id", 77}, {"is_bot", false}, {"first_name", "Ann"}}},
                                 {"chat", {{"id", 77}, {"type", "private"}, {"first_name", "Ann"}}},
                                 {"date", 1765900000},
                                 {"text", text_of(i)}}}}
                              .dump());
    }
    telegram.queue_updates(std::move(updates));
    // The poll whose offset passes the twenty, after which Telegram forgets them.
    ASSERT_TRUE(wait_until([&] {
        for (const auto& poll : telegram.calls("getUpdates"))
            if (Json::parse(poll.body).value("offset", 0) > kMessages) return true;
        return false;
    }, 60s)) << read_file(out);
    const auto ids = held("b1");
    for (int i = 0; i < kMessages; ++i) EXPECT_TRUE(ids.contains(text_of(i))) << text_of(i);
    EXPECT_TRUE(taken().empty());
    ASSERT_NO_FATAL_FAILURE(end(GetParam()));

    ASSERT_NO_FATAL_FAILURE(start(bot, false));
    ASSERT_NO_FATAL_FAILURE(expect_each_delivered_once(ids));
    EXPECT_TRUE(wait_until([&] {
        const auto chat = telegram.messages_in("77");
        return std::find(chat.begin(), chat.end(), "echo: " + text_of(kMessages - 1)) != chat.end();
    }, 30s)) << testing::PrintToString(telegram.messages_in("77"));
    ASSERT_NO_FATAL_FAILURE(end(false));
    EXPECT_TRUE(held("b1").empty()) << read_file(home.data_dir() / "im_bots" / "b1" / "buffer.json");
    EXPECT_NE(read_file(out).find("[im-buffer] Loaded " + std::to_string(kMessages) + " buffered messages from disk"),
              std::string::npos);
}

TEST_P(ImInboxEndToEnd, DingtalkFramesAcknowledgedSurviveTheProgram) {
    const Json bot{{"id", "d1"},
                   {"platform", "dingtalk"},
                   {"botToken", ""},
                   {"dingtalkClientId", "ding-client-1234"},
                   {"dingtalkClientSecret", "ding-secret-xyz"},
                   {"allowedUsers", Json::array()},
                   {"permissionMode", "plan"},
                   {"enabled", true},
                   {"defaultWorkspacePath", workspace.string()}};
    ASSERT_NO_FATAL_FAILURE(start(bot, true));
    ASSERT_TRUE(wait_until([&] { return dingtalk.connected(); }, 30s)) << read_file(out);
    for (int i = 0; i < kMessages; ++i) {
        const Json payload{{"msgId", "d-" + std::to_string(i)}, {"senderStaffId", "staff-1"}, {"senderNick", "Ann"},
                           {"conversationType", "1"},           {"msgtype", "text"},           {"text", {{"content", text_of(i)}}}};
        dingtalk.queue_frame(Json{{"specVersion", "1.0"},
                                  {"type", "CALLBACK"},
                                  {"headers", {{"messageId", "f-" + std::to_string(i)},
                                               {"topic", "/v1.0/im/bot/messages/get"},
                                               {"contentType", "application/json"}}},
                                  {"data", payload.dump()}}
                                 .dump());
    }
    // Every frame acknowledged, after which the platform redelivers none of them.
    const auto acknowledged = [&] {
        std::size_t n = 0;
        for (const auto& frame : dingtalk.received()) n += frame.find(R"("messageId":"f-)") != std::string::npos ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(wait_until([&] { return acknowledged() == kMessages; }, 60s)) << read_file(out);
    const auto ids = held("d1");
    for (int i = 0; i < kMessages; ++i) EXPECT_TRUE(ids.contains(text_of(i))) << text_of(i);
    EXPECT_TRUE(taken().empty());
    ASSERT_NO_FATAL_FAILURE(end(GetParam()));

    ASSERT_NO_FATAL_FAILURE(start(bot, false));
    ASSERT_NO_FATAL_FAILURE(expect_each_delivered_once(ids));
    ASSERT_NO_FATAL_FAILURE(end(false));
    EXPECT_TRUE(held("d1").empty()) << read_file(home.data_dir() / "im_bots" / "d1" / "buffer.json");
}

INSTANTIATE_TEST_SUITE_P(Exits, ImInboxEndToEnd, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "KilledHard" : "Quit"; });

} // namespace
