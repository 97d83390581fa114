// What a running channel confirms to its platform survives the program: twenty messages that the
// agent cannot take arrive at once (one Telegram poll, or twenty DingTalk frames); once the
// platform has them confirmed (the next poll's offset, each frame's acknowledgement) buffer.json
// holds every one, and after an exit or a kill -9 the next start brings each to the agent once, in
// the order they came, under the request id it had. Telegram's include a document and a photo,
// which come back with their bytes. A message its agent cannot take (a sidecar that cannot start,
// a connection that breaks) waits too, through restarts, and goes once the agent is back, with
// the chat's next message or on its own; the chat is told once an outage. So does one a plugin
// bridge pushed, those past a full buffer in the order they came. A damaged buffer.json is kept
// aside and what it still holds whole goes; a channel removed from the settings drops what it held.
#include "e2e/page_socket.hpp"
#include "e2e/program.hpp"
#include "fakes/dingtalk_open_api.hpp"
#include "fakes/feishu_open_platform.hpp"
#include "fakes/plugin_bridge_standin.hpp"
#include "fakes/telegram_bot_api.hpp"
#include "net/loopback_client.hpp"
#include "net/websocket_client.hpp"
#include "pm/base64.hpp"
#include "support/held_ports.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace pm;
using test::Program;
using test::read_file;
using test::wait_until;
using namespace std::chrono_literals;

namespace {

constexpr int kMessages = 20;

std::string text_of(int i) { return "message " + std::to_string(i); }

// A DingTalk CALLBACK frame `frame_id` carrying a private text message `msg_id` from staff-1.
std::string dingtalk_text_frame(const std::string& frame_id, const std::string& msg_id, const std::string& text) {
    const Json payload{{"msgId", msg_id},          {"senderStaffId", "staff-1"}, {"senderNick", "Ann"},
                       {"conversationType", "1"}, {"msgtype", "text"},         {"text", {{"content", text}}}};
    return Json{{"specVersion", "1.0"},
                {"type", "CALLBACK"},
                {"headers",
                 {{"messageId", frame_id}, {"topic", "/v1.0/im/bot/messages/get"}, {"contentType", "application/json"}}},
                {"data", payload.dump()}}
        .dump();
}

// How many frames the program acknowledged, of those the tests number "f-…".
std::size_t acknowledged_frames(const fakes::FakeDingtalkApi& dingtalk) {
    std::size_t n = 0;
    for (const auto& frame : dingtalk.received()) n += frame.find(R"("messageId":"f-)") != std::string::npos ? 1 : 0;
    return n;
}

class InboxProgram : public test::TempHomeTest {
protected:
    void SetUp() override {
        telegram.cap_long_poll(200ms);
        fs::create_directories(workspace);
        fs::create_directories(home.data_dir());
    }
    void TearDown() override {
        program.reset();
        test::kill_logged_sidecars(standin_log);
    }

