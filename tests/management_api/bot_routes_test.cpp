// Waking a channel's heartbeat and sending files through a channel, against running-channel maps
// filled with in-process channels (their router, health and heartbeat queue real, the adapter
// recording) and real stand-in sidecars behind the chat sessions.
#include "management_fixture.hpp"

#include "core/config_io.hpp"
#include "core/utils/file_io.hpp"
#include "core/utils/file_lock.hpp"
#include "fakes/plugin_bridge_standin.hpp"
#include "fakes/telegram_bot_api.hpp"
#include "im/adapter/recording_clients.hpp"
#include "im/bot/lifecycle.hpp"
#include "im/model/running.hpp"
#include "im/plugin_bridge/bridge_adapter.hpp"
#include "im/router/channel_parts.hpp"
#include "im/router/health.hpp"
#include "net/http_client.hpp"
#include "pm/base64.hpp"
#include "support/blocking.hpp"
#include "workspace_files/protected_paths.hpp"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace pm::management_api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::run;

// A bridge adapter that keeps what it was asked to send and refuses when told to.
class MediaBridge final : public im::test::RecordingBridge {
public:
    // What one send_media call was given. An absent MIME type or caption is kept as "-", which
    // tells it apart from an empty one, and of the data only its length is kept.
    struct Sent {
        std::string chat, type, name, mime, caption;
        std::size_t bytes = 0;
    };
    std::vector<Sent> sent;
    // While this is set, each send fails with this text and nothing is added to `sent`. It stays
    // in force until the test resets it.
    std::optional<std::string> refuse;

    runtime::awaitable<Result<std::optional<std::string>>> send_media(std::string chat, std::string type, std::string data,
                                                                      std::string name, std::optional<std::string> mime,
                                                                      std::optional<std::string> caption) override {
        if (refuse) co_return Unexpected(*refuse);
        sent.push_back({chat, type, name, mime.value_or("-"), caption.value_or("-"), data.size()});
        co_return std::optional<std::string>();
    }
};

// A running channel as the bot runtime builds it: health record, session router, heartbeat queue
// (or none) and its adapter.
class RunningChannel final : public im::ChannelParts {
public:
    // A null `wake` makes a channel without a heartbeat. The health record and the router both
    // keep their state under `dir`, so two channels must not share one.
    RunningChannel(const fs::path& dir, im::HeartbeatWakeSender wake, std::shared_ptr<im::AnyAdapter> adapter)
        : ChannelParts(std::make_shared<im::HealthManager>(dir / "state.json"),
                       std::make_shared<im::SharedSessionRouter>(im::SessionRouter(dir)),
                       std::make_shared<im::ConsumerMap>(), nullptr, std::move(wake)),
          adapter_(std::move(adapter)) {
        set_identity(im::ImPlatform::telegram(), std::nullopt);
    }
    std::shared_ptr<im::AnyAdapter> chat_adapter() const override { return adapter_; }

    // A private chat bound to a session whose sidecar listens on `port` (0: none).
    void bind_private(const std::string& key, const std::string& chat, std::uint16_t port, int age_seconds = 0) {
        im::PeerSession peer;
        peer.session_key = key;
        peer.session_id = "s-" + chat;
        peer.source_id = chat;
        peer.sidecar_port = port;
        // A larger age puts the last activity further back, which lets a test decide which of
        // several chats counts as the latest.
        peer.last_active = runtime::now() - std::chrono::seconds(age_seconds);
        router()->router.insert_peer_session(peer);
    }

private:
    std::shared_ptr<im::AnyAdapter> adapter_;
};

using WakeQueue = std::shared_ptr<runtime::Channel<im::HeartbeatWake>>;

// Both maps are shared with the server, so a test changes what the routes find by filing channels
// in agents_ or bots_. Unless a channel is given its own adapter, what it sends ends up in
// bridge_.
class BotRoutesTest : public test::ManagementFixture {
protected:
    void SetUp() override {
        // The base comes first, because the two slots are set on its server.
        ManagementFixture::SetUp();
        server_->set_agent_state(agents_);
        server_->set_im_bots_state(bots_);
    }

    // The queue has room for eight wakes and no runner takes from it. A wake stays there until the
    // test receives it, so an empty queue proves that none was sent.
    static WakeQueue wake_queue() { return std::make_shared<runtime::Channel<im::HeartbeatWake>>(8); }

    // Makes a channel but files it nowhere; the test puts it into the bot map or into an agent. A
    // null adapter means the shared recording one.
    std::shared_ptr<RunningChannel> channel(const std::string& id, WakeQueue wake = nullptr,
                                            std::shared_ptr<im::AnyAdapter> adapter = nullptr) {
        auto dir = home_.path() / "channels" / id;
        fs::create_directories(dir);
        auto ch = std::make_shared<RunningChannel>(dir, std::move(wake), adapter ? adapter : adapter_);
        // The channel starts out online, so a refused wake in these tests is not owed to its
        // status.
        im::test::run_void(ch->health()->set_status(im::ImStatus::Online));
        return ch;
    }
    // Files an enabled agent that holds the given channels under their ids. If the id is already
    // taken, emplace keeps the agent that is there and that one is returned.
    im::AgentInstance& add_agent(const std::string& id, std::vector<std::pair<std::string, im::ChannelViewPtr>> channels) {
        im::AgentConfig config;
        config.id = id;
        config.name = id;
        config.enabled = true;
        auto agent = im::AgentInstance::from_config(config, "plan");
        agent.agent_id = id;
        for (auto& [channel_id, view] : channels) agent.channels[channel_id] = im::ChannelInstance{view, channel_id};
        return agents_->agents.emplace(id, std::move(agent)).first->second;
    }

