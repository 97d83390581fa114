// The session mirror route against running channels made of the real session router and health
// record, whose bridge adapter records what reaches the chat and fails where a case says.
#include "management_fixture.hpp"

#include "im/adapter/recording_clients.hpp"
#include "im/model/running.hpp"
#include "im/router/channel_parts.hpp"
#include "pm/base64.hpp"
#include "support/log_capture.hpp"

namespace pm::management_api {
namespace {

using nlohmann::json;

// Records each picture with its size and fails the n-th one when asked.
class MirrorBridge final : public im::test::RecordingBridge {
public:
    // Zero-based index of the picture to refuse. At -1 none is refused, because media_calls counts
    // up from 0.
    int fail_media_at = -1;
    // Counts refused calls as well, and goes on across requests until a test resets it.
    int media_calls = 0;
    runtime::awaitable<Result<std::optional<std::string>>> send_media(std::string chat, std::string type, std::string data,
                                                                      std::string name, std::optional<std::string> mime,
                                                                      std::optional<std::string> caption) override {
        // Logged before the failure check, so a refused picture still shows up as an attempt. The
        // size is that of the data handed over: a 3-byte picture travels as 4 base64 characters
        // and is logged as 3, which shows that the route decodes it first.
        log.add("media " + chat + " " + name + " " + std::to_string(data.size()) + " " + caption.value_or("-"));
        // The comparison uses the value before the increment: with fail_media_at 1 the first call
        // passes and the second is refused.
        if (media_calls++ == fail_media_at) co_return Unexpected(std::string("upload refused"));
        (void)type;
        (void)mime;
        co_return std::optional<std::string>();
    }
};

// Keeps its health file and its router under the folder it is given, so each channel needs a
// folder of its own.
class MirroredChannel final : public im::ChannelParts {
public:
    MirroredChannel(const std::filesystem::path& dir, std::shared_ptr<im::AnyAdapter> adapter)
        : ChannelParts(std::make_shared<im::HealthManager>(dir / "state.json"),
                       std::make_shared<im::SharedSessionRouter>(im::SessionRouter(dir)), std::make_shared<im::ConsumerMap>()),
          adapter_(std::move(adapter)) {}
    std::shared_ptr<im::AnyAdapter> chat_adapter() const override { return adapter_; }
    // Ties a session to a chat, which is how the route gets from a request's sessionId to a
    // channel and chat. Binding "session-group" to "g1" as a group gives the key
    // "im:telegram:group:g1".
    void bind(const std::string& session_id, const std::string& chat_id, im::ImSourceType type) {
        im::PeerSession p;
        p.session_key = std::string("im:telegram:") + (type == im::ImSourceType::Group ? "group:" : "private:") + chat_id;
        p.session_id = session_id;
        // This is the chat id the adapter later receives, seen in the log as "send p1".
        p.source_id = chat_id;
        p.source_type = type;
        router()->router.insert_peer_session(p);
    }

private:
    std::shared_ptr<im::AnyAdapter> adapter_;
};

// The count is in decoded bytes; the text in the request is about a third longer.
json picture(const std::string& mime, std::size_t bytes) {
    return json{{"mimeType", mime}, {"dataBase64", base64_encode(std::string(bytes, 'x'))}};
}

// A request's text.
std::string as_sent(const json& body) { return body.dump(); }

// The JSON text of a string that needs no escaping (base64, letters, spaces), put together as it is.
std::string quoted(const std::string& text) { return '"' + text + '"'; }

// A user's message of PNG pictures in the private chat, each given by the JSON text of its base64,
// written out as the request's text: dumping a value of tens of megabytes took the sanitized
// build seconds, spent in the test rather than in the route.
std::string pictures_sent(const std::vector<std::string>& data) {
    std::string out = R"({"sessionId":"session-private","role":"user","images":[)";
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i) out += ",";
        out += R"({"mimeType":"image/png","dataBase64":)";
        // Inserted as it stands, so each entry must already be a complete JSON string with its
        // quotes, from quoted() or, where characters need escaping, from as_sent().
        out += data[i];
        out += "}";
    }
    return out + "]}";
}

// One agent channel with a private and a group session, and one stand-alone bot with a private
// session. Each has its own bridge, so a message sent through the wrong adapter shows up in the
// wrong log.
class MirrorRouteTest : public test::ManagementFixture {
protected:
    void SetUp() override {
        // Must come first, because it makes the server that receives the maps at the end.
        ManagementFixture::SetUp();
        agent_bridge_ = std::make_shared<MirrorBridge>();
        bot_bridge_ = std::make_shared<MirrorBridge>();
        auto agent_channel = std::make_shared<MirroredChannel>(
            home_.path() / "c1", std::make_shared<im::AnyAdapter>(im::AnyAdapter::Bridge(agent_bridge_)));
        agent_channel->bind("session-private", "p1", im::ImSourceType::Private);
        // A second session on the same channel, needed because the silent marker is held back in a
        // group.
        agent_channel->bind("session-group", "g1", im::ImSourceType::Group);
        auto bot = std::make_shared<MirroredChannel>(home_.path() / "b1",
                                                     std::make_shared<im::AnyAdapter>(im::AnyAdapter::Bridge(bot_bridge_)));
        bot->bind("session-bot", "p2", im::ImSourceType::Private);
        im::AgentInstance agent;
        agent.agent_id = "a1";
        agent.channels["c1"] = im::ChannelInstance{agent_channel, "c1"};
        agents_->agents["a1"] = std::move(agent);
        bots_->bots["b1"] = bot;
        server_->set_agent_state(agents_);
        server_->set_im_bots_state(bots_);
    }