    // The program with the one stand-alone bot `bot`; the agent drops every enqueue's connection
    // when `refusing`.
    void start(const Json& bot, bool refusing) {
        std::vector<std::string> env;
        if (refusing) env.push_back(R"(PELLOMARIX_STANDIN_IM_ENQUEUE_REPLIES=[{"close":true}])");
        start_with(bot, std::move(env));
    }
    // The same, the agent's runtime and the program under `extra` (stand-in controls, a time scale).
    void start_with(const Json& bot, std::vector<std::string> extra) {
        std::ofstream(home.data_dir() / "config.json") << Json{{"imBotConfigs", Json::array({bot})}}.dump();
        std::vector<std::string> env{"DBUS_SESSION_BUS_ADDRESS=", "PELLOMARIX_TELEGRAM_API_URL=" + telegram.base_url(),
                                     "PELLOMARIX_DINGTALK_API_URL=" + dingtalk.base_url(), "PELLOMARIX_STANDIN_TEST=1",
                                     "PELLOMARIX_STANDIN_LOG=" + standin_log.string()};
        for (auto& e : extra) env.push_back(std::move(e));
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

    fs::path channel_dir(const std::string& bot_id) const { return home.data_dir() / "im_bots" / bot_id; }
    // Each message the channel holds, by its platform's message id: buffer.json, then the lines of
    // its journal ({"add"|"put": message} or {"done": request id}) over it.
    std::map<std::string, Json> held(const std::string& bot_id) const { return held_in(channel_dir(bot_id)); }
    std::map<std::string, Json> held_in(const fs::path& dir) const {
        std::map<std::string, Json> by_id;  // request id -> message
        const Json saved = Json::parse(read_file(dir / "buffer.json"), nullptr, false);
        if (saved.is_object() && saved.contains("messages"))
            for (const auto& m : saved["messages"]) by_id[m.value("request_id", "")] = m;
        for (const char* journal : {"buffer.journal.old", "buffer.journal"}) {
            std::istringstream lines(read_file(dir / journal));
            for (std::string line; std::getline(lines, line);) {
                const Json change = Json::parse(line, nullptr, false);
                if (!change.is_object()) continue;
                if (change.contains("done")) by_id.erase(change["done"].get<std::string>());
                for (const char* kind : {"add", "put"})
                    if (change.contains(kind)) by_id[change[kind].value("request_id", "")] = change[kind];
            }
        }
        std::map<std::string, Json> messages;
        for (const auto& [id, m] : by_id) messages[m.value("message_id", "")] = m;
        return messages;
    }
    // Every enqueue the agent took ({"message", "requestId", "images"?, "pid"}), in the order taken.
    std::vector<Json> taken() const { return agent_entries("im-enqueued"); }
    // What the agent runtimes recorded of one kind ("start": {"pid", "argv", "env"}), in order.
    // Polls read the log again and again: each whole line is parsed once, unless the log was
    // written anew.
    std::vector<Json> agent_entries(std::string_view kind) const {
        const std::string text = read_file(standin_log);
        std::lock_guard lock(agent_log_mutex_);
        if (text.compare(0, agent_log_seen_.size(), agent_log_seen_) != 0) {
            agent_log_seen_.clear();
            agent_log_entries_.clear();
        }
        const std::size_t whole = text.rfind('\n') + 1;  // 0 without a whole line
        if (whole > agent_log_seen_.size()) {
            std::istringstream lines(text.substr(agent_log_seen_.size(), whole - agent_log_seen_.size()));
            for (std::string line; std::getline(lines, line);) agent_log_entries_.push_back(Json::parse(line, nullptr, false));
            agent_log_seen_.assign(text, 0, whole);
        }
        std::vector<Json> out;
        for (const auto& entry : agent_log_entries_)
            if (entry.is_object() && entry.value("kind", "") == kind) out.push_back(entry);
        return out;
    }
    std::vector<std::string> files_in(const fs::path& dir) const {
        std::vector<std::string> names;
        std::error_code ec;
        for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            names.push_back(it->path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Each message is taken once, in order, within `limit`; the first ones under the request ids
    // given (all of them, usually).
    void expect_each_delivered_once(const std::vector<std::string>& texts, const std::vector<std::string>& request_ids,
                                    std::chrono::milliseconds limit = 90s) {
        ASSERT_TRUE(wait_until([&] { return taken().size() >= texts.size(); }, limit))
            << testing::PrintToString(taken()) << read_file(out);
        const auto got = taken();
        ASSERT_EQ(got.size(), texts.size()) << testing::PrintToString(got);
        for (std::size_t i = 0; i < texts.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].value("message", ""), texts[i]);
            if (i < request_ids.size()) EXPECT_EQ(got[i].value("requestId", ""), request_ids[i]);
        }
    }

    fakes::FakeTelegramApi telegram;
    fakes::FakeDingtalkApi dingtalk;
    const fs::path workspace = home.path() / "ws";
    const fs::path out = home.path() / "stdout.txt";
    mutable std::mutex agent_log_mutex_;
    mutable std::string agent_log_seen_;
    mutable std::vector<Json> agent_log_entries_;
    const fs::path standin_log = home.path() / "standin.log";
    std::optional<Program> program;
    int port = 0;
    std::string token;
};

class ImInboxEndToEnd : public InboxProgram, public ::testing::WithParamInterface<bool> {};

// The stand-alone DingTalk bot "d1" of the fake's client, answering in `workspace`.
Json dingtalk_bot(const fs::path& workspace) {
    return Json{{"id", "d1"},
                {"platform", "dingtalk"},
                {"botToken", ""},
                {"dingtalkClientId", "ding-client-1234"},
                {"dingtalkClientSecret", "ding-secret-xyz"},
                {"allowedUsers", Json::array()},
                {"permissionMode", "plan"},
                {"enabled", true},
                {"defaultWorkspacePath", workspace.string()}};
}

TEST_P(ImInboxEndToEnd, TelegramMessagesConfirmedByTheNextPollSurviveTheProgram) {
    const Json bot{{"id", "b1"},         {"botToken", telegram.token()}, {"allowedUsers", Json::array()},
                   {"permissionMode", "plan"}, {"enabled", true},         {"telegramUseDraft", false},
                   {"defaultWorkspacePath", workspace.string()}};
    // The first message is a document: its turn saves it into the workspace before the agent
    // fails, so it waits naming its saved copy. A photo waits behind it, its bytes untouched.
    constexpr int kPhoto = 10;
    const std::string jpeg("\xff\xd8\xff\xe0\0\x10JFIF photo of ten", 24);
    telegram.add_file("doc-0", "documents/report.txt", "report body\n");
    telegram.add_file("photo-10", "photos/file_10.jpg", jpeg);
    ASSERT_NO_FATAL_FAILURE(start(bot, true));
    ASSERT_TRUE(wait_until([&] { return !telegram.calls("getUpdates").empty(); }, 30s)) << read_file(out);
    std::vector<std::string> updates;
    std::vector<std::string> texts;
    for (int i = 0; i < kMessages; ++i) {
        Json message{{"message_id", 100 + i},
                     {"from", {{"id", 77}, {"is_bot", false}, {"first_name", "Ann"}}},
                     {"chat", {{"id", 77}, {"type", "private"}, {"first_name", "Ann"}}},
                     {"date", 1765900000}};
        texts.push_back(text_of(i));
        if (i == 0) {
            message["document"] = {{"file_id", "doc-0"}, {"file_name", "report.txt"}, {"mime_type", "text/plain"}};
            message["caption"] = text_of(i);
            texts.back() += "\n[文件: report.txt]\n@brantovo_files/report.txt";
        } else if (i == kPhoto) {
            message["photo"] = Json::array({{{"file_id", "photo-10"}, {"width", 90}, {"height", 90}}});
            message["caption"] = text_of(i);
        } else {
            message["text"] = text_of(i);
        }
        updates.push_back(Json{{"message", message}}.dump());
    }
    telegram.queue_updates(std::move(updates));
    // The poll whose offset passes the twenty, after which Telegram forgets them.
    ASSERT_TRUE(wait_until([&] {
        for (const auto& poll : telegram.calls("getUpdates"))
            if (Json::parse(poll.body).value("offset", 0) > kMessages) return true;
        return false;
    }, 60s)) << read_file(out);
    const auto message_id = [](int i) { return std::to_string(100 + i); };
    const fs::path kept = channel_dir("b1") / "buffer-files";
    ASSERT_TRUE(wait_until([&] { return held("b1")[message_id(0)].value("text", "") == texts[0]; }, 60s))
        << held("b1")[message_id(0)].dump();
    const auto messages = held("b1");
    std::vector<std::string> ids;
    for (int i = 0; i < kMessages; ++i) {
        ASSERT_TRUE(messages.contains(message_id(i))) << i;
        ids.push_back(messages.at(message_id(i)).value("request_id", ""));
    }
    const Json& photo = messages.at(message_id(kPhoto));
    ASSERT_EQ(photo["attachments"].size(), 1u) << photo.dump();
    EXPECT_EQ(read_file(kept / photo["attachments"][0]["stored_file"].get<std::string>()), jpeg);
    // The document's copy went once its message named the file in the workspace instead.
    EXPECT_TRUE(wait_until([&] { return files_in(kept).size() == 1; }, 30s)) << testing::PrintToString(files_in(kept));
    EXPECT_TRUE(taken().empty());
    ASSERT_NO_FATAL_FAILURE(end(GetParam()));

    ASSERT_NO_FATAL_FAILURE(start(bot, false));
    ASSERT_NO_FATAL_FAILURE(expect_each_delivered_once(texts, ids));
    const Json photo_taken = taken()[kPhoto];
    ASSERT_EQ(photo_taken.value("images", Json::array()).size(), 1u) << photo_taken.dump();
    EXPECT_EQ(photo_taken["images"][0]["name"], "file_10.jpg");
    EXPECT_EQ(photo_taken["images"][0]["mimeType"], "image/jpeg");
    EXPECT_EQ(base64_decode(photo_taken["images"][0]["data"].get<std::string>()).value_or(""), jpeg);
    // The document was saved once, by the first run.
    EXPECT_EQ(files_in(workspace / "brantovo_files"), std::vector<std::string>{"report.txt"});
    EXPECT_EQ(read_file(workspace / "brantovo_files" / "report.txt"), "report body\n");
    EXPECT_TRUE(wait_until([&] {
        const auto chat = telegram.messages_in("77");
        return std::find(chat.begin(), chat.end(), "echo: " + text_of(kMessages - 1)) != chat.end();
    }, 30s)) << testing::PrintToString(telegram.messages_in("77"));
    ASSERT_NO_FATAL_FAILURE(end(false));
    EXPECT_TRUE(held("b1").empty()) << read_file(channel_dir("b1") / "buffer.json");
    EXPECT_TRUE(files_in(kept).empty()) << testing::PrintToString(files_in(kept));
    EXPECT_NE(read_file(out).find("[im-buffer] Loaded " + std::to_string(kMessages) + " buffered messages from disk"),
              std::string::npos);
}

TEST_P(ImInboxEndToEnd, DingtalkFramesAcknowledgedSurviveTheProgram) {
    ASSERT_NO_FATAL_FAILURE(start(dingtalk_bot(workspace), true));
    ASSERT_TRUE(wait_until([&] { return dingtalk.connected(); }, 30s)) << read_file(out);
    for (int i = 0; i < kMessages; ++i) {
        dingtalk.queue_frame(dingtalk_text_frame("f-" + std::to_string(i), "d-" + std::to_string(i), text_of(i)));
    }
    // Every frame acknowledged, after which the platform redelivers none of them.
    const auto acknowledged = [&] { return acknowledged_frames(dingtalk); };
    ASSERT_TRUE(wait_until([&] { return acknowledged() == kMessages; }, 60s)) << read_file(out);
    const auto messages = held("d1");
    std::vector<std::string> texts;
    std::vector<std::string> ids;
    for (int i = 0; i < kMessages; ++i) {
        const std::string id = "d-" + std::to_string(i);
        ASSERT_TRUE(messages.contains(id)) << id;
        EXPECT_EQ(messages.at(id).value("text", ""), text_of(i));
        texts.push_back(text_of(i));
        ids.push_back(messages.at(id).value("request_id", ""));
    }
    EXPECT_TRUE(taken().empty());
    ASSERT_NO_FATAL_FAILURE(end(GetParam()));

    ASSERT_NO_FATAL_FAILURE(start(dingtalk_bot(workspace), false));
    ASSERT_NO_FATAL_FAILURE(expect_each_delivered_once(texts, ids));
    ASSERT_NO_FATAL_FAILURE(end(false));
    EXPECT_TRUE(held("d1").empty()) << read_file(channel_dir("d1") / "buffer.json");
}

INSTANTIATE_TEST_SUITE_P(Exits, ImInboxEndToEnd, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "KilledHard" : "Quit"; });

// ---- The message ids a channel has taken ----

enum class Platform { Dingtalk, Feishu };

struct Redelivery {
    Platform platform;
    bool crash;
};

// Five messages the agent takes within half a second, then a Quit or a kill -9, and after the
// next start the platform sends the same five again (as it does for frames it thinks were lost):
// each id was on disk before its frame was acknowledged, so none reaches the agent twice. A
// Quit leaves them in dedup.json, written whole.
class TakenIdsSurviveTheProgram : public InboxProgram, public ::testing::WithParamInterface<Redelivery> {
protected:
    Platform platform() const { return GetParam().platform; }
    std::string bot_id() const { return platform() == Platform::Dingtalk ? "d1" : "f1"; }
    void start_bot() {
        Json bot = dingtalk_bot(workspace);
        if (platform() == Platform::Feishu)
            bot = Json{{"id", "f1"},
                       {"platform", "feishu"},
                       {"botToken", ""},
                       {"feishuAppId", "cli_app_1"},
                       {"feishuAppSecret", "feishu-secret"},
                       {"allowedUsers", Json::array({"ou_user"})},
                       {"permissionMode", "plan"},
                       {"enabled", true},
                       {"defaultWorkspacePath", workspace.string()}};
        ASSERT_NO_FATAL_FAILURE(start_with(bot, {"PELLOMARIX_FEISHU_URL=" + feishu.origin()}));
        ASSERT_TRUE(wait_until([&] { return platform() == Platform::Dingtalk ? dingtalk.connected() : feishu.connected(); },
                               30s))
            << read_file(out);
    }
    // dm-0..dm-4 at once, as frames of round `round`; returns once each frame is acknowledged.
    void send_five(int round) {
        for (int i = 0; i < kFive; ++i) {
            const std::string id = "dm-" + std::to_string(i);
            if (platform() == Platform::Dingtalk) {
                dingtalk.queue_frame(dingtalk_text_frame(frame_id(round, i), id, text_of(i)));
            } else {
                const Json message{{"chat_id", "oc_chat"},
                                   {"message_id", id},
                                   {"message_type", "text"},
                                   {"content", Json{{"text", text_of(i)}}.dump()},
                                   {"chat_type", "p2p"}};
                const Json event{{"schema", "2.0"},
                                 {"header", {{"event_type", "im.message.receive_v1"}, {"event_id", frame_id(round, i)}}},
                                 {"event", {{"message", message},
                                            {"sender", {{"sender_id", {{"open_id", "ou_user"}}}, {"sender_type", "user"}}}}}};
                ASSERT_TRUE(feishu.send_event(seq_of(round, i), event.dump()));
            }
        }
        ASSERT_TRUE(wait_until([&] { return acknowledged(round) == kFive; }, 60s)) << acknowledged(round) << read_file(out);
    }
    int acknowledged(int round) const {
        int n = 0;
        for (int i = 0; i < kFive; ++i) {
            if (platform() == Platform::Dingtalk) {
                const std::string header = R"("messageId":")" + frame_id(round, i) + "\"";
                for (const auto& frame : dingtalk.received()) n += frame.find(header) != std::string::npos ? 1 : 0;
            } else {
                for (const auto& got : feishu.received()) n += got.frame.method == 1 && got.frame.seq_id == seq_of(round, i) ? 1 : 0;
            }
        }
        return n;
    }
    static std::string frame_id(int round, int i) { return "f-" + std::to_string(round) + "-" + std::to_string(i); }
    static std::uint64_t seq_of(int round, int i) { return static_cast<std::uint64_t>(100 * round + i + 1); }
    std::string tag() const { return platform() == Platform::Dingtalk ? "[dingtalk]" : "[feishu]"; }