    // The manual-wake events the stand-in on `port` has taken.
    std::vector<json> system_events(std::uint16_t port) {
        net::LoopbackClient client;
        auto answer = run(client.get(port, "/__test/im/state", std::chrono::seconds(10)));
        // ASSERT cannot be used in a function that returns a value, so a missing answer is
        // reported here and then yields an empty list.
        EXPECT_TRUE(answer.has_value());
        std::vector<json> out;
        if (!answer) return out;
        const auto state = json::parse(answer->body);
        for (const auto& post : state["posts"])
            if (post["path"] == "/api/im/system-event") out.push_back(post["body"]);
        return out;
    }
    std::string wake(const json& body) { return post("/api/im/wake", body).body; }

    std::shared_ptr<im::AgentState> agents_ = std::make_shared<im::AgentState>();
    std::shared_ptr<im::ImBotState> bots_ = std::make_shared<im::ImBotState>();
    std::shared_ptr<MediaBridge> bridge_ = std::make_shared<MediaBridge>();
    std::shared_ptr<im::AnyAdapter> adapter_ = std::make_shared<im::AnyAdapter>(im::AnyAdapter::Bridge(bridge_));
};

// The exact body the sidecar must receive for the text "look now".
const json kManualWake = {{"content", "look now"}, {"event", "manual_wake"}};

// Goes through the wake of a bot outside any agent: the text goes to a chat session first, then
// the wake goes into the heartbeat queue. The steps share one sidecar and its running count of
// events, so their order matters.
TEST_F(BotRoutesTest, StandAloneBotWakeHandsTheTextToItsLatestPrivateSessionFirst) {
    const auto sidecar = start_sidecar("bot-chat").port;
    auto queue = wake_queue();
    auto bot = channel("solo", queue);
    // This chat is the most recent but has no sidecar. The text must pass it over and reach chat
    // 7, which was active five seconds earlier.
    bot->bind_private("im:telegram:private:old", "old", 0);
    bot->bind_private("im:telegram:private:7", "7", sidecar, 5);
    bots_->bots["solo"] = bot;
    auto quiet = channel("quiet", wake_queue());
    bots_->bots["quiet"] = quiet;
    bots_->bots["deaf"] = channel("deaf");

    EXPECT_EQ(wake({{"botId", "nobody"}, {"text", "x"}}), R"({"error":"Bot not found","ok":false})");
    EXPECT_EQ(wake({{"botId", "solo"}, {"text", "look now"}}), R"({"ok":true})");
    EXPECT_EQ(system_events(sidecar), std::vector<json>{kManualWake});
    auto woke = queue->try_recv();
    ASSERT_TRUE(woke);
    // A bot outside an agent names no session in its wake, only the manual reason.
    EXPECT_EQ(*woke, (im::HeartbeatWake{std::nullopt, im::WakeReason::manual()}));

    // Null text is no text; a bot without a sidecar-backed private chat still wakes.
    EXPECT_EQ(wake({{"botId", "solo"}, {"text", nullptr}}), R"({"ok":true})");
    EXPECT_EQ(wake({{"botId", "quiet"}, {"text", "dropped"}}), R"({"ok":true})");
    // Still one event: the null text was not sent, and the text for `quiet` had no session to go
    // to.
    EXPECT_EQ(system_events(sidecar).size(), 1u);
    // The wake with the null text still reached the queue.
    EXPECT_TRUE(queue->try_recv());

    // Without a heartbeat the text still goes first; a runner that has ended refuses the wake.
    auto deaf = std::dynamic_pointer_cast<RunningChannel>(bots_->bots["deaf"]);
    // The pointer taken from the map leads to the channel the route uses, so this chat is known to
    // it at once.
    deaf->bind_private("im:telegram:private:9", "9", sidecar);
    EXPECT_EQ(wake({{"botId", "deaf"}, {"text", "look now"}}),
              R"({"error":"Heartbeat not configured for this bot","ok":false})");
    // The reply was an error, yet the count went from 1 to 2: the text is delivered before the
    // heartbeat is looked for.
    EXPECT_EQ(system_events(sidecar).size(), 2u);
    // A closed queue stands for a heartbeat runner that has ended; the bot itself is still listed.
    queue->close();
    EXPECT_EQ(wake({{"botId", "solo"}}), R"({"error":"Wake failed: channel closed","ok":false})");

    // A sidecar that refuses or drops the event changes nothing.
    auto fresh = wake_queue();
    auto loud = channel("loud", fresh);
    loud->bind_private("im:telegram:private:1", "1", sidecar);
    bots_->bots["loud"] = loud;
    // First the sidecar answers 500, then it closes the connection without an answer. Handing over
    // the text is best effort, so the wake must go through both times.
    for (const json& answer : {json{{"status", 500}, {"body", json::object()}}, json{{"close", true}}}) {
        SCOPED_TRACE(answer.dump());
        net::LoopbackClient client;
        ASSERT_TRUE(run(client.post(sidecar, "/__test/config", "application/json",
                                    json{{"imSystemEventReplies", {answer}}}.dump(), std::chrono::seconds(10))));
        EXPECT_EQ(wake({{"botId", "loud"}, {"text", "look now"}}), R"({"ok":true})");
        EXPECT_TRUE(fresh->try_recv());
    }
    // Without a botId the body does not fit, which is a 422 and not one of the `ok: false`
    // replies.
    EXPECT_EQ(post("/api/im/wake", json{{"text", "no id"}}).status, 422);
}