    std::shared_ptr<MirrorBridge> agent_bridge_;
    std::shared_ptr<MirrorBridge> bot_bridge_;
    std::shared_ptr<im::AgentState> agents_ = std::make_shared<im::AgentState>();
    std::shared_ptr<im::ImBotState> bots_ = std::make_shared<im::ImBotState>();
};

// Writes the expected reply by hand in the route's own field order, since the body is compared as
// text and a dumped json object would sort its keys.
std::string counts(bool mirrored, bool sent, bool failed, int images_sent, int images_skipped) {
    auto b = [](bool v) { return v ? "true" : "false"; };
    return std::string("{\"mirrored\":") + b(mirrored) + ",\"textSent\":" + b(sent) + ",\"textFailed\":" + b(failed) +
           ",\"imagesSent\":" + std::to_string(images_sent) + ",\"imagesSkipped\":" + std::to_string(images_skipped) + "}";
}

// Each case is one request to the same server. It checks the reply, what reached the chat and what
// was logged. The reply is 200 even when a send fails; failures show only in its fields.
// "mirrored" is true once a text or a picture got through, or when a group's silent marker was
// deliberately held back, and false when the only text failed.
TEST_F(MirrorRouteTest, TextsAndPicturesReachTheBoundChat) {
    // Marks what a user typed on the desktop. It goes on a line before the text or, when no text
    // was delivered, becomes the caption of the first picture. Only the exact role "user" gets it;
    // "User" is sent without.
    const std::string prefix = "[From: 桌面端用户消息]";
    // One character over the longest base64 text that the route still decodes. A full
    // 5,242,880-byte picture encodes to 6,990,508 characters, so the text limit of 6,990,572
    // leaves 64 spare.
    const std::string oversize_text(6'990'573, 'A');
    struct Case {
        const char* name;
        std::string body;
        std::string reply;
        std::vector<std::string> chat;  // what the agent channel's chat got
        // Holds only the lines that start with "[mirror]". They name the session by its first
        // eight characters, so "session-private" appears as "session-".
        std::vector<std::string> logs;  // lines the route wrote
        std::string fail_send = {};     // the text send fails with this
        // Index of the picture to refuse. With four pictures and index 1, one is sent and three
        // count as skipped: the refused one and the two never tried.
        int fail_media_at = -1;
    };
    // The bounds case passes two limits in turn. 5,242,881 bytes encode to the same 6,990,508
    // characters as the largest allowed picture, so only the check after decoding catches them.
    // 6,990,572 characters pass the text check but decode to 5,242,929 bytes and are dropped as
    // well. One character more is refused by its length, with a log line. Text that is not base64
    // is skipped, while white space around valid base64 is accepted. That leaves pictures 1 and 5:
    // two sent, four skipped.
    const Case cases[] = {
        {"unknown session", as_sent({{"sessionId", "elsewhere"}, {"role", "user"}, {"text", "hi"}}), R"({"mirrored":false})", {}, {}},
        {"user text then a picture without caption",
         as_sent({{"sessionId", "session-private"}, {"role", "user"}, {"text", "hello"}, {"images", {picture("image/png", 3)}}}),
         counts(true, true, false, 1, 0),
         {"send p1 " + prefix + "\nhello", "media p1 desktop-mirror-0.png 3 -"},
         {}},
        {"no text: the first picture carries the marker",
         as_sent({{"sessionId", "session-private"}, {"role", "user"}, {"text", nullptr},
                  {"images", {picture("image/jpeg", 1), picture("image/jpg", 1), picture("image/gif", 1)}}}),
         counts(true, false, false, 3, 0),
         {"media p1 desktop-mirror-0.jpg 1 " + prefix, "media p1 desktop-mirror-1.jpg 1 -", "media p1 desktop-mirror-2.bin 1 -"},
         {}},
        {"failed user text: the first picture carries the marker",
         as_sent({{"sessionId", "session-private"}, {"role", "user"}, {"text", "hello"}, {"images", {picture("image/png", 2)}}}),
         counts(true, false, true, 1, 0),
         {"send p1 " + prefix + "\nhello", "media p1 desktop-mirror-0.png 2 " + prefix},
         {"[mirror] send_message failed channel=c1 session=session-: offline"},
         "offline"},
        {"failed agent text",
         as_sent({{"sessionId", "session-private"}, {"role", "assistant"}, {"text", "answer"}}),
         counts(false, false, true, 0, 0),
         {"send p1 answer"},
         {"[mirror] send_message failed channel=c1 session=session-: failed to push assistant response to channel c1: offline"},
         "offline"},
        {"silent marker in a group",
         as_sent({{"sessionId", "session-group"}, {"role", "assistant"}, {"text", " \n<NO_REPLY>\t"}}),
         counts(true, true, false, 0, 0), {}, {}},
        {"silent marker in a private chat is sent",
         as_sent({{"sessionId", "session-private"}, {"role", "assistant"}, {"text", "NO_REPLY"}}),
         counts(true, true, false, 0, 0), {"send p1 NO_REPLY"}, {}},
        {"role is case-sensitive",
         as_sent({{"sessionId", "session-private"}, {"role", "User"}, {"text", "hi"}, {"images", {picture("image/png", 1)}}}),
         counts(true, true, false, 1, 0), {"send p1 hi", "media p1 desktop-mirror-0.png 1 -"}, {}},
        {"empty text sends nothing",
         as_sent({{"sessionId", "session-private"}, {"role", "user"}, {"text", ""}, {"images", nullptr}}),
         counts(false, false, false, 0, 0), {}, {}},
        {"a failed picture abandons the rest",
         as_sent({{"sessionId", "session-private"}, {"role", "assistant"},
                  {"images", {picture("image/png", 1), picture("image/png", 1), picture("image/png", 1), picture("image/png", 1)}}}),
         counts(true, false, false, 1, 3),
         {"media p1 desktop-mirror-0.png 1 -", "media p1 desktop-mirror-1.png 1 -"},
         {"[mirror] send_photo[1] failed channel=c1: upload refused — aborting, attributing 2 remaining as skipped"},
         "", 1},
        // An oversize first picture keeps the others' indexes and takes the marker with it.
        {"size and encoding bounds",
         pictures_sent({quoted(base64_encode(std::string(5'242'881, 'x'))), quoted(base64_encode(std::string(5'242'880, 'x'))),
                        quoted(std::string(6'990'572, 'A')), quoted(oversize_text), quoted("not base64"),
                        as_sent(" " + base64_encode("ab") + "\n")}),
         counts(true, false, false, 2, 4),
         {"media p1 desktop-mirror-1.png 5242880 -", "media p1 desktop-mirror-5.png 2 -"},
         {"[mirror] skip oversize image[3] base64Len=6990573"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one bridge, so its log and its call counter start afresh here; otherwise
        // a case would see the previous one's lines and fail_media_at would count from the wrong
        // picture.
        agent_bridge_->log.take();
        agent_bridge_->media_calls = 0;
        agent_bridge_->fail_media_at = c.fail_media_at;
        // Affects the text send only. Pictures are logged as "media" and still go through, which
        // the case of the failed user text depends on.
        if (!c.fail_send.empty()) agent_bridge_->log.fail_next("send", c.fail_send);
        // Made anew for each case and before the request, so that it holds this request's lines.
        pm::test::LogCapture logs;
        auto reply = request("POST", "/api/im/mirror", c.body);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, c.reply);
        EXPECT_EQ(agent_bridge_->log.lines(), c.chat);
        std::vector<std::string> written;
        for (auto& [level, line] : logs.lines())
            if (line.starts_with("[mirror]")) written.push_back(line);
        // An empty expectation is a check too: the route must then write no line of its own.
        EXPECT_EQ(written, c.logs);
    }
    // None of the cases above belongs to the bot's session, so nothing may have gone through its
    // bridge.
    EXPECT_TRUE(bot_bridge_->log.lines().empty());

    // A stand-alone bot's session goes through the bot's own adapter.
    EXPECT_EQ(post("/api/im/mirror", json{{"sessionId", "session-bot"}, {"role", "assistant"}, {"text", "x"}}).body,
              counts(true, true, false, 0, 0));
    EXPECT_EQ(bot_bridge_->log.lines(), (std::vector<std::string>{"send p2 x"}));
}

// A missing sessionId, a number as text, a picture without its data and a picture that is a plain
// string each refuse the whole request. Null for text or images is different: the cases above send
// it and get a 200.
TEST_F(MirrorRouteTest, RequestsThatDoNotFitTheRecordAreRefused) {
    const json cases[] = {
        {{"role", "user"}},
        {{"sessionId", "session-private"}, {"role", "user"}, {"text", 5}},
        {{"sessionId", "session-private"}, {"role", "user"}, {"images", {{{"mimeType", "image/png"}}}}},
        {{"sessionId", "session-private"}, {"role", "user"}, {"images", {"x"}}},
    };
    for (const auto& body : cases) {
        SCOPED_TRACE(body.dump());
        EXPECT_EQ(post("/api/im/mirror", body).status, 422);
    }
    // Refusal comes before any sending. The log is new for this test, as the fixture is built
    // again for each one.
    EXPECT_TRUE(agent_bridge_->log.lines().empty());
}

} // namespace
} // namespace pm::management_api