    static constexpr int kFive = 5;
    fakes::FakeFeishu feishu;
};

TEST_P(TakenIdsSurviveTheProgram, TheSameIdsSentAgainReachTheAgentOnce) {
    std::vector<std::string> texts;
    for (int i = 0; i < kFive; ++i) texts.push_back(text_of(i));
    ASSERT_NO_FATAL_FAILURE(start_bot());
    ASSERT_NO_FATAL_FAILURE(send_five(1));
    ASSERT_NO_FATAL_FAILURE(expect_each_delivered_once(texts, {}));
    // Each is marked delivered before the program goes: one killed after the agent took a message
    // but before that mark sends it again at the next start, under the same request id.
    ASSERT_TRUE(wait_until([&] { return held(bot_id()).empty(); }, 30s)) << read_file(out);
    ASSERT_NO_FATAL_FAILURE(end(GetParam().crash));
    const fs::path saved = channel_dir(bot_id()) / "dedup.json";
    if (!GetParam().crash) {
        EXPECT_NE(read_file(out).find(tag() + " Dedup cache flushed to disk (5 entries)"), std::string::npos) << read_file(out);
        const Json ids = Json::parse(read_file(saved), nullptr, false);
        ASSERT_TRUE(ids.is_object()) << read_file(saved);
        for (int i = 0; i < kFive; ++i) EXPECT_TRUE(ids.contains("dm-" + std::to_string(i))) << ids.dump();
        EXPECT_FALSE(fs::exists(channel_dir(bot_id()) / "dedup.journal"));
    }

    ASSERT_NO_FATAL_FAILURE(start_bot());
    ASSERT_NO_FATAL_FAILURE(send_five(2));
    // Each frame is acknowledged once it was looked at: the five were refused as seen, and none
    // is held to go later either.
    ASSERT_NO_FATAL_FAILURE(end(false));
    EXPECT_EQ(taken().size(), static_cast<std::size_t>(kFive)) << testing::PrintToString(taken());
    EXPECT_TRUE(held(bot_id()).empty()) << read_file(channel_dir(bot_id()) / "buffer.json");
}

INSTANTIATE_TEST_SUITE_P(Platforms, TakenIdsSurviveTheProgram,
                         ::testing::Values(Redelivery{Platform::Dingtalk, false}, Redelivery{Platform::Dingtalk, true},
                                           Redelivery{Platform::Feishu, false}, Redelivery{Platform::Feishu, true}),
                         [](const auto& info) {
                             return std::string(info.param.platform == Platform::Dingtalk ? "Dingtalk" : "Feishu") +
                                    (info.param.crash ? "KilledHard" : "Quit");
                         });

// ---- Messages the agent cannot take ----

enum class Road { Telegram, Dingtalk };

std::string road_name(Road road) { return road == Road::Telegram ? "Telegram" : "Dingtalk"; }

constexpr std::size_t kHeld = 5;

// One private chat on a road whose messages its agent may be unable to take; the agent is away
// while `away_file` exists (its sidecar exits at its start).
class HeldMessages : public InboxProgram {
protected:
    Json bot_of(Road road) const {
        if (road == Road::Telegram)
            return Json{{"id", "b1"},         {"botToken", telegram.token()}, {"allowedUsers", Json::array()},
                        {"permissionMode", "plan"}, {"enabled", true},         {"telegramUseDraft", false},
                        {"defaultWorkspacePath", workspace.string()}};
        return dingtalk_bot(workspace);
    }
    static std::string bot_id(Road road) { return road == Road::Telegram ? "b1" : "d1"; }