// The request names a channel, but for a channel of an agent the wake belongs to the agent. It
// goes to the private chat the agent was last active in, which may lie on another of its channels.
TEST_F(BotRoutesTest, AgentChannelWakeGoesToTheAgentsHeartbeatTarget) {
    const auto sidecar = start_sidecar("agent-chat").port;
    auto named_queue = wake_queue();
    auto target_queue = wake_queue();
    auto named = channel("named", named_queue);
    auto target = channel("target", target_queue);
    const std::string key = "agent:a1:telegram:private:42";
    target->bind_private(key, "42", sidecar);
    auto& agent = add_agent("a1", {{"named", named}, {"target", target}});
    // This makes the `target` channel the agent's choice, although the request below names
    // `named`.
    im::test::run_void(agent.last_active_private_target->set(im::LastActivePrivateTarget{"target", key, "2026-01-01T00:00:00"}));
    // A stand-alone bot of the same id is never reached.
    auto hidden_queue = wake_queue();
    // The same id is now in both maps. The agents' map wins, so this queue must stay empty.
    bots_->bots["named"] = channel("hidden", hidden_queue);

    EXPECT_EQ(wake({{"botId", "named"}, {"text", "look now"}}), R"({"ok":true})");
    EXPECT_EQ(system_events(sidecar), std::vector<json>{kManualWake});
    EXPECT_FALSE(named_queue->try_recv());
    EXPECT_FALSE(hidden_queue->try_recv());
    auto woke = target_queue->try_recv();
    ASSERT_TRUE(woke);
    // Unlike the wake of a stand-alone bot, this one carries the session key, so the heartbeat
    // knows which chat it is meant for.
    EXPECT_EQ(*woke, (im::HeartbeatWake{key, im::WakeReason::manual()}));

    // The target channel runs no heartbeat: the text is still handed over first.
    auto bare = channel("bare");
    bare->bind_private("agent:a2:telegram:private:5", "5", sidecar);
    // a2 has no remembered target, so one has to be chosen from the private chats of its channels.
    add_agent("a2", {{"bare", bare}});
    EXPECT_EQ(wake({{"botId", "bare"}, {"text", "look now"}}),
              R"({"error":"Heartbeat not configured for this Agent","ok":false})");
    EXPECT_EQ(system_events(sidecar).size(), 2u);
    // The choice was remembered as the agent's private target.
    auto remembered = run(agents_->agents["a2"].last_active_private_target->get());
    ASSERT_TRUE(remembered);
    // The choice is kept even though the wake itself was refused for want of a heartbeat.
    EXPECT_EQ(remembered->channel_id, "bare");

    // No private chat on an online channel: no target.
    add_agent("a3", {{"lonely", channel("lonely", wake_queue())}});
    // The channel is online and has a queue, but no chat is bound to it. The missing target is
    // what is reported, and no wake is queued blindly.
    EXPECT_EQ(wake({{"botId", "lonely"}}), R"({"error":"No private heartbeat target for this Agent","ok":false})");
}

// The program waits 10 s for the chat session's sidecar; that is real time, so it is shortened here.
class BotWakeBoundTest : public BotRoutesTest {
protected:
    static constexpr std::chrono::milliseconds kBound{400};
    // Changes the one timeout and leaves the rest of the services as the fixture made them.
    void shape(ManagementServices& services) override { services.system_event_timeout = kBound; }
};

TEST_F(BotWakeBoundTest, ASidecarThatNeverAnswersHoldsTheWakeOnlyUntilTheBound) {
    // Pins the real default, since the rest of this test runs with the shortened one.
    EXPECT_EQ(ManagementServices{}.system_event_timeout, std::chrono::seconds(10));
    const auto sidecar = start_sidecar("stuck-chat").port;
    net::LoopbackClient client;
    ASSERT_TRUE(run(client.post(sidecar, "/__test/config", "application/json",
                                json{{"imSystemEventReplies", json::array({json{{"hold", true}}})}}.dump(),
                                std::chrono::seconds(10))));
    auto bot_queue = wake_queue();
    auto bot = channel("solo", bot_queue);
    bot->bind_private("im:telegram:private:7", "7", sidecar);
    bots_->bots["solo"] = bot;
    auto agent_queue = wake_queue();
    auto agent_channel = channel("chat", agent_queue);
    const std::string key = "agent:a1:telegram:private:8";
    agent_channel->bind_private(key, "8", sidecar);
    add_agent("a1", {{"chat", agent_channel}});

    struct Case {
        std::string bot_id;
        WakeQueue queue;
        // The session the wake must name: none for the stand-alone bot, the chat's key for the
        // agent.
        std::optional<std::string> target;
    };
    const Case cases[] = {{"solo", bot_queue, std::nullopt}, {"chat", agent_queue, key}};
    std::size_t posted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bot_id);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(wake({{"botId", c.bot_id}, {"text", "look now"}}), R"({"ok":true})");
        // Shows that the wake really waited for the sidecar. Only the lower limit is checked, so a
        // slow machine cannot make the test fail.
        EXPECT_GE(std::chrono::steady_clock::now() - started, kBound);
        // The event did arrive, only its reply is missing: one post after the first case, two
        // after the second.
        EXPECT_EQ(system_events(sidecar).size(), ++posted);
        auto woke = c.queue->try_recv();
        ASSERT_TRUE(woke);
        EXPECT_EQ(*woke, (im::HeartbeatWake{c.target, im::WakeReason::manual()}));
    }
}

// A real Telegram bot on the loopback fake, filed in the bot map as the program does.
class LiveBotWakeTest : public BotRoutesTest {
protected:
    void SetUp() override {
        BotRoutesTest::SetUp();
        // Short polls bring the receive loop back to the fake at least about every 200 ms, so it
        // soon meets a fault that a test adds later.
        api_.cap_long_poll(std::chrono::milliseconds(200));
        // The address has to be set before a bot is started, because it is what leads the bot to
        // the loopback fake.
        env_->telegram_api_base = api_.base_url();
        env_->http = std::make_shared<net::CurlHttpClient>();
        env_->dirs = home_.dirs();
        config_.platform = im::ImPlatform::telegram();
        config_.bot_token = api_.token();
        config_.permission_mode = "plan";
        config_.enabled = true;
        config_.default_workspace_path = (home_.path() / "ws").string();
    }
    void TearDown() override {
        std::vector<im::ChannelViewPtr> left;
        // The map is emptied under its lock, and the bots are shut down afterwards with the lock
        // released. `left` is filled through a pointer, which holds because run() returns only
        // when the coroutine is done.
        run([](std::shared_ptr<im::ImBotState> bots, std::vector<im::ChannelViewPtr>* out) -> runtime::awaitable<bool> {
            auto guard = co_await bots->mutex.lock();
            for (auto& [id, view] : bots->bots) out->push_back(view);
            bots->bots.clear();
            co_return true;
        }(bots_, &left));
        // The instances have to be shut down before the base tears down what they run on. The
        // result is dropped, as a bot whose loop has already ended comes through here too.
        for (auto& view : left) (void)run(im::bot::shutdown_bot_instance(im::bot::as_bot_instance(view), sidecars_, "teardown"));
        BotRoutesTest::TearDown();
    }
    // Null when the id is not listed. The shared pointer keeps the instance alive for the test
    // even if the map lets go of it.
    im::bot::ImBotInstancePtr running(const std::string& id) {
        return run([](std::shared_ptr<im::ImBotState> bots, std::string id) -> runtime::awaitable<im::bot::ImBotInstancePtr> {
            auto guard = co_await bots->mutex.lock();
            auto it = bots->bots.find(id);
            co_return it == bots->bots.end() ? nullptr : im::bot::as_bot_instance(it->second);
        }(bots_, id));
    }

    fakes::FakeTelegramApi api_;
    im::bot::BotEnvironmentPtr env_ = std::make_shared<im::bot::BotEnvironment>();
    im::ImConfig config_;
};

TEST_F(LiveBotWakeTest, ABotWhosePlatformConnectionWasLostRefusesTheWake) {
    auto started = run(im::bot::start_im_bot(env_, events_, bots_, sidecars_, "tg", config_));
    ASSERT_TRUE(started) << started.error();
    auto bot = running("tg");
    ASSERT_TRUE(bot && bot->heartbeat_handle);
    // The wake works while the bot is connected, so the refusal further down is owed to the lost
    // connection and not to the setup.
    EXPECT_EQ(wake({{"botId", "tg"}}), R"({"ok":true})");

    // The platform turns the token away: the receive loop ends, and with it the whole instance,
    // which stays listed (in error) until someone restarts or stops it.
    api_.add_fault("getUpdates", fakes::FakeTelegramApi::Fault{.status = 401, .description = "Unauthorized"});
    // The heartbeat ending is the sign that the whole instance has wound down. Waking before that
    // could still succeed.
    ASSERT_TRUE(pm::test::eventually([&] { return bot->heartbeat_handle->is_finished(); }, std::chrono::seconds(60)));
    const auto health = run(bot->get_state());
    EXPECT_EQ(health.status, im::ImStatus::Error);
    EXPECT_EQ(health.error_message, std::optional<std::string>("Platform connection lost (listen loop exited)"));
    // The bot is still in the map, the same instance. The refusal below thus comes from its closed
    // queue and not from a failed lookup, which would say "Bot not found".
    ASSERT_EQ(running("tg"), bot);
    EXPECT_EQ(wake({{"botId", "tg"}, {"text", "anyone there?"}}), R"({"error":"Wake failed: channel closed","ok":false})");
}