    // The program, listening to its platform.
    void start_on(Road road, std::vector<std::string> extra) {
        ASSERT_NO_FATAL_FAILURE(start_with(bot_of(road), std::move(extra)));
        if (road == Road::Telegram)
            ASSERT_TRUE(wait_until([&] { return telegram.polls_waiting() > 0; }, 30s)) << read_file(out);
        else
            ASSERT_TRUE(wait_until([&] { return dingtalk.connected(); }, 30s)) << read_file(out);
    }
    // The agent away from the start on, under a time scale whose waits a test can sit out.
    std::vector<std::string> away_env() const {
        return {"PELLOMARIX_STANDIN_EXIT_WHILE=" + away_file.string(),
                "PELLOMARIX_TEST_TIME_SCALE=" + std::to_string(kScale)};
    }
    // Real time that `d` of program time lasts.
    static std::chrono::milliseconds program_time(std::chrono::seconds d) {
        return std::chrono::milliseconds(static_cast<std::int64_t>(std::chrono::milliseconds(d).count() * kScale));
    }

    // The texts, from the chat, each confirmed to the platform when this returns; their platform
    // message ids.
    std::vector<std::string> send(Road road, const std::vector<std::string>& texts) {
        std::vector<std::string> ids;
        if (road == Road::Telegram) {
            std::vector<std::string> updates;
            for (const auto& text : texts) {
                const int id = 100 + sent_++;
                ids.push_back(std::to_string(id));
                updates.push_back(Json{{"message",
                                        {{"message_id", id},
                                         {"from", {{"id", 77}, {"is_bot", false}, {"first_name", "Ann"}}},
                                         {"chat", {{"id", 77}, {"type", "private"}, {"first_name", "Ann"}}},
                                         {"date", 1765900000},
                                         {"text", text}}}}
                                      .dump());
            }
            telegram.queue_updates(std::move(updates));
            // The poll whose offset passes them, after which Telegram forgets them.
            EXPECT_TRUE(wait_until([&] {
                for (const auto& poll : telegram.calls("getUpdates"))
                    if (Json::parse(poll.body).value("offset", 0) > sent_) return true;
                return false;
            }, 60s)) << read_file(out);
            return ids;
        }
        for (const auto& text : texts) {
            const std::string n = std::to_string(sent_++);
            ids.push_back("d-" + n);
            dingtalk.queue_frame(dingtalk_text_frame("f-" + n, "d-" + n, text));
        }
        // Every frame acknowledged, after which the platform redelivers none of them.
        EXPECT_TRUE(wait_until([&] { return acknowledged_frames(dingtalk) >= static_cast<std::size_t>(sent_); }, 60s))
            << read_file(out);
        return ids;
    }
    // Waits until the channel holds each of the messages and a turn of this run kept it for later;
    // their request ids.
    std::vector<std::string> kept(Road road, const std::vector<std::string>& ids) {
        std::vector<std::string> request_ids;
        const bool all_kept = wait_until([&] {
            const auto messages = held(bot_id(road));
            const std::string log = read_file(out);
            request_ids.clear();
            for (const auto& id : ids) {
                if (!messages.contains(id)) return false;
                request_ids.push_back(messages.at(id).value("request_id", ""));
                const std::string line = "[im] Message kept for the chat's next turn requestId=" + request_ids.back();
                if (log.find(line) == std::string::npos) return false;
            }
            return true;
        }, 60s);
        EXPECT_TRUE(all_kept) << read_file(out);
        return request_ids;
    }
    // What the chat was sent, oldest first.
    std::vector<std::string> chat_texts(Road road) const {
        if (road == Road::Telegram) return telegram.messages_in("77");
        std::vector<std::string> texts;
        for (const auto& request : dingtalk.requests("/v1.0/robot/oToMessages/batchSend")) {
            const Json body = Json::parse(request.body, nullptr, false);
            if (!body.is_object() || !body.contains("msgParam")) continue;
            texts.push_back(Json::parse(body["msgParam"].get<std::string>(), nullptr, false).value("text", ""));
        }
        return texts;
    }
    std::size_t notices(Road road) const {
        const auto texts = chat_texts(road);
        return std::count_if(texts.begin(), texts.end(), [](const std::string& t) { return t.starts_with("⚠️"); });
    }
    // The port of the sidecar the chat's turns go to: the last one the router was given. A
    // recovery of a session an earlier failed start left may start a sidecar later, on its own.
    int sidecar_port() const {
        constexpr std::string_view marker = "[im-router] Sidecar ready for ";
        int last = 0;
        std::istringstream lines(read_file(out));
        for (std::string line; std::getline(lines, line);) {
            if (line.find(marker) == std::string::npos) continue;
            const auto at = line.find(" on port ");
            if (at != std::string::npos) last = std::atoi(line.c_str() + at + 9);
        }
        return last;
    }
    // Replaces the answers of the sidecar on `sidecar` (its /__test/config).
    static void configure_agent(int sidecar, const Json& body) {
        runtime::block_on([&]() -> runtime::awaitable<void> {
            auto posted = co_await net::LoopbackClient().post(static_cast<std::uint16_t>(sidecar), "/__test/config",
                                                              "application/json", body.dump(), 5s);
            EXPECT_TRUE(posted && posted->status == 200) << (posted ? posted->body : posted.error());
        }());
    }

    static constexpr double kScale = 0.1;
    const fs::path away_file = home.path() / "agent-away";
    int sent_ = 0;
};

std::vector<std::string> texts_from(int first, std::size_t count) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < count; ++i) texts.push_back(text_of(first + static_cast<int>(i)));
    return texts;
}

class HeldThroughRestarts : public HeldMessages, public ::testing::WithParamInterface<Road> {};