// ---- Media ----

struct MediaCase {
    std::string name;       // file under the case folder ("" for the path as given in `path`)
    std::uint64_t size = 0;
    std::string expected;   // the reply ("{}" marks a success checked on its own)
    std::string sent = {};  // "type name mime caption" when sent
    json caption = nullptr;  // sent as given
};

// Sends go to bot b1, whose adapter records them in bridge_->sent. A refusal is therefore checked
// twice: by the text of the reply and by nothing having been recorded.
class SendMediaTest : public BotRoutesTest {
protected:
    void SetUp() override {
        BotRoutesTest::SetUp();
        bots_->bots["b1"] = channel("b1");
        dir_ = home_.path() / "media";
        fs::create_directories(dir_);
    }
    fs::path file(const std::string& name, std::uint64_t size) {
        auto p = dir_ / name;
        std::ofstream(p, std::ios::binary).close();
        // Growing the file fills it with zero bytes, so the 50 MB cases need no data written by
        // the test.
        fs::resize_file(p, size);
        return p;
    }
    // A discarded caption is left out of the body.
    json send(const std::string& path, json caption = json(json::value_t::discarded)) {
        // The channel's identity is telegram, yet these sends succeed with another platform named:
        // the field must be there but need not match.
        json body = {{"botId", "b1"}, {"chatId", "c9"}, {"platform", "feishu"}, {"filePath", path}};
        // An absent caption and a null one are different bodies, and both must count as no
        // caption.
        if (!caption.is_discarded()) body["caption"] = caption;
        return post("/api/im/send-media", body).json();
    }
    // One reply serves all protected files and does not tell which rule refused them. The
    // delimiter `j` is needed because the text itself contains a parenthesis followed by a quote,
    // which would end a plain raw string.
    std::string denied() const { return R"j({"error":"File not found or unreadable: Permission denied (protected application file)","ok":false})j"; }
    fs::path dir_;
};