// Five messages while the agent's sidecar exits at its start: each is confirmed and waits, and a
// start whose agent still cannot start keeps all five again (buffer.json does not empty); the
// start after it, with a working agent, brings each to it once, in order, under its first
// request id.
TEST_P(HeldThroughRestarts, MessagesForAnAgentThatCannotStartWaitForOneThatCan) {
    const Road road = GetParam();
    const auto texts = texts_from(0, kHeld);
    ASSERT_NO_FATAL_FAILURE(start_on(road, {"PELLOMARIX_STANDIN_EXIT_CODE=1"}));
    const auto ids = send(road, texts);
    const auto request_ids = kept(road, ids);
    ASSERT_NO_FATAL_FAILURE(end(false));

    ASSERT_NO_FATAL_FAILURE(start_on(road, {"PELLOMARIX_STANDIN_EXIT_CODE=1"}));
    EXPECT_EQ(kept(road, ids), request_ids);
    EXPECT_NE(read_file(out).find("[im] Queued " + std::to_string(kHeld) + " kept messages again"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(end(false));
    EXPECT_TRUE(taken().empty());

    ASSERT_NO_FATAL_FAILURE(start_on(road, {}));
    ASSERT_NO_FATAL_FAILURE(expect_each_delivered_once(texts, request_ids));
    ASSERT_NO_FATAL_FAILURE(end(false));
    EXPECT_EQ(taken().size(), kHeld);
    EXPECT_TRUE(held(bot_id(road)).empty()) << read_file(channel_dir(bot_id(road)) / "buffer.json");
}

INSTANTIATE_TEST_SUITE_P(Roads, HeldThroughRestarts, ::testing::Values(Road::Telegram, Road::Dingtalk),
                         [](const auto& info) { return road_name(info.param); });

struct Absence {
    Road road;
    std::chrono::seconds away;  // program time, after the five were kept
};

class HeldUntilTheAgentIsBack : public HeldMessages, public ::testing::WithParamInterface<Absence> {};

// Five messages kept while the agent is away, then nobody writes again: once it is back they go
// on their own, each once, in order, within 90 s of program time.
TEST_P(HeldUntilTheAgentIsBack, KeptMessagesGoWithoutANewOne) {
    const auto [road, away] = GetParam();
    const auto texts = texts_from(0, kHeld);
    std::ofstream(away_file) << "away";
    ASSERT_NO_FATAL_FAILURE(start_on(road, away_env()));
    const auto request_ids = kept(road, send(road, texts));
    std::this_thread::sleep_for(program_time(away));
    EXPECT_TRUE(taken().empty());
    fs::remove(away_file);
    ASSERT_NO_FATAL_FAILURE(expect_each_delivered_once(texts, request_ids, program_time(90s)));
    ASSERT_TRUE(wait_until([&] {
        const auto chat = chat_texts(road);
        return std::find(chat.begin(), chat.end(), "echo: " + texts.back()) != chat.end();
    }, 30s)) << testing::PrintToString(chat_texts(road));
    ASSERT_NO_FATAL_FAILURE(end(false));
    EXPECT_EQ(taken().size(), kHeld);
    EXPECT_TRUE(held(bot_id(road)).empty());
}

INSTANTIATE_TEST_SUITE_P(Absences, HeldUntilTheAgentIsBack,
                         ::testing::Values(Absence{Road::Telegram, 20s}, Absence{Road::Telegram, 180s},
                                           Absence{Road::Dingtalk, 20s}, Absence{Road::Dingtalk, 180s}),
                         [](const auto& info) {
                             return road_name(info.param.road) + "Away" + std::to_string(info.param.away.count()) + "s";
                         });

class OutageNotice : public HeldMessages, public ::testing::WithParamInterface<Road> {};

// Five messages to an agent that cannot start: the chat is told once, and a command is still
// answered while they wait. A delivered turn ends the outage: when the agent's connection breaks
// afterwards, five more messages are told of once again.
TEST_P(OutageNotice, AnOutageIsToldOnceAndCommandsStillAnswer) {
    const Road road = GetParam();
    std::ofstream(away_file) << "away";
    ASSERT_NO_FATAL_FAILURE(start_on(road, away_env()));
    const auto request_ids = kept(road, send(road, texts_from(0, kHeld)));
    send(road, {"/status"});
    EXPECT_TRUE(wait_until([&] {
        const auto chat = chat_texts(road);
        return std::any_of(chat.begin(), chat.end(),
                           [](const std::string& t) { return t.starts_with("📊 Session 状态"); });
    }, 30s)) << testing::PrintToString(chat_texts(road));
    EXPECT_EQ(notices(road), 1u) << testing::PrintToString(chat_texts(road));

    fs::remove(away_file);
    send(road, {text_of(kHeld)});
    ASSERT_NO_FATAL_FAILURE(expect_each_delivered_once(texts_from(0, kHeld + 1), request_ids));
    configure_agent(sidecar_port(), Json{{"imEnqueueReplies", {{{"close", true}}}}});
    (void)kept(road, send(road, texts_from(kHeld + 1, kHeld)));
    EXPECT_EQ(notices(road), 2u) << testing::PrintToString(chat_texts(road));
    ASSERT_NO_FATAL_FAILURE(end(false));
}

INSTANTIATE_TEST_SUITE_P(Roads, OutageNotice, ::testing::Values(Road::Telegram, Road::Dingtalk),
                         [](const auto& info) { return road_name(info.param); });

// Three chats of twenty messages each while the agent cannot start. A chat's first message tries a
// start; once it failed, the chat's later messages wait at once (each within seconds of its
// arrival) with no start of their own, so a chat's starts are its first message's and its
// resends' (and a recovery's, should one catch a failed start's record). Each chat starts one
// session throughout; once the agent is back all sixty go, each chat's in order, to that session.
TEST_F(HeldMessages, AChatWhoseAgentCannotStartHoldsItsMessagesWithoutAStartEach) {
    constexpr int kChats = 3;
    constexpr int kEach = 20;
    const auto chat_of = [](int c) { return 77 + c; };
    const auto text = [](int c, int i) { return "chat " + std::to_string(c) + " message " + std::to_string(i); };
    std::ofstream(away_file) << "away";
    ASSERT_NO_FATAL_FAILURE(start_on(Road::Telegram, away_env()));

    // One message of each chat in one poll; the ids of the messages the program got.
    const auto send_round = [&](int i) {
        std::vector<std::string> updates;
        std::vector<std::string> ids;
        for (int c = 0; c < kChats; ++c) {
            const int id = 100 + sent_++;
            ids.push_back(std::to_string(id));
            updates.push_back(Json{{"message",
                                    {{"message_id", id},
                                     {"from", {{"id", chat_of(c)}, {"is_bot", false}, {"first_name", "Ann"}}},
                                     {"chat", {{"id", chat_of(c)}, {"type", "private"}, {"first_name", "Ann"}}},
                                     {"date", 1765900000},
                                     {"text", text(c, i)}}}}
                                  .dump());
        }
        telegram.queue_updates(std::move(updates));
        return ids;
    };
    (void)kept(Road::Telegram, send_round(0));
    // The rounds spread over some 100 s of program time, through the chats' first resends.
    for (int i = 1; i < kEach; ++i) {
        SCOPED_TRACE(i);
        std::this_thread::sleep_for(program_time(5s));
        const auto queued = std::chrono::steady_clock::now();
        const auto ids = send_round(i);
        (void)kept(Road::Telegram, ids);
        // Within a few seconds, however loaded the machine: no start is waited for (the starts
        // themselves are counted below).
        EXPECT_LT(std::chrono::steady_clock::now() - queued, 3s) << "round " << i;
    }
    // What had happened while the agent was away: the starts first, so each resend that led to
    // one is in the log already.
    const auto away_starts = agent_entries("start");
    const std::string away_log = read_file(out);
    // Each chat was told once.
    for (int c = 0; c < kChats; ++c) {
        const auto told = telegram.messages_in(std::to_string(chat_of(c)));
        const auto notices =
            std::count_if(told.begin(), told.end(), [](const std::string& t) { return t.starts_with("⚠️"); });
        EXPECT_EQ(notices, 1) << testing::PrintToString(told);
    }
    EXPECT_TRUE(taken().empty());

    fs::remove(away_file);
    ASSERT_TRUE(wait_until([&] { return taken().size() >= kChats * kEach; }, program_time(120s)))
        << taken().size() << "\n" << read_file(out);
    ASSERT_NO_FATAL_FAILURE(end(false));

    // Each chat's messages, once each and in order, all to the sidecar of one session.
    std::map<int, std::string> session_of_pid;
    for (const auto& start : agent_entries("start")) {
        const std::string id = start["env"].value("BRANTOVO_SIDECAR_ID", "");
        if (id != "__global__") session_of_pid[start.value("pid", 0)] = id;
    }
    std::vector<std::string> sessions(kChats);
    for (int c = 0; c < kChats; ++c) {
        SCOPED_TRACE(c);
        std::vector<std::string> got;
        const std::string prefix = "chat " + std::to_string(c) + " ";
        for (const auto& entry : taken()) {
            if (!entry.value("message", "").starts_with(prefix)) continue;
            got.push_back(entry.value("message", ""));
            const std::string session = session_of_pid[entry.value("pid", 0)];
            if (sessions[c].empty()) sessions[c] = session;
            EXPECT_EQ(session, sessions[c]) << entry.dump();
        }
        std::vector<std::string> sent;
        for (int i = 0; i < kEach; ++i) sent.push_back(text(c, i));
        EXPECT_EQ(got, sent);
        EXPECT_FALSE(sessions[c].empty());
    }
    EXPECT_EQ(std::set<std::string>(sessions.begin(), sessions.end()).size(), std::size_t{kChats});

    // Every start of the run was of one of those sessions, and while the agent was away a chat
    // started once for its first message and once for each of its resends.
    std::set<std::string> started;
    for (const auto& [pid, session] : session_of_pid) started.insert(session);
    EXPECT_EQ(started, std::set<std::string>(sessions.begin(), sessions.end()));
    for (int c = 0; c < kChats; ++c) {
        SCOPED_TRACE(c);
        const auto starts = std::count_if(away_starts.begin(), away_starts.end(), [&](const Json& start) {
            return start["env"].value("BRANTOVO_SIDECAR_ID", "") == sessions[c];
        });
        const auto resends = test::occurrences(away_log, "[im-buffer] Sending the oldest undelivered message of chat " +
                                                             std::to_string(chat_of(c)) + " again");
        const auto recoveries =
            test::occurrences(away_log, "[sidecar-recovery] action=dispatch session=" + sessions[c] + " ");
        EXPECT_GE(resends, 1u);
        EXPECT_GE(starts, 1);
        EXPECT_LE(static_cast<std::size_t>(starts), 1 + resends + recoveries) << away_log;
    }
}

class DamagedBufferFile : public HeldMessages, public ::testing::WithParamInterface<std::string_view> {};

// Eight messages held for an agent that cannot start, two of them photos kept in buffer-files/,
// then a quit and buffer.json damaged. The next start, with a working agent, keeps the damaged
// file aside and brings the agent the whole records before the damage, each once and in order;
// no stored photo is removed: the one of a lost record lies beside the kept file.
TEST_P(DamagedBufferFile, TheWholeRecordsBeforeTheDamageArriveAndNothingIsRemoved) {
    constexpr int kEight = 8;
    const std::set<int> photos{1, 6};
    const auto jpeg = [](int i) { return std::string("\xff\xd8\xff\xe0 photo ", 9) + std::to_string(i); };
    ASSERT_NO_FATAL_FAILURE(start_on(Road::Telegram, {"PELLOMARIX_STANDIN_EXIT_CODE=1"}));
    std::vector<std::string> updates, ids, texts;
    for (int i = 0; i < kEight; ++i) {
        const int id = 100 + sent_++;
        ids.push_back(std::to_string(id));
        texts.push_back(text_of(i));
        Json message{{"message_id", id},
                     {"from", {{"id", 77}, {"is_bot", false}, {"first_name", "Ann"}}},
                     {"chat", {{"id", 77}, {"type", "private"}, {"first_name", "Ann"}}},
                     {"date", 1765900000}};
        if (photos.contains(i)) {
            telegram.add_file("photo-" + std::to_string(i), "photos/p" + std::to_string(i) + ".jpg", jpeg(i));
            message["photo"] = Json::array({{{"file_id", "photo-" + std::to_string(i)}, {"width", 90}, {"height", 90}}});
            message["caption"] = text_of(i);
        } else {
            message["text"] = text_of(i);
        }
        updates.push_back(Json{{"message", message}}.dump());
    }
    telegram.queue_updates(std::move(updates));
    const auto request_ids = kept(Road::Telegram, ids);
    ASSERT_NO_FATAL_FAILURE(end(false));

    const fs::path dir = channel_dir("b1");
    const std::string whole = read_file(dir / "buffer.json");
    ASSERT_EQ(Json::parse(whole)["messages"].size(), static_cast<std::size_t>(kEight));
    std::string damaged = whole;
    std::size_t recovered = 0;
    if (GetParam() == "CutAt60Percent") {
        damaged.resize(whole.size() * 6 / 10);
        for (auto end = whole.find("\n    }"); end != std::string::npos && end + 6 <= damaged.size();
             end = whole.find("\n    }", end + 1))
            ++recovered;
        ASSERT_GT(recovered, 1u);  // the first photo's record among them
        ASSERT_LT(recovered, 7u);  // the second's not
    } else {
        damaged[10] = '\0';
    }
    std::ofstream(dir / "buffer.json", std::ios::binary | std::ios::trunc) << damaged;

    ASSERT_NO_FATAL_FAILURE(start_on(Road::Telegram, {}));
    const std::vector<std::string> arrive(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(recovered));
    const std::vector<std::string> under(request_ids.begin(), request_ids.begin() + static_cast<std::ptrdiff_t>(recovered));
    // The photos that only lost records named are moved aside after the warning, and said so.
    ASSERT_TRUE(wait_until([&] {
        const std::string text = read_file(out);
        return text.find(" messages recovered") != std::string::npos &&
               text.find(" stored files that no recovered message names to ") != std::string::npos;
    }, 30s)) << read_file(out);
    if (recovered) ASSERT_NO_FATAL_FAILURE(expect_each_delivered_once(arrive, under));
    const std::string log = read_file(out);
    std::vector<fs::path> kept_aside, files_aside;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename();
        if (name.starts_with("buffer.json.corrupt-")) kept_aside.push_back(e.path());
        if (name.starts_with("buffer-files.corrupt-")) files_aside.push_back(e.path());
    }
    ASSERT_EQ(kept_aside.size(), 1u) << log;
    EXPECT_EQ(read_file(kept_aside[0]), damaged);
    EXPECT_NE(log.find("[im-buffer] Failed to parse buffer file: "), std::string::npos) << log;
    EXPECT_NE(log.find("; kept it aside as " + kept_aside[0].string() + ", " + std::to_string(recovered) +
                       " messages recovered"),
              std::string::npos)
        << log;
    // The photos of the records lost with the file lie beside it, whole.
    ASSERT_EQ(files_aside.size(), 1u) << log;
    std::set<std::string> photo_bytes;
    for (const auto& name : files_in(files_aside[0])) photo_bytes.insert(read_file(files_aside[0] / name));
    std::set<std::string> lost;
    for (int i : photos)
        if (static_cast<std::size_t>(i) >= recovered) lost.insert(jpeg(i));
    EXPECT_EQ(photo_bytes, lost);
    ASSERT_NO_FATAL_FAILURE(end(false));
    EXPECT_EQ(taken().size(), recovered) << testing::PrintToString(taken());
    EXPECT_TRUE(held("b1").empty());
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedBufferFile, ::testing::Values("CutAt60Percent", "NulAtOffset10"),
                         [](const auto& info) { return std::string(info.param); });

// No port free for the agent's sidecar (another program holds every port of the range): the
// five wait as they do for a sidecar that exits at its start, and go on their own, once each and
// in order, when ports are free again.
TEST_F(HeldMessages, MessagesWaitWhileNoPortIsFreeAndGoOnceOneIs) {
    const std::string children = test::child_sidecar_ports_env();
    const auto range = sidecar::parse_sidecar_port_range(children.substr(children.find('=') + 1));
    ASSERT_TRUE(range);
    auto taken_ports = std::make_unique<test::HeldPorts>(range->first, range->last, 3);
    ASSERT_EQ(taken_ports->ports().size(), 3u);
    const std::string ports =
        std::to_string(taken_ports->ports().front()) + "-" + std::to_string(taken_ports->ports().back());
    ASSERT_NO_FATAL_FAILURE(start_on(Road::Telegram, {"PELLOMARIX_TEST_SIDECAR_PORTS=" + ports,
                                                      "PELLOMARIX_TEST_TIME_SCALE=" + std::to_string(kScale)}));
    const auto texts = texts_from(0, kHeld);
    const auto request_ids = kept(Road::Telegram, send(Road::Telegram, texts));
    // The chat is told once why.
    ASSERT_TRUE(wait_until([&] { return notices(Road::Telegram) > 0; }, 30s)) << read_file(out);
    const auto told = chat_texts(Road::Telegram);
    ASSERT_EQ(told.size(), 1u) << testing::PrintToString(told);
    EXPECT_NE(told[0].find("No available port found after"), std::string::npos) << told[0];
    EXPECT_TRUE(taken().empty());

    taken_ports.reset();
    ASSERT_NO_FATAL_FAILURE(expect_each_delivered_once(texts, request_ids, program_time(90s)));
    ASSERT_NO_FATAL_FAILURE(end(false));
    EXPECT_EQ(taken().size(), kHeld);
    EXPECT_TRUE(held(bot_id(Road::Telegram)).empty());
}

// 130 messages for an agent that cannot take them: past the buffer's 100 the frames of the others
// wait for room, unacknowledged, while the stream is still read, so each SYSTEM ping the platform
// sends every 30 s is answered and the connection is never judged dead; once the agent takes
// messages again all 130 arrive once each, in order.
TEST_F(HeldMessages, PastAFullBufferTheDingtalkStreamIsStillRead) {
    constexpr int kMany = 130;
    constexpr std::size_t kBufferLimit = 100;
    ASSERT_NO_FATAL_FAILURE(start_on(Road::Dingtalk, {R"(PELLOMARIX_STANDIN_IM_ENQUEUE_REPLIES=[{"close":true}])",
                                                      "PELLOMARIX_TEST_TIME_SCALE=" + std::to_string(kScale)}));
    dingtalk.send_system_pings(program_time(30s));
    const auto texts = texts_from(0, kMany);
    for (int i = 0; i < kMany; ++i) {
        dingtalk.queue_frame(dingtalk_text_frame("f-" + std::to_string(i), "d-" + std::to_string(i), texts[i]));
    }
    const auto acknowledged = [&] { return acknowledged_frames(dingtalk); };
    const auto unanswered_pings = [&] {
        const auto got = dingtalk.received();
        std::vector<std::string> missing;
        for (const auto& id : dingtalk.system_pings()) {
            const std::string reply = R"("messageId":")" + id + "\"";
            if (std::none_of(got.begin(), got.end(), [&](const std::string& f) { return f.find(reply) != std::string::npos; }))
                missing.push_back(id);
        }
        return missing;
    };
    ASSERT_TRUE(wait_until([&] { return held("d1").size() == kBufferLimit; }, 60s)) << read_file(out);
    // 150 s of program time with the buffer full: five pings.
    std::this_thread::sleep_for(program_time(150s));
    EXPECT_GE(dingtalk.system_pings().size(), 4u);
    EXPECT_TRUE(wait_until([&] { return unanswered_pings().size() <= 1; }, program_time(10s)))
        << testing::PrintToString(unanswered_pings());  // the last one may be on its way
    EXPECT_EQ(acknowledged(), kBufferLimit);
    EXPECT_TRUE(taken().empty());

    configure_agent(sidecar_port(), Json{{"imEnqueueReplies", Json::array()}});
    ASSERT_NO_FATAL_FAILURE(expect_each_delivered_once(texts, {}, program_time(900s)));
    EXPECT_EQ(acknowledged(), static_cast<std::size_t>(kMany));
    EXPECT_TRUE(wait_until([&] { return unanswered_pings().empty(); }, program_time(10s)))
        << testing::PrintToString(unanswered_pings());
    EXPECT_EQ(dingtalk.connections(), 1);
    const std::string log = read_file(out);
    EXPECT_EQ(log.find("[dingtalk] WS connection error"), std::string::npos) << log;
    ASSERT_NO_FATAL_FAILURE(end(false));
}

// The plugin-bridge road: a channel of an agent whose sidecar cannot start. Each message the
// bridge pushes is confirmed to it (200), held by the channel, and taken by the agent once it can
// start, each once, in order, with no new message.
class HeldOnTheBridge : public InboxProgram {
protected:
    const fs::path bridge_log = home.path() / "bridge.log";
    const fs::path away_file = home.path() / "agent-away";
    fs::path channel_folder() const { return home.data_dir() / "agents" / "a1" / "channels" / "oc1"; }
    static Json agent_record() {
        return {{"id", "a1"}, {"name", "Helper"}, {"enabled", true}, {"channels", Json::array()}};
    }
    static Json channel_record() {
        return {{"id", "oc1"},
                {"type", "openclaw:wx"},
                {"enabled", true},
                {"openclawPluginId", "wx"},
                {"allowedUsers", Json::array()},
                {"openclawPluginConfig", {{"standin", {{"displayName", "Wx Bot"}}}}}};
    }
    // config.json with agent a1, its channel oc1 among its channels when `with_channel`.
    void write_settings(bool with_channel) const {
        Json agent = agent_record();
        agent["workspacePath"] = workspace.string();
        if (with_channel) agent["channels"].push_back(channel_record());
        std::ofstream(home.data_dir() / "config.json") << Json{{"agents", Json::array({agent})}}.dump();
    }
    // The program with the channel oc1 of agent a1, its agent away while `away_file` exists.
    void start_program() {
        write_settings(true);
        program.emplace(home.path(), out,
                        std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=", "PELLOMARIX_STANDIN_TEST=1",
                                                 "PELLOMARIX_STANDIN_LOG=" + standin_log.string(),
                                                 "PELLOMARIX_STANDIN_BRIDGE_LOG=" + bridge_log.string(),
                                                 "PELLOMARIX_STANDIN_EXIT_WHILE=" + away_file.string(),
                                                 "PELLOMARIX_TEST_TIME_SCALE=0.1"},
                        true);
        auto address = test::wait_for_page_address(home.data_dir());
        ASSERT_TRUE(address) << read_file(out);
        port = address->port;
        token = address->token;
        ASSERT_NO_FATAL_FAILURE(bridge_started(1));
    }
    // Waits for the channel's `n`-th bridge to be verified; its port.
    void bridge_started(std::size_t n) {
        ASSERT_TRUE(wait_until([&] {
            const std::string log = read_file(out);
            std::size_t verified = 0;
            for (auto at = log.find("[im] Bot verified: Wx Bot"); at != std::string::npos;
                 at = log.find("[im] Bot verified: Wx Bot", at + 1))
                ++verified;
            return verified >= n && fakes::read_plugin_bridge_log(bridge_log, "start").size() >= n;
        }, 60s)) << read_file(out);
        bridge_port = fakes::read_plugin_bridge_log(bridge_log, "start").back()["port"].get<std::uint16_t>();
    }
    // The bridge pushes a message of chat c7; the management route's status (0: no answer).
    int push(const std::string& text, const std::string& message_id) const {
        Json pushed;
        runtime::block_on([&]() -> runtime::awaitable<void> {
            const Json message{{"senderId", "u7"}, {"senderName", "Ann"}, {"text", text},
                               {"chatType", "direct"}, {"chatId", "c7"},  {"messageId", message_id}};
            auto r = co_await net::LoopbackClient().post(bridge_port, "/__test/inbound", "application/json",
                                                         message.dump(), 120s);
            if (r) pushed = Json::parse(r->body, nullptr, false);
        }());
        return pushed.is_object() ? pushed.value("status", 0) : 0;
    }
    // Waits until the channel holds `count` messages, each kept by a turn of this run for the
    // chat's next one; their request ids, by platform message id.
    std::map<std::string, std::string> kept_on_the_bridge(std::size_t count, std::size_t log_from = 0) {
        std::map<std::string, std::string> request_ids;
        EXPECT_TRUE(wait_until([&] {
            const auto messages = held_in(channel_folder());
            const std::string log = read_file(out).substr(log_from);
            if (messages.size() < count) return false;
            request_ids.clear();
            for (const auto& [id, m] : messages) request_ids[id] = m.value("request_id", "");
            return std::all_of(request_ids.begin(), request_ids.end(), [&](const auto& r) {
                return log.find("[im] Message kept for the chat's next turn requestId=" + r.second) != std::string::npos;
            });
        }, 90s)) << read_file(out);
        return request_ids;
    }
    Json call(const std::string& cmd, Json args) const {
        test::WindowPage page(test::PageAddress{port, token}, "main");
        return page.call(cmd, std::move(args));
    }

    std::uint16_t bridge_port = 0;
};