TEST_F(SendMediaTest, TypesLimitsAndTheAdapterAnswer) {
    // Kept apart because an escape inside a raw string would stay as written.
    const std::string dash = "\u2014";
    // The limits are inclusive: 10 MB is 10 * 1024 * 1024 = 10485760 bytes and passes, one byte
    // more is refused though it is still shown as 10.0 MB. Images go out without a MIME type,
    // other files with one. The ending is matched without regard to case while the name keeps its
    // own. A name such as .png counts as having no ending, just like README, so the error shows a
    // bare dot.
    const MediaCase cases[] = {
        {"max.png", 10'485'760, R"({"fileName":"max.png","fileSize":10485760,"ok":true})", "image max.png - -"},
        {"over.png", 10'485'761, R"j({"error":"Image too large: 10.0 MB (max 10 MB)","ok":false})j"},
        {"big.jpg", 12'582'912, R"j({"error":"Image too large: 12.0 MB (max 10 MB)","ok":false})j"},
        {"max.zip", 52'428'800, R"({"fileName":"max.zip","fileSize":52428800,"ok":true})", "file max.zip application/zip -"},
        {"over.zip", 52'428'801, R"j({"error":"File too large: 50.0 MB (max 50 MB)","ok":false})j"},
        {"SHOUT.JPG", 3, R"({"fileName":"SHOUT.JPG","fileSize":3,"ok":true})", "image SHOUT.JPG - hi", "hi"},
        {"Report.PDF", 4, R"({"fileName":"Report.PDF","fileSize":4,"ok":true})", "file Report.PDF application/pdf -"},
        {"notes.docx", 1, R"({"fileName":"notes.docx","fileSize":1,"ok":true})", "file notes.docx application/msword -"},
        {"song.ogg", 1, R"({"fileName":"song.ogg","fileSize":1,"ok":true})", "file song.ogg application/octet-stream -"},
        {"empty.txt", 0, R"({"fileName":"empty.txt","fileSize":0,"ok":true})", "file empty.txt text/plain -"},
        {"blob.bin", 1, R"({"error":"Unsupported file type: .bin )" + dash + R"( only images, documents, media, and archives can be sent","ok":false})"},
        {"README", 1, R"({"error":"Unsupported file type: . )" + dash + R"( only images, documents, media, and archives can be sent","ok":false})"},
        {".png", 1, R"({"error":"Unsupported file type: . )" + dash + R"( only images, documents, media, and archives can be sent","ok":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bridge_->sent.clear();
        auto reply = send(file(c.name, c.size).string(), c.caption);
        // The reply was parsed and is written out again with its keys sorted, so the order in
        // which the server wrote them plays no part here.
        EXPECT_EQ(reply.dump(), c.expected);
        if (c.sent.empty()) {
            EXPECT_TRUE(bridge_->sent.empty());
            continue;
        }
        ASSERT_EQ(bridge_->sent.size(), 1u);
        const auto& s = bridge_->sent[0];
        EXPECT_EQ(s.chat, "c9");
        EXPECT_EQ(s.type + " " + s.name + " " + s.mime + " " + s.caption, c.sent);
        // The size of the data that reached the adapter, which shows that the file was read in
        // full and not just measured.
        EXPECT_EQ(s.bytes, c.size);
    }
    // Clears away the large files. The folder has to come back, since file() does not create it.
    fs::remove_all(dir_);
    fs::create_directories(dir_);

    // The adapter's refusal, by kind; an unknown bot.
    bridge_->refuse = "status:500:upload failed";
    // The wording follows the kind of the file: a picture is called a photo, the table after it a
    // file.
    EXPECT_EQ(send(file("a.png", 1).string()).dump(),
              R"({"error":"Failed to send photo: status:500:upload failed","ok":false})");
    EXPECT_EQ(send(file("a.csv", 1).string()).dump(),
              R"({"error":"Failed to send file: status:500:upload failed","ok":false})");
    bridge_->refuse.reset();
    // The path does not exist either, but the unknown bot is what gets reported: the bot is looked
    // up before the file.
    json unknown = {{"botId", "zz"}, {"chatId", "c"}, {"platform", "x"}, {"filePath", "/nope.png"}};
    EXPECT_EQ(post("/api/im/send-media", unknown).body, R"({"error":"Bot not found: zz","ok":false})");
    unknown.erase("platform");
    EXPECT_EQ(post("/api/im/send-media", unknown).status, 422);
}

TEST_F(SendMediaTest, OnlyRegularFilesAreReadAndNeverWhole) {
    const auto fifo = dir_ / "pipe.png";
    // A plain open of a pipe that nobody writes to would block, and /dev/zero never comes to an
    // end. Both must be refused for what they are, or the request would hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Unreadable comes first, even for an unsupported or oversized name.
    struct Case {
        std::string path;
        std::string error;
    };
    // missing.bin has an ending that is not supported, yet the missing file is reported. The tilde
    // is not expanded, so ~/photo.png is just a path that does not exist.
    const Case cases[] = {
        {(dir_ / "missing.bin").string(), "No such file or directory"},
        {"~/photo.png", "No such file or directory"},
        {dir_.string(), "Is a directory"},
        {fifo.string(), "Not a regular file"},
        {"/dev/zero", "Not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(send(c.path).dump(), json({{"error", "File not found or unreadable: " + c.error}, {"ok", false}}).dump());
    }
    EXPECT_TRUE(bridge_->sent.empty());
}

// Every file no door hands out, the settings file and every name its door keeps beside it
// included, and the home's secrets: by its path, through a symbolic link, under another name (a
// hard link) and through /proc/self/root. The channels' state on top, which only this door keeps.
TEST_F(SendMediaTest, TheProgramsOwnFilesAndTheHomesSecretsAreRefusedHoweverTheyAreNamed) {
    const auto data = home_.data_dir();
    const auto h = home_.path();
    std::vector<fs::path> own = {data / core::kConfigFileName};
    for (auto sibling : core::kConfigSiblingNames) own.push_back(data / sibling);
    // The fixed temporary of the older writer, and those the writer makes (of the file, of its
    // backup, of the session records), as its own prefix names them.
    own.push_back(data / ("config.json.tmp." + std::string(core::utils::kLockOwnerKind)));
    for (auto prefix : core::kConfigTemporaryPrefixes) own.push_back(data / (std::string(prefix) + "4242.q7Zx"));
    // Ties the listed prefixes to the function that makes the real names. If the two drift apart,
    // this fails instead of leaving a temporary copy of the settings unprotected.
    EXPECT_EQ(core::kConfigTemporaryPrefixes[0], core::utils::temporary_name_prefix(core::config_json_path(data)));
    EXPECT_EQ(core::kConfigTemporaryPrefixes[1], core::utils::temporary_name_prefix(data / core::kConfigSiblingNames[0]));
    own.push_back(data / (core::utils::temporary_name_prefix(data / "sessions.json") + "4242.q7Zx"));
    // Besides files known by name there are arbitrary ones in protected folders, such as
    // space/dev/other.json and the token deep inside a channel's state.
    for (const char* relative :
         {"sessions.json", "codex/auth.json", "management-api.json", "headless-shell.json", "credentials/grok-oauth.json",
          "space/session.json", "space/dev/session.json", "space/registered_agents.json", "space/dev/registered_agents.json",
          "space/dev/other.json", "agents/a1/channels/c1/openclaw-state/creds.json", "im_bots/b9/openclaw-state/deep/token.txt"})
        own.push_back(data / relative);
    // Protection is judged before the type: id_rsa has no ending and would otherwise be an
    // unsupported file, while qr.png would otherwise be a picture that may be sent.
    for (const char* relative : {".ssh/notes.txt", ".ssh/qr.png", ".ssh/id_rsa", ".aws/credentials.json", ".docker/config.json"})
        own.push_back(h / relative);
    // All of them there before the first is sent, as a home's are.
    for (std::size_t n = 0; n < own.size(); ++n) {
        fs::create_directories(own[n].parent_path());
        std::ofstream(own[n]) << R"({"apiKey":"secret"})";
        fs::create_symlink(own[n], dir_ / ("sym" + std::to_string(n) + ".json"));
        // A hard link has nothing in its path that leads back to the protected name. Only the
        // identity of the file itself can give it away.
        fs::create_hard_link(own[n], dir_ / ("hard" + std::to_string(n) + ".json"));
    }
    for (std::size_t n = 0; n < own.size(); ++n) {
        SCOPED_TRACE(own[n].string());
        EXPECT_EQ(send(own[n].string()).dump(), denied());
        EXPECT_EQ(send((dir_ / ("sym" + std::to_string(n) + ".json")).string()).dump(), denied());
        EXPECT_EQ(send((dir_ / ("hard" + std::to_string(n) + ".json")).string()).dump(), denied());
    }
    // This path leads to the same file through the process's own root, so comparing the beginnings
    // of paths would miss it.
    EXPECT_EQ(send("/proc/self/root" + (h / ".ssh/notes.txt").string()).dump(), denied());
    fs::create_directories(h / "ws");
    // An ordinary folder and a harmless ending, but the link leads to the key: what counts is
    // where the path ends up.
    fs::create_symlink(h / ".ssh/id_rsa", h / "ws/id_rsa.txt");
    EXPECT_EQ(send((h / "ws/id_rsa.txt").string()).dump(), denied());
    EXPECT_TRUE(bridge_->sent.empty());
    // A copy is an ordinary file; a protected folder is still a folder first.
    fs::copy_file(data / "config.json", dir_ / "copy.json");
    // The copy has the same content but is a file of its own in an ordinary place. The content is
    // not what gets a file refused.
    EXPECT_EQ(send((dir_ / "copy.json").string())["ok"], true);
    EXPECT_EQ(send((data / "credentials").string())["error"], "File not found or unreadable: Is a directory");
    ASSERT_EQ(bridge_->sent.size(), 1u);
    // The system's folders are refused by other doors, not by this one: a file under /var/tmp is sent.
    std::string var_tmp = "/var/tmp/pm-media-XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs the string's own buffer.
    ASSERT_NE(::mkdtemp(var_tmp.data()), nullptr);
    std::ofstream(fs::path(var_tmp) / "report.txt") << "hello";
    const auto from_var_tmp = send((fs::path(var_tmp) / "report.txt").string());
    // The folder lies outside the test's home, so the test removes it itself, before looking at
    // the reply.
    fs::remove_all(var_tmp);
    EXPECT_EQ(from_var_tmp.dump(), R"({"fileName":"report.txt","fileSize":5,"ok":true})");
    // The copy and the report; the folder in between was not sent.
    EXPECT_EQ(bridge_->sent.size(), 2u);
}

// A file with other names is looked for in the channels' state by a walk that keeps to the
// bounds of the kept set every door shares (low here): within them it is sent, past either the
// count of files or the count of folders it is refused, never judged by half a walk.
class SendMediaBoundsTest : public SendMediaTest {
protected:
    void shape(ManagementServices& services) override {
        // Bounds low enough to be passed with a handful of empty files: 100 file identities and 20
        // folders.
        services.protected_files = std::make_shared<workspace_files::ProtectedIdentities>(
            home_.path(), workspace_files::ProtectedLimits{.identities = 100, .folders = 20});
    }
};

TEST_F(SendMediaBoundsTest, TheChannelStateIsWalkedWithinTheBoundsOfTheKeptSet) {
    const auto data = home_.data_dir();
    std::ofstream(dir_ / "shared.txt") << "hello";
    // The second name lies outside the data folder and is harmless. It is there because a file
    // with more than one name is what sets off the walk.
    fs::create_hard_link(dir_ / "shared.txt", home_.path() / "shared-too.txt");
    // Makes empty files numbered from `from` up to but not including `to`.
    auto files = [](const fs::path& folder, int from, int to) {
        fs::create_directories(folder);
        for (int i = from; i < to; ++i) std::ofstream(folder / ("f" + std::to_string(i)));
    };
    struct Case {
        std::string what;
        std::function<void()> make;
        bool sent;
    };
    // The cases build on each other. The first leaves 90 files, within 100. The second adds 11,
    // which makes 101 and passes the bound. The third takes the 90 away again, so that 11 files
    // remain, and makes 21 folders, so that only the folders' bound of 20 is passed.
    const Case cases[] = {
        {"within both bounds", [&] { files(data / "space/cache", 0, 90); }, true},
        {"past the files' bound", [&] { files(data / "im_bots/b1/openclaw-state", 0, 11); }, false},
        {"past the folders' bound",
         [&] {
             fs::remove_all(data / "space/cache");
             for (int i = 0; i < 21; ++i) fs::create_directories(data / "space/d" / std::to_string(i));
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        bridge_->sent.clear();
        const auto reply = send((dir_ / "shared.txt").string());
        if (c.sent) {
            EXPECT_EQ(reply.dump(), R"({"fileName":"shared.txt","fileSize":5,"ok":true})");
            EXPECT_EQ(bridge_->sent.size(), 1u);
        } else {
            // The file is the same harmless one as before. When the walk cannot be finished the
            // answer is a refusal, because a match could lie in the part that was not seen.
            EXPECT_EQ(reply.dump(), denied());
            EXPECT_TRUE(bridge_->sent.empty());
        }
    }
}

// A data folder reached through a link of another name has no home beside it to check by identity:
// the stored credentials are then looked for by this door alone.
TEST_F(SendMediaTest, StoredCredentialsAreRefusedUnderAnotherNameWhereverTheDataFolderLies) {
    const auto data = home_.data_dir();
    const auto elsewhere = home_.path() / "elsewhere";
    // The real folder gets another name and the usual path becomes a link to it, so the program
    // still finds its data where it expects it.
    fs::rename(data, elsewhere);
    fs::create_directory_symlink(elsewhere, data);
    const auto secret = elsewhere / "credentials" / "deep" / "grok-oauth.json";
    fs::create_directories(secret.parent_path());
    std::ofstream(secret) << R"({"apiKey":"secret"})";
    // The hard link is made to the file in the moved folder, and its own path says nothing about
    // credentials.
    fs::create_hard_link(secret, dir_ / "cred.json");
    EXPECT_EQ(send((dir_ / "cred.json").string()).dump(), denied());
    EXPECT_TRUE(bridge_->sent.empty());
}

TEST_F(SendMediaTest, APluginChannelHandsTheBytesToItsBridge) {
    pm::fakes::StandinBridgeOptions taking;
    taking.bot_id = "oc1";
    pm::fakes::StandinPluginBridge bridge(taking);
    pm::fakes::StandinBridgeOptions refusing;
    refusing.bot_id = "oc2";
    // This second bridge answers a send with status 500, so a failure can be followed through the
    // real HTTP adapter.
    refusing.plugin_config = {{"standin", {{"sendMediaStatus", 500}}}};
    pm::fakes::StandinPluginBridge refuser(refusing);
    auto through = [](const pm::fakes::StandinPluginBridge& b, const std::string& id) {
        return std::make_shared<im::AnyAdapter>(
            im::AnyAdapter::Bridge(std::make_shared<im::plugin_bridge::HttpBridgeAdapter>(id, b.port())));
    };
    bots_->bots["oc1"] = channel("oc1", nullptr, through(bridge, "oc1"));
    bots_->bots["oc2"] = channel("oc2", nullptr, through(refuser, "oc2"));

    // The length is given because the text holds zero bytes. Without it the string would end at
    // the first of them, after 8 bytes instead of 16.
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    const auto picture = dir_ / "pic.png";
    std::ofstream(picture, std::ios::binary) << png;
    auto body = [&](const std::string& bot, const fs::path& path) {
        return json{{"botId", bot}, {"chatId", "chat-1"}, {"platform", "openclaw:wx"}, {"filePath", path.string()},
                    {"caption", "look"}};
    };
    EXPECT_EQ(post("/api/im/send-media", body("oc1", picture)).body, R"({"fileName":"pic.png","fileSize":16,"ok":true})");
    std::vector<json> media;
    // The bridge keeps its other requests as well, so the media ones are picked out by path.
    for (const auto& r : bridge.requests())
        if (r.value("path", "") == "/send-media") media.push_back(r["body"]);
    ASSERT_EQ(media.size(), 1u);
    EXPECT_EQ(media[0]["type"], "image");
    EXPECT_EQ(media[0]["filename"], "pic.png");
    EXPECT_EQ(media[0]["caption"], "look");
    // The missing MIME type of a picture is left out of the request altogether, not sent as null.
    EXPECT_FALSE(media[0].contains("mimeType"));
    // The bytes travel as base64 in JSON and must come back unchanged, zero bytes included. If
    // decoding fails, the "?" turns that into an ordinary mismatch.
    EXPECT_EQ(pm::base64_decode(media[0].value("data", "")).value_or("?"), png);

    // The bridge's status and message reach the caller whole; only the words in front depend on
    // whether a picture or a document was sent.
    const std::string refused = "Bridge send-media returned 500 Internal Server Error: upload refused by the test platform";
    EXPECT_EQ(post("/api/im/send-media", body("oc2", picture)).json()["error"], "Failed to send photo: " + refused);
    std::ofstream(dir_ / "doc.pdf") << "%PDF";
    EXPECT_EQ(post("/api/im/send-media", body("oc2", dir_ / "doc.pdf")).json()["error"], "Failed to send file: " + refused);
}

} // namespace
} // namespace pm::management_api