TEST_F(HeldOnTheBridge, MessagesForAnAgentThatCannotStartGoOnceItCan) {
    std::ofstream(away_file) << "away";
    ASSERT_NO_FATAL_FAILURE(start_program());
    const auto texts = texts_from(0, kHeld);
    for (std::size_t i = 0; i < texts.size(); ++i)
        ASSERT_EQ(push(texts[i], "m" + std::to_string(i)), 200) << read_file(out);
    std::vector<std::string> request_ids;
    for (const auto& [id, request_id] : kept_on_the_bridge(kHeld)) request_ids.push_back(request_id);
    EXPECT_TRUE(taken().empty());

    fs::remove(away_file);
    ASSERT_NO_FATAL_FAILURE(expect_each_delivered_once(texts, request_ids));
    ASSERT_NO_FATAL_FAILURE(end(false));
    EXPECT_EQ(taken().size(), kHeld);
    EXPECT_TRUE(held_in(channel_folder()).empty());
}

// 106 pushes of one chat while the agent is away: past the 100 the buffer holds, the bridge is
// held back, its pushes waiting in the order they came; once the agent is back, all 106 reach it
// once each, in order.
TEST_F(HeldOnTheBridge, PushesPastAFullBufferReachTheAgentInTheOrderTheyCame) {
    constexpr int kPushes = 106;
    std::ofstream(away_file) << "away";
    ASSERT_NO_FATAL_FAILURE(start_program());
    std::vector<std::string> texts;
    char name[16];
    for (int i = 0; i < kPushes; ++i) {
        std::snprintf(name, sizeof name, "br-%03d", i);
        texts.emplace_back(name);
    }
    for (int i = 0; i < 100; ++i) ASSERT_EQ(push(texts[i], texts[i]), 200) << read_file(out);
    // The six past the limit wait for their answers, each started once the one before it waits
    // in line (two hops on a loaded machine may otherwise let a later one arrive first).
    std::vector<std::shared_ptr<std::atomic<int>>> answers;
    std::vector<std::thread> late;
    for (int i = 100; i < kPushes; ++i) {
        answers.push_back(std::make_shared<std::atomic<int>>(-1));
        late.emplace_back(runtime::entering_this_runtime([this, answer = answers.back(), text = texts[i]] {
            *answer = push(text, text);
        }));
        if (i == 100)
            ASSERT_TRUE(wait_until([&] { return read_file(out).find("[im-buffer] Buffer full (100 messages)") != std::string::npos; },
                                   60s));
        const std::string waits = "[im-buffer] Message " + texts[i] + " of chat c7 waits for room";
        ASSERT_TRUE(wait_until([&] { return read_file(out).find(waits) != std::string::npos; }, 60s)) << read_file(out);
    }
    for (const auto& answer : answers) EXPECT_EQ(answer->load(), -1);  // held back, not refused
    fs::remove(away_file);
    ASSERT_NO_FATAL_FAILURE(expect_each_delivered_once(texts, {}, 240s));
    for (auto& t : late) t.join();
    for (const auto& answer : answers) EXPECT_EQ(answer->load(), 200);
    ASSERT_NO_FATAL_FAILURE(end(false));
    EXPECT_EQ(taken().size(), static_cast<std::size_t>(kPushes));
    EXPECT_TRUE(held_in(channel_folder()).empty());
}

// A restarted channel keeps what it holds; one removed from the settings drops it with a warning
// and leaves no buffer, so the channel added again under its id replays nothing.
TEST_F(HeldOnTheBridge, ARemovedChannelDropsWhatItHoldsAndARestartedOneKeepsIt) {
    std::ofstream(away_file) << "away";
    ASSERT_NO_FATAL_FAILURE(start_program());
    const auto texts = texts_from(0, kHeld);
    for (std::size_t i = 0; i < texts.size(); ++i)
        ASSERT_EQ(push(texts[i], "m" + std::to_string(i)), 200) << read_file(out);
    const auto before = kept_on_the_bridge(kHeld);

    // Restarted (its plugin's channels rebuilt): the same messages, under the same ids, again.
    const std::size_t restart_at = read_file(out).size();
    const Json restarted = call("cmd_restart_channels_using_plugin", {{"pluginId", "wx"}});
    ASSERT_EQ(restarted["result"].value("restarted", 0), 1) << restarted.dump() << read_file(out);
    ASSERT_NO_FATAL_FAILURE(bridge_started(2));
    EXPECT_NE(read_file(out).find("[im] Queued " + std::to_string(kHeld) + " kept messages again", restart_at),
              std::string::npos);
    EXPECT_EQ(kept_on_the_bridge(kHeld, restart_at), before);

    // Removed from config.json, then stopped: a warning counts what goes with it.
    write_settings(false);
    const Json stopped = call("cmd_stop_agent_channel", {{"agentId", "a1"}, {"channelId", "oc1"}});
    EXPECT_TRUE(stopped.contains("result") && stopped["result"].is_null()) << stopped.dump();
    EXPECT_NE(read_file(out).find("[im] Channel oc1 of agent a1 is gone from the configuration: its " +
                                  std::to_string(kHeld) + " held messages are dropped with it"),
              std::string::npos)
        << read_file(out);
    for (const char* file : {"buffer.json", "buffer.journal", "buffer.journal.old", "buffer-files"})
        EXPECT_FALSE(fs::exists(channel_folder() / file)) << file;

    // Added again under its id, with the agent back: only what comes now reaches it.
    write_settings(true);
    fs::remove(away_file);
    Json agent = agent_record();
    agent["channels"].push_back(channel_record());
    const Json started = call("cmd_start_agent_channel", {{"agentId", "a1"},
                                                          {"channelId", "oc1"},
                                                          {"workspacePath", workspace.string()},
                                                          {"agentConfig", agent},
                                                          {"channelConfig", channel_record()}});
    ASSERT_TRUE(started.contains("result")) << started.dump() << read_file(out);
    ASSERT_NO_FATAL_FAILURE(bridge_started(3));
    ASSERT_EQ(push("after the return", "m-after"), 200) << read_file(out);
    ASSERT_NO_FATAL_FAILURE(expect_each_delivered_once({"after the return"}, {}));
    ASSERT_NO_FATAL_FAILURE(end(false));
    EXPECT_EQ(taken().size(), 1u) << testing::PrintToString(taken());
}

} // namespace
